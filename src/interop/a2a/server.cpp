/*
 * Keeps tasks in memory and serves the card and the task routes. A plain send creates a task,
 * hands its processing to a task group and waits until the processing ends or the client leaves; a
 * subscribing send processes inside the request and writes one event before and one after.
 * Handlers and processing meet in TaskManager, whose lock covers one call at a time, so a task is
 * looked up again by id at each step and a cancel can land between two steps.
 */
#include "interop/a2a/server.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "net/sse.hpp"

namespace tovarin::interop::a2a {

namespace {

// The id is quoted and escaped: a"b reads as task "a\"b" not found. The HTTP handlers answer with
// their own fixed text instead.
Error taskNotFound(const std::string& id) { return Errorf("a2a: task {} not found", GoQuote(id)); }

void answerError(net::Request& c, int status, std::string text) { c.JSON(status, Json{{"error", std::move(text)}}); }

Json eventJson(const Task& task) { return ToJson(TaskEvent{"status", task}); }

// The whole processing of a task: the pause, then, unless the task was
// cancelled meanwhile, the echo of its first part's text and "completed".
// The pause ends early only with ctx (the orderly stop); the client leaving
// does not cut processing short.
void processTask(TaskManager& tasks, Clock& clock, std::chrono::nanoseconds pause, const Context& ctx,
                 const std::string& id) {
  (void)clock.Sleep(ctx, pause);
  const auto task = tasks.Get(id);
  // Saves the work for a task already cancelled, but does not settle the matter: a cancel can
  // still land after this copy was taken, and CompleteUnlessCancelled checks again under the lock.
  if (!task || task->status == kTaskStatusCancelled) return;
  std::string text;
  // The part's type is not looked at. A file part in front has no text, so the answer is "echo: "
  // even when a text part follows.
  if (task->message && !task->message->parts.empty()) text = task->message->parts.front().text;
  MessagePart part;
  part.type = "text";
  part.text = "echo: " + text;
  tasks.CompleteUnlessCancelled(id, "echo", {std::move(part)});
}

}  // namespace

Task TaskManager::Create(const std::string& session_id, std::optional<Message> message) {
  Task t;
  t.id = NewUUID();
  t.session_id = session_id;
  t.status = std::string(kTaskStatusSubmitted);
  t.message = std::move(message);
  t.created_at = Time::Now();
  // Copied instead of reading the clock again, so a fresh task has two equal times.
  t.updated_at = t.created_at;
  // Taken only now, so that making the id and the record does not hold up other callers.
  std::unique_lock lk(mu_);
  tasks_[t.id] = t;
  return t;
}

std::optional<Task> TaskManager::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// Takes the new status whatever the present one is. A completed task can be set to cancelled, and
// its artifacts stay.
Status TaskManager::UpdateStatus(const std::string& id, const TaskStatus& status) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(taskNotFound(id));
  it->second.status = status;
  it->second.updated_at = Time::Now();
  return Ok();
}

// Leaves the status alone; use CompleteUnlessCancelled where the artifact and the end of the task
// belong together.
Status TaskManager::AddArtifact(const std::string& id, const std::string& name, std::vector<MessagePart> parts) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(taskNotFound(id));
  it->second.artifacts.push_back(Artifact{name, std::move(parts)});
  it->second.updated_at = Time::Now();
  return Ok();
}

bool TaskManager::CompleteUnlessCancelled(const std::string& id, const std::string& name,
                                          std::vector<MessagePart> parts) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  // The check and the writes share one exclusive lock. Done as separate calls, a cancel landing
  // between them would be overwritten with "completed".
  if (it == tasks_.end() || it->second.status == kTaskStatusCancelled) return false;
  it->second.artifacts.push_back(Artifact{name, std::move(parts)});
  it->second.status = std::string(kTaskStatusCompleted);
  it->second.updated_at = Time::Now();
  return true;
}

AgentCard LiteAgentCard() {
  AgentCard card;
  card.name = "tovarin-lite";
  card.description = "Tovarin 个人版 AI Agent";
  card.url = "";
  card.version = "2.0";
  // Streaming yes, push notifications no. The skills stay unset and go out as null.
  card.capabilities = Capabilities{true, false};
  return card;
}

A2AServer::A2AServer(AgentCard card, std::shared_ptr<TaskManager> tasks, A2AServerOptions opts)
    : card_(std::move(card)),
      task_mgr_(tasks ? std::move(tasks) : std::make_shared<TaskManager>()),
      opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = SystemClock();
}

std::shared_ptr<A2AServer> NewA2AServer(AgentCard card, std::shared_ptr<TaskManager> tasks, A2AServerOptions opts) {
  return std::make_shared<A2AServer>(std::move(card), std::move(tasks), std::move(opts));
}

// The group in the options is a plain pointer and not owned: it has to outlive the server.
TaskGroup& A2AServer::group() const { return opts_.group ? *opts_.group : ProcessTasks(); }

void A2AServer::HandleAgentCard(net::Request& c) const { c.JSON(200, ToJson(card_)); }

std::optional<SendTaskRequest> A2AServer::decodeSend(net::Request& c) const {
  auto body = c.ReadBody(c.BodyLimit());
  if (!body) {
    answerError(c, 400, body.error().message());
    return std::nullopt;
  }
  // Both keys may be missing, so "{}" decodes and yields a task without a message.
  auto req = FromJsonText<SendTaskRequest>(*body);
  if (!req) {
    // An empty body reads as the decoder's end of input.
    answerError(c, 400, TrimSpace(*body).empty() ? std::string("EOF") : req.error().message());
    return std::nullopt;
  }
  return std::move(*req);
}

void A2AServer::HandleTasksSend(net::Request& c) const {
  auto req = decodeSend(c);
  if (!req) return;
  // This copy stays at "submitted"; later states have to be read from the manager.
  const Task task = task_mgr_->Create(req->session_id, std::move(req->message));

  // The completion signal: a child of the request context that the
  // processing ends. Whichever comes first, the client leaving or the
  // signal, ends it.
  auto [wait_ctx, signal] = WithCancel(c.Context());
  // Tells the two ends of the wait apart, since both end the same context. It is shared because
  // the work may still set it after this handler has returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  TaskGroup& tasks = group();
  // The task holds what it uses: it may outlive this request.
  auto work = [mgr = task_mgr_, clock = opts_.clock, pause = opts_.pause, id = task.id, finished,
               signal](const Context& ctx) {
    processTask(*mgr, *clock, pause, ctx, id);
    // Set before the signal. The other way round, the handler could wake, still read false and
    // return without an answer.
    finished->store(true);
    signal();
  };
  // Without a background task (the group stopping) it runs here.
  if (!tasks.Go("a2a-process-task", work)) work(tasks.context());
  // Returns at once when the work ran inline, as the signal was given already.
  wait_ctx.Wait();
  if (!finished->load()) return;  // the client went away first
  // Read again to get the state after processing, which is "cancelled" if a cancel came during the
  // pause.
  const auto now = task_mgr_->Get(task.id);
  c.JSON(200, ToJson(now ? *now : task));
}

void A2AServer::HandleTasksSendSubscribe(net::Request& c) const {
  auto req = decodeSend(c);
  if (!req) return;
  const Task task = task_mgr_->Create(req->session_id, std::move(req->message));
  // Started only after the body was decoded, so a bad request still gets a plain JSON 400.
  auto sse = c.StartSSE();
  (void)task_mgr_->UpdateStatus(task.id, std::string(kTaskStatusWorking));
  // A failed write is ignored, here and below: the task goes on without a reader.
  if (auto t = task_mgr_->Get(task.id)) (void)sse->Data(eventJson(*t));
  // Within the request, but not bound to the client: a client that left
  // still has its task processed to the end.
  processTask(*task_mgr_, *opts_.clock, opts_.pause, group().context(), task.id);
  // Either "completed" with the echo or "cancelled" without an artifact.
  if (auto t = task_mgr_->Get(task.id)) (void)sse->Data(eventJson(*t));
}

void A2AServer::HandleTaskStatus(net::Request& c) const {
  const auto task = task_mgr_->Get(c.Param("id"));
  if (!task) return answerError(c, 404, "task not found");
  c.JSON(200, ToJson(*task));
}

void A2AServer::HandleTaskCancel(net::Request& c) const {
  const std::string id = c.Param("id");
  // Cancelling marks the task and does not remove it, so its status can still be asked for.
  if (!task_mgr_->UpdateStatus(id, std::string(kTaskStatusCancelled))) return answerError(c, 404, "task not found");
  // Dereferenced unchecked below: the manager never erases a task, so one just updated is still
  // there.
  const auto task = task_mgr_->Get(id);
  c.JSON(200, ToJson(*task));
}

void MountRoutes(net::Engine& engine, std::shared_ptr<const A2AServer> server, net::Handler auth) {
  if (!server) return;
  // Registered on the engine itself, outside the auth group. Each route's lambda holds the shared
  // pointer, so the server lives as long as the routes.
  engine.GET("/.well-known/agent.json", [server](net::Request& c) { server->HandleAgentCard(c); });
  net::HandlersChain mw;
  // An empty handler is left out of the chain, which makes the task routes open.
  if (auth) mw.push_back(std::move(auth));
  auto group = engine.GroupChain("/a2a", std::move(mw));
  group.POST("/tasks/send", [server](net::Request& c) { server->HandleTasksSend(c); });
  group.POST("/tasks/sendSubscribe", [server](net::Request& c) { server->HandleTasksSendSubscribe(c); });
  group.GET("/tasks/:id/status", [server](net::Request& c) { server->HandleTaskStatus(c); });
  group.DELETE("/tasks/:id", [server](net::Request& c) { server->HandleTaskCancel(c); });
}

}  // namespace tovarin::interop::a2a
