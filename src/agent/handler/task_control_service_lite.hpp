// Task control shared by the task center's routes and the main assistant's
// task_control tool: list background tasks, stop one, send a running one a
// steering instruction, each after checking that the caller owns the task's
// conversation. It keeps no state beyond its collaborators, which are set at
// start-up before any request arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/dispatcher.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/agent/task_instruction.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"

namespace tovarin::agent::handler {

const Error& ErrTaskControlNotFound();           // "task not found"
const Error& ErrTaskControlForbidden();          // "task owner mismatch"
const Error& ErrTaskControlUnauthorized();       // "unauthorized"
const Error& ErrTaskControlNoInstructionRepo();  // "instruction repo not ready"
const Error& errTaskControlQueryFailed();        // "查询任务失败"
const Error& errTaskControlOwnerQueryFailed();   // "查询会话属主失败"
const Error& errTaskControlListFailed();         // "查询任务列表失败"

// A list filter outside the task states (found with AsError).
struct TaskControlInvalidStatusError {
  std::string Status;
};
Error NewTaskControlInvalidStatusError(std::string status);
// An instruction sent to a finished task (found with AsError).
struct TaskControlTerminalError {
  std::string Status;
};
Error NewTaskControlTerminalError(std::string status);

// The eight task states in their fixed order.
const std::vector<std::string>& TaskStatusVocabulary();
bool isValidTaskStatus(std::string_view status);
bool isTerminalTaskStatus(std::string_view status);

// The user-facing text of a task-control error and whether it is known.
std::pair<std::string, bool> TaskControlErrorText(const Error& err, const std::string& task_id);

struct TaskInstructResult {
  int64_t instruction_id = 0;
  std::string task_status;
};

class TaskControlService {
 public:
  TaskControlService(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                     std::shared_ptr<storage::agent::TaskRepository> repo, storage::DBPtr db,
                     std::optional<logging::Logger> log);

  void SetInstructionRepository(std::shared_ptr<storage::agent::TaskInstructionRepository> r) {
    instructionRepo_ = std::move(r);
  }
  void SetTrajectoryRecorder(std::shared_ptr<storage::TrajectoryRecorder> t) { traj_ = std::move(t); }

  Result<storage::agent::TaskList> List(const Context& ctx, const std::string& status, int64_t limit, int64_t offset,
                                        const std::string& account_id);
  Status Stop(const Context& ctx, const std::string& task_id, const std::string& user_id);
  Result<TaskInstructResult> Instruct(const Context& ctx, const std::string& task_id, const std::string& user_id,
                                      const std::string& text);
  // Whether the user may act on tasks of the conversation: yes without a
  // database or conversation, and when the conversation has no recorded
  // owner. The lookup ignores the caller's cancellation and deadline.
  Result<bool> checkConversationOwner(const Context& ctx, const std::string& conv_id, const std::string& user_id);

 private:
  // The task, or ErrTaskControlNotFound / errTaskControlQueryFailed.
  Result<storage::agent::AgentTask> getTask(const Context& ctx, const std::string& task_id);

  std::shared_ptr<AsyncWorkerDispatcher> dispatcher_;
  std::shared_ptr<storage::agent::TaskRepository> repo_;
  storage::DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<storage::agent::TaskInstructionRepository> instructionRepo_;
  std::shared_ptr<storage::TrajectoryRecorder> traj_;
};

}  // namespace tovarin::agent::handler
