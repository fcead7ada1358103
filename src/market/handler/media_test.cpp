/*
 * Exercises the media and rerank routes end to end: requests enter a test engine, the model is
 * looked up in a registry kept in the test database, and the provider is a local fake whose
 * replies each test sets. The fixture builds registry, model handler and routes in that order
 * before each of its tests. Tests then register the models they need, so the order of Add calls
 * and requests decides what the handlers can find. Two further tests call the error and Base64
 * helpers directly, without a server.
 */
#include "market/handler/media.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "fixtures/fake_embeddings.hpp"
#include "fixtures/fake_media.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "net/testing.hpp"
#include "platform/disk.hpp"
#include "storage/test_support.hpp"

namespace tovarin::market::handler {
namespace {

using fixtures::MediaRoute;

// A file that cannot be opened reads as an empty string, not as an error, so a caller that depends
// on the content must check it.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A short spoken WAV kept among the test fixtures.
std::string SampleWav() { return ReadFile(std::filesystem::path(TOVARIN_MARKET_TESTDATA) / "hello.wav"); }

// The routes hold the same model handler that reads store_, so a model added after Mount is
// visible to the next request without mounting again.
class MediaEndpointsTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // Must come first: db_ comes from the base fixture and is used below to build the repository.
    DBFixture::SetUp();
    // Clears provider settings of the machine running the tests, so they cannot influence which
    // model is found; the "nothing configured" cases depend on that.
    for (const char* name : {"LLM_API_KEY", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_API_KEY",
                             "OPENAI_BASE_URL", "TOVARIN_LLM_ROUTER_MODE"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("TOVARIN_HOME", (files_.path() / "home").string());
    env_.Set("TOVARIN_MCP_FILE_ROOT", (files_.path() / "root").string());
    repo_ = llm::repository::NewModelRegistryRepository(db_, {});
    // Entries carry an API key, so the crypto is in place before the first one is created.
    repo_->SetCrypto(*crypto::NewAPIKeyCrypto("media-endpoints-test-key"));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    store_ = llm::handler::NewModelRegistryAdapter(repo_);
    llm_ = llm::handler::NewLLMLiteHandlerOver(nullptr, {});
    llm_->SetRegistryStore(store_);
    Mount(llm_);
  }

  // Replaces the whole engine, so the earlier routes are gone. Passing nullptr gives handlers
  // without a model handler. Both handlers log into the same capture, which Logs() joins.
  void Mount(std::shared_ptr<llm::handler::LLMLiteHandler> h) {
    engine_ = std::make_unique<net::Engine>();
    auto api = engine_->Group("/api/v4");
    MountMediaRoutes(api, NewMediaLiteHandler(h, logging::NewCaptureLogger(logs_)),
                     NewRerankLiteHandler(h, logging::NewCaptureLogger(logs_)));
  }

  // The capability must match what the endpoint asks for, for example "audio_output" for synthesis
  // and "audio_input" for recognition. A disabled model is first created enabled and then updated.
  void Add(const std::string& name, const std::string& category, const std::string& cap, const std::string& base,
           bool enabled = true) {
    llm::ModelRegistryEntry e;
    e.name = name;
    e.provider = "openai";
    e.category = category;
    e.capabilities = {cap};
    e.api_base = base;
    e.api_key = "sk-" + name;
    e.enabled = true;
    e.is_custom = true;
    e.routing_method = "direct";
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked as
    // failed but carries on.
    ASSERT_TRUE(store_->Create(Context(), e));
    if (!enabled) {
      e.enabled = false;
      ASSERT_TRUE(store_->Update(Context(), e));
    }
  }

  // The path is given relative to /api/v4. The recognition tests must pass their own content type,
  // since the form's boundary travels in it.
  net::testing::Answer Post(const std::string& path, std::string body,
                            std::string type = "application/json") {
    net::testing::Call call{.method = "POST", .target = "/api/v4" + path};
    call.header.Set("Content-Type", type);
    call.body = std::move(body);
    return net::testing::Serve(*engine_, std::move(call));
  }

  std::string Logs() const { return Join(logs_->Lines(), "\n"); }

  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  ScopedEnv env_;
  testutil::TempDir files_;
  std::shared_ptr<llm::repository::ModelRegistryRepository> repo_;
  std::shared_ptr<llm::handler::modelRegistryAdapter> store_;
  std::shared_ptr<llm::handler::LLMLiteHandler> llm_;
  std::unique_ptr<net::Engine> engine_;
};

TEST_F(MediaEndpointsTest, SpeechSynthesisReturnsTheAudioInline) {
  // The provider stores the audio only while the disk keeps its safety margin.
  if (auto disk = platform::DiskSpaceForPath(files_.path().string());
      disk && disk->free < (uint64_t{2} << 30)) {
    GTEST_SKIP() << "less than 2 GB free on the disk: the audio would not be stored";
  }
  fixtures::FakeMedia media;
  const std::string wav = SampleWav();
  // Guards against a missing fixture, which would read as an empty string and make the comparisons
  // below meaningless.
  ASSERT_GT(wav.size(), 44u);
  media.On(MediaRoute::kOpenAISpeech, fixtures::AudioReply(wav));
  Add("tts", "audio", "audio_output", media.URL());

  // No model is named, so the answer's "tts" shows that the registry's only speech model was
  // resolved by default.
  auto a = Post("/media/tts", R"({"text":"  你好  ","voice":"alloy"})");
  ASSERT_EQ(a.status, 200) << a.body << Logs();
  const Json data = a.JSON()["data"];
  EXPECT_EQ(data["model"], "tts");
  // The same bytes must come back both ways: decoded from the inline Base64 and read from the
  // stored file.
  EXPECT_EQ(*Base64Decode(data["audio_base64"].get<std::string>()), wav);
  EXPECT_EQ(ReadFile(data["path"].get<std::string>()), wav);
  // The provider must receive the text without the blanks around it, which shows that the trimmed
  // copy is sent and not the raw field.
  EXPECT_EQ(media.Last(MediaRoute::kOpenAISpeech)->json->at("input"), "你好");
}

TEST_F(MediaEndpointsTest, MediaRefusalsAndProviderFailures) {
  fixtures::FakeMedia media;
  // This disabled entry is the only speech model during the table below, so it serves two cases:
  // naming it gives 400, and naming nothing gives 503.
  Add("tts-off", "audio", "audio_output", media.URL(), /*enabled=*/false);
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    int status;
    std::string message;  // "" : prefix checked with want_prefix
    std::string want_prefix;
  } cases[] = {
      {"blank text", "/media/tts", R"({"text":"   "})", 400, "合成文本不能为空", ""},
      {"missing text", "/media/tts", R"({"voice":"x"})", 400, "", "请求参数错误: "},
      {"blank prompt", "/media/image-gen", R"({"prompt":" \n"})", 400, "生成提示词不能为空", ""},
      {"named disabled", "/media/tts", R"({"text":"hi","model":"tts-off"})", 400,
       "指定的模型不可用: 指定的模型 \"tts-off\" 已禁用，请在模型管理中启用后再试", ""},
      {"nothing configured", "/media/tts", R"({"text":"hi"})", 503, "TTS 模型未配置，请先在设置中完成模型配置", ""},
      {"no image model", "/media/image-gen", R"({"prompt":"cat"})", 503,
       "图像生成模型未配置，请先在设置中完成模型配置", ""},
  };
  for (const auto& c : cases) {
    auto a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body;
    const std::string msg = a.JSON()["message"].get<std::string>();
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message) << c.label;
    } else {
      // The message must be longer than the prefix, so an answer with no detail behind the prefix
      // fails too.
      EXPECT_TRUE(HasPrefix(msg, c.want_prefix) && msg.size() > c.want_prefix.size()) << c.label << ": " << msg;
    }
  }

  // Provider failures: a key complaint in any case is "not configured", a
  // dropped connection is "unreachable"; the provider's text stays inside.
  Add("img", "image", "image_output", media.URL());
  // The image model is registered only after the table, because the "no image model" case needs
  // the registry without one. The provider's 401 must not pass through: the upper-case "API KEY"
  // is matched after lower-casing and becomes 503.
  media.On(MediaRoute::kOpenAIImage, fixtures::JsonReply(401, Json{{"error", {{"message", "Incorrect API KEY"}}}}));
  auto a = Post("/media/image-gen", R"({"prompt":"cat"})");
  EXPECT_EQ(a.status, 503);
  // The code in the body comes from failed(), which sends the same one whatever the HTTP status
  // is.
  EXPECT_EQ(a.JSON()["code"], 50001);
  EXPECT_EQ(a.JSON()["message"], "媒体模型未配置，请先在设置中完成模型与 API Key 配置");
  fixtures::Reply reset;
  reset.close_after = 0;
  reset.chunks = {{"partial"}};
  // Replaces the 401 reply on the same route. The 502 text expected below needs "timeout" or
  // "connection" in the error that the dropped transfer produces.
  media.On(MediaRoute::kOpenAIImage, reset);
  a = Post("/media/image-gen", R"({"prompt":"cat"})");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.JSON()["message"], "媒体服务连接超时或不可达，请稍后重试");

  // Without the model handler.
  Mount(nullptr);
  // The request itself is valid, so the 503 can come only from the check for the model handler,
  // which runs before the body is read.
  a = Post("/media/tts", R"({"text":"hi"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["message"], "LLM Handler 未初始化，无法解析媒体模型");
  EXPECT_EQ(Post("/rerank", R"({"query":"q","documents":["a"]})").JSON()["message"],
            "LLM Handler 未初始化，无法解析 reranker 模型");
}

// Comparing the whole message proves that nothing of the input is echoed, such as the key in the
// second row or the detail in the last one. Rows with mixed case, such as "Client.Timeout", cover
// the lower-casing.
TEST(SanitizeMediaErrTest, FixedMessagesOnly) {
  struct Case {
    const char* text;
    int status;
    const char* message;
  } cases[] = {
      {"dashscope: api key not configured", 503, "媒体模型未配置，请先在设置中完成模型与 API Key 配置"},
      {"HTTP 401: Invalid Api Key sk-123", 503, "媒体模型未配置，请先在设置中完成模型与 API Key 配置"},
      {"模型未配置", 503, "媒体模型未配置，请先在设置中完成模型与 API Key 配置"},
      {"read: connection reset by peer", 502, "媒体服务连接超时或不可达，请稍后重试"},
      {"Client.Timeout exceeded", 502, "媒体服务连接超时或不可达，请稍后重试"},
      {"HTTP 500: internal secret detail", 502, "媒体服务处理失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    auto s = sanitizeMediaErr(Error::New(c.text));
    EXPECT_EQ(s.status, c.status) << c.text;
    EXPECT_EQ(s.message, c.message) << c.text;
  }
}

TEST(TTSAudioBase64Test, InlineUpToTheCapOnly) {
  testutil::TempDir dir;
  auto write = [&](const char* name, size_t n) {
    const auto p = dir.path() / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(p, std::ios::binary) << std::string(n, 'a');
    return p.string();
  };
  const std::string at_cap = ttsAudioBase64(write("cap.wav", ttsMaxAudioBytes), {});
  // Base64 turns each started group of three bytes into four characters: (10485760 + 2) / 3 is
  // 3495254, times 4 is 13981016.
  EXPECT_EQ(at_cap.size(), static_cast<size_t>((ttsMaxAudioBytes + 2) / 3 * 4));
  // One byte over the cap yields nothing at all, not a truncated file.
  EXPECT_EQ(ttsAudioBase64(write("over.wav", ttsMaxAudioBytes + 1), {}), "");
  EXPECT_EQ(ttsAudioBase64((dir.path() / "missing.wav").string(), {}), "");
  EXPECT_EQ(ttsAudioBase64("", {}), "");
}

// The audio grows to at least 30 MiB, which is above the 26214400 bytes that are kept but below
// the route's 64 MiB body limit. The request must therefore succeed with a shortened file.
TEST_F(MediaEndpointsTest, RecognitionReadsAtMostTheLimitOfTheUpload) {
  fixtures::FakeMedia media;
  media.On(MediaRoute::kOpenAIASR, fixtures::JsonReply(200, Json{{"text", "你好"}}));
  Add("asr", "audio", "audio_input", media.URL());
  const std::string wav = SampleWav();
  std::string audio = wav;
  while (audio.size() < size_t{30} << 20) audio += wav;
  const std::string boundary = "b0undary";
  // The language part follows the file, so the reader gets to it only after dropping the 5 MiB or
  // more beyond the cap.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"audio_file\"; filename=\"a.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n" +
                     audio + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--" + boundary + "--\r\n";
  auto a = Post("/media/asr", std::move(body), "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["text"], "你好");
  EXPECT_EQ(a.JSON()["data"]["model"], "asr");
  auto sent = media.Last(MediaRoute::kOpenAIASR);
  ASSERT_TRUE(sent);
  // Without this flag the loop would pass silently if the provider had received no file part.
  bool found = false;
  for (const auto& p : sent->parts) {
    if (p.filename.empty()) continue;
    found = true;
    EXPECT_EQ(p.data.size(), static_cast<size_t>(asrMaxUploadBytes));
    // A plain boolean comparison keeps a mismatch from printing two strings of 25 MiB each.
    EXPECT_TRUE(p.data == std::string_view(audio).substr(0, asrMaxUploadBytes));
  }
  EXPECT_TRUE(found);

  // A well-formed form with no file in it: the refusal must carry the file prefix, not the one for
  // audio data.
  a = Post("/media/asr", "--x\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--x--\r\n",
           "multipart/form-data; boundary=x");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(HasPrefix(a.JSON()["message"].get<std::string>(), "音频文件读取失败: ")) << a.body;
}

TEST_F(MediaEndpointsTest, RerankFallsBackToTheLocalRanking) {
  std::vector<std::string> docs = {"apples and pears", "the cat sat on the mat", "cat cat cat"};
  // An empty name leaves "model" out of the body, so the registry's choice applies.
  auto rerank = [&](const std::string& model) {
    Json body{{"query", "cat"}, {"documents", docs}};
    if (!model.empty()) body["model"] = model;
    return Post("/rerank", body.dump());
  };

  // No registry reranker: local, with the requested name, not degraded.
  auto a = rerank("my-reranker");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["model"], "my-reranker");
  EXPECT_EQ(a.JSON()["data"]["degraded"], false);

  // A failing model service: the local ranking, best first, degraded.
  fixtures::FakeRerankService svc(fixtures::RerankServiceKind::kCohere);
  svc.On(fixtures::JsonReply(500, Json{{"error", "overloaded"}}));
  Add("rr", "reranker", "reranker", svc.BaseURL());
  a = rerank("");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json data = a.JSON()["data"];
  // Exactly one hit shows that the remote service was really tried, and that the fallback follows
  // its first failure without a retry.
  EXPECT_EQ(svc.Hits(), 1);
  EXPECT_EQ(data["model"], "bm25-local");
  EXPECT_EQ(data["degraded"], true);
  ASSERT_EQ(data["results"].size(), 3u);
  // The index is the position in the submitted list, not the rank: 2 is "cat cat cat", where the
  // query word makes up the whole document.
  EXPECT_EQ(data["results"][0]["index"], 2);
  for (size_t i = 1; i < data["results"].size(); ++i) {
    EXPECT_GE(data["results"][i - 1]["score"].get<double>(), data["results"][i]["score"].get<double>());
  }

  // Document counts.
  struct Case {
    size_t n;
    int status;
    const char* message;
  } cases[] = {{100, 200, nullptr}, {101, 400, "documents 数量超过上限 100"}, {0, 400, "documents 不能为空"}};
  // The failing service is still registered here, so the accepted case of 100 documents gets its
  // 200 through the local fallback.
  for (const auto& c : cases) {
    Json body{{"query", "q"}, {"documents", std::vector<std::string>(c.n, "doc")}};
    a = Post("/rerank", body.dump());
    EXPECT_EQ(a.status, c.status) << c.n;
    if (c.message) {
      EXPECT_EQ(a.JSON()["message"], c.message);
    }
  }
  // A missing list must be refused with the binder's prefix, unlike the empty list above, which
  // has a message of its own.
  a = Post("/rerank", R"({"query":"q"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(HasPrefix(a.JSON()["message"].get<std::string>(), "请求参数错误: ")) << a.body;
}

}  // namespace
}  // namespace tovarin::market::handler
