/*
 * Implements two tools. "media" checks its action, runs the provider call as a background task and
 * waits for one answer up to a time limit; "vision_analyze" reads an image from the sandbox,
 * encodes it as a data URI and asks a chat model about it on the caller's thread. Both look up
 * their collaborator at each call through mutex-guarded slots, so the setters may run after
 * registration, but until they have run a call fails with a "not configured" error.
 */
#include "agenttools/media_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "agenttools/schema.hpp"
#include "common/channel.hpp"
#include "common/mime.hpp"
#include "common/syserror.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

// Guards both slots below. The getters return a copy of the shared_ptr, so a call in progress
// keeps its provider or client alive when a setter replaces it.
std::mutex collaborators_mu;
std::shared_ptr<llm::MediaProvider>& providerSlot() {
  static std::shared_ptr<llm::MediaProvider> slot;
  return slot;
}
std::shared_ptr<ports::LLMClient>& visionSlot() {
  static std::shared_ptr<ports::LLMClient> slot;
  return slot;
}

constexpr const char* kVisionDefaultQuestion =
    "请详细、客观地描述这张图片的全部可见内容。若包含文字/表格/图表，请完整提取。";

// What one media action ran into, delivered once.
using MediaAnswer = Result<Json>;

Result<Json> runMediaAction(const std::string& action, const Context& ctx, llm::MediaProvider& provider,
                            const SortedJson& args) {
  if (action == "analyze_image") return handleAnalyzeImage(ctx, provider, args);
  if (action == "generate_image") return handleGenerateImage(ctx, provider, args);
  // Whatever is neither of the two above counts as tts, so the caller must have checked the
  // action; makeToolMedia does.
  return handleTTS(ctx, provider, args);
}

// The whole file, failing in the form "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, SysErrorText(errno)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the text is made.
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, SysErrorText(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The path's extension: from its last "." on, when no separator follows it.
std::string pathExt(std::string_view path) {
  // The test comes before the decrement, so the unsigned index runs from the last character down
  // to 0 and an empty path skips the loop. "a/b.tar.PNG" gives ".PNG", "a.d/file" gives an empty
  // string.
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return {};
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return {};
}

}  // namespace

void SetMediaProvider(std::shared_ptr<llm::MediaProvider> provider) {
  std::lock_guard lock(collaborators_mu);
  providerSlot() = std::move(provider);
}

std::shared_ptr<llm::MediaProvider> mediaProvider() {
  std::lock_guard lock(collaborators_mu);
  return providerSlot();
}

void SetVisionLLMClient(std::shared_ptr<ports::LLMClient> client) {
  std::lock_guard lock(collaborators_mu);
  visionSlot() = std::move(client);
}

std::shared_ptr<ports::LLMClient> visionLLMClient() {
  std::lock_guard lock(collaborators_mu);
  return visionSlot();
}

// Both the image and the question must be present before the provider is called. The "model" in
// the answer is the argument as given, so it is empty when none was named.
Result<Json> handleAnalyzeImage(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args) {
  const std::string image = tools::getString(args, "image");
  if (image.empty()) return Fail("analyze_image: missing required 'image' parameter (HTTP URL or base64 data URI)");
  const std::string question = tools::getString(args, "question");
  if (question.empty()) return Fail("analyze_image: missing required 'question' parameter");
  const std::string model = tools::getString(args, "model");
  auto analysis = provider.AnalyzeImage(ctx, image, question, model);
  if (!analysis) return Fail(Wrap(analysis.error(), "analyze_image failed"));
  return Json{{"text", analysis->text}, {"model", model}};
}

Result<Json> handleGenerateImage(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args) {
  const std::string prompt = tools::getString(args, "prompt");
  if (prompt.empty()) return Fail("generate_image: missing required 'prompt' parameter");
  const std::string size = tools::getString(args, "size");
  int count = 1;
  if (const SortedJson* v = tools::FindArg(args, "count")) {
    // An unusable count falls back to 1 and is not clamped: 4 stays 4, while 0 and 5 give 1.
    if (auto n = tools::toInt(*v); n && *n >= 1 && *n <= 4) count = static_cast<int>(*n);
  }
  const std::string model = tools::getString(args, "model");
  auto images = provider.GenerateImage(ctx, prompt, size, count, model);
  if (!images) return Fail(Wrap(images.error(), "generate_image failed"));
  return Json{{"urls", images->urls}, {"saved", images->saved}, {"size", images->size}};
}

Result<Json> handleTTS(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args) {
  const std::string text = tools::getString(args, "text");
  if (text.empty()) return Fail("tts: missing required 'text' parameter");
  // Counted with RuneCount and not by bytes: 500 passes, 501 is refused before the provider is
  // called.
  if (const int64_t chars = RuneCount(text); chars > 500) {
    return Fail(Errorf("tts: text length exceeds 500 chars (got {}), please shorten", chars));
  }
  const std::string voice = tools::getString(args, "voice");
  const std::string model = tools::getString(args, "model");
  auto speech = provider.SynthesizeSpeech(ctx, text, voice, model);
  if (!speech) return Fail(Wrap(speech.error(), "tts failed"));
  return Json{{"url", speech->url}, {"path", speech->path}};
}

// The checks run first on the caller's thread; then the provider works in a background task while
// the caller waits on a channel. This lets the caller return at the limit even when the provider
// ignores its context.
fc::mcp::ToolHandler makeToolMedia(Duration limit) {
  return [limit](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const std::string action = tools::getString(args, "action");
    if (action.empty()) return Fail("missing 'action' parameter (must be analyze_image/generate_image/tts)");
    std::shared_ptr<llm::MediaProvider> provider = mediaProvider();
    if (!provider) return Fail("media provider not configured (SetMediaProvider not called)");
    if (action != "analyze_image" && action != "generate_image" && action != "tts") {
      return Fail(Errorf("unknown action: {}, must be analyze_image/generate_image/tts", action));
    }
    auto [limited, cancel] = WithTimeout(ctx, limit);
    CancelGuard release(cancel);
    // One place: the task's one delivery never waits, so a task that outlives
    // the caller ends as soon as the provider returns.
    ChannelPtr<MediaAnswer> slot = MakeChannel<MediaAnswer>(1);
    // Captures by value: the caller may return at the limit while the task still runs, and
    // references to args or provider would then dangle. The task's own context is ignored; the
    // provider sees limited.
    auto started = ProcessTasks().Go("media-" + action, [slot, action, provider, args, limited](const Context&) {
      MediaAnswer answer = Fail(Errorf("media {} failed: no answer", action));
      // An exception becomes an answer here. Without one the slot would stay empty, and the caller
      // would wait out the limit and report a timeout instead of the cause.
      try {
        answer = runMediaAction(action, limited, *provider, args);
      } catch (const std::exception& e) {
        answer = Fail(Errorf("media {} failed: {}", action, e.what()));
      }
      (void)slot->TrySend(std::move(answer));
    });
    if (!started) return Fail(Wrap(started.error(), fmt::format("media {} failed", action)));
    MediaAnswer answer = Fail("");
    // With the time bound at its maximum, limited alone ends the wait. Every status but kValue
    // gives the timeout text below; the 30s in it is fixed wording, not taken from limit.
    if (slot->ReceiveUntil(limited, SteadyTime::max(), answer) == RecvStatus::kValue) return answer;
    return Fail(Errorf("media {} 超时（30s），请尝试：1. 缩短 prompt 文本长度  2. 减小图片尺寸  3. 稍后重试", action));
  };
}

Result<Json> toolMedia(const Context& ctx, const SortedJson& args) {
  static const fc::mcp::ToolHandler handler = makeToolMedia(kMediaCallLimit);
  return handler(ctx, args);
}

// The bytes decide first, so a PNG named x.txt is still image/png. The extension is asked only
// when the bytes do not look like an image, in lower case so that ".PNG" and ".png" count alike.
// When neither names an image, the sniffed type is returned for the caller's error text.
std::string detectImageMime(std::string_view data, std::string_view ext) {
  std::string sniffed = DetectContentType(data);
  if (HasPrefix(sniffed, "image/")) return sniffed;
  const std::string_view by_ext = MimeTypeOfExt(ASCIILower(ext));
  if (HasPrefix(by_ext, "image/")) return std::string(by_ext);
  return sniffed;
}

Result<Json> toolVisionAnalyze(const Context& ctx, const SortedJson& args) {
  std::shared_ptr<ports::LLMClient> client = visionLLMClient();
  if (!client) return Fail("vision client not configured (SetVisionLLMClient not called)");
  std::string path = tools::getString(args, "path");
  // path wins when both are given; file_id is read as a second name for it and is not in the
  // schema.
  if (path.empty()) path = tools::getString(args, "file_id");
  if (path.empty()) return Fail("path required (use file_list first to get image path)");
  const std::string question = tools::getString(args, "question");

  TOVARIN_ASSIGN_OR_RETURN(std::string resolved, persistence::resolveSandboxPath(path));
  struct stat st {};
  // Refuses a large file before reading it into memory. A failed stat is no error here: the open
  // in readWholeFile then reports the reason.
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kVisionMaxFileBytes) {
    return Fail(Errorf("vision_analyze: 文件过大（{} 字节，上限 {}）: {}", static_cast<int64_t>(st.st_size),
                       kVisionMaxFileBytes, path));
  }
  auto data = readWholeFile(resolved);
  if (!data) return Fail(Wrap(data.error(), "vision_analyze: 读取文件失败"));
  if (data->empty()) return Fail(Errorf("vision_analyze: 文件为空: {}", path));
  // A file that grew past the limit between the look and the read.
  if (static_cast<int64_t>(data->size()) > kVisionMaxFileBytes) {
    return Fail(Errorf("vision_analyze: 文件过大（{} 字节，上限 {}）: {}", static_cast<int64_t>(data->size()),
                       kVisionMaxFileBytes, path));
  }
  const std::string mime = detectImageMime(*data, pathExt(resolved));
  if (!HasPrefix(mime, "image/")) return Fail(Errorf("vision_analyze: 不是图片文件（mime={}）: {}", mime, path));
  std::string uri = "data:" + mime + ";base64,";
  uri += Base64Encode(*data);
  // Base64 turns 3 bytes into 4 characters, so raw data and text together take over twice the
  // file's size. clear keeps the capacity; shrink_to_fit asks to give it back before the model
  // call. The file's bytes are gone below this point.
  data->clear();
  data->shrink_to_fit();

  ports::LLMRequest req;
  req.model = std::string(kVisionModel);
  req.messages = std::vector<ports::LLMMessage>{ports::LLMMessage{
      .role = "user", .content = question.empty() ? kVisionDefaultQuestion : question, .images = {std::move(uri)}}};
  auto [limited, cancel] = WithTimeout(ctx, kVisionCallLimit);
  CancelGuard release(cancel);
  auto resp = client->Complete(limited, req);
  if (!resp) return Fail(Wrap(resp.error(), "vision_analyze: 视觉模型调用失败"));
  // The model here is the one named in the response, unlike in handleAnalyzeImage.
  return Json{{"text", resp->content}, {"model", resp->model}};
}

// Requires "action" alone, since the other fields depend on it and the handlers check them. No
// provider has to be set yet at registration.
void RegisterMediaTools(fc::mcp::ToolRegistry& reg) {
  reg.RegisterTool(
      "media",
      "媒体统一工具（action 驱动）。支持三种能力：\n"
      "  - analyze_image: 多模态图片理解（qwen-vl-plus / GPT-4o）\n"
      "  - generate_image: 文本到图片生成（wanx-v1 / DALL·E 3）\n"
      "  - tts:           文本转语音（cosyvoice-v1 / tts-1）\n"
      "所有调用同步等待 30s，超时返回重试提示。",
      toolMedia,
      SortedJson{{"type", "object"},
                 {"properties",
                  {{"action",
                    {{"type", "string"},
                     {"enum", {"analyze_image", "generate_image", "tts"}},
                     {"description", "操作类型：analyze_image | generate_image | tts"}}},
                   {"image", schemaProp("string", "analyze_image 必填：图片 HTTP URL 或 base64 data URI")},
                   {"question", schemaProp("string", "analyze_image 必填：分析问题（如\"这张图里有什么？\"）")},
                   {"prompt", schemaProp("string", "generate_image 必填：图片描述（如\"一只橘猫坐在窗台上\"）")},
                   {"size", schemaProp("string", "generate_image 可选：图片尺寸，默认 1024*1024")},
                   {"count", schemaProp("integer", "generate_image 可选：生成数量 1-4，默认 1")},
                   {"text", schemaProp("string", "tts 必填：待合成文本（≤500 字）")},
                   {"voice", schemaProp("string", "tts 可选：音色，DashScope 默认 zhixiaobai / OpenAI 默认 alloy")},
                   {"model", schemaProp("string", "可选：指定模型名（覆盖默认）")}}},
                 {"required", {"action"}}});
  (void)reg.SetToolset("media", "media");
}

// Puts vision_analyze into the toolset "media" beside the media tool, though it uses the client
// from SetVisionLLMClient and not the media provider.
void RegisterVisionTools(fc::mcp::ToolRegistry& reg) {
  reg.RegisterTool(
      "vision_analyze",
      "识图工具：读取沙箱内一张图片并调用视觉模型识别其内容，返回文字描述。\n"
      "当任务需要「看图 + 执行后续操作」（如把截图表格整理成 CSV、识别图片文字、理解图表）时调用。\n"
      "path 为图片文件相对路径（先用 file_list 列出目录拿路径）。",
      toolVisionAnalyze,
      SortedJson{
          {"type", "object"},
          {"properties",
           {{"path",
             schemaProp("string", "图片文件相对路径（沙箱根目录下，如 30ff5779-7924-467f-bf94-b14cb3fa3358.png）")},
            {"question",
             schemaProp("string", "可选：希望识别/回答的具体问题（如\"提取表格内容\"），默认详细描述图片全部内容")}}},
          {"required", {"path"}}});
  (void)reg.SetToolset("vision_analyze", "media");
}

}  // namespace tovarin::agenttools
