// Background agent tasks as the delegation layer sees them: the task record
// (also the row of agent_tasks), what a status change carries, the list
// filter, the task store and the optional abilities a store may offer, each
// found on the store with dynamic_cast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::agent {

inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskSucceeded = "succeeded";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskCancelled = "cancelled";
inline constexpr std::string_view kTaskInterrupted = "interrupted";
inline constexpr std::string_view kTaskPartialSucceeded = "partial_succeeded";
inline constexpr std::string_view kTaskPartialFailed = "partial_failed";

struct AgentTask {
  static constexpr std::string_view kRecordName = "AgentTask";
  std::string task_id;
  std::string conversation_id;
  std::string parent_task_id;
  std::string task_type;
  std::string status;
  std::string model;
  std::string account_id;
  std::string title;
  std::string progress_json;  // the progress log: a JSON array of entries, oldest first
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t cost_points = 0;
  std::string error;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("ConversationID", "conversation_id", r.conversation_id);
    v("ParentTaskID", "parent_task_id,omitempty", r.parent_task_id);
    v("TaskType", "task_type", r.task_type);
    v("Status", "status", r.status);
    v("Model", "model,omitempty", r.model);
    v("AccountID", "account_id,omitempty", r.account_id);
    v("Title", "title,omitempty", r.title);
    v("ProgressJSON", "progress_json,omitempty", r.progress_json);
    v("TokensIn", "tokens_in", r.tokens_in);
    v("TokensOut", "tokens_out", r.tokens_out);
    v("CostPoints", "cost_points", r.cost_points);
    v("Error", "error,omitempty", r.error);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// What a status change carries: the error text (kept when empty), the final
// result for the progress log and the token and cost figures.
struct TaskOutcome {
  std::string error;
  std::string result;
  std::string clean_summary;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t cost_points = 0;
};

// An empty text adds no condition.
struct TaskListFilter {
  std::string status;
  std::string conversation_id;
  std::string account_id;
  int64_t offset = 0;
  int64_t limit = 0;
};

// One page of tasks and the number of all matching tasks.
struct TaskList {
  std::vector<AgentTask> tasks;
  int64_t total = 0;
};

class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  virtual Status AppendProgress(const Context& ctx, const std::string& task_id, const std::string& summary) = 0;
  virtual Status Create(const Context& ctx, AgentTask* task) = 0;
  virtual Result<std::optional<AgentTask>> Get(const Context& ctx, const std::string& task_id) = 0;
  virtual Result<TaskList> List(const Context& ctx, const TaskListFilter& filter) = 0;
  virtual Result<int64_t> MarkInterruptedOnStartup(const Context& ctx) = 0;
  virtual Status UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status,
                              const TaskOutcome* outcome) = 0;
};

// Moves a task only while its status is one of `from`; the rows changed.
class statusConditionalUpdater {
 public:
  virtual ~statusConditionalUpdater() = default;
  virtual Result<int64_t> UpdateStatusIfLive(const Context& ctx, const std::string& task_id,
                                             const std::vector<std::string>& from, const std::string& status,
                                             const TaskOutcome* outcome) = 0;
};

struct SubagentUsage {
  int64_t calls = 0;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
};

// Model calls and tokens a conversation used since a time.
class SubagentUsageSummarizer {
 public:
  virtual ~SubagentUsageSummarizer() = default;
  virtual Result<SubagentUsage> SumSubagentUsageSince(const Context& ctx, const std::string& conversation_id,
                                                      const Time& since) = 0;
};

// Whether a file claimed under the sandbox exists, is not empty and was
// written at or after a time.
class TaskSandboxFileVerifier {
 public:
  virtual ~TaskSandboxFileVerifier() = default;
  virtual Result<bool> SandboxFileWrittenSince(const Context& ctx, const std::string& rel_path, const Time& since) = 0;
};

struct SideEffectCounts {
  int64_t kanban_tasks = 0;
  int64_t goals = 0;
  int64_t artifacts = 0;
};

// Kanban tasks, goals and artifacts created since a time.
class TaskSideEffectVerifier {
 public:
  virtual ~TaskSideEffectVerifier() = default;
  virtual Result<SideEffectCounts> SideEffectCountsSince(const Context& ctx, const Time& since) = 0;
};

}  // namespace tovarin::storage::agent
