// The kanban board (kanban_tasks, kanban_comments): notes with their
// dependencies, agents, hand-over texts and comments. The coordinator is the
// only caller and decides every status; the store keeps what it is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/db.hpp"
#include "storage/kanban/kanban.hpp"

namespace tovarin::storage {

// Lists, updates and deletes see the call's account's rows and rows without
// an account; GetTask reads any task by id (the coordinator follows
// dependencies across accounts).
class KanbanRepository final : public kanban::KanbanStore {
 public:
  explicit KanbanRepository(DBPtr db) : db_(std::move(db)) {}

  // An empty board is "default" and an empty status "todo"; an empty account
  // is the call's (written back), and so are the times.
  Status CreateTask(const Context& ctx, kanban::KanbanTask* task) override;
  Result<std::optional<kanban::KanbanTask>> GetTask(const Context& ctx, const std::string& id) override;
  // Priority first, then oldest first.
  Result<std::vector<kanban::KanbanTask>> ListTasks(const Context& ctx, const std::string& board_id) override;
  Result<std::vector<kanban::KanbanTask>> ListTasksByStatus(const Context& ctx, const std::string& board_id,
                                                            const std::string& status) override;
  Result<std::vector<kanban::KanbanTask>> ListReadyTasks(const Context& ctx, const std::string& board_id) override;
  // Every board, newest first.
  Result<std::vector<kanban::KanbanTask>> ListTasksByAssignee(const Context& ctx,
                                                              const std::string& assignee_id) override;
  // The tasks whose dependency list holds exactly this id.
  Result<std::vector<kanban::KanbanTask>> ListDependents(const Context& ctx, const std::string& task_id) override;
  // Writes the 15 editable columns as given (no defaults) and updated_at.
  // No row in scope: a not-found error (IsRecordNotFound).
  Status UpdateTask(const Context& ctx, const kanban::KanbanTask* task) override;
  // Comments and dependency entries naming the task stay.
  Status DeleteTask(const Context& ctx, const std::string& id) override;
  Status AddComment(const Context& ctx, kanban::KanbanComment* comment) override;
  // Oldest first.
  Result<std::vector<kanban::KanbanComment>> ListComments(const Context& ctx, const std::string& task_id) override;

 private:
  Result<std::vector<kanban::KanbanTask>> listTasks(const Context& ctx, const std::string& condition, const Args& args,
                                                    const std::string& order, std::string_view failure);
  DBPtr db_;
};

std::shared_ptr<KanbanRepository> NewKanbanRepository(DBPtr db);

}  // namespace tovarin::storage
