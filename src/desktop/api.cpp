// The routes of /api/v4/desktop. An acting route runs, in this order: the
// request id, the body, its own checks, the element token, the key and text
// guard, the approval gate, the session, the operation on the request's own
// context, then the element limit and token of the answer.
#include <algorithm>
#include <mutex>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/driver_process.hpp"
#include "desktop/handler.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::desktop {

namespace {

using logging::F;

// Every key is optional. Capture turns an empty Mode into "som", and a MaxElements of zero or less
// selects the default limit.
struct captureRequest {
  static constexpr std::string_view kRecordName = "captureRequest";
  std::string Mode;
  std::string App;
  int64_t MaxElements = 0;
  // Lists the record's fields for whatever visitor is passed: member name, body key, the member
  // itself and, in some records, a rule such as "required". A new member must be added here to be
  // bound.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Mode", "mode", r.Mode);
    v("App", "app", r.App);
    v("MaxElements", "max_elements", r.MaxElements);
  }
};

// What every acting route's body may carry besides its own keys.
struct actionFields {
  bool CaptureAfter = false;
  // When this is empty, checkElementToken looks at the X-Element-Token header instead.
  std::string ElementToken;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CaptureAfter", "capture_after", r.CaptureAfter);
    v("ElementToken", "element_token", r.ElementToken);
  }
};

// No key is required: a body of {} leaves all three numbers at 0, and the handlers pass them on to
// the session as they are.
struct pointRequest : actionFields {  // /click and /move
  static constexpr std::string_view kRecordName = "pointRequest";
  int64_t Element = 0;
  int64_t X = 0;
  int64_t Y = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // A derived Fields hides the one in actionFields, so without this call capture_after and
    // element_token would not be listed.
    actionFields::Fields(r, v);
    v("Element", "element", r.Element);
    v("X", "x", r.X);
    v("Y", "y", r.Y);
  }
};

// Text carries no "required" rule; TypeText refuses an empty one itself, with its own message.
struct typeRequest : actionFields {
  static constexpr std::string_view kRecordName = "typeRequest";
  std::string Text;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    v("Text", "text", r.Text);
  }
};

struct scrollRequest : actionFields {
  static constexpr std::string_view kRecordName = "scrollRequest";
  int64_t X = 0;
  int64_t Y = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    v("X", "x", r.X);
    v("Y", "y", r.Y);
  }
};

// Both ends are element numbers, not coordinates; a key left out stays 0.
struct dragRequest : actionFields {
  static constexpr std::string_view kRecordName = "dragRequest";
  int64_t StartElement = 0;
  int64_t EndElement = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    v("StartElement", "start_element", r.StartElement);
    v("EndElement", "end_element", r.EndElement);
  }
};

// The keys form one combination, so they are checked against the blocked ones as a whole, not one
// by one.
struct keyPressRequest : actionFields {
  static constexpr std::string_view kRecordName = "keyPressRequest";
  std::vector<std::string> Keys;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    v("Keys", "keys", r.Keys);
  }
};

// Does not build on actionFields: waiting touches no element, so it has no token and no capture
// afterwards.
struct waitRequest {
  static constexpr std::string_view kRecordName = "waitRequest";
  int64_t Ms = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Ms", "ms", r.Ms);
  }
};

struct approvalIDRequest {
  static constexpr std::string_view kRecordName = "approvalIDRequest";
  std::string ApprovalID;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ApprovalID", "approval_id", r.ApprovalID, "required");
  }
};

// An empty SessionID stands for the caller's own session, which AutoApprove takes from the
// request.
struct autoApproveRequest {
  static constexpr std::string_view kRecordName = "autoApproveRequest";
  std::string SessionID;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SessionID", "session_id", r.SessionID);
  }
};

struct focusAppRequest : actionFields {
  static constexpr std::string_view kRecordName = "focusAppRequest";
  std::string App;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    v("App", "app", r.App, "required");
  }
};

struct setValueRequest : actionFields {
  static constexpr std::string_view kRecordName = "setValueRequest";
  int64_t Element = 0;
  std::string Value;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    actionFields::Fields(r, v);
    // The handler also refuses zero and negative numbers, so the session sees elements from 1 up.
    v("Element", "element", r.Element, "required");
    v("Value", "value", r.Value);
  }
};

// Returns void, so a handler can answer and leave in one statement: return badRequest(c, ...).
void badRequest(net::Request& c, const std::string& message) {
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest, message);
}

// Successful answers carry no "message".
void success(net::Request& c, Json data) {
  c.JSON(200, Json{{"code", 0}, {"request_id", middleware::GetRequestID(c)}, {"data", std::move(data)}});
}

// Says whether a blank body counts as a request with default values or goes to the binder like any
// other text.
enum class EmptyBody { Refused, Accepted };

// Binds the body to the record; answers 400 and returns false on a fault.
template <class T>
bool bind(net::Request& c, T& target, EmptyBody empty = EmptyBody::Refused) {
  auto body = c.ReadBody(c.BodyLimit());
  if (!body) {
    badRequest(c, "请求参数错误: " + body.error().message());
    return false;
  }
  // The target is left untouched, so its member initialisers stand: /capture without a body runs
  // as mode "som" with the default element limit.
  if (empty == EmptyBody::Accepted && TrimSpace(*body).empty()) return true;
  auto st = response::BindBody(*body, target);
  if (st) return true;
  badRequest(c, "请求参数错误: " + response::TranslateBindingError(st.error()));
  return false;
}

// /screenshot and /list-apps: nothing, or any JSON object.
bool bindAnyObject(net::Request& c) {
  auto body = c.ReadBody(c.BodyLimit());
  if (!body) {
    badRequest(c, "请求参数错误: " + body.error().message());
    return false;
  }
  // The content of an object is dropped; the body is read just to refuse what is not one.
  if (TrimSpace(*body).empty()) return true;
  auto j = ParseJson(*body);
  if (j && j->is_object()) return true;
  // Two faults meet here. Valid JSON of another kind names its type, so [1] reports "cannot
  // unmarshal array"; text that does not parse reports the parser's own message.
  badRequest(c, "请求参数错误: " + (j ? std::string("json: cannot unmarshal ") + j->type_name() +
                                            " into Go value of type map[string]interface {}"
                                      : j.error().message()));
  return false;
}

// %v of a list of texts: "[a b]".
std::string listV(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

// The environment is read on each call, and a variable set to nothing counts as unset.
std::string installURL() {
  std::string url = Getenv(kInstallURLEnv);
  return url.empty() ? std::string(kDefaultInstallURL) : url;
}

}  // namespace

Json buildCaptureData(const CaptureResult& cr) {
  Json data = Json::object();
  data["screenshot_base64"] = Base64Encode(cr.Screenshot);
  // An empty list is written out as [], so clients can iterate over it without a null check
  // whatever ToJson makes of it.
  data["elements"] = cr.Elements.empty() ? Json::array() : ToJson(cr.Elements);
  data["width"] = cr.Width;
  data["height"] = cr.Height;
  data["total_elements"] = cr.TotalElements;
  data["truncated"] = cr.Truncated;
  // Optional keys are left out rather than sent empty, so a client must test for their presence. A
  // capture without elements has no element_token.
  if (!cr.VisionAnalysis.empty()) data["vision_analysis"] = cr.VisionAnalysis;
  if (!cr.ElementToken.empty()) data["element_token"] = cr.ElementToken;
  return data;
}

// ---- the gates ----------------------------------------------------------------

bool Handler::checkElementToken(net::Request& c, const std::string& body_token, const std::string& action) {
  // A token in the body wins over the header. With none, requireValidToken reads the header and
  // calls back with a non-empty token, so the two calls cannot go round again.
  if (body_token.empty()) return requireValidToken(c, action);
  if (stale_->ValidateToken(body_token)) return true;
  logger_.Warn("元素 token 已过期", {F("action", action), F("token", body_token)});
  // The answer is complete at this point: a caller that gets false must return without writing.
  // The stale flag lets a client tell this 409 from others and capture again.
  c.AbortWithStatusJSON(409, Json{{"code", 409},
                                  {"request_id", middleware::GetRequestID(c)},
                                  {"message", "元素已过期，请重新截图（element_token 无效或已过期）"},
                                  {"stale", true},
                                  {"retry_hint", "请重新调用 capture 获取最新的 element_token"}});
  return false;
}

// A request without a token in body or header passes; the check applies to a token that was sent.
bool Handler::requireValidToken(net::Request& c, const std::string& action) {
  const std::string token = c.GetHeader("X-Element-Token");
  if (token.empty()) return true;
  return checkElementToken(c, token, action);
}

// A refusal answers 403 with the approval_id that /approve and /reject take. Callers must return
// on false, since the answer is already written.
bool Handler::requireApproval(net::Request& c, const std::string& action, const std::string& detail) {
  approvalDecision d = approvals_->checkApproval(c, action, detail);
  if (d.Allowed) return true;
  c.AbortWithStatusJSON(403, Json{{"code", 403},
                                  {"request_id", middleware::GetRequestID(c)},
                                  {"message", d.Reason},
                                  {"approval_required", true},
                                  {"approval_id", d.ApprovalID}});
  return false;
}

void Handler::writeSessionError(net::Request& c, const Error& err) {
  // A missing driver is told apart with 501, because installing it is the cure; other session
  // faults get 503.
  if (IsError(err, errDriverNotInstalled())) {
    response::ErrorResponse(c, 501, response::ErrCodeServiceUnavailable, err.message());
    return;
  }
  response::ErrorResponse(c, 503, response::ErrCodeInternalError, "桌面会话不可用: " + err.message());
}

// For failures of the operation itself, once a session was obtained. Unlike session errors, these
// are also logged, with the operation's name.
void Handler::writeToolError(net::Request& c, const std::string& op, const Error& err) {
  logger_.Warn("desktop 工具调用失败", {F("op", op), logging::Err(err)});
  response::ErrorResponse(c, 503, response::ErrCodeInternalError, op + " 失败: " + err.message());
}

// A null result means the error has been answered already, so handlers just return. The shared
// pointer keeps the session object alive for the whole request, even if /stop drops it meanwhile.
std::shared_ptr<DesktopSession> Handler::sessionOrAnswer(net::Request& c) {
  auto s = getSession();
  if (s) return *s;
  writeSessionError(c, s.error());
  return nullptr;
}

void Handler::applyMaxElementsAndToken(CaptureResult& cr, const net::Request& c, int64_t max_elements) {
  const auto total = static_cast<int64_t>(cr.Elements.size());
  // The count is taken before the cut, so clients can see how many elements were found. If the
  // limit comes to 2 and there are 5, the answer holds 2, total_elements 5 and truncated true.
  cr.TotalElements = total;
  int64_t limit = max_elements;
  // The default is applied before the cap, so a request for too many elements is lowered to the
  // hard limit instead of being refused.
  if (limit <= 0) limit = captureMaxElementsDefault;
  if (limit > captureMaxElementsHardLimit) limit = captureMaxElementsHardLimit;
  if (total > limit) {
    cr.Elements.resize(static_cast<size_t>(limit));
    cr.Truncated = true;
  }
  // The token must be made after the cut: its fingerprint covers the elements the client really
  // receives, while total is the full count. Without elements there is nothing to refer to and no
  // token.
  if (total > 0) {
    cr.ElementToken = stale_->GenerateToken(sessionIDFromContext(c), total, fingerprintElements(cr.Elements));
  }
}

// Common end of /capture and the acting routes: an error becomes a 503, a result is limited, given
// its token and wrapped. It writes the answer in either case, so it must be the handler's last
// step.
void Handler::answerCapture(net::Request& c, const std::string& op, Result<CaptureResult> r, int64_t max_elements) {
  if (!r) return writeToolError(c, op, r.error());
  applyMaxElementsAndToken(*r, c, max_elements);
  Json data = buildCaptureData(*r);
  data["ok"] = true;
  success(c, std::move(data));
}

// ---- the routes ----------------------------------------------------------------

void Handler::Capture(net::Request& c) {
  captureRequest req;
  if (!bind(c, req, EmptyBody::Accepted)) return;
  const std::string mode = req.Mode.empty() ? "som" : req.Mode;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  // The session takes a list of apps; it holds the one named in the request or stays empty when
  // none is.
  std::vector<std::string> apps;
  if (!req.App.empty()) apps.push_back(req.App);
  answerCapture(c, "capture", s->Capture(c.Context(), mode, apps), req.MaxElements);
}

void Handler::Click(net::Request& c) {
  pointRequest req;
  if (!bind(c, req)) return;
  // The token comes before the approval gate, so a click on outdated elements is turned away
  // without reaching checkApproval.
  if (!checkElementToken(c, req.ElementToken, "click")) return;
  if (!requireApproval(c, "click", fmt::format("element={} x={} y={}", req.Element, req.X, req.Y))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  // The result goes through answerCapture, so elements it brings back come with a new token for
  // the next action.
  answerCapture(c, "click", s->Click(c.Context(), req.Element, req.X, req.Y, req.CaptureAfter));
}

void Handler::TypeText(net::Request& c) {
  typeRequest req;
  if (!bind(c, req)) return;
  if (req.Text.empty()) return badRequest(c, "text 参数不能为空");
  if (!checkElementToken(c, req.ElementToken, "type")) return;
  // Blocked text is refused ahead of the approval gate, so no approval can let it through.
  if (checkBlockedText(req.Text)) return abortBlockedText(c, middleware::GetRequestID(c));
  // Passes the length in bytes instead of the text, which may be private. A two-character Chinese
  // text counts as text_len=6 in UTF-8.
  if (!requireApproval(c, "type", fmt::format("text_len={}", req.Text.size()))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "type", s->TypeText(c.Context(), req.Text, req.CaptureAfter));
}

void Handler::Scroll(net::Request& c) {
  scrollRequest req;
  if (!bind(c, req)) return;
  if (!checkElementToken(c, req.ElementToken, "scroll")) return;
  if (!requireApproval(c, "scroll", fmt::format("x={} y={}", req.X, req.Y))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "scroll", s->Scroll(c.Context(), req.X, req.Y, req.CaptureAfter));
}

void Handler::Drag(net::Request& c) {
  dragRequest req;
  if (!bind(c, req)) return;
  if (!checkElementToken(c, req.ElementToken, "drag")) return;
  if (!requireApproval(c, "drag", fmt::format("start={} end={}", req.StartElement, req.EndElement))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "drag", s->Drag(c.Context(), req.StartElement, req.EndElement, req.CaptureAfter));
}

void Handler::KeyPress(net::Request& c) {
  keyPressRequest req;
  if (!bind(c, req)) return;
  if (req.Keys.empty()) return badRequest(c, "keys 参数不能为空");
  if (!checkElementToken(c, req.ElementToken, "keypress")) return;
  // checkBlockedKeys returns the combination it objects to, or an empty text when the keys may go
  // on; the combination is then named in the answer.
  if (std::string combo = checkBlockedKeys(req.Keys); !combo.empty()) {
    return abortBlockedKeys(c, middleware::GetRequestID(c), combo);
  }
  // The keys are joined by blanks, so ctrl and c give "keys=[ctrl c]".
  if (!requireApproval(c, "keypress", "keys=" + listV(req.Keys))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "keypress", s->KeyPress(c.Context(), req.Keys, req.CaptureAfter));
}

void Handler::Move(net::Request& c) {
  pointRequest req;
  if (!bind(c, req)) return;
  if (!checkElementToken(c, req.ElementToken, "move")) return;
  // Uses the same record and detail text as Click; the action name is what tells the two apart at
  // the gates.
  if (!requireApproval(c, "move", fmt::format("element={} x={} y={}", req.Element, req.X, req.Y))) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "move", s->Move(c.Context(), req.Element, req.X, req.Y, req.CaptureAfter));
}

void Handler::FocusApp(net::Request& c) {
  focusAppRequest req;
  if (!bind(c, req)) return;
  if (!checkElementToken(c, req.ElementToken, "focus_app")) return;
  if (!requireApproval(c, "focus_app", "app=" + req.App)) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "focus_app", s->FocusApp(c.Context(), req.App, req.CaptureAfter));
}

void Handler::SetValue(net::Request& c) {
  setValueRequest req;
  if (!bind(c, req)) return;
  // Also catches an element number left at 0, and does so before the token and approval are looked
  // at.
  if (req.Element <= 0) return badRequest(c, "element 参数必须大于 0");
  if (!checkElementToken(c, req.ElementToken, "set_value")) return;
  if (checkBlockedText(req.Value)) return abortBlockedText(c, middleware::GetRequestID(c));
  if (!requireApproval(c, "set_value", fmt::format("element={} value_len={}", req.Element, req.Value.size()))) {
    return;
  }
  auto s = sessionOrAnswer(c);
  if (!s) return;
  answerCapture(c, "set_value", s->SetValue(c.Context(), req.Element, req.Value, req.CaptureAfter));
}

// Skips the token and approval gates, since it changes nothing on the desktop, but still needs a
// session.
void Handler::Wait(net::Request& c) {
  waitRequest req;
  if (!bind(c, req)) return;
  if (req.Ms <= 0) return badRequest(c, "ms 参数必须大于 0");
  auto s = sessionOrAnswer(c);
  if (!s) return;
  // Wait yields a status rather than a capture, so the answer is built here instead of in
  // answerCapture.
  if (auto st = s->Wait(c.Context(), req.Ms); !st) return writeToolError(c, "wait", st.error());
  success(c, Json{{"ok", true}, {"ms", req.Ms}});
}

void Handler::Screenshot(net::Request& c) {
  if (!bindAnyObject(c)) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  auto shot = s->Screenshot(c.Context());
  if (!shot) return writeToolError(c, "screenshot", shot.error());
  // Just the image: no element list is returned, hence no element token for later actions.
  success(c, Json{{"screenshot", Base64Encode(*shot)}});
}

void Handler::ListApps(net::Request& c) {
  if (!bindAnyObject(c)) return;
  auto s = sessionOrAnswer(c);
  if (!s) return;
  auto apps = s->ListApps(c.Context());
  if (!apps) return writeToolError(c, "list_apps", apps.error());
  success(c, Json{{"apps", apps->empty() ? Json::array() : ToJson(*apps)}, {"count", apps->size()}});
}

void Handler::Skill(net::Request& c) { success(c, Json{{"skill", std::string(EmbeddedSkill)}}); }

void Handler::Status(net::Request& c) {
  const bool started = Started();
  // Looks for the driver without asking for a session, so the route answers 200 even when none is
  // installed, with an empty driver_path and the install URL.
  auto path = detectDriver();
  success(c, Json{{"started", started},
                  {"driver_installed", path.has_value()},
                  {"driver_path", path ? *path : std::string()},
                  {"install_url", installURL()}});
}

void Handler::Approve(net::Request& c) {
  approvalIDRequest req;
  if (!bind(c, req)) return;
  // False means the id is not known. The HTTP status is then 404, while the code in the body is
  // the bad-request one.
  if (!approvals_->Approve(req.ApprovalID)) {
    return response::ErrorResponse(c, 404, response::ErrCodeBadRequest, "审批 ID 不存在: " + req.ApprovalID);
  }
  success(c, Json{{"approved", true}, {"approval_id", req.ApprovalID}});
}

void Handler::Reject(net::Request& c) {
  approvalIDRequest req;
  if (!bind(c, req)) return;
  if (!approvals_->Reject(req.ApprovalID)) {
    return response::ErrorResponse(c, 404, response::ErrCodeBadRequest, "审批 ID 不存在: " + req.ApprovalID);
  }
  success(c, Json{{"rejected", true}, {"approval_id", req.ApprovalID}});
}

void Handler::AutoApprove(net::Request& c) {
  autoApproveRequest req;
  if (!bind(c, req, EmptyBody::Accepted)) return;
  // The key used is sent back as session_id, so a caller who named no session learns which one was
  // switched.
  const std::string key = req.SessionID.empty() ? sessionIDFromContext(c) : req.SessionID;
  approvals_->SetSessionAutoApprove(key);
  success(c, Json{{"auto_approve", true}, {"session_id", key}});
}

void Handler::Stop(net::Request& c) {
  // Reads no body and passes no gate, so nothing in the request can hold up an emergency stop.
  StopSession();
  logger_.Info("DesktopSession 已急停（POST /api/v4/desktop/stop）");
  success(c, Json{{"stopped", true}});
}

void Handler::EventsWS(net::Request& c) {
  c.JSON(501, Json{{"code", 501},
                   {"request_id", middleware::GetRequestID(c)},
                   {"message", "desktop events WebSocket 尚未实现（骨架降级，前端通过 REST 兜底）"},
                   {"hint", "后续升级路径见 events 顶部注释"}});
}

// ---- mounting --------------------------------------------------------------------

void Router::RegisterRoutes(net::Engine& engine, net::Handler auth, net::Handler ticket_auth) {
  auto group = engine.Group("/api/v4/desktop");
  const bool auth_required = static_cast<bool>(auth);
  // Without an auth handler the routes are mounted on the plain group; the log line below reports
  // which case applies.
  net::RouterGroup sub = auth_required ? group.Group("", auth) : group;
  // Turns a member function into a route handler. Each lambda holds its own shared pointer to the
  // Handler, which therefore lives as long as the routes do, even after the Router is gone.
  auto op = [h = handler_](void (Handler::*fn)(net::Request&)) { return [h, fn](net::Request& c) { ((*h).*fn)(c); }; };
  sub.POST("/capture", op(&Handler::Capture));
  sub.POST("/click", op(&Handler::Click));
  sub.POST("/type", op(&Handler::TypeText));
  sub.POST("/scroll", op(&Handler::Scroll));
  sub.POST("/drag", op(&Handler::Drag));
  sub.POST("/keypress", op(&Handler::KeyPress));
  sub.POST("/move", op(&Handler::Move));
  sub.POST("/wait", op(&Handler::Wait));
  sub.POST("/screenshot", op(&Handler::Screenshot));
  sub.GET("/skill", op(&Handler::Skill));
  sub.GET("/status", op(&Handler::Status));
  sub.POST("/approve", op(&Handler::Approve));
  sub.POST("/reject", op(&Handler::Reject));
  sub.POST("/auto-approve", op(&Handler::AutoApprove));
  sub.POST("/list-apps", op(&Handler::ListApps));
  sub.POST("/focus-app", op(&Handler::FocusApp));
  sub.POST("/set-value", op(&Handler::SetValue));
  sub.POST("/stop", op(&Handler::Stop));
  // Mounted on group, not sub, so auth does not run for it: browsers cannot set an Authorization
  // header on a WebSocket, and a ticket takes its place. EventsWS runs after that check.
  group.GET("/events", ticket_auth ? ticket_auth : middleware::WSTicketAuth(), op(&Handler::EventsWS));
  // The endpoint list is written by hand and must be kept in step with the routes above.
  logger_.Info("V4 桌面 Computer Use 路由已挂载",
               {F("prefix", "/api/v4/desktop"),
                F("endpoints",
                  "capture, click, type, scroll, drag, keypress, move, wait, screenshot, skill, status, approve, "
                  "reject, auto-approve, list-apps, focus-app, set-value, stop, events"),
                F("auth_required", auth_required), F("ws_auth", "events 走一次性 ticket")});
}

std::shared_ptr<Router> NewRouter(logging::Logger logger, RouterOptions opts) {
  // The logger is copied here and moved into the Router afterwards; the order matters, as a
  // moved-from logger must not reach the Handler. Approvals and element tokens get the same clock,
  // so a test clock drives both.
  auto handler = std::make_shared<Handler>(logger, std::move(opts.sessionFactory), nullptr,
                                           std::make_shared<ApprovalManager>(opts.clock),
                                           std::make_shared<StaleDetector>(opts.clock));
  return std::make_shared<Router>(std::move(handler), std::move(logger));
}

}  // namespace tovarin::desktop
