/*
 * Moves notes through their states on a board and starts runs for those that are ready. Creating a
 * note may dispatch it at once; completing one passes its result to the notes that wait for it and
 * dispatches those whose dependencies are now done. Each public operation that writes takes the
 * same mutex for its whole read, change and write sequence, while the private helpers expect the
 * caller to hold it. The store is the source of truth, so a change is saved before later steps
 * read it back.
 */
#include "planning/kanban/coordinator.hpp"

#include <utility>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::planning::kanban {

using logging::F;
using storage::kanban::kStatusBlocked;
using storage::kanban::kStatusDone;
using storage::kanban::kStatusReady;
using storage::kanban::kStatusRunning;
using storage::kanban::kStatusTodo;

bool CanStart(const KanbanTask& t) { return t.status == kStatusReady; }
bool IsTerminal(const KanbanTask& t) { return t.status == kStatusDone; }
bool IsBlocked(const KanbanTask& t) { return t.status == kStatusBlocked; }

// No dependency list counts as done, and an id missing from the map counts as not done. With
// depends_on A and B and the map {A: true}, the answer is false because of B.
bool AllDependenciesDone(const KanbanTask& t, const std::map<std::string, bool>& done) {
  if (!t.depends_on) return true;
  for (const auto& id : *t.depends_on) {
    auto it = done.find(id);
    if (it == done.end() || !it->second) return false;
  }
  return true;
}

std::shared_ptr<KanbanCoordinator> NewCoordinator(std::shared_ptr<KanbanStore> store,
                                                  std::shared_ptr<SchedulerAbstraction> scheduler,
                                                  logging::Logger log) {
  return std::make_shared<KanbanCoordinator>(std::move(store), std::move(scheduler), std::move(log));
}

// Turns a note that does not exist into an error, so callers deal with one failure path and
// otherwise hold a real note.
Result<KanbanTask> KanbanCoordinator::load(const Context& ctx, const std::string& task_id) {
  auto got = store_->GetTask(ctx, task_id);
  if (!got) return Fail(Wrap(got.error(), "查询便签失败"));
  if (!got->has_value()) return Fail(Errorf("便签 {} 不存在", task_id));
  return std::move(**got);
}

Result<KanbanTask> KanbanCoordinator::CreateTask(const Context& ctx, const std::string& board_id,
                                                 const std::string& title, const std::string& description,
                                                 const std::vector<std::string>& depends_on,
                                                 const std::string& agent_id, int64_t priority) {
  if (TrimSpace(title).empty()) return Fail("title 不能为空");
  std::lock_guard lock(write_mu_);
  const Time now = Time::Now();
  KanbanTask t;
  t.id = NewUUID();
  t.board_id = board_id.empty() ? std::string("default") : board_id;
  t.title = title;
  t.description = description;
  t.status = std::string(kStatusTodo);
  t.depends_on = depends_on;
  t.agent_id = agent_id;
  t.priority = priority;
  t.tags = std::vector<std::string>{};
  t.created_at = now;
  t.updated_at = now;

  // Checks the dependencies before anything is written, so an unknown id leaves no half-made note
  // in the store.
  for (const auto& dep : depends_on) {
    auto got = store_->GetTask(ctx, dep);
    if (!got) return Fail(Wrap(got.error(), "查询前置任务 {} 失败", dep));
    if (!got->has_value()) return Fail(Errorf("前置任务 {} 不存在", dep));
  }
  if (depends_on.empty() && !agent_id.empty()) t.status = std::string(kStatusReady);

  // The row has to exist before dispatch, which updates it with the run's id and status.
  if (auto st = store_->CreateTask(ctx, &t); !st) return Fail(Wrap(st.error(), "创建便签失败"));

  if (t.status == kStatusReady && !t.agent_id.empty()) {
    if (auto st = dispatch(ctx, t); !st) {
      log_.Error("自动派发失败", {F("task_id", t.id), logging::Err(st.error())});
      t.status = std::string(kStatusTodo);
      (void)store_->UpdateTask(ctx, &t);
    }
  }
  return t;
}

Result<KanbanCoordinator::Completed> KanbanCoordinator::CompleteTask(const Context& ctx, const std::string& task_id,
                                                                     const std::string& result_summary) {
  std::lock_guard lock(write_mu_);
  TOVARIN_ASSIGN_OR_RETURN(KanbanTask t, load(ctx, task_id));
  Completed out;
  // Completing a note twice is harmless: the stored summary stays, dependents are not handed the
  // result again, and made_ready comes back empty.
  if (t.status == kStatusDone) {
    out.task = std::move(t);
    return out;
  }
  t.status = std::string(kStatusDone);
  t.result_summary = result_summary;
  t.updated_at = Time::Now();
  // Must be saved before the loop below, because the dependency check reads statuses from the
  // store and would otherwise still see this note as unfinished.
  if (auto st = store_->UpdateTask(ctx, &t); !st) return Fail(Wrap(st.error(), "更新便签状态失败"));
  out.task = t;

  auto dependents = store_->ListDependents(ctx, task_id);
  // The note stays done; the caller learns that its dependents were not reached.
  if (!dependents) return Fail(Wrap(dependents.error(), "查询后继任务失败"));

  for (auto& dep : *dependents) {
    // Dependents that are already ready, running, blocked or done are left alone.
    if (dep.status != kStatusTodo) continue;
    dep.handoff_context += "[任务 " + t.title + " 完成]\n" + result_summary + "\n\n";
    auto all_done = checkAllDependenciesDone(ctx, dep);
    if (!all_done) {
      log_.Error("依赖检查失败", {F("task_id", dep.id), logging::Err(all_done.error())});
      (void)store_->UpdateTask(ctx, &dep);
      continue;
    }
    if (*all_done) {
      dep.status = std::string(kStatusReady);
      dep.updated_at = Time::Now();
      out.made_ready.push_back(dep.id);
      if (!dep.agent_id.empty()) {
        if (auto st = dispatch(ctx, dep); !st) {
          log_.Error("自动派发后继失败", {F("task_id", dep.id), logging::Err(st.error())});
        }
      }
    }
    // Also covers the cases where dispatch saved nothing: a note still waiting, one without an
    // agent, and one that becomes ready with no scheduler present.
    if (auto st = store_->UpdateTask(ctx, &dep); !st) {
      log_.Error("更新后继任务失败", {F("task_id", dep.id), logging::Err(st.error())});
    }
  }
  return out;
}

// Same rule as AllDependenciesDone, but with fresh reads from the store. A dependency that no
// longer exists means not done; only a failed read is an error.
Result<bool> KanbanCoordinator::checkAllDependenciesDone(const Context& ctx, const KanbanTask& t) {
  if (!t.depends_on) return true;
  for (const auto& id : *t.depends_on) {
    auto got = store_->GetTask(ctx, id);
    if (!got) return Fail(got.error());
    if (!got->has_value() || (*got)->status != kStatusDone) return false;
  }
  return true;
}

Result<KanbanTask> KanbanCoordinator::BlockTask(const Context& ctx, const std::string& task_id,
                                                const std::string& block_kind, const std::string& error_message) {
  if (block_kind != kBlockDependency && block_kind != kBlockNeedsInput && block_kind != kBlockError) {
    return Fail("block_kind 必须为 dependency/needs_input/error，实际: " + block_kind);
  }
  std::lock_guard lock(write_mu_);
  TOVARIN_ASSIGN_OR_RETURN(KanbanTask t, load(ctx, task_id));
  t.status = std::string(kStatusBlocked);
  t.block_kind = block_kind;
  t.error_message = error_message;
  t.updated_at = Time::Now();
  if (auto st = store_->UpdateTask(ctx, &t); !st) return Fail(Wrap(st.error(), "更新便签状态失败"));
  return t;
}

Result<KanbanComment> KanbanCoordinator::AddComment(const Context& ctx, const std::string& task_id,
                                                    const std::string& author, const std::string& content) {
  std::lock_guard lock(write_mu_);
  // The loaded note is not used; the call just refuses comments on a note that does not exist.
  TOVARIN_TRY(load(ctx, task_id));
  KanbanComment cm;
  cm.id = NewUUID();
  cm.task_id = task_id;
  cm.author = author;
  cm.content = content;
  cm.created_at = Time::Now();
  if (auto st = store_->AddComment(ctx, &cm); !st) return Fail(Wrap(st.error(), "添加评论失败"));
  return cm;
}

// Changes the note in place, so the caller sees the run id and the running status afterwards.
Status KanbanCoordinator::dispatch(const Context& ctx, KanbanTask& t) {
  // Without a scheduler this succeeds and leaves the note untouched, so a ready note stays ready.
  if (!scheduler_) {
    log_.Info("Kanban dispatch 降级：scheduler 未注入（TP-91 AgentRun 路径已删除）",
              {F("task_id", t.id), logging::TextLen("title", t.title), logging::TextSha8("title", t.title)});
    return Ok();
  }
  std::vector<std::string> parts;
  if (!t.title.empty()) parts.push_back(t.title);
  if (!t.description.empty()) parts.push_back(t.description);
  if (!t.handoff_context.empty()) parts.push_back("\n--- 前置任务交付 ---\n" + t.handoff_context);
  // Empty parts were left out, so no stray blank lines appear: title "T" and description "D" give
  // "T", a blank line, then "D". Handed-over results come last under their own heading.
  auto run = scheduler_->Create(ctx, Join(parts, "\n\n"), {std::string(kPolicyImmediate), 1, Duration{0}});
  if (!run) return Fail(Wrap(run.error(), "创建调度失败"));
  t.assignee_id = run->ID;
  t.status = std::string(kStatusRunning);
  t.updated_at = Time::Now();
  // Saved before the run starts, so a run that is under way can already be found from its note.
  if (auto st = store_->UpdateTask(ctx, &t); !st) return Fail(Wrap(st.error(), "更新便签 assignee 失败"));
  if (auto st = scheduler_->Run(ctx, run->ID); !st) return Fail(Wrap(st.error(), "启动调度失败"));
  log_.Info("Kanban 任务已派发", {F("task_id", t.id), F("run_id", run->ID)});
  return Ok();
}

}  // namespace tovarin::planning::kanban
