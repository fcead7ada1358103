/*
 * Small handlers and helpers for the program's root routes, mostly independent of each other.
 * Request handlers read the tenant and request ID from the request and answer at once; creating a
 * knowledge base builds a reply and stores nothing. Relay calls share state: they all pass through
 * one process-wide window that admits a limited number per period.
 */
#include "app/root_handlers.hpp"

#include <algorithm>
#include <utility>

#include "common/no_destructor.hpp"
#include "common/record.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/tenant/tenant.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::app {

namespace {

struct KnowledgeCreateRequest {
  static constexpr std::string_view kRecordName = "KnowledgeCreateRequest";
  std::string name;
  std::string description;  // read and not used
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
  }
};

}  // namespace

void TenantDefault(net::Request& c) {
  if (middleware::GetTenantID(c).empty()) c.Set(std::string(middleware::kTenantIDKey), std::string("default"));
}

// The default is filled in first, so the context built from the tenant ID does not carry an empty
// one.
void TenantContext(net::Request& c) {
  TenantDefault(c);
  c.SetContext(tenant::WithTenant(c.Context(), middleware::GetTenantID(c)));
}

void KnowledgeCreate(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  KnowledgeCreateRequest req;
  auto body = c.ShouldBindJSON();
  // A body that cannot be read and one that does not fit the record end in the same status, and so
  // in the same 400 reply.
  Status st = body ? FromJson(*body, req) : Status(Fail(body.error()));
  if (!st) {
    response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数解析失败: " + st.error().message());
    return;
  }
  if (req.name.empty()) req.name = "测试库";
  // Keeps the last eight digits of the nanosecond time, without padding: ...0123456789 gives
  // kb-23456789, and a remainder of 42 gives kb-42.
  const int64_t suffix = Time::Now().UnixNano() % 100000000;
  Json data = Json::object();
  data["kb_id"] = "kb-" + std::to_string(suffix);
  data["name"] = req.name;
  data["status"] = "created";
  data["doc_count"] = 0;
  c.JSON(201, response::SuccessResponse(std::move(data), request_id).ToJson());
}

net::Handler NetStatusHandler(std::function<Json()> snapshot) {
  return [snapshot = std::move(snapshot)](net::Request& c) { c.JSON(200, snapshot ? snapshot() : Json::object()); };
}

Status TaskQueueWorker(const Context&, const std::string& task_type) {
  return Fail(fmt::format("unknown task type: {}", task_type));
}

std::string OrchestrationModelFn(const Context& ctx) {
  const std::string user_model = llm::agent::UserModelFromContext(ctx);
  const llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(ctx);
  if (!tier.empty()) return llm::agent::PeakResolveSessionModel(user_model, "pro", tier);
  return llm::agent::ResolveSessionModel(user_model, "pro");
}

RelayWindow::RelayWindow(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  // Allow refuses a call at the limit before adding to the list, so this capacity is never
  // outgrown.
  hits_.reserve(relayRateMax + 1);
}

bool RelayWindow::Allow() {
  const SteadyTime now = clock_->SteadyNow();
  std::lock_guard lock(mu_);
  // A hit exactly one window old no longer counts. Refused calls are not recorded, so retrying
  // does not prolong the wait.
  std::erase_if(hits_, [&](SteadyTime t) { return now - t >= relayRateWindow; });
  if (hits_.size() >= static_cast<size_t>(relayRateMax)) return false;
  hits_.push_back(now);
  return true;
}

bool relayAllow() {
  // Built on the first call and never destroyed, so threads still running at exit can use it.
  static NoDestructor<RelayWindow> window;
  return window->Allow();
}

std::string strOr(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::vector<std::string> payloadKeys(const Json& payload) {
  std::vector<std::string> keys;
  if (!payload.is_object()) return keys;
  keys.reserve(payload.size());
  for (const auto& [key, _] : payload.items()) keys.push_back(key);
  return keys;
}

}  // namespace tovarin::app
