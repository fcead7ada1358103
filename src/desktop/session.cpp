/*
 * Carries out desktop operations by turning each into tool calls on a driver process and reading
 * the JSON replies back into captures, lists and images. An operation first fetches the driver
 * through liveDriver, which fails until Start or installDriver has supplied one, then sends its
 * call and treats a result flagged as failed like an error. Capture also remembers the elements it
 * found and the targeted application, and later actions draw on both. That state sits behind mu_,
 * which is released before the driver is called.
 */
#include "desktop/session.hpp"

#include "common/text.hpp"

namespace tovarin::desktop {

using logging::F;

// The static gives callers one shared sentinel, so they can recognise this error with IsError
// instead of comparing texts.
const Error& errSessionNotStarted() {
  static const Error e = Error::Sentinel("desktop session not started");
  return e;
}

namespace {

// A null reply and one of another shape both give nullopt, so callers handle "nothing readable" in
// one place.
std::optional<mcpToolResult> ReadToolResult(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  auto r = FromJson<mcpToolResult>(raw);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A result the driver marked as failed: "cua-driver 工具错误: " and its
// first text, so a refused action is never reported as done.
std::optional<Error> ToolFailure(const Json& raw) {
  // An unreadable reply counts as not failed. A flagged result without text still gives an error,
  // with nothing after the prefix.
  auto tr = ReadToolResult(raw);
  if (!tr || !tr->IsError) return std::nullopt;
  std::string text;
  for (const auto& c : tr->Content) {
    if (c.Type == "text" && !c.Text.empty()) {
      text = c.Text;
      break;
    }
  }
  return Errorf("cua-driver 工具错误: {}", text);
}

// The wrapped shape {"apps":[...]}. Apps is optional so that tryParseAppList can tell a missing
// list from an empty one.
struct appList {
  static constexpr std::string_view kRecordName = "appList";
  std::optional<std::vector<AppInfo>> Apps;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Apps", "apps", r.Apps);
  }
};

// Text that is not JSON and JSON that does not fit T both give nullopt, which lets callers try one
// shape after another.
template <class T>
std::optional<T> ReadText(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  auto r = FromJson<T>(*parsed);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// ---- reading replies --------------------------------------------------------------

void fillMetadata(CaptureResult& cr, const std::string& text) {
  // Only positive sizes and non-empty fields overwrite, so several texts add up in one capture:
  // {"width":-5,"total_elements":0} changes nothing.
  if (auto meta = ReadText<captureMetadata>(text)) {
    if (meta->Elements) cr.Elements = std::move(*meta->Elements);
    if (meta->Width > 0) cr.Width = meta->Width;
    if (meta->Height > 0) cr.Height = meta->Height;
    if (meta->TotalElements > 0) cr.TotalElements = meta->TotalElements;
    if (!meta->ElementToken.empty()) cr.ElementToken = meta->ElementToken;
    return;
  }
  // Reached only when the text did not read as a metadata object, since that branch returns.
  if (auto list = ReadText<std::vector<ElementInfo>>(text)) cr.Elements = std::move(*list);
}

// Contents are applied in order, so a later image replaces an earlier one, while an undecodable
// image leaves the earlier one in place. The error flag is not consulted here; act checks it
// beforehand.
CaptureResult parseCaptureResult(const Json& raw) {
  CaptureResult cr;
  auto tr = ReadToolResult(raw);
  if (!tr) return cr;
  for (const auto& c : tr->Content) {
    if (c.Type == "text" && !c.Text.empty()) {
      fillMetadata(cr, c.Text);
    } else if (c.Type == "image" && !c.Data.empty()) {
      if (auto img = Base64Decode(c.Data)) cr.Screenshot = std::move(*img);
    }
  }
  return cr;
}

// Stricter than parseCaptureResult: the first image with data decides, and bad Base64 or a reply
// of another shape is an error. Having no image is a success with an empty string, so a caller
// that needs one must test for that.
Result<std::string> extractImage(const Json& raw) {
  TOVARIN_ASSIGN_OR_RETURN(auto tr, FromJson<mcpToolResult>(raw));
  for (const auto& c : tr.Content) {
    if (c.Type == "image" && !c.Data.empty()) return Base64Decode(c.Data);
  }
  return std::string();
}

// nullopt means "not an application list", whereas an empty vector is a list that was found empty.
// parseAppList relies on the difference to move on to the next text.
std::optional<std::vector<AppInfo>> tryParseAppList(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_object() && parsed->contains("apps")) {
    auto w = FromJson<appList>(*parsed);
    if (w && w->Apps) return std::move(*w->Apps);
  }
  auto list = FromJson<std::vector<AppInfo>>(*parsed);
  // Only a JSON array is accepted as a bare list, whatever the conversion makes of other values.
  if (list && parsed->is_array()) return std::move(*list);
  return std::nullopt;
}

std::vector<AppInfo> parseAppList(const Json& raw) {
  if (raw.is_null()) return {};
  auto tr = ReadToolResult(raw);
  // Without content items the reply itself may be the list, bare or wrapped, so it is dumped back
  // to text and put through the same parser.
  if (!tr || tr->Content.empty()) {
    if (auto list = tryParseAppList(raw.dump())) return std::move(*list);
    return {};
  }
  for (const auto& c : tr->Content) {
    if (c.Type != "text" || c.Text.empty()) continue;
    if (auto list = tryParseAppList(c.Text)) return std::move(*list);
  }
  return {};
}

// ---- the session --------------------------------------------------------------------

cuaSession::cuaSession(logging::Logger logger, StartDriverFn startDriver)
    : logger_(std::move(logger)), startDriver_(std::move(startDriver)), clock_(SystemClock()) {
  if (!startDriver_) startDriver_ = defaultStartDriver;
}

std::shared_ptr<DesktopSession> NewDesktopSession(logging::Logger logger) {
  return std::make_shared<cuaSession>(std::move(logger));
}

std::shared_ptr<cuaDriverProcess> cuaSession::driver() {
  std::lock_guard lk(mu_);
  return driver_;
}

// A null driver marks the session as not started. No start_session call is made here, unlike in
// Start.
void cuaSession::installDriver(std::shared_ptr<cuaDriverProcess> driver) {
  std::lock_guard lk(mu_);
  driver_ = std::move(driver);
  started_ = driver_ != nullptr;
}

int64_t cuaSession::activePid() {
  std::lock_guard lk(mu_);
  return activePid_;
}

// Checks that a driver is installed, not that its process still runs; IsAlive answers that. The
// returned shared pointer keeps the object valid after mu_ is released, even if Stop empties the
// slot meanwhile.
Result<std::shared_ptr<cuaDriverProcess>> cuaSession::liveDriver() {
  std::lock_guard lk(mu_);
  if (!started_ || !driver_) return Fail(errSessionNotStarted());
  return driver_;
}

Status cuaSession::Start() {
  {
    std::lock_guard lk(mu_);
    // A repeated Start does nothing, and does not ask whether the driver is still alive.
    if (started_) return Ok();
  }
  // The driver outlives every request: its context is never cancelled.
  const Context bg = Context::Background();
  TOVARIN_ASSIGN_OR_RETURN(auto driver, startDriver_(bg, logger_));
  // Both a failed call and a flagged result are only logged. Start itself fails only when
  // startDriver_ does.
  auto r = driver->callTool(bg, "start_session", Json::object());
  if (!r) {
    logger_.Warn("cua-driver start_session 失败（非致命，部分版本不需要）", {logging::Err(r.error())});
  } else if (auto failed = ToolFailure(*r)) {
    logger_.Warn("cua-driver start_session 失败（非致命，部分版本不需要）", {logging::Err(*failed)});
  }
  {
    std::lock_guard lk(mu_);
    // Checked again because the lock was not held while the driver was starting, so two callers
    // can both get this far.
    if (started_) {
      // Another caller started one meanwhile: keep theirs.
      driver->stop();
      return Ok();
    }
    driver_ = std::move(driver);
    started_ = true;
  }
  logger_.Info("DesktopSession 已启动");
  return Ok();
}

// The driver is taken out under the lock and stopped after it. Operations that begin meanwhile get
// errSessionNotStarted, and a second Stop finds nothing to do.
Status cuaSession::Stop() {
  std::shared_ptr<cuaDriverProcess> driver;
  {
    std::lock_guard lk(mu_);
    if (!started_) return Ok();
    driver = std::move(driver_);
    driver_.reset();
    started_ = false;
  }
  if (driver) driver->stop();
  logger_.Info("DesktopSession 已停止");
  return Ok();
}

bool cuaSession::IsAlive() {
  std::shared_ptr<cuaDriverProcess> driver;
  {
    std::lock_guard lk(mu_);
    if (!started_ || !driver_) return false;
    driver = driver_;
  }
  return driver->alive();
}

int64_t cuaSession::resolveAppPID(const std::string& app) {
  auto driver = liveDriver();
  if (!driver) return 0;
  // Its own context: a caller that goes away does not make the lookup
  // answer "no such application".
  auto raw = (*driver)->callTool(Context::Background(), "list_apps", Json::object());
  // A failed listing gives the same 0 as an application that is not found.
  if (!raw || ToolFailure(*raw)) return 0;
  const std::string want = ToLower(app);
  // List order decides, not the kind of match: an earlier title containing the text beats a later
  // exact name. Capture and FocusApp do not pass an empty app.
  for (const auto& a : parseAppList(*raw)) {
    if (EqualFold(a.Name, app) || Contains(ToLower(a.Title), want)) return a.PID;
  }
  return 0;
}

Result<CaptureResult> cuaSession::Capture(const Context& ctx, const std::string& mode,
                                          const std::vector<std::string>& apps) {
  TOVARIN_ASSIGN_OR_RETURN(auto driver, liveDriver());
  // Only the first name is used; further ones are ignored.
  const std::string app = apps.empty() ? std::string() : apps.front();
  auto raw = driver->callTool(ctx, "get_desktop_state", Json::object());
  if (!raw) return Fail(Wrap(raw.error(), "get_desktop_state"));
  if (auto failed = ToolFailure(*raw)) return Fail(Wrap(*failed, "get_desktop_state"));
  CaptureResult cr;
  // An undecodable image does not fail the capture, as it would in Screenshot; the picture just
  // stays empty.
  if (auto img = extractImage(*raw)) cr.Screenshot = std::move(*img);
  if (auto tr = ReadToolResult(*raw)) {
    for (const auto& c : tr->Content) {
      if (c.Type != "text" || c.Text.empty()) continue;
      if (auto size = ReadText<windowSize>(c.Text)) {
        if (size->Width > 0) cr.Width = size->Width;
        if (size->Height > 0) cr.Height = size->Height;
      }
    }
  }
  // Only this mode asks for elements. Without a resolved pid the argument is left out rather than
  // sent as 0.
  if (mode == "som") {
    const int64_t pid = app.empty() ? 0 : resolveAppPID(app);
    Json args = Json::object();
    if (pid > 0) args["pid"] = pid;
    auto state = driver->callTool(ctx, "get_window_state", args);
    std::optional<Error> failed;
    if (!state) {
      failed = state.error();
    } else {
      failed = ToolFailure(*state);
    }
    // The screenshot and size already read are still returned, without elements.
    if (failed) {
      logger_.Warn("get_window_state 失败，降级为 vision 模式", {logging::Err(*failed)});
    } else if (auto tr = ReadToolResult(*state)) {
      for (const auto& c : tr->Content) {
        if (c.Type != "text" || c.Text.empty()) continue;
        auto st = ReadText<stateResponse>(c.Text);
        if (!st) continue;
        // Each readable text replaces the list, and one without elements empties it. Sizes replace
        // the desktop's only when positive: 640x480 followed by a width of 800 gives 800x480.
        cr.Elements = st->Elements ? std::move(*st->Elements) : std::vector<ElementInfo>{};
        if (st->Width > 0) cr.Width = st->Width;
        if (st->Height > 0) cr.Height = st->Height;
      }
    }
  }
  // Looked up in every mode, so a vision capture that names an application also sets the target.
  // It must come before the lock, because resolveAppPID takes mu_ itself and std::mutex is not
  // recursive.
  const int64_t pid = app.empty() ? 0 : resolveAppPID(app);
  std::lock_guard lk(mu_);
  // Replaced as a whole, so Drag and Move know only the latest capture's elements; a vision
  // capture leaves none.
  lastElements_ = cr.Elements;
  // A capture without a resolved application keeps the earlier target.
  if (pid > 0) activePid_ = pid;
  return cr;
}

// The common path of the acting operations. With with_pid set, a remembered pid overwrites any
// "pid" in args, so a caller that brings its own must pass false.
Result<CaptureResult> cuaSession::act(const Context& ctx, const std::string& tool, Json args, bool with_pid) {
  TOVARIN_ASSIGN_OR_RETURN(auto driver, liveDriver());
  if (with_pid) {
    const int64_t pid = activePid();
    if (pid > 0) args["pid"] = pid;
  }
  TOVARIN_ASSIGN_OR_RETURN(Json raw, driver->callTool(ctx, tool, args));
  if (auto failed = ToolFailure(raw)) return Fail(*failed);
  return parseCaptureResult(raw);
}

// Element and point are both sent as given; no choice between them is made here.
Result<CaptureResult> cuaSession::Click(const Context& ctx, int64_t element, int64_t x, int64_t y, bool) {
  return act(ctx, "click", Json{{"element_index", element}, {"x", x}, {"y", y}});
}

Result<CaptureResult> cuaSession::TypeText(const Context& ctx, const std::string& text, bool) {
  return act(ctx, "type_text", Json{{"text", text}});
}

Result<CaptureResult> cuaSession::Scroll(const Context& ctx, int64_t x, int64_t y, bool) {
  return act(ctx, "scroll", Json{{"x", x}, {"y", y}});
}

// The tool takes points, so element numbers become centres from the last capture. The loop has no
// break: when a number occurs twice the later element wins. The lock's block ends before act,
// which locks mu_ again.
Result<CaptureResult> cuaSession::Drag(const Context& ctx, int64_t startElement, int64_t endElement, bool) {
  int64_t from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : lastElements_) {
      if (e.Index == startElement) {
        from_x = e.CenterX();
        from_y = e.CenterY();
      }
      if (e.Index == endElement) {
        to_x = e.CenterX();
        to_y = e.CenterY();
      }
    }
  }
  return act(ctx, "drag", Json{{"from_x", from_x}, {"from_y", from_y}, {"to_x", to_x}, {"to_y", to_y}});
}

Result<CaptureResult> cuaSession::KeyPress(const Context& ctx, const std::vector<std::string>& keys, bool) {
  // Starting from an array makes an empty key list go out as [] and not as null.
  Json list = Json::array();
  for (const auto& k : keys) list.push_back(k);
  return act(ctx, "hotkey", Json{{"keys", list}});
}

Result<CaptureResult> cuaSession::Move(const Context& ctx, int64_t element, int64_t x, int64_t y, bool) {
  // The element counts only when both coordinates are 0. Here the first match wins, unlike in
  // Drag: bounds of 10, 20, 5, 7 give the point 12, 23.
  if (element > 0 && x == 0 && y == 0) {
    std::lock_guard lk(mu_);
    for (const auto& e : lastElements_) {
      if (e.Index == element) {
        x = e.CenterX();
        y = e.CenterY();
        break;
      }
    }
  }
  return act(ctx, "move_cursor", Json{{"x", x}, {"y", y}}, false);
}

Result<std::string> cuaSession::Screenshot(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(auto driver, liveDriver());
  auto raw = driver->callTool(ctx, "get_desktop_state", Json::object());
  if (!raw) return Fail(Wrap(raw.error(), "get_desktop_state"));
  if (auto failed = ToolFailure(*raw)) return Fail(Wrap(*failed, "get_desktop_state"));
  auto img = extractImage(*raw);
  if (!img) return Fail(Wrap(img.error(), "extract image"));
  // extractImage reports a missing image as an empty success, which becomes an error here.
  if (img->empty()) return Fail("get_desktop_state 返回空截图");
  return std::move(*img);
}

Result<std::vector<AppInfo>> cuaSession::ListApps(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(auto driver, liveDriver());
  TOVARIN_ASSIGN_OR_RETURN(Json raw, driver->callTool(ctx, "list_apps", Json::object()));
  // Unlike resolveAppPID, this passes a failed listing on as an error.
  if (auto failed = ToolFailure(raw)) return Fail(*failed);
  return parseAppList(raw);
}

Result<CaptureResult> cuaSession::FocusApp(const Context& ctx, const std::string& app, bool) {
  // Asked first, because resolveAppPID would turn a session that is not started into 0 and so into
  // "application not found".
  TOVARIN_TRY(liveDriver());
  if (app.empty()) return Fail("app 参数不能为空");
  const int64_t pid = resolveAppPID(app);
  if (pid == 0) return Fail(Errorf("未找到应用: {}", app));
  // The pid is passed explicitly and with_pid is false; otherwise the remembered target would
  // replace the application asked for.
  return act(ctx, "bring_to_front", Json{{"pid", pid}}, false);
}

Result<CaptureResult> cuaSession::SetValue(const Context& ctx, int64_t element, const std::string& value, bool) {
  TOVARIN_TRY(liveDriver());
  if (element <= 0) return Fail("element 参数必须大于 0");
  return act(ctx, "set_value", Json{{"element_index", element}, {"value", value}});
}

// Needs a started session although the driver is not called. A sleep cut short is answered with
// the context's own error.
Status cuaSession::Wait(const Context& ctx, int64_t ms) {
  TOVARIN_TRY(liveDriver());
  if (clock_->Sleep(ctx, std::chrono::milliseconds(ms))) return Fail(ctx.Err());
  return Ok();
}

}  // namespace tovarin::desktop
