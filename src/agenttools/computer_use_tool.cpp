/*
 * Turns a desktop action name into a POST to the matching desktop route and returns the service's
 * answer. The handler copies only the arguments that belong to the action into the body, and
 * refuses a call that lacks text, keys or an application where the action needs them. A screenshot
 * alone takes its own exchange, which reshapes the answer into an image record. Between calls the
 * handler keeps nothing but its client, so an element number has to come in with each call that
 * uses it.
 */
#include "agenttools/computer_use_tool.hpp"

#include "agenttools/schema.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "tools/productivity.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

// A whole-number argument as the desktop service takes it (a decimal text
// counts too); absent is 0.
int64_t intArg(const SortedJson& args, std::string_view key) {
  // Absent and 0 look the same to the service, since the callers send the value either way.
  const SortedJson* v = tools::FindArg(args, key);
  return v == nullptr ? 0 : tools::browserToInt(*v);
}

// A text argument that counts only as a JSON string (empty when absent).
std::string textArg(const SortedJson& args, std::string_view key) {
  // A number or null given for a text counts as empty, so an action that needs the text refuses it
  // instead of converting it.
  const SortedJson* v = tools::FindArg(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Unlike the browser route, this one answers with JSON that holds the image as Base64 text. The
// text is moved to "image_base64", the member name the browser screenshots use too.
Result<Json> desktopScreenshot(loopbackClient& client, const Context& ctx) {
  return client.Exchange(ctx, client.Base() + "/api/v4/desktop/screenshot", "{}", "desktop screenshot request build",
                         [&client](net::ResponseStream& resp) -> Result<Json> {
                           if (resp.Status() != 200) return Fail(client.ScreenshotStatusError(resp));
                           auto body = resp.ReadAll(kLoopbackScreenshotLimit);
                           if (!body) return Fail(Wrap(body.error(), "read screenshot body"));
                           Json data = decodeEnvelopeData(*body);
                           if (data.is_object()) {
                             if (auto it = data.find("screenshot"); it != data.end() && it->is_string()) {
                               const std::string b64 = it->get<std::string>();
                               auto image = Base64Decode(b64);
                               // The size is that of the decoded image. If the text does not
                               // decode, it is estimated at 3 bytes for every 4 characters, with
                               // padding not taken off: 24 characters give 24 / 4 * 3 = 18.
                               const int64_t size = image ? static_cast<int64_t>(image->size())
                                                          : static_cast<int64_t>(b64.size() / 4 * 3);
                               return Json{{"image_base64", b64}, {"size", size}};
                             }
                           }
                           // An answer without a "screenshot" text is passed on unchanged, so a
                           // caller cannot count on "image_base64" being there.
                           return data;
                         });
}

}  // namespace

Result<Json> postDesktop(loopbackClient& client, const Context& ctx, const std::string& address,
                         const SortedJson& body) {
  return client.PostJSON(ctx, address, body);
}

// The returned handler shares ownership of the client. There is no default action here: a missing,
// empty or non-text one fails.
fc::mcp::ToolHandler makeComputerUse(std::shared_ptr<loopbackClient> client) {
  return [client = std::move(client)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const std::string action = textArg(args, "action");
    if (action.empty()) return Fail("action required");
    // Only passed on in the body; the handler takes no screenshot of its own after an action.
    const bool capture_after = tools::getBool(args, "capture_after");
    // Holds ctx and client by reference, which is enough because it is used only within this call.
    // The path is the last part of the route, not always the action's name.
    const auto post = [&](std::string_view path, const SortedJson& body) {
      return postDesktop(*client, ctx, client->Base() + "/api/v4/desktop/" + std::string(path), body);
    };
    if (action == "capture") {
      std::string mode = textArg(args, "mode");
      // Only an empty mode is replaced; any other text goes to the service unchecked.
      if (mode.empty()) mode = "som";
      SortedJson body{{"mode", mode}};
      if (std::string app = textArg(args, "app"); !app.empty()) body["app"] = app;
      return post("capture", body);
    }
    // Both actions take the same body, and their names are also their routes. Element, x and y are
    // all sent, so a click by coordinates alone carries element 0.
    if (action == "click" || action == "move") {
      return post(action, SortedJson{{"element", intArg(args, "element")},
                                     {"x", intArg(args, "x")},
                                     {"y", intArg(args, "y")},
                                     {"capture_after", capture_after}});
    }
    // No element is sent for a scroll, even if the call names one.
    if (action == "scroll") {
      return post("scroll",
                  SortedJson{{"x", intArg(args, "x")}, {"y", intArg(args, "y")}, {"capture_after", capture_after}});
    }
    if (action == "drag") {
      return post("drag", SortedJson{{"start_element", intArg(args, "start_element")},
                                     {"end_element", intArg(args, "end_element")},
                                     {"capture_after", capture_after}});
    }
    if (action == "type") {
      const std::string text = textArg(args, "text");
      // Fails before any request, so an empty text never reaches the desktop.
      if (text.empty()) return Fail("text required for type action");
      return post("type", SortedJson{{"text", text}, {"capture_after", capture_after}});
    }
    if (action == "keypress") {
      SortedJson keys = SortedJson::array();
      if (const SortedJson* v = tools::FindArg(args, "keys"); v != nullptr && v->is_array()) {
        // Entries that are not text are dropped and the rest keep their order: ["ctrl", 5, "c"]
        // becomes ["ctrl", "c"]. A list of numbers alone ends up empty and is refused below.
        for (const auto& k : *v) {
          if (k.is_string()) keys.push_back(k);
        }
      }
      if (keys.empty()) return Fail("keys required for keypress action");
      return post("keypress", SortedJson{{"keys", keys}, {"capture_after", capture_after}});
    }
    if (action == "focus_app") {
      const std::string app = textArg(args, "app");
      if (app.empty()) return Fail("app required for focus_app action");
      // The route is spelled with a hyphen while the action has an underscore; set_value and
      // list_apps differ in the same way.
      return post("focus-app", SortedJson{{"app", app}, {"capture_after", capture_after}});
    }
    // Unlike type, an empty value is not refused but sent as "".
    if (action == "set_value") {
      return post("set-value", SortedJson{{"element", intArg(args, "element")},
                                          {"value", textArg(args, "value")},
                                          {"capture_after", capture_after}});
    }
    // An absent ms is sent as 0; no upper bound is applied here.
    if (action == "wait") return post("wait", SortedJson{{"ms", intArg(args, "ms")}});
    if (action == "list_apps") return post("list-apps", SortedJson::object());
    if (action == "stop") return post("stop", SortedJson::object());
    if (action == "screenshot") return desktopScreenshot(*client, ctx);
    return Fail(Errorf("unknown action: {}", action));
  };
}

// Each name in the enum needs its branch in the handler, and a new action has to be added in both
// places. Only "action" is required here; the needs of single actions are checked in the handler.
SortedJson computerUseSchema() {
  return SortedJson{
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum",
           {"capture", "click", "type", "scroll", "drag", "keypress", "move", "wait", "screenshot", "list_apps",
            "focus_app", "set_value", "stop"}},
          {"description", "操作类型"}}},
        {"mode",
         {{"type", "string"},
          {"enum", {"som", "vision"}},
          {"description", "capture 模式: som=编号覆盖层, vision=纯截图"}}},
        {"app", schemaProp("string", "目标应用名（capture / focus_app）")},
        {"element", schemaProp("integer", "目标元素编号（capture som 返回的编号）")},
        {"text", schemaProp("string", "要输入的文本（type）")},
        {"value", schemaProp("string", "要设置的文本字段值（set_value，直接替换）")},
        {"x", schemaProp("integer", "X 坐标或滚动 delta")},
        {"y", schemaProp("integer", "Y 坐标或滚动 delta")},
        {"keys",
         {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "快捷键组合，如 [\"ctrl\",\"c\"]"}}},
        {"start_element", schemaProp("integer", "拖拽起始元素编号")},
        {"end_element", schemaProp("integer", "拖拽终点元素编号")},
        {"ms", schemaProp("integer", "等待毫秒数")},
        {"capture_after", schemaProp("boolean", "操作后是否自动截图验证")}}},
      {"required", {"action"}}};
}

// With no retries a request is tried once. A repeat could click or type a second time if the first
// had taken effect but its answer was lost. The base variable is read here once, and calls carry
// no session of their conversation.
std::shared_ptr<loopbackClient> newDesktopClient(LoopbackToolOptions opts) {
  return std::make_shared<loopbackClient>(loopbackClientConfig{.env_base = Getenv("TOVARIN_DESKTOP_API_BASE"),
                                                               .opts = std::move(opts),
                                                               .max_retries = 0,
                                                               .session_per_conversation = false,
                                                               .label = "desktop"});
}

void RegisterComputerUseTool(fc::mcp::ToolRegistry& reg, LoopbackToolOptions opts) {
  reg.RegisterTool("computer_use", "桌面自动化: 截图/点击/输入/滚动/拖拽/快捷键等。仅个人版可用（需 cua-driver）",
                   makeComputerUse(newDesktopClient(std::move(opts))), computerUseSchema());
  (void)reg.SetToolset("computer_use", "browser");
}

}  // namespace tovarin::agenttools
