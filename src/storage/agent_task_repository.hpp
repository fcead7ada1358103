// Background agent tasks (agent_tasks): every worker, sub-agent batch or
// decomposition task gets one row with its status, its outcome and an
// append-only progress log; plus the audits with which the dispatcher checks
// what a finished worker claims, and the start-up recovery of tasks the
// previous process left running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// One entry of a task's progress log.
struct taskProgressEntry {
  static constexpr std::string_view kRecordName = "taskProgressEntry";
  Time ts;           // the append time, UTC
  std::string kind;  // "progress" or "result"
  std::string summary;
  std::string detail;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TS", "ts", r.ts);
    v("Kind", "kind", r.kind);
    v("Summary", "summary", r.summary);
    v("Detail", "detail,omitempty", r.detail);
  }
};

class AgentTaskRepository final : public agent::TaskRepository,
                                  public agent::statusConditionalUpdater,
                                  public agent::SubagentUsageSummarizer,
                                  public agent::TaskSandboxFileVerifier,
                                  public agent::TaskSideEffectVerifier {
 public:
  AgentTaskRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its indexes, or adds what it lacks.
  Status AutoMigrate(const Context& ctx);
  // The source of the times it stamps (created_at, updated_at, progress ts);
  // the system clock unless set. Set before first use.
  void SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

  // Inserts every column; unset times are now (written back). A duplicate
  // id fails.
  Status Create(const Context& ctx, agent::AgentTask* task) override;
  // status and updated_at; with an outcome also the figures, the error text
  // when one is given, and first (in its own transaction) the result entry
  // of the progress log. An unknown id changes nothing and is no error.
  Status UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status,
                      const agent::TaskOutcome* outcome) override;
  // The same, only while the task's status is one of `from`; rows changed.
  Result<int64_t> UpdateStatusIfLive(const Context& ctx, const std::string& task_id,
                                     const std::vector<std::string>& from, const std::string& status,
                                     const agent::TaskOutcome* outcome) override;
  // Appends a "progress" entry; an unknown id writes nothing, no error.
  Status AppendProgress(const Context& ctx, const std::string& task_id, const std::string& summary) override;
  // nullopt and no error for an unknown id.
  Result<std::optional<agent::AgentTask>> Get(const Context& ctx, const std::string& task_id) override;
  // Newest first; limit <= 0 is 50, above 200 is 200; the total ignores paging.
  Result<agent::TaskList> List(const Context& ctx, const agent::TaskListFilter& filter) override;
  // Every running, then every pending task becomes interrupted, its error
  // naming the status it had. Rows changed.
  Result<int64_t> MarkInterruptedOnStartup(const Context& ctx) override;

  // Over the model-call ledger (llm_token_usage_log).
  Result<agent::SubagentUsage> SumSubagentUsageSince(const Context& ctx, const std::string& conversation_id,
                                                     const Time& since) override;
  Result<agent::SideEffectCounts> SideEffectCountsSince(const Context& ctx, const Time& since) override;
  // Looks the claimed path up under the sandbox root (see
  // sandboxPathCandidates); the first existing non-empty regular file
  // decides by its modification time.
  Result<bool> SandboxFileWrittenSince(const Context& ctx, const std::string& rel_path, const Time& since) override;

 private:
  // One transaction: read, decode (rebuilding an unreadable log), append
  // with ts = now (UTC), write back with updated_at.
  Status appendEntryLocked(const Context& ctx, const std::string& task_id, taskProgressEntry entry);
  Result<int64_t> updateStatus(const Context& ctx, const std::string& task_id, const std::vector<std::string>* from,
                               const std::string& status, const agent::TaskOutcome* outcome);

  Time now() const { return clock_ ? clock_->Now() : Time::Now(); }

  DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<AgentTaskRepository> NewAgentTaskRepository(DBPtr db, logging::Logger logger);

// The paths a claimed file may be at, in the order they are tried: the claim
// under the root, then, when the claim starts with the root's last folders
// (compared ignoring case), the claim without them. Backslashes count as
// slashes and leading slashes are dropped; drive and UNC paths are refused
// ("拒绝绝对路径: %s"), as are empty claims ("空路径") and claims that leave
// the root ("路径越出沙箱根: %s").
Result<std::vector<std::string>> sandboxPathCandidates(const std::string& root, const std::string& rel_path);

}  // namespace tovarin::storage
