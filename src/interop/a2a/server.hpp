// The agent-to-agent peer this backend presents: an agent card at the
// well-known path and tasks under "/a2a/tasks", kept in memory only.
// Processing is an echo of the first part's text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "interop/a2a/types.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::interop::a2a {

// Every task the server created, for the life of the process. The lock
// guards the map and every field of every task; readers get copies.
class TaskManager {
 public:
  // A new task: a random id, "submitted", both times now.
  Task Create(const std::string& session_id, std::optional<Message> message);
  // A copy of the task as it stands.
  std::optional<Task> Get(const std::string& id) const;
  // "a2a: task %q not found" for an unknown id.
  Status UpdateStatus(const std::string& id, const TaskStatus& status);
  Status AddArtifact(const std::string& id, const std::string& name, std::vector<MessagePart> parts);
  // Appends the artifact and sets "completed" in one step, unless the task
  // is cancelled by then: a cancel that lands while a task is processed
  // stands. False when nothing was written.
  bool CompleteUnlessCancelled(const std::string& id, const std::string& name, std::vector<MessagePart> parts);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Task> tasks_;
};

// The card this edition publishes.
AgentCard LiteAgentCard();

struct A2AServerOptions {
  // How long processing waits before it looks at the task.
  std::chrono::nanoseconds pause = std::chrono::milliseconds(100);
  // Where a plain send's processing runs; ProcessTasks() when null.
  TaskGroup* group = nullptr;
  // The clock of the pause; the system clock when null.
  std::shared_ptr<Clock> clock;
};

class A2AServer {
 public:
  A2AServer(AgentCard card, std::shared_ptr<TaskManager> tasks, A2AServerOptions opts = {});

  const AgentCard& Card() const { return card_; }
  const std::shared_ptr<TaskManager>& Tasks() const { return task_mgr_; }

  // GET /.well-known/agent.json
  void HandleAgentCard(net::Request& c) const;
  // POST /a2a/tasks/send: the task once processed; nothing when the
  // client left first (processing goes on).
  void HandleTasksSend(net::Request& c) const;
  // POST /a2a/tasks/sendSubscribe: exactly two event frames, "working"
  // and the final state.
  void HandleTasksSendSubscribe(net::Request& c) const;
  // GET /a2a/tasks/:id/status
  void HandleTaskStatus(net::Request& c) const;
  // DELETE /a2a/tasks/:id
  void HandleTaskCancel(net::Request& c) const;

 private:
  // Decodes the body; answers 400 and gives nullopt when it does not decode.
  std::optional<SendTaskRequest> decodeSend(net::Request& c) const;
  TaskGroup& group() const;

  AgentCard card_;
  std::shared_ptr<TaskManager> task_mgr_;
  A2AServerOptions opts_;
};

std::shared_ptr<A2AServer> NewA2AServer(AgentCard card, std::shared_ptr<TaskManager> tasks,
                                        A2AServerOptions opts = {});

// The card route on the engine's root and the four task routes in the group
// "/a2a" behind auth (no group middleware when auth is empty).
void MountRoutes(net::Engine& engine, std::shared_ptr<const A2AServer> server, net::Handler auth);

}  // namespace tovarin::interop::a2a
