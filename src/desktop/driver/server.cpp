/*
 * Answers JSON-RPC requests, one per line, and turns tool calls into input and window queries on
 * an X11 display. Run reads the lines and writes the replies, Handle picks the method, and
 * CallTool carries out the tool. The display is opened by the first tool that needs it and then
 * kept. get_window_state stores the window ids that click and set_value later look up by element
 * number, so a listing has to come before them. A tool's failure is returned as a normal result
 * marked isError, while protocol errors use the JSON-RPC error reply.
 */
#include "desktop/driver/server.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tovarin::desktop::driver {

namespace {

// Every initialize is answered with this version, whichever one the client names.
constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerVersion = "1.0.0";

// Window names may hold bytes that are not UTF-8.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json TextContent(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// The reason goes into the same content array as a success, so a client reads both in the same way
// and tells them apart by isError.
Json ToolError(const std::string& why) {
  return Json{{"content", Json::array({TextContent(why)})}, {"isError", true}};
}

Json Schema(std::initializer_list<std::pair<const char*, const char*>> props,
            std::initializer_list<const char*> required = {}) {
  Json p = Json::object();
  for (const auto& [name, type] : props) p[name] = Json{{"type", type}};
  Json s{{"type", "object"}, {"properties", p}};
  // The "required" member is left out altogether when no argument is mandatory.
  if (required.size() > 0) {
    Json r = Json::array();
    for (const char* name : required) r.push_back(name);
    s["required"] = r;
  }
  return s;
}

Json Tool(const char* name, const char* description, Json schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Fractions are cut toward zero, so 12.9 gives 12. A missing argument and one of another type both
// give the fallback, which is why a pid of 0 means that none was given.
int64_t IntArg(const Json& args, const char* name, int64_t fallback = 0) {
  if (!args.is_object()) return fallback;
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return fallback;
}

std::string TextArg(const Json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

Json ErrorReply(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

}  // namespace

// The names here must agree with those in CallTool: a new tool needs an entry in this list, one in
// kKnown and a branch of its own.
Json ToolList() {
  Json tools = Json::array();
  tools.push_back(Tool("get_desktop_state", "The whole screen as a PNG image, with its width and height.", Schema({})));
  tools.push_back(Tool("get_window_state",
                       "The windows of an application (all applications when pid is absent), numbered depth first "
                       "from 1, with their bounds in screen pixels.",
                       Schema({{"pid", "integer"}})));
  tools.push_back(Tool("list_apps", "Applications with a window: name, title, pid and bounds.", Schema({})));
  tools.push_back(Tool("click", "Clicks the centre of an element of the last listing, else the point x, y.",
                       Schema({{"element_index", "integer"}, {"x", "integer"}, {"y", "integer"}, {"pid", "integer"},
                               {"button", "string"}})));
  tools.push_back(Tool("move_cursor", "Moves the pointer to x, y.", Schema({{"x", "integer"}, {"y", "integer"}})));
  tools.push_back(Tool("scroll", "Scrolls by x columns (right when positive) and y lines (down when positive).",
                       Schema({{"x", "integer"}, {"y", "integer"}, {"pid", "integer"}})));
  tools.push_back(Tool("drag", "Drags with the left button from one point to another.",
                       Schema({{"from_x", "integer"},
                               {"from_y", "integer"},
                               {"to_x", "integer"},
                               {"to_y", "integer"},
                               {"pid", "integer"}},
                              {"from_x", "from_y", "to_x", "to_y"})));
  tools.push_back(Tool("hotkey", "Presses the named keys in order and releases them in reverse.",
                       Schema({{"keys", "array"}, {"pid", "integer"}}, {"keys"})));
  tools.push_back(Tool("type_text", "Types a text, any Unicode character included.",
                       Schema({{"text", "string"}, {"pid", "integer"}}, {"text"})));
  tools.push_back(Tool("set_value", "Clicks an element of the last listing, selects all and types the value.",
                       Schema({{"element_index", "integer"}, {"value", "string"}, {"pid", "integer"}},
                              {"element_index", "value"})));
  tools.push_back(Tool("bring_to_front", "Raises and focuses the window of an application.",
                       Schema({{"pid", "integer"}}, {"pid"})));
  tools.push_back(Tool("start_session", "Starts a session; nothing to prepare on X11.", Schema({})));
  return tools;
}

Result<X11Desktop*> Server::Desktop() {
  // Opening late lets the server start and answer tools/list without a display. While none is
  // open, each call that needs one tries again.
  if (!desktop_) {
    TOVARIN_ASSIGN_OR_RETURN(desktop_, X11Desktop::Open());
  }
  return desktop_.get();
}

// desktop_ is used unchecked, so the caller must have gone through Desktop() with success first.
Json Server::CaptureContent() {
  auto png = desktop_->CapturePNG();
  if (!png) return ToolError(png.error().message());
  Json size{{"width", desktop_->Width()}, {"height", desktop_->Height()}};
  Json content = Json::array();
  content.push_back(Json{{"type", "image"}, {"data", Base64Encode(*png)}, {"mimeType", "image/png"}});
  content.push_back(TextContent(Dump(size)));
  return Json{{"content", content}};
}

Result<Box> Server::ElementBounds(int64_t index) {
  // Numbers start at 1, so the 0 that stands for a missing argument is refused here as well. The
  // sign is tested before the cast, which would turn a negative number into a huge one.
  if (index < 1 || static_cast<size_t>(index) > listed_.size()) {
    return Fail(Errorf("unknown element {}: list the windows with get_window_state first", index));
  }
  // The bounds are asked for again by window id instead of being taken from the listing, so a
  // window that has moved since is hit where it is now.
  auto b = desktop_->CurrentBounds(listed_[static_cast<size_t>(index - 1)]);
  if (!b) return Fail(Errorf("element {} is no longer on screen: {}", index, b.error().message()));
  return *b;
}

Json Server::CallTool(const std::string& name, const Json& args) {
  // This answer comes before the display is opened and so works without one.
  if (name == "start_session") return Json{{"content", Json::array({TextContent("ok")})}};
  static const std::vector<std::string> kKnown = {"get_desktop_state", "get_window_state", "list_apps", "click",
                                                  "move_cursor",       "scroll",           "drag",      "hotkey",
                                                  "type_text",         "set_value",        "bring_to_front"};
  // Unknown names stop here, before a display is needed. The end of this method relies on it:
  // whatever passes all branches must be bring_to_front.
  if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) return ToolError("unknown tool: " + name);
  auto d = Desktop();
  if (!d) return ToolError(d.error().message());
  X11Desktop& x = **d;
  // An action that succeeds is answered with a fresh picture of the screen, so the client sees its
  // effect without a second call.
  auto done = [&](const Status& st) { return st ? CaptureContent() : ToolError(st.error().message()); };

  if (name == "get_desktop_state") return CaptureContent();
  if (name == "get_window_state") {
    const int64_t pid = IntArg(args, "pid");
    auto tree = x.WindowTree(pid);
    // This return comes before the listing is cleared, so the numbers of the previous listing stay
    // usable after a wrong pid. Without a pid, an empty screen gives an empty list and no error.
    if (pid > 0 && tree.empty()) return ToolError(fmt::format("no window of pid {}", pid));
    listed_.clear();
    Json elements = Json::array();
    for (const auto& w : tree) {
      // The id is stored before the size is read, so the first window gets number 1, the numbering
      // ElementBounds expects.
      listed_.push_back(w.id);
      elements.push_back(Json{{"index", static_cast<int64_t>(listed_.size())},
                              {"role", w.depth == 0 ? "window" : "control"},
                              {"label", w.name},
                              {"bounds", Json{{"x", w.bounds.x}, {"y", w.bounds.y}, {"width", w.bounds.width},
                                              {"height", w.bounds.height}}},
                              {"app", w.app}});
    }
    Json state{{"elements", elements}, {"width", x.Width()}, {"height", x.Height()}};
    return Json{{"content", Json::array({TextContent(Dump(state))})}};
  }
  if (name == "list_apps") {
    Json apps = Json::array();
    for (const auto& w : x.TopLevels()) {
      // A window without a known pid could not be addressed afterwards, as bring_to_front accepts
      // positive pids only.
      if (w.pid <= 0) continue;
      Json a{{"name", w.app.empty() ? w.name : w.app}};
      if (!w.name.empty()) a["title"] = w.name;
      a["pid"] = w.pid;
      a["bounds"] = Json{{"x", w.bounds.x}, {"y", w.bounds.y}, {"width", w.bounds.width}, {"height", w.bounds.height}};
      apps.push_back(std::move(a));
    }
    return Json{{"content", Json::array({TextContent(Dump(Json{{"apps", apps}}))})}};
  }
  if (name == "click") {
    int64_t px = IntArg(args, "x"), py = IntArg(args, "y");
    // A positive element number takes precedence over x and y; without one the point is used as
    // given.
    if (const int64_t el = IntArg(args, "element_index"); el > 0) {
      auto b = ElementBounds(el);
      if (!b) return ToolError(b.error().message());
      // This is the middle of the box: x 50 with width 100 gives (100 + 100) / 2 = 100.
      px = (2 * b->x + b->width) / 2;
      py = (2 * b->y + b->height) / 2;
    }
    const std::string button = ASCIILower(TextArg(args, "button"));
    // These are the X11 button numbers. A missing or unknown name means the left button.
    const int b = button == "right" ? 3 : button == "middle" ? 2 : 1;
    return done(x.Click(px, py, b, 1));
  }
  if (name == "move_cursor") return done(x.MoveTo(IntArg(args, "x"), IntArg(args, "y")));
  if (name == "scroll") return done(x.Scroll(IntArg(args, "x"), IntArg(args, "y")));
  if (name == "drag") {
    return done(x.Drag(IntArg(args, "from_x"), IntArg(args, "from_y"), IntArg(args, "to_x"), IntArg(args, "to_y")));
  }
  if (name == "hotkey") {
    std::vector<std::string> keys;
    // The checks come first because reading a missing key from a constant Json object with [] is
    // undefined.
    if (args.is_object() && args.contains("keys") && args["keys"].is_array()) {
      for (const auto& k : args["keys"]) {
        if (k.is_string()) keys.push_back(k.get<std::string>());
      }
    }
    return done(x.Hotkey(keys));
  }
  if (name == "type_text") return done(x.TypeText(TextArg(args, "text")));
  if (name == "set_value") {
    auto b = ElementBounds(IntArg(args, "element_index"));
    if (!b) return ToolError(b.error().message());
    // The click puts the focus into the element, and ctrl+a selects the old text so that typing
    // replaces it. Each step runs only if the one before succeeded, and done reports the first
    // failure.
    Status st = x.Click((2 * b->x + b->width) / 2, (2 * b->y + b->height) / 2, 1, 1);
    if (st) st = x.Hotkey({"ctrl", "a"});
    if (st) st = x.TypeText(TextArg(args, "value"));
    return done(st);
  }
  // bring_to_front
  const int64_t pid = IntArg(args, "pid");
  // If an application has several top-level windows, the first one listed is activated.
  for (const auto& w : x.TopLevels()) {
    if (pid > 0 && w.pid == pid) return done(x.Activate(w.id));
  }
  return ToolError(fmt::format("no window of pid {}", pid));
}

std::string Server::Handle(const std::string& line) {
  auto parsed = ParseJson(line);
  // The id is null because none could be read. Valid JSON that is not an object, such as an array
  // of requests, gets the same answer.
  if (!parsed || !parsed->is_object()) return ErrorReply(nullptr, -32700, "parse error").dump();
  const Json& req = *parsed;
  // The check comes before the method is looked at, so even a tools/call without an id is not
  // carried out.
  if (!req.contains("id")) return "";  // a notification: nothing to answer
  const Json id = req["id"];
  const std::string method = req.value("method", "");
  const Json params = req.value("params", Json::object());
  Json result;
  if (method == "initialize") {
    result = Json{{"protocolVersion", kProtocolVersion},
                  {"capabilities", Json{{"tools", Json::object()}}},
                  {"serverInfo", Json{{"name", "cua-driver"}, {"version", kServerVersion}}}};
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = Json{{"tools", ToolList()}};
  } else if (method == "tools/call") {
    // A call without a name goes on with an empty one, and CallTool answers it as an unknown tool.
    const std::string name = params.is_object() ? params.value("name", "") : "";
    const Json args = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
    result = CallTool(name, args);
  } else {
    return ErrorReply(id, -32601, "method not found: " + method).dump();
  }
  return Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// Requests are handled strictly one after another, so the display and the listing need no lock.
// The loop ends when the input does.
void Server::Run(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line ending in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (TrimSpace(line).empty()) continue;
    const std::string reply = Handle(line);
    if (reply.empty()) continue;
    // The reply is dumped without indentation and JSON escapes line breaks within strings, so it
    // stays on one line.
    out << reply << '\n';
    // The client waits for the answer before going on, so it must not linger in the stream's
    // buffer.
    out.flush();
  }
}

}  // namespace tovarin::desktop::driver
