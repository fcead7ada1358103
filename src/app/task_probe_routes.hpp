// Probe routes for acceptance environments: start a background task that
// never makes progress or one that reports at a fixed pace, and pre-write a
// probe's row as failed, so that stall handling can be watched from outside.
// Mounted only when TOVARIN_TASK_PROBE is exactly "1".
#pragma once

#include <memory>

#include "agent/dispatcher.hpp"
#include "net/router.hpp"
#include "storage/agent/agent_task.hpp"

namespace tovarin::app {

struct routerCtx;

inline constexpr const char* kProbeMarkFailedDefaultReason =
    "TP20-D 验收预写终态（AC-23 反向锁 B：验证收敛不覆盖已终态行）";

// The three routes under "/tasks/_probe" of the group; answers are plain
// JSON objects.
void MountTaskProbeRoutes(net::RouterGroup& v4, const std::shared_ptr<agent::AsyncWorkerDispatcher>& d);

// Whether the routes were mounted (on rc.v4Auth). The task store is not used.
bool registerTaskProbeRoutesIfEnabled(routerCtx& rc, const std::shared_ptr<agent::AsyncWorkerDispatcher>& d,
                                      const std::shared_ptr<storage::agent::TaskRepository>& repo);

}  // namespace tovarin::app
