/*
 * Exposes the dispatcher's probe operations as three POST routes that answer plain JSON. Each
 * handler binds the body into a small request record, calls the dispatcher, and turns a failure
 * into an "error" object. The two routes that start a task tolerate a bad body and use defaults,
 * while mark-failed needs a task id and refuses one. Registration is the gate in front: it mounts
 * the routes only when the switch, the dispatcher and the route group are all present.
 */
#include "app/task_probe_routes.hpp"

#include "app/router_ctx.hpp"
#include "common/env.hpp"
#include "common/record.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::app {

namespace {

// Fields ties each member to its JSON key for the body reader; the other request records follow
// the same pattern.
struct probeStuckRequest {
  static constexpr std::string_view kRecordName = "probeStuckRequest";
  std::string conversation_id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ConversationID", "conversation_id", r.conversation_id);
  }
};

struct probeHeartbeatRequest {
  static constexpr std::string_view kRecordName = "probeHeartbeatRequest";
  std::string conversation_id;
  // Zero stands for "not given" here and in the interval; the handler replaces it with its
  // default.
  int64_t duration_seconds = 0;
  int64_t interval_seconds = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ConversationID", "conversation_id", r.conversation_id);
    v("DurationSeconds", "duration_seconds", r.duration_seconds);
    v("IntervalSeconds", "interval_seconds", r.interval_seconds);
  }
};

struct probeMarkFailedRequest {
  static constexpr std::string_view kRecordName = "probeMarkFailedRequest";
  std::string task_id;
  std::string reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id, "required");
    v("Reason", "reason", r.reason);
  }
};

// Reads the body into req; the reader's error, if any.
template <class T>
Status readBody(net::Request& c, T& req) {
  // A failed read returns before binding, so req keeps its initial values.
  auto body = c.ReadBody();
  if (!body) return Fail(body.error());
  return response::BindBody(*body, req);
}

// Whole seconds as the number the answer carries.
Json seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// Each handler holds its own shared_ptr copy of the dispatcher, so it stays alive as long as the
// mounted routes do.
void MountTaskProbeRoutes(net::RouterGroup& v4, const std::shared_ptr<agent::AsyncWorkerDispatcher>& d) {
  auto probe = v4.Group("/tasks/_probe");
  probe.POST("/stuck", [d](net::Request& c) {
    probeStuckRequest req;
    (void)readBody(c, req);  // an unreadable body leaves the conversation empty
    auto id = d->DispatchProbeStuckTask(req.conversation_id);
    if (!id) {
      c.JSON(500, Json{{"error", id.error().message()}});
      return;
    }
    c.JSON(200, Json{{"task_id", *id}, {"task_type", "probe_stuck"}, {"conversation_id", req.conversation_id}});
  });
  probe.POST("/heartbeat", [d](net::Request& c) {
    probeHeartbeatRequest req;
    (void)readBody(c, req);
    // Zero and negative values both select the default: -5 gives 90 seconds, 30 stays 30. The
    // interval works the same way with 20.
    const Duration total = req.duration_seconds > 0 ? Duration(std::chrono::seconds(req.duration_seconds))
                                                    : Duration(std::chrono::seconds(90));
    const Duration interval = req.interval_seconds > 0 ? Duration(std::chrono::seconds(req.interval_seconds))
                                                       : Duration(std::chrono::seconds(20));
    auto id = d->DispatchProbeHeartbeatTask(req.conversation_id, total, interval);
    if (!id) {
      // 400 rather than the 500 of the stuck route, since the dispatcher can refuse the caller's
      // interval.
      c.JSON(400, Json{{"error", id.error().message()}});
      return;
    }
    // Reports the values in effect after defaults, not those sent.
    c.JSON(200, Json{{"task_id", *id},
                     {"task_type", "probe_heartbeat"},
                     {"conversation_id", req.conversation_id},
                     {"duration_seconds", seconds(total)},
                     {"interval_seconds", seconds(interval)}});
  });
  probe.POST("/mark-failed", [d](net::Request& c) {
    probeMarkFailedRequest req;
    // Unlike the other two routes, a body error ends the request, because no default could name
    // the task to mark.
    if (auto st = readBody(c, req); !st) {
      c.JSON(400, Json{{"error", st.error().message()}});
      return;
    }
    // Filled in before the call, so the dispatcher and the answer get the same reason.
    if (req.reason.empty()) req.reason = kProbeMarkFailedDefaultReason;
    if (auto st = d->MarkProbeTaskFailed(c.Context(), req.task_id, req.reason); !st) {
      c.JSON(400, Json{{"error", st.error().message()}});
      return;
    }
    c.JSON(200, Json{{"task_id", req.task_id}, {"marked", "failed"}, {"reason", req.reason}});
  });
}

bool registerTaskProbeRoutesIfEnabled(routerCtx& rc, const std::shared_ptr<agent::AsyncWorkerDispatcher>& d,
                                      const std::shared_ptr<storage::agent::TaskRepository>& /*repo*/) {
  // Only the exact text "1" passes. The null checks must precede the dereference of rc.v4Auth
  // below, and a false return leaves the router untouched and logs nothing.
  if (Getenv("TOVARIN_TASK_PROBE") != "1" || !d || !rc.v4Auth) return false;
  MountTaskProbeRoutes(*rc.v4Auth, d);
  rc.logger.Warn("TP20-D: 任务探针通道已开启（TOVARIN_TASK_PROBE=1，仅限验收环境；生产严禁开启）",
                 {logging::F("endpoints", "POST /api/v4/tasks/_probe/stuck, /heartbeat, /mark-failed")});
  return true;
}

}  // namespace tovarin::app
