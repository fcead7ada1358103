// The kanban board's notes and comments, and the store the kanban
// coordinator keeps them in. Readiness is a stored status: the coordinator
// decides it, the store only keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::storage::kanban {

using KanbanStatus = std::string;
// KanbanStatus is a plain string, so the type itself does not keep other values out. These are
// string views: assigning one to a status works, but passing one to ListTasksByStatus needs an
// explicit std::string.
inline constexpr std::string_view kStatusTodo = "todo";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusBlocked = "blocked";

struct KanbanTask {
  static constexpr std::string_view kRecordName = "KanbanTask";
  std::string id;
  std::string board_id;
  std::string account_id;
  std::string title;
  std::string description;
  KanbanStatus status;
  std::string block_kind;
  std::string assignee_id;
  std::string agent_id;
  // Defaults to 0, so a task with no priority set ranks below a positive one and above a negative
  // one.
  int64_t priority = 0;  // higher first
  int64_t board_order = 0;
  // Absent and empty differ: an absent list is stored as null.
  std::optional<std::vector<std::string>> depends_on;
  std::string handoff_context;
  std::string result_summary;
  std::string error_message;
  // Like the dependency list, this can be absent, present but empty, or filled, so test the
  // optional before reading the vector.
  std::optional<std::vector<std::string>> tags;
  // The map keeps its keys in sorted order, so walking it gives the same sequence whatever the
  // order of insertion.
  std::optional<std::map<std::string, SortedJson>> metadata;
  Time created_at;
  Time updated_at;

  // Hands the visitor two names and a reference for each field, in a fixed order. R may be a const
  // or a mutable record, so one listing can serve both reading and filling. A member added to the
  // struct but not here stays unseen by visitors.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("BoardID", "board_id", r.board_id);
    v("AccountID", "account_id", r.account_id);
    v("Title", "title", r.title);
    v("Description", "description", r.description);
    v("Status", "status", r.status);
    v("BlockKind", "block_kind", r.block_kind);
    v("AssigneeID", "assignee_id", r.assignee_id);
    v("AgentID", "agent_id", r.agent_id);
    v("Priority", "priority", r.priority);
    v("BoardOrder", "board_order", r.board_order);
    v("DependsOn", "depends_on", r.depends_on);
    v("HandoffContext", "handoff_context", r.handoff_context);
    v("ResultSummary", "result_summary", r.result_summary);
    v("ErrorMessage", "error_message", r.error_message);
    v("Tags", "tags", r.tags);
    v("Metadata", "metadata", r.metadata);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// Tied to its task by task_id alone. It has a creation time but no update time, in line with the
// store, which can add and list comments but has no call to edit one.
struct KanbanComment {
  static constexpr std::string_view kRecordName = "KanbanComment";
  std::string id;
  std::string task_id;
  std::string account_id;
  std::string author;
  std::string content;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TaskID", "task_id", r.task_id);
    v("AccountID", "account_id", r.account_id);
    v("Author", "author", r.author);
    v("Content", "content", r.content);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// Failures come back through Status or Result, so an empty list or an empty optional is a
// successful answer. Create and add take a mutable record, which lets an implementation fill in
// fields; UpdateTask takes a const one and leaves the caller's copy as it was.
class KanbanStore {
 public:
  virtual ~KanbanStore() = default;
  virtual Status AddComment(const Context& ctx, KanbanComment* comment) = 0;
  virtual Status CreateTask(const Context& ctx, KanbanTask* task) = 0;
  virtual Status DeleteTask(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<KanbanTask>> GetTask(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<KanbanComment>> ListComments(const Context& ctx, const std::string& task_id) = 0;
  // The tasks whose dependency list names the task.
  virtual Result<std::vector<KanbanTask>> ListDependents(const Context& ctx, const std::string& task_id) = 0;
  virtual Result<std::vector<KanbanTask>> ListReadyTasks(const Context& ctx, const std::string& board_id) = 0;
  virtual Result<std::vector<KanbanTask>> ListTasks(const Context& ctx, const std::string& board_id) = 0;
  // Takes no board id, unlike the other task lists by board or status, so a caller wanting one
  // board has to filter on board_id.
  virtual Result<std::vector<KanbanTask>> ListTasksByAssignee(const Context& ctx, const std::string& assignee_id) = 0;
  virtual Result<std::vector<KanbanTask>> ListTasksByStatus(const Context& ctx, const std::string& board_id,
                                                            const std::string& status) = 0;
  virtual Status UpdateTask(const Context& ctx, const KanbanTask* task) = 0;
};

}  // namespace tovarin::storage::kanban
