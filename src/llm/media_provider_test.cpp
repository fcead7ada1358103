/*
 * Drives the DashScope and OpenAI media providers, and the storage helpers, against a local fake
 * service and a scratch folder. One fixture points both providers at the fake and replaces the
 * sandbox root, quota, address check and clock with controlled ones. A typical test scripts a
 * reply for a route, makes a call, then checks the request the fake recorded, the result or error
 * text, and the files on disk. Files and recorded quota calls build up within a test, so later
 * names and counts depend on the calls made before them.
 */
#include "llm/media_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "common/time_layout.hpp"
#include "fixtures/fake_media.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeMedia;
using fixtures::JsonReply;
using fixtures::MediaRoute;

// GoogleTest builds a new fixture for each test, so replies, stored files and quota records do not
// carry over. The storage callbacks capture this fixture, so a provider built from storage_ must
// not be used after its test ends.
class MediaProviderTest : public ::testing::Test {
 protected:
  // The DashScope provider takes its root from the environment at construction, so the variable is
  // set here, before any test can build one.
  MediaProviderTest() : env_(kDashScopeRootEnv, media_.URL()) {
    storage_.sandbox_root = [this] { return dir_.path().string(); };
    storage_.check_quota = [this](const std::string& root, int64_t add) -> Status {
      // Recorded before the refusal is decided, so a refused write shows up in quota_calls_ too.
      quota_calls_.push_back({root, add});
      // The flag is read through the fixture at each check, so setting it also affects providers
      // that were built earlier.
      if (refuse_quota_) return Fail(Error::New("沙箱配额不足"));
      return Ok();
    };
    // The image hosts are loopback fakes: only the media fake counts as public.
    storage_.check_address = [this](std::string_view ip, int port) -> Status {
      if (ip == "127.0.0.1" && port == media_.Port()) return Ok();
      return Fail(Errorf("refusing private address {}:{}", ip, port));
    };
    storage_.clock = clock_;
  }

  // Hands over a copy of storage_ as it is now; a later change to its fields, such as the download
  // timeout, reaches only providers built afterwards.
  std::shared_ptr<MediaProvider> DashScope(std::string key = "sk-ds") {
    return NewDashScopeMediaProvider(std::move(key), storage_);
  }
  // The base is always given here, so an empty key stays empty instead of being taken from the
  // environment.
  std::shared_ptr<MediaProvider> OpenAI(std::string key = "sk-oa") {
    return NewOpenAIMediaProvider(std::move(key), media_.URL(), storage_);
  }
  fs::path ImageDir() const { return dir_.path() / "media" / "images"; }
  fs::path AudioDir() const { return dir_.path() / "media" / "audio"; }
  // The fake clock's second in the machine's zone, as file names carry it.
  std::string Stamp() const { return FormatLayout(clock_->Now().Local(), "20060102_150405", ""); }

  // Must stay declared before env_: members are initialised in declaration order, and env_ is
  // built from this server's URL.
  FakeMedia media_;
  ScopedEnv env_;
  testutil::TempDir dir_;
  // Fixed at 14:30:05 in UTC+8. On a machine in that zone the stamp is 20250301_143005, on one in
  // UTC 20250301_063005, which is why expected names are built with Stamp() and not written out.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2025, 3, 1, 14, 30, 5, 0, 8 * 3600));
  MediaStorage storage_;
  bool refuse_quota_ = false;
  std::vector<std::pair<std::string, int64_t>> quota_calls_;
  Context ctx_ = Context::Background();
};

// A count outside 1..4 falls back to one image and is not clamped to the nearest bound: 5 sends 1,
// not 4. The two services also spell the default size differently, "1024*1024" for DashScope and
// "1024x1024" for OpenAI, and the result reports the spelling that was sent.
TEST_F(MediaProviderTest, ImageCountAndSizeDefaults) {
  const struct {
    int count;
    int sent;
  } counts[] = {{0, 1}, {-1, 1}, {5, 1}, {1, 1}, {3, 3}, {4, 4}};
  for (const auto& c : counts) {
    auto ds = DashScope()->GenerateImage(ctx_, "猫", "", c.count, "");
    ASSERT_TRUE(ds) << ds.error().message();
    auto body = *media_.Last(MediaRoute::kDashScopeImage)->json;
    EXPECT_EQ(body["parameters"]["n"], c.sent) << "count " << c.count;
    EXPECT_EQ(body["parameters"]["size"], "1024*1024");
    EXPECT_EQ(body["model"], "wanx-v1");
    EXPECT_EQ(body["input"]["prompt"], "猫");
    EXPECT_EQ(ds->size, "1024*1024");

    auto oa = OpenAI()->GenerateImage(ctx_, "cat", "", c.count, "");
    ASSERT_TRUE(oa) << oa.error().message();
    body = *media_.Last(MediaRoute::kOpenAIImage)->json;
    EXPECT_EQ(body["n"], c.sent) << "count " << c.count;
    EXPECT_EQ(body["size"], "1024x1024");
    EXPECT_EQ(body["model"], "dall-e-3");
    EXPECT_EQ(oa->size, "1024x1024");
  }
  // Values given by the caller replace the defaults in both the request and the reported size.
  auto given = OpenAI()->GenerateImage(ctx_, "cat", "512x512", 2, "gpt-image-1");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->size, "512x512");
  EXPECT_EQ((*media_.Last(MediaRoute::kOpenAIImage)->json)["model"], "gpt-image-1");
}

// Whole bodies are compared as dumped JSON, so an extra or missing field fails the test just as a
// wrong value does. Empty model and voice arguments bring in each provider's defaults.
TEST_F(MediaProviderTest, RequestsCarryKeyModelDefaultsAndTheServicesShapes) {
  auto ds = DashScope();
  auto a = ds->AnalyzeImage(ctx_, "data:image/png;base64,AAAA", "这是什么？", "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->text, "一只猫");
  auto req = *media_.Last(MediaRoute::kDashScopeAnalyze);
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer sk-ds");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Dump(*req.json), Dump(Json::parse(R"({"model":"qwen-vl-plus","input":{"messages":[{"role":"user",
    "content":[{"image":"data:image/png;base64,AAAA"},{"text":"这是什么？"}]}]}})")));

  ASSERT_TRUE(ds->SynthesizeSpeech(ctx_, "你好", "", ""));
  EXPECT_EQ(
      Dump(*media_.Last(MediaRoute::kDashScopeSpeech)->json),
      Dump(Json::parse(R"({"model":"cosyvoice-v1","input":{"text":"你好"},"parameters":{"voice":"zhixiaobai"}})")));

  auto oa = OpenAI();
  a = oa->AnalyzeImage(ctx_, "https://img.example/x.png", "what?", "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->text, "a cat");
  req = *media_.Last(MediaRoute::kOpenAIChat);
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer sk-oa");
  EXPECT_EQ(Dump(*req.json), Dump(Json::parse(R"({"model":"gpt-4o","messages":[{"role":"user","content":[
    {"type":"text","text":"what?"},{"type":"image_url","image_url":{"url":"https://img.example/x.png"}}]}],
    "max_tokens":1000})")));

  ASSERT_TRUE(oa->SynthesizeSpeech(ctx_, "hi", "", ""));
  EXPECT_EQ(Dump(*media_.Last(MediaRoute::kOpenAISpeech)->json),
            Dump(Json::parse(R"({"model":"tts-1","input":"hi","voice":"alloy"})")));
}

TEST_F(MediaProviderTest, TranscriptionFormsWithAndWithoutLanguage) {
  // The explicit length keeps the NUL byte: 4 letters, 3 control bytes and 3 letters make 10.
  // Built from the literal alone, the string would end after "RIFF" and the test would no longer
  // cover binary audio.
  const std::string audio("RIFF\0\x01\x02wav", 10);
  auto oa = OpenAI();
  auto r = oa->TranscribeAudio(ctx_, audio, "zh", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello");
  EXPECT_EQ(r->language, "zh");
  auto req = *media_.Last(MediaRoute::kOpenAIASR);
  EXPECT_TRUE(HasPrefix(req.header.Get("Content-Type"), "multipart/form-data; boundary="));
  // The parts are checked by position, with the file last; the language part sits between model
  // and file when a language is given.
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "model");
  EXPECT_EQ(req.parts[0].data, "whisper-1");
  EXPECT_EQ(req.parts[1].name, "language");
  EXPECT_EQ(req.parts[1].data, "zh");
  EXPECT_EQ(req.parts[2].name, "file");
  EXPECT_EQ(req.parts[2].filename, "audio.wav");
  EXPECT_EQ(req.parts[2].data, audio);

  r = oa->TranscribeAudio(ctx_, audio, "", "whisper-large");
  ASSERT_TRUE(r);
  // With no language in the call the OpenAI result leaves it empty, and the form drops the part
  // altogether instead of sending it blank.
  EXPECT_EQ(r->language, "");
  req = *media_.Last(MediaRoute::kOpenAIASR);
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.parts[0].data, "whisper-large");
  EXPECT_EQ(req.parts[1].name, "file");

  auto ds = DashScope();
  r = ds->TranscribeAudio(ctx_, audio, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "你好");
  // DashScope's result names a language although the call gave none.
  EXPECT_EQ(r->language, "zh");
  auto body = *media_.Last(MediaRoute::kDashScopeASR)->json;
  EXPECT_EQ(body["model"], "paraformer-v1");
  // DashScope takes the audio as base64 inside the JSON body, where OpenAI gets the raw bytes as a
  // form part.
  EXPECT_EQ(body["input"]["file"], Base64Encode(audio));
  // Without a language the whole "parameters" object is absent; with one it holds a single-entry
  // hint list.
  EXPECT_FALSE(body.contains("parameters"));
  ASSERT_TRUE(ds->TranscribeAudio(ctx_, audio, "en", ""));
  EXPECT_EQ((*media_.Last(MediaRoute::kDashScopeASR)->json)["parameters"], Json::parse(R"({"language_hints":["en"]})"));
}

TEST_F(MediaProviderTest, ImagesAreStoredInAnswerOrderAndFailedOnesSkipped) {
  const std::string second = media_.Image(100), third = media_.Image(200);
  // The first URL points at port 1, which the fixture's address check refuses, so this download
  // fails without touching the fake.
  media_.On(MediaRoute::kDashScopeImage,
            JsonReply(200, fixtures::DashScopeImageAnswer({"http://127.0.0.1:1/gone.png", second, third})));
  auto r = DashScope()->GenerateImage(ctx_, "p", "", 3, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->urls.size(), 3u);
  ASSERT_EQ(r->saved.size(), 2u);
  // The number in the name is the URL's position in the answer, not a count of stored files. URL 0
  // failed, so saved[0] carries _1 and saved[1] carries _2; callers can't pair urls and saved by
  // index.
  EXPECT_EQ(r->saved[0], (ImageDir() / (Stamp() + "_1.png")).string());
  EXPECT_EQ(r->saved[1], (ImageDir() / (Stamp() + "_2.png")).string());
  EXPECT_EQ(testutil::ReadFile(r->saved[0]), fixtures::ImageBytes(100));
  EXPECT_EQ(testutil::ReadFile(r->saved[1]), fixtures::ImageBytes(200));
  EXPECT_EQ((fs::status(r->saved[0]).permissions() & fs::perms::all), fs::perms(0644));
  // The quota is asked with the sandbox root and each body's size.
  ASSERT_EQ(quota_calls_.size(), 2u);
  EXPECT_EQ(quota_calls_[0], (std::pair<std::string, int64_t>{dir_.path().string(), 100}));

  // The same answer again within the same second keeps the earlier files.
  auto again = DashScope()->GenerateImage(ctx_, "p", "", 3, "");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->saved.size(), 2u);
  EXPECT_EQ(again->saved[0], (ImageDir() / (Stamp() + "_1-2.png")).string());
  EXPECT_TRUE(fs::exists(r->saved[0]));
  // Two files from each of the two calls; a leftover partial or temporary file would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(ImageDir()), fs::directory_iterator()), 4);

  // DashScope lists an empty URL and stores nothing for it; OpenAI lists
  // only entries with a URL, so base64-only answers give nothing, without error.
  media_.On(MediaRoute::kDashScopeImage, JsonReply(200, fixtures::DashScopeImageAnswer({"", second})));
  auto with_empty = DashScope()->GenerateImage(ctx_, "p", "", 2, "");
  ASSERT_TRUE(with_empty);
  EXPECT_EQ(with_empty->urls, (std::vector<std::string>{"", second}));
  ASSERT_EQ(with_empty->saved.size(), 1u);
  // Position 1 is used for the third time within the same stamp: _1.png and _1-2.png exist, so the
  // next free name is _1-3.png.
  EXPECT_TRUE(HasSuffix(with_empty->saved[0], "_1-3.png")) << with_empty->saved[0];
  media_.On(MediaRoute::kOpenAIImage, JsonReply(200, fixtures::OpenAIImageAnswer({second}, 2)));
  auto b64 = OpenAI()->GenerateImage(ctx_, "p", "", 3, "");
  ASSERT_TRUE(b64) << b64.error().message();
  EXPECT_EQ(b64->urls, std::vector<std::string>{second});
  EXPECT_EQ(b64->saved.size(), 1u);
}

// The bound is inclusive: 33554432 bytes are stored, one more is skipped. The oversized image
// comes first to show that it does not stop the next one, which keeps its position in the name,
// _1.
TEST_F(MediaProviderTest, ImageSizeLimitIsThirtyTwoMebibytes) {
  const std::string exact = media_.Image(mediaMaxImageBytes), over = media_.Image(mediaMaxImageBytes + 1);
  // 32 MiB under a sanitizer on a loaded machine can take longer than the
  // default download limit, which this test is not about.
  storage_.download_timeout = std::chrono::minutes(2);
  auto saved = saveImagesToLocal({over, exact}, kMediaImageDir, storage_);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(HasSuffix(saved[0], "_1.png"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(saved[0])), mediaMaxImageBytes);
}

// Each case must end in an empty list, not an error. The 404 and 500 replies carry a 50-byte body,
// so the status has to be what rules them out.
TEST_F(MediaProviderTest, UnsafeOrFailedDownloadsAreNeverStored) {
  fixtures::FakeService private_host;  // refused by the address check, like a LAN address
  private_host.On("GET", "/secret.png", fixtures::TextReply(200, "internal"));
  const std::string private_url = private_host.URL() + "/secret.png";
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"error page", media_.Image(50, 404)},
      {"server error", media_.Image(50, 500)},
      {"private address", private_url},
      {"redirect to a private address", media_.Redirect(private_url)},
      {"redirect to a file", media_.Redirect("file:///etc/passwd")},
      {"file scheme", "file:///etc/passwd"},
      {"ftp scheme", "ftp://127.0.0.1/x.png"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(saveImagesToLocal({c.url}, kMediaImageDir, storage_).empty()) << c.what;
  }
  // No request arrived at all, neither directly nor through the redirect: the address is refused
  // before anything is sent, not after the answer has been read.
  EXPECT_EQ(private_host.Hits("GET", "/secret.png"), 0);
  // A redirect between allowed addresses is followed.
  auto saved = saveImagesToLocal({media_.Redirect(media_.Image(64))}, kMediaImageDir, storage_);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(saved[0]), fixtures::ImageBytes(64));
}

// The same refusal has two outcomes. An image is dropped from the list, while speech has a single
// file to deliver and so returns the error with a "save audio: " prefix.
TEST_F(MediaProviderTest, QuotaRefusalSkipsImagesAndFailsSpeech) {
  refuse_quota_ = true;
  EXPECT_TRUE(saveImagesToLocal({media_.Image(10)}, kMediaImageDir, storage_).empty());
  auto s = OpenAI()->SynthesizeSpeech(ctx_, "hi", "", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save audio: 沙箱配额不足");
  // Accepts either no audio folder or an empty one; what matters is that no file was left behind.
  EXPECT_FALSE(fs::exists(AudioDir()) && !fs::is_empty(AudioDir()));
}

TEST_F(MediaProviderTest, SpeechIsStoredWholeOrRefused) {
  auto ds = DashScope()->SynthesizeSpeech(ctx_, "你好", "", "");
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->path, (AudioDir() / (Stamp() + ".wav")).string());
  EXPECT_EQ(ds->url, "");
  EXPECT_EQ(testutil::ReadFile(ds->path), "RIFF-fake-wav");

  // A second answer within the same second gets a name of its own.
  auto again = DashScope()->SynthesizeSpeech(ctx_, "你好", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, (AudioDir() / (Stamp() + "-2.wav")).string());
  EXPECT_EQ(testutil::ReadFile(ds->path), "RIFF-fake-wav");

  // Exactly 10 MiB, the largest speech answer that is still accepted.
  media_.On(MediaRoute::kOpenAISpeech, fixtures::AudioReply(std::string(kMediaAudioReadLimit, 'a')));
  auto oa = OpenAI()->SynthesizeSpeech(ctx_, "hi", "", "");
  ASSERT_TRUE(oa) << oa.error().message();
  EXPECT_TRUE(HasSuffix(oa->path, ".mp3"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(oa->path)), kMediaAudioReadLimit);

  // One byte over the limit has to fail while the answer is read. Storing the first 10 MiB would
  // leave a cut-off recording that looks complete.
  media_.On(MediaRoute::kOpenAISpeech, fixtures::AudioReply(std::string(kMediaAudioReadLimit + 1, 'a')));
  auto big = OpenAI()->SynthesizeSpeech(ctx_, "hi", "", "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(HasPrefix(big.error().message(), "read audio response: ")) << big.error().message();
  // Two .wav files and the one .mp3 of exactly the limit; the refused answer added nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(AudioDir()), fs::directory_iterator()), 3);
}

TEST_F(MediaProviderTest, ServiceFailuresNameTheOperation) {
  // The reply repeats the caller's key. The expected text below has *** in its place, so a key
  // echoed by the service does not travel on in the error message.
  media_.On(MediaRoute::kDashScopeAnalyze, fixtures::TextReply(401, "Invalid API-key sk-ds provided"));
  media_.On(MediaRoute::kOpenAISpeech, fixtures::TextReply(503, "overloaded"));
  media_.On(MediaRoute::kOpenAIChat, JsonReply(200, Json{{"choices", Json::array()}}));
  // Status 200 with a body that is not JSON, so the failure comes from parsing and not from the
  // status check.
  media_.On(MediaRoute::kOpenAIASR, fixtures::TextReply(200, "<html>"));
  media_.On(MediaRoute::kDashScopeImage, fixtures::TextReply(429, "slow down"));
  // Nothing is expected to listen on port 1, so this provider fails while connecting and gives the
  // transport error case.
  auto closed = NewOpenAIMediaProvider("sk", "http://127.0.0.1:1", storage_);
  // The calls run while this array is being initialised, so every scripted reply must be set above
  // it. The last entry is used again by index 5 after the loop; keep it there when adding cases.
  const struct {
    std::string got;
    std::string want_prefix;
  } cases[] = {
      {ErrText(DashScope()->AnalyzeImage(ctx_, "i", "q", "")),
       "dashscope analyze_image HTTP 401: Invalid API-key *** provided"},
      {ErrText(OpenAI()->SynthesizeSpeech(ctx_, "t", "", "")), "openai tts HTTP 503: overloaded"},
      {ErrText(OpenAI()->AnalyzeImage(ctx_, "i", "q", "")), "openai analyze_image: no choices in response"},
      {ErrText(OpenAI()->TranscribeAudio(ctx_, "a", "", "")), "unmarshal response: "},
      {ErrText(DashScope()->GenerateImage(ctx_, "p", "", 1, "")), "dashscope generate_image HTTP 429: slow down"},
      {ErrText(closed->TranscribeAudio(ctx_, "a", "", "")), "openai asr: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(HasPrefix(c.got, c.want_prefix)) << c.got;
  // An unreachable service reads as one to the endpoints that classify by text.
  EXPECT_TRUE(Contains(ToLower(cases[5].got), "connection")) << cases[5].got;
}

TEST_F(MediaProviderTest, MissingKeyFailsEveryOperationWithoutNetwork) {
  // The third provider below has neither key nor base and would pick up a key from the machine's
  // environment, so the variable is unset first.
  ScopedEnv env("OPENAI_API_KEY", std::nullopt);
  const struct {
    std::shared_ptr<MediaProvider> p;
    const char* message;
  } providers[] = {{DashScope(""), "dashscope API key not configured"},
                   {OpenAI(""), "openai API key not configured"},
                   {NewOpenAIMediaProvider("", "", storage_), "openai API key not configured"}};
  for (const auto& c : providers) {
    // HealthCheck returns a Status, wrapped here so that the same error text helper can read it.
    EXPECT_EQ(ErrText(Result<void>(c.p->HealthCheck(ctx_))), c.message);
    EXPECT_EQ(ErrText(c.p->AnalyzeImage(ctx_, "i", "q", "")), c.message);
    EXPECT_EQ(ErrText(c.p->GenerateImage(ctx_, "p", "", 1, "")), c.message);
    EXPECT_EQ(ErrText(c.p->SynthesizeSpeech(ctx_, "t", "", "")), c.message);
    EXPECT_EQ(ErrText(c.p->TranscribeAudio(ctx_, "a", "", "")), c.message);
  }
  EXPECT_TRUE(DashScope("k")->HealthCheck(ctx_));
  EXPECT_TRUE(OpenAI("k")->HealthCheck(ctx_));
  // Covers the health checks with a key as well: they succeed without sending anything.
  EXPECT_EQ(media_.RequestCount(), 0u);
}

// The environment's key is used only along with the environment's base. The reverse is allowed: a
// caller's own key with no base still goes to OPENAI_BASE_URL, as the second case shows.
TEST_F(MediaProviderTest, OpenAIKeyAndBaseFromTheEnvironmentOnlyTogether) {
  ScopedEnv env;
  env.Set("OPENAI_API_KEY", "sk-env");
  env.Set("OPENAI_BASE_URL", "https://openai.example");
  env.Set(kOpenAIPublicBaseEnv, "https://public.example/v1");
  const struct {
    const char* key;
    const char* base;
    const char* want_key;
    const char* want_base;
  } cases[] = {
      {"", "", "sk-env", "https://openai.example"},
      {"sk-own", "", "sk-own", "https://openai.example"},
      // A base of its own never receives the environment's key.
      {"", "https://relay.example/", "", "https://relay.example"},
      {"sk-own", "https://relay.example", "sk-own", "https://relay.example"},
  };
  for (const auto& c : cases) {
    auto p = NewOpenAIMediaProvider(c.key, c.base, storage_);
    EXPECT_EQ(p->APIKey(), c.want_key) << c.key << " " << c.base;
    EXPECT_EQ(p->BaseURL(), c.want_base) << c.key << " " << c.base;
  }
  env.Set("OPENAI_BASE_URL", std::nullopt);
  // With OPENAI_BASE_URL unset the public base setting takes over, less its "/v1". Request paths
  // already begin with "/v1", so keeping it would give "/v1/v1/...".
  EXPECT_EQ(NewOpenAIMediaProvider("", "", storage_)->BaseURL(), "https://public.example");

  // A trailing "/" on the base is dropped before the path.
  auto p = NewOpenAIMediaProvider("sk", media_.URL() + "/", storage_);
  ASSERT_TRUE(p->SynthesizeSpeech(ctx_, "hi", "", ""));
  // The request has to reach the ordinary speech route although the base was given with a slash at
  // its end.
  EXPECT_EQ(media_.Hits(MediaRoute::kOpenAISpeech), 1);
}

// The "data/files/" prefix is swapped for the sandbox root: "data/files/media/images" becomes
// "<root>/media/images". With an empty root the path stays as it is, prefix included.
TEST_F(MediaProviderTest, MediaFoldersLieUnderTheSandboxRoot) {
  EXPECT_EQ(resolveMediaDir(kMediaImageDir, storage_), (dir_.path() / "media/images").string());
  EXPECT_EQ(resolveMediaDir(kMediaAudioDir, storage_), (dir_.path() / "media/audio").string());
  MediaStorage none = storage_;
  none.sandbox_root = [] { return std::string(); };
  EXPECT_EQ(resolveMediaDir(kMediaAudioDir, none), "data/files/media/audio");

  // A root that cannot hold folders: speech fails, images are skipped.
  MediaStorage blocked = storage_;
  // An ordinary file stands where the root folder should be, so creating media/audio beneath it
  // fails whatever rights the test runs with.
  const std::string file = dir_.Write("plain-file", "x").string();
  blocked.sandbox_root = [file] { return file; };
  EXPECT_TRUE(HasPrefix(ErrText(saveAudioToLocal("abc", kMediaAudioDir, "wav", blocked)), "create dir: "));
  EXPECT_TRUE(saveImagesToLocal({media_.Image(10)}, kMediaImageDir, blocked).empty());
}

}  // namespace
}  // namespace tovarin::llm
