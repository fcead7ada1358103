// The task center: the global view of background tasks over HTTP under
// "/api/v4/tasks": list, read, stop, retry, steer with an instruction, and
// read the instructions a task was sent. Every action on one task checks
// that the caller owns the task's conversation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/dispatcher.hpp"
#include "agent/handler/task_control_service_lite.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/agent/task_instruction.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"

namespace tovarin::agent::handler {

class TaskCenterHandler {
 public:
  TaskCenterHandler(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                    std::shared_ptr<storage::agent::TaskRepository> repo, storage::DBPtr db,
                    std::optional<logging::Logger> log);

  // Each also reaches the service.
  void SetInstructionRepository(std::shared_ptr<storage::agent::TaskInstructionRepository> r);
  void SetTrajectoryRecorder(std::shared_ptr<storage::TrajectoryRecorder> t);
  std::shared_ptr<TaskControlService> taskControlService() const { return taskSvc_; }

  void List(net::Request& c);
  void GetTask(net::Request& c);
  void Cancel(net::Request& c);
  void Retry(net::Request& c);
  void Instruct(net::Request& c);
  void ListInstructions(net::Request& c);

 private:
  // Whether the caller may act on the task; when not, the answer is written.
  bool ownsConversation(net::Request& c, const storage::agent::AgentTask& task);
  // The task of the path; on failure the answer is written (with the given
  // log line and message for a store error).
  std::optional<storage::agent::AgentTask> loadTask(net::Request& c, const std::string& task_id,
                                                    std::string_view log_line, std::string_view message);

  std::shared_ptr<AsyncWorkerDispatcher> dispatcher_;
  std::shared_ptr<storage::agent::TaskRepository> repo_;
  storage::DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<TaskControlService> taskSvc_;
  std::shared_ptr<storage::agent::TaskInstructionRepository> instructionRepo_;
  std::shared_ptr<storage::TrajectoryRecorder> traj_;
};

std::shared_ptr<TaskCenterHandler> NewTaskCenterHandler(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                                                        std::shared_ptr<storage::agent::TaskRepository> repo,
                                                        storage::DBPtr db, std::optional<logging::Logger> log);

// The six routes on the "/api/v4" group (whose middleware checks the token).
void MountTaskCenterRoutes(net::RouterGroup& v4, const std::shared_ptr<TaskCenterHandler>& h);

// A decimal integer of 0 or more, else def.
int64_t atoiDefault(std::string_view s, int64_t def);

}  // namespace tovarin::agent::handler
