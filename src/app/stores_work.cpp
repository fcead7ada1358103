/*
 * Builds the work stores and reports to readiness the tables that could not be migrated. Two
 * patterns decide what a failure leaves behind: tasks, goals, reconciliation and cards start in a
 * local variable and reach out only after a successful AutoMigrate, while task_instructions and
 * channels are assigned beforehand and stay set. A failed migration does not end the function, so
 * the order of the steps is the order of the names in the warning.
 */
#include "app/stores.hpp"

namespace tovarin::app {

using logging::F;

void BuildWorkStores(const StoreDeps& deps, WorkStores& out) {
  const Context& ctx = deps.ctx;
  const logging::Logger& log = deps.log;
  // Without a handle no step runs: out keeps the values it came with and readiness gets no names,
  // so this case shows in the empty pointers and not in NotReadyStores.
  if (!deps.db) {
    log.Warn("db 未初始化，V4 目标管理 API 未挂载（goal 工具降级返回错误）");
    return;
  }
  const storage::DBPtr& db = deps.db;

  // Agent tasks. The tasks the previous process left are recovered by the
  // dispatcher once it can brief their conversations (router phase 10).
  auto tasks = storage::NewAgentTaskRepository(db, log);
  if (auto st = tasks->AutoMigrate(ctx); !st) {
    deps.NotReady("agent_tasks", st.error());
    log.Warn("agent_tasks 表 AutoMigrate 失败（任务生命周期将不落库，任务中心降级）", {logging::Err(st.error())});
  } else {
    out.agent_tasks = tasks;
  }

  out.task_instructions = storage::NewTaskInstructionRepository(db, log);
  if (auto st = out.task_instructions->AutoMigrate(ctx); !st) {
    deps.NotReady("agent_task_instructions", st.error());
    log.Warn("agent_task_instructions 表 AutoMigrate 失败（运行中改向不可用，任务中心其余功能不受影响）",
             {logging::Err(st.error())});
  }

  auto goals = storage::NewGoalRepository(db, log);
  if (auto st = goals->AutoMigrate(ctx); !st) {
    deps.NotReady("goals", st.error());
    log.Warn("goals 表 AutoMigrate 失败（目标管理 API 将不可用）", {logging::Err(st.error())});
  } else {
    out.goals = goals;
  }

  auto reconciliation = storage::NewReconcilerRepository(db, log);
  if (auto st = reconciliation->AutoMigrate(ctx); !st) {
    deps.NotReady("billing_reconciliation_log", st.error());
    log.Warn("billing_reconciliation_log 表 AutoMigrate 失败（API 账单对账将不可用）", {logging::Err(st.error())});
  } else {
    log.Info("billing_reconciliation_log 表已就绪（API 账单对账就绪）");
    out.reconciliation = reconciliation;
  }

  auto cards = storage::NewContentCardRepository(db, log);
  if (auto st = cards->AutoMigrate(ctx); !st) {
    deps.NotReady("content_cards", st.error());
    log.Warn("content_cards 表 AutoMigrate 失败", {logging::Err(st.error())});
  } else {
    log.Info("content_cards 表已就绪");
    out.content_cards = cards;
  }

  out.channels = storage::NewChannelRepository(db, log);
  if (auto st = out.channels->AutoMigrate(ctx); !st) {
    deps.NotReady("channels", st.error());
    log.Warn("channels 表 AutoMigrate 失败（白标渠道码推送将持续跳过）", {logging::Err(st.error())});
  } else {
    log.Info("channels 表已就绪");
    out.channel_snapshot_loader = out.channels->SnapshotLoader();
  }

  // Stores whose tables the start-up migration made.
  out.agent_runs = storage::NewAgentRunRepository(db);
  out.expert_templates = storage::NewExpertAgentTemplateRepository(db);
  out.kanban = storage::NewKanbanRepository(db);
}

}  // namespace tovarin::app
