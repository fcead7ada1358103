/*
 * Turns a tool call with an action name into a loopback POST to a browser route and returns the
 * JSON answer or an error. The handler reads the arguments, applies defaults and passes control to
 * the function of the chosen action. Read, snapshot and act share one JSON exchange, while a
 * screenshot reads raw image bytes and wraps them in a Base64 record. Vision builds on that record
 * and hands its image to the media provider. The calls of one handler share the client it was
 * built with.
 */
#include "agenttools/browser_tool.hpp"

#include <fmt/format.h>

#include "agenttools/media_tools.hpp"
#include "agenttools/schema.hpp"
#include "common/env.hpp"
#include "common/mime.hpp"
#include "common/text.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

constexpr const char* kBrowserDescription =
    "浏览器自动化: action=read(默认)抓取页面文本, action=screenshot 截图, action=snapshot 无障碍树快照, "
    "action=act 执行点击/输入/滚动/导航等操作, action=vision AI 分析页面截图。vision/console/cdp/dialog/get_images "
    "即将推出。";

// The address is sent even when empty, because vision may come without one and the service then
// decides; an empty selector is left out.
SortedJson screenshotBody(const std::string& url, const std::string& selector, bool full_page) {
  SortedJson body{{"url", url}, {"full_page", full_page}};
  if (!selector.empty()) body["selector"] = selector;
  return body;
}

// The question is checked first, so a call without one costs no request. The provider is looked up
// only after the screenshot, so a call without a provider still takes one.
Result<Json> browserVision(loopbackClient& client, const Context& ctx, const SortedJson& args, const std::string& url,
                           const std::string& selector) {
  const std::string question = tools::getString(args, "question");
  if (question.empty()) return Fail("vision action requires question");
  // Vision asks with full_page false, whatever the caller passed in full_page.
  auto shot = browserScreenshot(client, ctx, url, selector, false);
  if (!shot) return Fail(Wrap(shot.error(), "vision screenshot failed"));
  const std::string image = extractScreenshotBase64(*shot);
  if (image.empty()) return Fail("vision: no image_base64 in screenshot result");
  std::shared_ptr<llm::MediaProvider> provider = mediaProvider();
  // A missing provider is a successful result with an "error" member, not a failure like the
  // checks above.
  if (!provider) return Json{{"error", "vision requires MediaProvider (set DASHSCOPE_API_KEY or OPENAI_API_KEY)"}};
  // The 30 seconds cover the analysis alone; the screenshot ran under the caller's ctx. The guard
  // releases the timeout on both returns below.
  auto [limited, cancel] = WithTimeout(ctx, kBrowserVisionLimit);
  CancelGuard release(cancel);
  auto analysis = provider->AnalyzeImage(limited, image, question, "");
  if (!analysis) return Fail(Wrap(analysis.error(), "vision analysis failed"));
  // "screenshot_url" holds the whole screenshot record, not an address. Moving it is fine here
  // because image is a separate string.
  return Json{{"action", "vision"}, {"description", analysis->text}, {"screenshot_url", std::move(*shot)}};
}

}  // namespace

Result<Json> postBrowserV4(loopbackClient& client, const Context& ctx, const std::string& address,
                           const SortedJson& body) {
  return client.PostJSON(ctx, address, body);
}

Result<Json> browserRead(loopbackClient& client, const Context& ctx, const std::string& url,
                         const std::string& selector) {
  SortedJson body{{"url", url}};
  if (!selector.empty()) body["selector"] = selector;
  return postBrowserV4(client, ctx, client.Base() + "/api/v4/browser/read", body);
}

// max_elements goes out as given; the handler has already replaced values of 0 or less.
Result<Json> browserSnapshot(loopbackClient& client, const Context& ctx, const std::string& url, int64_t max_elements) {
  return postBrowserV4(client, ctx, client.Base() + "/api/v4/browser/snapshot",
                       SortedJson{{"url", url}, {"max_elements", max_elements}});
}

// x and y are sent even when 0, while ref counts only from 1 up, since an absent ref reads as 0. A
// click with nothing else gives {"action":"click","x":0,"y":0}.
Result<Json> browserAct(loopbackClient& client, const Context& ctx, const std::string& sub_action,
                        const std::string& url, const std::string& selector, int64_t ref, const std::string& text,
                        int64_t x, int64_t y) {
  if (sub_action.empty()) return Fail("sub_action required for act");
  SortedJson body{{"action", sub_action}, {"x", x}, {"y", y}};
  if (!url.empty()) body["url"] = url;
  if (!selector.empty()) body["selector"] = selector;
  if (ref > 0) body["ref"] = ref;
  if (!text.empty()) body["text"] = text;
  // Only type and navigate have needs checked here, before any request; other sub-actions,
  // "double_click" for one, pass to the service unchecked.
  if (sub_action == "type" && text.empty()) return Fail("text required for type action");
  if (sub_action == "navigate" && url.empty()) return Fail("url required for navigate action");
  return postBrowserV4(client, ctx, client.Base() + "/api/v4/browser/act", body);
}

// Uses Exchange instead of the JSON helper because a 200 answer is raw image bytes, which the
// callback turns into the record.
Result<Json> browserScreenshot(loopbackClient& client, const Context& ctx, const std::string& url,
                               const std::string& selector, bool full_page) {
  return client.Exchange(ctx, client.Base() + "/api/v4/browser/screenshot",
                         screenshotBody(url, selector, full_page).dump(), "browser screenshot request build",
                         [&client](net::ResponseStream& resp) -> Result<Json> {
                           if (resp.Status() != 200) return Fail(client.ScreenshotStatusError(resp));
                           auto image = resp.ReadAll(kLoopbackScreenshotLimit);
                           if (!image) return Fail(Wrap(image.error(), "read screenshot body"));
                           std::string type = resp.Header().Get("Content-Type");
                           // The header's type wins; the bytes are sniffed only when it is empty.
                           if (type.empty()) type = DetectContentType(*image);
                           // "size" counts the raw bytes, not the text: a 16-byte image has size
                           // 16 but 24 Base64 characters.
                           return Json{{"image_base64", Base64Encode(*image)},
                                       {"content_type", type},
                                       {"size", static_cast<int64_t>(image->size())}};
                         });
}

// The member must be a string before it is taken, so a number or null there gives "" just as a
// missing one does.
std::string extractScreenshotBase64(const Json& result) {
  if (!result.is_object()) return {};
  auto it = result.find("image_base64");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The handler owns a share of the client, which therefore lives as long as the handler. Action
// names match exactly: "Read" is refused as unknown.
fc::mcp::ToolHandler makeBrowserUnifiedHandler(std::shared_ptr<loopbackClient> client) {
  return [client = std::move(client)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    if (action.empty()) action = "read";
    const std::string url = tools::getString(args, "url");
    const std::string selector = tools::getString(args, "selector");
    const bool full_page = tools::getBool(args, "full_page");
    const int64_t max_elements = tools::getInt(args, "max_elements");
    if (action == "read") {
      if (url.empty()) return Fail("read action requires url");
      return browserRead(*client, ctx, url, selector);
    }
    if (action == "screenshot") {
      if (url.empty()) return Fail("screenshot action requires url");
      return browserScreenshot(*client, ctx, url, selector, full_page);
    }
    if (action == "snapshot") {
      if (url.empty()) return Fail("snapshot action requires url");
      // An absent, zero or negative count becomes 100.
      return browserSnapshot(*client, ctx, url, max_elements <= 0 ? kBrowserSnapshotDefault : max_elements);
    }
    if (action == "act") {
      // No address check here: act can work on the page of an open session, and browserAct itself
      // asks for one on navigate.
      return browserAct(*client, ctx, tools::getString(args, "sub_action"), url, selector, tools::getInt(args, "ref"),
                        tools::getString(args, "text"), tools::getInt(args, "x"), tools::getInt(args, "y"));
    }
    if (action == "vision") return browserVision(*client, ctx, args, url, selector);
    return Fail(Errorf("unknown action: {} (supported: read, screenshot, snapshot, act, vision)", action));
  };
}

// The enum has to stay in step with the handler's branches. Needs of single actions, such as a url
// for read, are enforced in the handler, not by "required".
SortedJson browserUnifiedSchema() {
  return SortedJson{
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum", {"read", "screenshot", "snapshot", "act", "vision"}},
          {"description",
           "read(默认) | screenshot | snapshot | act | vision。vision/console/cdp/dialog/get_images 即将推出"}}},
        {"url",
         schemaProp("string",
                    "目标网页 URL（read/screenshot/snapshot 必填，act/vision 可选——已有浏览器会话时无需重复传）")},
        {"selector", schemaProp("string", "CSS 选择器（可选，read/screenshot/act 通用）")},
        {"ref", schemaProp("integer", "snapshot 返回的元素编号（act 操作用）")},
        {"sub_action", schemaProp("string", "act 子操作: click | type | scroll | navigate | submit")},
        {"text", schemaProp("string", "act=type 时输入的文本")},
        {"full_page", schemaProp("boolean", "screenshot 是否全页截图（默认 false）")},
        {"max_elements", schemaProp("integer", "snapshot 最大返回元素数，默认 100")},
        {"question", schemaProp("string", "vision 必填：分析问题（如'页面主要内容是什么？'）")},
        {"x", schemaProp("integer", "act=scroll 时 X 坐标或 delta（可选）")},
        {"y", schemaProp("integer", "act=scroll 时 Y 坐标或 delta（可选）")}}},
      {"required", {"action"}}};
}

// The base variable is read once, here, so a later change does not reach a client already built.
// Three retries mean up to four tries of a JSON request.
std::shared_ptr<loopbackClient> newBrowserClient(LoopbackToolOptions opts) {
  return std::make_shared<loopbackClient>(loopbackClientConfig{.env_base = Getenv("TOVARIN_BROWSER_API_BASE"),
                                                               .opts = std::move(opts),
                                                               .max_retries = kBrowserMaxRetries,
                                                               .session_per_conversation = true,
                                                               .label = "browser"});
}

void RegisterBrowserTools(fc::mcp::ToolRegistry& reg, LoopbackToolOptions opts) {
  reg.RegisterTool("browser", kBrowserDescription, makeBrowserUnifiedHandler(newBrowserClient(std::move(opts))),
                   browserUnifiedSchema());
  (void)reg.SetToolset("browser", "browser");
}

}  // namespace tovarin::agenttools
