/*
 * Fills the scheduler, notification, supervisor, skill and workflow stores from the shared
 * database handle and logger. A store with a start-up step is assigned first and then migrated, so
 * a failed AutoMigrate leaves its pointer set and only adds its name and cause to readiness. Users
 * must therefore ask readiness, not the pointer, before relying on such a table. The steps run in
 * sequence, and a failed migration stops none of the later ones.
 */
#include "app/stores.hpp"

namespace tovarin::app {

void BuildRuntimeStores(const StoreDeps& deps, RuntimeStores& out) {
  const auto& db = deps.db;
  const auto& log = deps.log;

  // Scheduler persistence: the run history, then the schedules.
  out.scheduler_executions = storage::NewSchedulerExecutionRepository(db, log);
  if (auto st = out.scheduler_executions->AutoMigrate(deps.ctx); !st) {
    deps.NotReady("scheduler_executions", st.error());
    log.Warn("scheduler_executions 表 AutoMigrate 失败（执行历史将不落库）", {logging::Err(st.error())});
  } else {
    log.Info("scheduler_executions 表已就绪，执行历史将持久化");
  }
  out.scheduler_tasks = storage::NewSchedulerTaskRepository(db, log);
  if (auto st = out.scheduler_tasks->AutoMigrate(deps.ctx); !st) {
    deps.NotReady("scheduler_tasks", st.error());
    log.Warn("scheduler_tasks 表 AutoMigrate 失败（任务将不持久化）", {logging::Err(st.error())});
  }
  // A separate repository of the same kind as scheduler_executions, without an AutoMigrate of its
  // own: it depends on the attempt made above and is set whether or not that succeeded.
  out.scheduler_history = storage::NewSchedulerExecutionRepository(db, log);

  // Notifications.
  out.notifications = storage::NewNotificationRepository(db, log);
  if (auto st = out.notifications->AutoMigrate(deps.ctx); !st) {
    deps.NotReady("notifications", st.error());
    log.Warn("notifications 表 AutoMigrate 失败（通知系统将不可用）", {logging::Err(st.error())});
  } else {
    log.Info("notifications 表已就绪");
  }

  // The supervisor, skills, evolution counters and workflow records have no
  // start-up work; their users take them from here.
  out.heartbeats = storage::NewSupervisorHeartbeatRepo(db);
  out.supervisor_logger = std::make_shared<storage::LoggerAdapter>(log);
  out.supervisor_notifier = std::make_shared<storage::NotifierAdapter>(log);
  out.skills = storage::NewSkillRepository(db, log);
  out.evolution_meta = storage::NewEvolutionMetaRepository(db, log);
  out.execution_stats = storage::NewExecutionStatRecorder(db);
  out.workflow_versions = storage::NewWorkflowVersionStore(db, log);
  out.workflow_overrides = storage::NewWorkflowCategoryOverrideStore(db, log);
  out.workflow_traces = storage::NewExecutionTraceStore(db, log);
}

}  // namespace tovarin::app
