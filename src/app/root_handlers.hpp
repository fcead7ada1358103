// Small handlers, middlewares and context readers that the router set-up
// defines for itself, and the admission window of the crash-report relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "net/request.hpp"

namespace tovarin::app {

// A request without a tenant gets the request value tenant_id "default".
void TenantDefault(net::Request& c);
// TenantDefault, then the request's tenant into its call context (the
// tenancy key), so domain code reading the tenant from the context sees it.
void TenantContext(net::Request& c);

// POST /api/v1/knowledge/create: hands out an id ("kb-" and the current
// Unix time in nanoseconds modulo 10^8) and stores nothing. 201 with
// {kb_id, name ("测试库" when empty), status "created", doc_count 0}; a body
// that is not JSON answers 400 / 40001 "请求参数解析失败: <reason>".
void KnowledgeCreate(net::Request& c);

// GET /api/v1/netstatus: 200 with the network watcher's snapshot as it is
// (not enveloped).
net::Handler NetStatusHandler(std::function<Json()> snapshot);

// The worker of the in-process job queue: no task type is handled, every
// task fails with "unknown task type: <type>".
Status TaskQueueWorker(const Context& ctx, const std::string& task_type);

// The model of the orchestrating sub-agent: the session model at level
// "pro" for the call's user model, with the call's pricing tier applied
// when it carries one.
std::string OrchestrationModelFn(const Context& ctx);

// ---- crash-report relay

inline constexpr int relayRateMax = 60;
inline constexpr std::chrono::seconds relayRateWindow{60};
inline constexpr int64_t relayBodyLimit = 65536;
inline constexpr std::chrono::seconds relayTimeout{5};

// A sliding window: at most relayRateMax admissions in any relayRateWindow,
// measured on the steady clock. Refusals are not recorded, so a burst of
// them does not delay the reopening. Safe for concurrent callers.
class RelayWindow {
 public:
  explicit RelayWindow(std::shared_ptr<Clock> clock = SystemClock());
  // True admits one report and records its instant.
  bool Allow();

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<SteadyTime> hits_;  // oldest first, at most relayRateMax
};

// The process-wide window of the relay, shared by every sender.
bool relayAllow();

// The value when it is a JSON string, else "".
std::string strOr(const Json& value);
// Every key of an object once, in no defined order; empty for anything else.
std::vector<std::string> payloadKeys(const Json& payload);

}  // namespace tovarin::app
