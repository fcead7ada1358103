/*
 * Turns notification requests into service calls and their results into JSON answers. A handler
 * first runs one of two shared checks, which fetch the tenant or the path id and make sure a
 * service is present; when a check fails it has already written the answer, and the handler must
 * just return. Bad input is answered with 400, while a failed service call is logged and answered
 * with 500. The handlers keep no state between requests beyond the service and the logger.
 */
#include "planning/notification/handler.hpp"

#include <chrono>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::planning::notification {

using logging::F;

namespace {

// Also replaces a limit outside 1 to 200, which is not cut to the nearest bound: 500 gives 50, not
// 200.
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

void Unavailable(net::Request& c) { response::ErrorResponse(c, 503, 50300, "通知服务未注入"); }

void BadParams(net::Request& c, const Error& err) {
  response::ErrorResponse(c, 400, 40001, "参数错误: " + err.message());
}

Json MessageData(std::string_view message) {
  Json data = Json::object();
  data["message"] = message;
  return data;
}

// The query of the list route: unread_only (boolean), limit (integer),
// before (RFC 3339), type. Empty values are the zero values.
struct listRequest {
  bool unread_only = false;
  int64_t limit = 0;
  std::string before;
  std::string type;
};

// An absent or empty parameter keeps its default, while text that does not parse as a boolean or
// integer ends the binding with an error, which List answers with 400. The range of limit and the
// form of before are left to List.
Result<listRequest> BindListQuery(const net::Request& c) {
  listRequest q;
  if (const std::string v = c.Query("unread_only"); !v.empty()) {
    TOVARIN_ASSIGN_OR_RETURN(q.unread_only, ParseBool(v));
  }
  if (const std::string v = c.Query("limit"); !v.empty()) {
    TOVARIN_ASSIGN_OR_RETURN(q.limit, ParseInt(v));
  }
  q.before = c.Query("before");
  q.type = c.Query("type");
  return q;
}

}  // namespace

// The service may be null here; its presence is checked on each request.
std::shared_ptr<NotificationHandler> NewNotificationHandler(std::shared_ptr<Service> service, logging::Logger logger) {
  return std::make_shared<NotificationHandler>(std::move(service), std::move(logger));
}

// The tenant is checked before the service, so a request without one gets 403 even when no service
// is present. tenant_id is ready for use only when this returns true.
bool NotificationHandler::tenantAndService(net::Request& c, std::string& tenant_id) {
  tenant_id = middleware::GetTenantID(c);
  if (tenant_id.empty()) {
    response::ErrorResponse(c, 403, 40300, "租户 ID 缺失");
    return false;
  }
  if (!service_) {
    Unavailable(c);
    return false;
  }
  return true;
}

// Follows the same contract for routes that address one notification: an empty id gives 400 before
// the service is looked at.
bool NotificationHandler::idAndService(net::Request& c, std::string& id) {
  id = c.Param("id");
  if (id.empty()) {
    response::ErrorResponse(c, 400, 40001, "ID 不能为空");
    return false;
  }
  if (!service_) {
    Unavailable(c);
    return false;
  }
  return true;
}

void NotificationHandler::Create(net::Request& c) {
  std::string tenant_id;
  if (!tenantAndService(c, tenant_id)) return;
  createRequest req;
  auto body = response::detail::ReadJSONBody(c);
  // A body that cannot be read and one that does not bind end in the same Status, so both are
  // answered as parameter errors.
  Status bound = body ? response::detail::BindParsed(*body, req) : Status(Fail(body.error()));
  if (!bound) return BadParams(c, bound.error());
  // Binding only requires that a type is given; whether it is a known one is decided here, before
  // the service is called.
  if (!IsValidType(req.type)) {
    response::ErrorResponse(c, 400, 40001, "未知通知类型: " + req.type);
    return;
  }
  CreateParams p;
  p.tenant_id = tenant_id;
  p.actor_user_id = "default";
  p.type = req.type;
  p.severity = req.severity;
  p.title = req.title;
  p.body = req.body;
  p.source_type = req.source_type;
  p.source_id = req.source_id;
  p.dedup_key = req.dedup_key;
  // Whole seconds as a duration, saturated rather than overflowing.
  constexpr int64_t kMaxSeconds = Duration::max().count() / 1'000'000'000;
  // The bound is compared in seconds, before the conversion multiplies by a billion. With a 64-bit
  // nanosecond count it is 9223372036 seconds, about 292 years: 60 becomes one minute, and values
  // from the bound up become the longest duration.
  p.dedup_window = req.dedup_window_seconds >= kMaxSeconds ? Duration::max()
                                                            : Duration(std::chrono::seconds(req.dedup_window_seconds));
  auto n = service_->Create(c.Context(), p);
  if (!n) {
    log_.Error("notification create failed", {logging::Err(n.error())});
    response::ErrorResponse(c, 500, 50000, "创建失败: " + n.error().message());
    return;
  }
  Json data = Json::object();
  data["notification"] = ToJson(*n);
  response::SuccessResponse(c, std::move(data));
}

void NotificationHandler::List(net::Request& c) {
  std::string tenant_id;
  if (!tenantAndService(c, tenant_id)) return;
  auto q = BindListQuery(c);
  if (!q) return BadParams(c, q.error());
  ListFilter f;
  f.tenant_id = tenant_id;
  f.type = q->type;
  f.unread_only = q->unread_only;
  // A missing limit arrives as 0 and so takes the default as well.
  f.limit = (q->limit >= 1 && q->limit <= kMaxLimit) ? q->limit : kDefaultLimit;
  // A "before" that is not a timestamp pages from the start.
  if (!q->before.empty()) {
    // The parse error is dropped and the filter's before stays unset, whereas a malformed limit
    // has already been refused.
    if (auto t = ParseRFC3339(q->before)) f.before = *t;
  }
  auto list = service_->List(c.Context(), f);
  if (!list) {
    log_.Error("notification list failed", {logging::Err(list.error())});
    response::ErrorResponse(c, 500, 50000, "查询失败: " + list.error().message());
    return;
  }
  // Created as an array so that an empty result is still answered as a list.
  Json items = Json::array();
  for (const auto& n : *list) items.push_back(ToJson(n));
  Json data = Json::object();
  data["notifications"] = std::move(items);
  // Counts the notifications in this answer, at most the limit if the service keeps to it, and not
  // the total that match.
  data["count"] = list->size();
  response::SuccessResponse(c, std::move(data));
}

void NotificationHandler::UnreadCount(net::Request& c) {
  std::string tenant_id;
  if (!tenantAndService(c, tenant_id)) return;
  auto n = service_->CountUnread(c.Context(), tenant_id, "");
  if (!n) {
    log_.Error("notification count unread failed", {logging::Err(n.error())});
    response::ErrorResponse(c, 500, 50000, "查询失败: " + n.error().message());
    return;
  }
  Json data = Json::object();
  data["unread_count"] = *n;
  response::SuccessResponse(c, std::move(data));
}

void NotificationHandler::MarkRead(net::Request& c) {
  std::string id;
  if (!idAndService(c, id)) return;
  // The status lives only inside the if, and its failure branch must return, or a success answer
  // would follow the error.
  if (auto st = service_->MarkRead(c.Context(), id); !st) {
    log_.Error("notification mark read failed", {F("id", id), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50000, "标记失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, MessageData("已标记为已读"));
}

void NotificationHandler::MarkAllRead(net::Request& c) {
  std::string tenant_id;
  if (!tenantAndService(c, tenant_id)) return;
  if (auto st = service_->MarkAllRead(c.Context(), tenant_id, ""); !st) {
    log_.Error("notification mark all read failed", {logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50000, "标记失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, MessageData("全部已读"));
}

void NotificationHandler::Delete(net::Request& c) {
  std::string id;
  if (!idAndService(c, id)) return;
  if (auto st = service_->Delete(c.Context(), id); !st) {
    log_.Error("notification delete failed", {F("id", id), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50000, "删除失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, MessageData("已删除"));
}

void NotificationHandler::ClearDismissed(net::Request& c) {
  std::string tenant_id;
  if (!tenantAndService(c, tenant_id)) return;
  if (auto st = service_->DeleteDismissed(c.Context(), tenant_id, ""); !st) {
    log_.Error("notification clear dismissed failed", {logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50000, "清空失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, MessageData("已清空已关闭通知"));
}

void MountNotificationRoutes(net::RouterGroup& v4, const std::shared_ptr<NotificationHandler>& h) {
  // Each route's lambda holds its own copy of the shared pointer, so the handler lives as long as
  // the routes do.
  v4.POST("/notifications", [h](net::Request& c) { h->Create(c); });
  v4.GET("/notifications", [h](net::Request& c) { h->List(c); });
  v4.GET("/notifications/unread-count", [h](net::Request& c) { h->UnreadCount(c); });
  // The name after the colon must stay "id", since idAndService looks the parameter up by that
  // name.
  v4.POST("/notifications/:id/read", [h](net::Request& c) { h->MarkRead(c); });
  v4.POST("/notifications/read-all", [h](net::Request& c) { h->MarkAllRead(c); });
  v4.DELETE("/notifications/:id", [h](net::Request& c) { h->Delete(c); });
  v4.POST("/notifications/clear-dismissed", [h](net::Request& c) { h->ClearDismissed(c); });
}

}  // namespace tovarin::planning::notification
