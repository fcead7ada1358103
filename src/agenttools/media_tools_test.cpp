// The media tool through a recording provider (argument checks, defaults,
// the time limit whose late answer is dropped) and vision_analyze through a
// recording completion client over files of a scratch sandbox root.
#include "agenttools/media_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agenttools/media_testing.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"

namespace tovarin::agenttools {
namespace {

using testing::RecordingLLMClient;
using testing::RecordingMediaProvider;

// Installs the collaborators for one test and takes them away after it.
class MediaToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<RecordingMediaProvider>();
    SetMediaProvider(provider_);
  }
  // The collaborators are process-wide, so one left behind would be seen by the next test. The
  // vision client is cleared here too, because VisionTest adds no TearDown of its own.
  void TearDown() override {
    SetMediaProvider(nullptr);
    SetVisionLLMClient(nullptr);
  }
  Result<Json> media(const char* json) { return toolMedia(Context(), SortedJson::parse(json)); }

  std::shared_ptr<RecordingMediaProvider> provider_;
};

// Each call breaks one rule more than the message it expects, which fixes the order of the checks:
// "{}" without a provider reports the action, "ocr" without a provider reports the provider, and
// only "ocr" with a provider reports the unknown name.
TEST_F(MediaToolsTest, DispatcherChecksActionThenProviderThenName) {
  SetMediaProvider(nullptr);
  EXPECT_EQ(media("{}").error().message(), "missing 'action' parameter (must be analyze_image/generate_image/tts)");
  EXPECT_EQ(media(R"({"action":"ocr"})").error().message(),
            "media provider not configured (SetMediaProvider not called)");
  SetMediaProvider(provider_);
  EXPECT_EQ(media(R"({"action":"ocr"})").error().message(),
            "unknown action: ocr, must be analyze_image/generate_image/tts");
  EXPECT_TRUE(provider_->Calls().empty());
}

TEST_F(MediaToolsTest, AnalyzeImagePassesArgumentsAndEchoesTheModelArgument) {
  auto r = media(R"({"action":"analyze_image","image":"http://x/a.png","question":"what?"})");
  ASSERT_TRUE(r) << r.error().message();
  // The model in the answer is the argument as given, here absent and so empty, not a name
  // reported by the provider.
  EXPECT_EQ(*r, (Json{{"text", "a cat"}, {"model", ""}}));
  ASSERT_EQ(provider_->Calls().size(), 1u);
  EXPECT_EQ(provider_->Calls()[0].a, "http://x/a.png");
  EXPECT_EQ(provider_->Calls()[0].c, "");

  EXPECT_EQ(media(R"({"action":"analyze_image","question":"q"})").error().message(),
            "analyze_image: missing required 'image' parameter (HTTP URL or base64 data URI)");
  EXPECT_EQ(media(R"({"action":"analyze_image","image":"i"})").error().message(),
            "analyze_image: missing required 'question' parameter");
  // A provider failure keeps its own text and gains the action's name in front.
  provider_->analysis = Fail("dashscope analyze_image HTTP 500: boom");
  EXPECT_EQ(media(R"({"action":"analyze_image","image":"i","question":"q","model":"m"})").error().message(),
            "analyze_image failed: dashscope analyze_image HTTP 500: boom");
}

TEST_F(MediaToolsTest, GenerateImageCountFallsBackToOneOutsideOneToFour) {
  const struct {
    const char* count;
    // A count outside 1 to 4 becomes 1 rather than the nearest bound, so 5 gives 1 and not 4. A
    // number in quotes counts as no number, and 2.7 loses its fraction and gives 2.
    int want;
  } cases[] = {{"0", 1}, {"5", 1}, {"-1", 1}, {"\"2\"", 1}, {"4", 4}, {"2.7", 2}, {"null", 1}};
  for (const auto& c : cases) {
    auto r = media(
        fmt::format(R"({{"action":"generate_image","prompt":"cat","size":"512*512","count":{}}})", c.count).c_str());
    ASSERT_TRUE(r) << c.count;
    EXPECT_EQ(provider_->Calls().back().count, c.want) << c.count;
    EXPECT_EQ(provider_->Calls().back().b, "512*512");
  }
  // Without size and count the answer still names a size, the default 1024*1024.
  auto r = media(R"({"action":"generate_image","prompt":"cat"})");
  EXPECT_EQ(*r, (Json{{"urls", {"http://img/1"}}, {"saved", {"/s/1.png"}}, {"size", "1024*1024"}}));
  EXPECT_EQ(media(R"({"action":"generate_image"})").error().message(),
            "generate_image: missing required 'prompt' parameter");
}

TEST_F(MediaToolsTest, TTSCountsCharactersNotBytes) {
  std::string text;
  // The character takes three bytes in UTF-8, so 500 of them are 1500 bytes: a limit counted in
  // bytes would refuse this text, one counted in characters just accepts it.
  for (int i = 0; i < 500; ++i) text += "字";
  auto ok = toolMedia(Context(), SortedJson{{"action", "tts"}, {"text", text}, {"voice", "v"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Json{{"url", ""}, {"path", "/s/a.wav"}}));
  EXPECT_EQ(provider_->Calls().back().b, "v");

  auto refused = toolMedia(Context(), SortedJson{{"action", "tts"}, {"text", text + "字"}});
  EXPECT_EQ(refused.error().message(), "tts: text length exceeds 500 chars (got 501), please shorten");
  // Still one call, from the accepted text: the 501-character text was refused before it reached
  // the provider.
  EXPECT_EQ(provider_->Calls().size(), 1u);
  EXPECT_EQ(media(R"({"action":"tts"})").error().message(), "tts: missing required 'text' parameter");
}

TEST_F(MediaToolsTest, ProviderPastTheLimitGivesTheTimeoutTextAndItsLateAnswerIsDropped) {
  // The provider is held until Release below, so the 30 ms limit is what ends the call, and the
  // test need not wait the full production limit.
  provider_->hold = true;
  auto handler = makeToolMedia(std::chrono::milliseconds(30));
  auto r = handler(Context(), SortedJson{{"action", "tts"}, {"text", "hi"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "media tts 超时（30s），请尝试：1. 缩短 prompt 文本长度  2. 减小图片尺寸  3. 稍后重试");
  // The task delivers into its slot after the caller left and ends.
  provider_->Release();
  EXPECT_TRUE(provider_->AwaitReturned(1));
}

class VisionTest : public MediaToolsTest {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so it has to be called by hand to keep the media
    // provider installed.
    MediaToolsTest::SetUp();
    client_ = std::make_shared<RecordingLLMClient>();
    SetVisionLLMClient(client_);
    root_env_.emplace("TOVARIN_MCP_FILE_ROOT", root_.path().string());
  }
  Result<Json> vision(const SortedJson& args) { return toolVisionAnalyze(Context(), args); }

  // Declared before root_env_ and therefore destroyed after it: the variable stops naming the
  // folder before the folder object goes away.
  testutil::TempDir root_{"tovarin-vision"};
  std::optional<ScopedEnv> root_env_;
  std::shared_ptr<RecordingLLMClient> client_;
};

// The length is given because the bytes contain NULs. Built from the bare literal, the string
// would stop after the 8 signature bytes instead of holding all 16.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(VisionTest, SendsOneDataURIRequestToTheFlashModel) {
  root_.Write("shot.png", kPNG);
  // file_id is accepted in place of path; the later call in this test uses path for the same file.
  auto r = vision(SortedJson{{"file_id", "shot.png"}});
  ASSERT_TRUE(r) << r.error().message();
  // The answer carries the model name the client reports, which differs from the tovarin-flash
  // that was requested.
  EXPECT_EQ(*r, (Json{{"text", "a chart"}, {"model", "tovarin-flash-v2"}}));
  ASSERT_EQ(client_->Requests().size(), 1u);
  const ports::LLMRequest req = client_->Requests()[0];
  EXPECT_EQ(req.model, "tovarin-flash");
  ASSERT_EQ(req.messages->size(), 1u);
  const ports::LLMMessage& msg = (*req.messages)[0];
  EXPECT_EQ(msg.role, "user");
  // No question was given, so this default prompt is sent; the second call shows that a given
  // question replaces it entirely.
  EXPECT_EQ(msg.content, "请详细、客观地描述这张图片的全部可见内容。若包含文字/表格/图表，请完整提取。");
  EXPECT_EQ(msg.images, std::vector<std::string>{"data:image/png;base64," + Base64Encode(kPNG)});
  EXPECT_TRUE(req.tools.empty());
  EXPECT_EQ(req.max_tokens, 0);

  ASSERT_TRUE(vision(SortedJson{{"path", "shot.png"}, {"question", "提取表格内容"}}));
  EXPECT_EQ((*client_->Requests()[1].messages)[0].content, "提取表格内容");
}

// The three files separate the two rules: PNG bytes under .txt pass by content, plain words under
// .png pass by extension, and plain words under .txt pass by neither and are refused.
TEST_F(VisionTest, ContentThenExtensionDecideWhatIsAnImage) {
  root_.Write("real.txt", kPNG);
  root_.Write("text.png", "just words");
  root_.Write("text.txt", "just words");
  ASSERT_TRUE(vision(SortedJson{{"path", "real.txt"}}));
  EXPECT_TRUE(HasPrefix(client_->Requests().back().messages->at(0).images[0], "data:image/png;base64,"));
  ASSERT_TRUE(vision(SortedJson{{"path", "text.png"}}));
  EXPECT_TRUE(HasPrefix(client_->Requests().back().messages->at(0).images[0], "data:image/png;base64,"));
  EXPECT_EQ(vision(SortedJson{{"path", "text.txt"}}).error().message(),
            "vision_analyze: 不是图片文件（mime=text/plain; charset=utf-8）: text.txt");
  EXPECT_EQ(client_->Requests().size(), 2u);
}

TEST_F(VisionTest, RefusesBeforeCallingTheModel) {
  root_.Write("empty.png", "");
  const auto big = root_.Write("big.png", kPNG);
  // Growing the file keeps its PNG header, so size is the only ground for refusal: 21 << 20 is
  // 22020096 bytes against a limit of 20 << 20, or 20971520.
  std::filesystem::resize_file(big, 21 << 20);
  EXPECT_EQ(vision(SortedJson{{"question", "q"}}).error().message(),
            "path required (use file_list first to get image path)");
  EXPECT_EQ(vision(SortedJson{{"path", "empty.png"}}).error().message(), "vision_analyze: 文件为空: empty.png");
  EXPECT_EQ(vision(SortedJson{{"path", "big.png"}}).error().message(),
            "vision_analyze: 文件过大（22020096 字节，上限 20971520）: big.png");
  EXPECT_TRUE(
      HasPrefix(vision(SortedJson{{"path", "missing.png"}}).error().message(), "vision_analyze: 读取文件失败: open "));
  EXPECT_TRUE(HasPrefix(vision(SortedJson{{"path", "../../etc/passwd"}}).error().message(), "路径越界"));
  EXPECT_TRUE(client_->Requests().empty());

  SetVisionLLMClient(nullptr);
  // The oversized file now gives the client message, so the client is checked before the file is
  // looked at.
  EXPECT_EQ(vision(SortedJson{{"path", "big.png"}}).error().message(),
            "vision client not configured (SetVisionLLMClient not called)");
}

TEST_F(VisionTest, ModelFailureIsWrapped) {
  root_.Write("shot.png", kPNG);
  client_->answer = Fail("context deadline exceeded");
  EXPECT_EQ(vision(SortedJson{{"path", "shot.png"}}).error().message(),
            "vision_analyze: 视觉模型调用失败: context deadline exceeded");
}

TEST(DetectImageMime, SniffedImageFirstThenImageExtension) {
  EXPECT_EQ(detectImageMime(kPNG, ".jpg"), "image/png");
  // The extension is matched without regard to case. A known extension that is not an image type,
  // such as .pdf, does not override the sniffed type.
  EXPECT_EQ(detectImageMime("words", ".JPG"), "image/jpeg");
  EXPECT_EQ(detectImageMime("words", ".pdf"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectImageMime("words", ""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tovarin::agenttools
