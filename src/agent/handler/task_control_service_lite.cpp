/*
 * Lists, stops and instructs tasks on behalf of a user, and turns the resulting errors into user
 * texts. Stop and Instruct share one path: load the task row, check the owner of its conversation,
 * then pass on to the dispatcher or the instruction store. List has no owner check and narrows by
 * status and account instead. Refusals travel as shared sentinel errors or as errors with a
 * payload, which TaskControlErrorText later recognizes, even inside wrappers.
 */
#include "agent/handler/task_control_service_lite.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/task_group.hpp"
#include "common/text.hpp"

namespace tovarin::agent::handler {

namespace sa = storage::agent;
using logging::F;

// Each sentinel is a local static, built once on first use, so callers and matchers refer to the
// same object. The text of this one is internal; users get the one from TaskControlErrorText.
const Error& ErrTaskControlNotFound() {
  static const Error e = Error::Sentinel("task not found");
  return e;
}
const Error& ErrTaskControlForbidden() {
  static const Error e = Error::Sentinel("task owner mismatch");
  return e;
}
const Error& ErrTaskControlUnauthorized() {
  static const Error e = Error::Sentinel("unauthorized");
  return e;
}
const Error& ErrTaskControlNoInstructionRepo() {
  static const Error e = Error::Sentinel("instruction repo not ready");
  return e;
}
// The message also serves as the prefix of the detailed error that getTask builds.
const Error& errTaskControlQueryFailed() {
  static const Error e = Error::Sentinel("查询任务失败");
  return e;
}
const Error& errTaskControlOwnerQueryFailed() {
  static const Error e = Error::Sentinel("查询会话属主失败");
  return e;
}
const Error& errTaskControlListFailed() {
  static const Error e = Error::Sentinel("查询任务列表失败");
  return e;
}

// The order matters: the invalid-status message prints the values in this sequence.
const std::vector<std::string>& TaskStatusVocabulary() {
  static const std::vector<std::string> v{
      std::string(sa::kTaskPending),   std::string(sa::kTaskRunning),     std::string(sa::kTaskSucceeded),
      std::string(sa::kTaskFailed),    std::string(sa::kTaskCancelled),   std::string(sa::kTaskInterrupted),
      std::string(sa::kTaskPartialSucceeded), std::string(sa::kTaskPartialFailed)};
  return v;
}

// Compares exactly, including case. An empty string isn't valid, so List tests for "no filter"
// first.
bool isValidTaskStatus(std::string_view status) {
  const auto& v = TaskStatusVocabulary();
  return std::find(v.begin(), v.end(), status) != v.end();
}

// A known status other than pending or running is terminal, so a value added to the vocabulary
// becomes terminal unless it is excluded here. An unknown status isn't terminal.
bool isTerminalTaskStatus(std::string_view status) {
  return isValidTaskStatus(status) && status != sa::kTaskPending && status != sa::kTaskRunning;
}

Error NewTaskControlInvalidStatusError(std::string status) {
  // The message is built before status is moved into the payload. For "done" it reads: 未知的任务状态
  // "done"（合法值：pending, running, …）.
  Error e = Error::New(
      fmt::format("未知的任务状态 {}（合法值：{}）", GoQuote(status), Join(TaskStatusVocabulary(), ", ")));
  e.SetPayload(std::make_shared<TaskControlInvalidStatusError>(TaskControlInvalidStatusError{std::move(status)}));
  return e;
}

Error NewTaskControlTerminalError(std::string status) {
  Error e = Error::New("task already terminal: " + status);
  e.SetPayload(std::make_shared<TaskControlTerminalError>(TaskControlTerminalError{std::move(status)}));
  return e;
}

// The first match wins. The second value tells whether the error was recognized; a success or an
// unknown error gives an empty text and false.
std::pair<std::string, bool> TaskControlErrorText(const Error& err, const std::string& task_id) {
  if (err.ok()) return {"", false};
  if (IsError(err, ErrTaskControlNotFound())) return {"任务不存在: " + task_id, true};
  if (IsError(err, ErrTaskAlreadyFinished())) return {"任务已结束，无需停止: " + task_id, true};
  if (IsError(err, ErrTaskNotFound())) return {"任务不存在或已结束: " + task_id, true};
  if (IsError(err, ErrTaskControlForbidden())) return {"无权操作他人的任务", true};
  if (IsError(err, ErrTaskControlUnauthorized())) return {"未认证，无法操作任务", true};
  if (IsError(err, ErrTaskControlNoInstructionRepo())) return {"指令存储未就绪，无法投递方向指令", true};
  // Matched by payload and not by sentinel, because the text needs the status the task ended with.
  if (auto t = AsError<TaskControlTerminalError>(err)) {
    return {fmt::format("任务已结束（{}），无法投递方向指令: {}", t->Status, task_id), true};
  }
  if (IsError(err, errTaskControlQueryFailed())) return {"查询任务失败", true};
  if (IsError(err, errTaskControlOwnerQueryFailed())) return {"查询会话属主失败", true};
  if (IsError(err, errTaskControlListFailed())) return {"查询任务列表失败", true};
  return {"", false};
}

// Without a logger a default one is used. The instruction store and the trajectory recorder are
// set separately and may be absent.
TaskControlService::TaskControlService(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                                       std::shared_ptr<sa::TaskRepository> repo, storage::DBPtr db,
                                       std::optional<logging::Logger> log)
    : dispatcher_(std::move(dispatcher)),
      repo_(std::move(repo)),
      db_(std::move(db)),
      log_(log ? std::move(*log) : logging::Logger()) {}

// Gives true when the caller may act; a refusal comes back as an error, not as false.
Result<bool> TaskControlService::checkConversationOwner(const Context& ctx, const std::string& conv_id,
                                                        const std::string& user_id) {
  // Comes before the user check, so a task without a conversation is open even to a caller with no
  // user.
  if (!db_ || conv_id.empty()) return true;
  if (user_id.empty()) return Fail(ErrTaskControlUnauthorized());
  // The lookup keeps the caller's values but not its deadline: a request
  // about to time out still gets a definite answer. The process stop ends it.
  const Context lookup = Context::Merge(ProcessTasks().context(), ctx);
  auto row = db_->QueryRow(lookup, "SELECT user_id FROM chat.sessions WHERE id = ?", {conv_id});
  if (!row) {
    log_.Warn("task_center: 查询会话属主失败", {F("conversation_id", conv_id), logging::Err(row.error())});
    // A failed lookup refuses the action. Both causes are kept: the sentinel for matching, the
    // store error for detail.
    return Fail(Error::WithCauses(std::string(errTaskControlOwnerQueryFailed().message()) + ": " + row.error().message(),
                                  {errTaskControlOwnerQueryFailed(), row.error()}));
  }
  // A missing session is read as an empty owner, and an empty owner admits any user with an id.
  // With owner "bob", "alice" is refused.
  const std::string owner = *row ? (*row)->Text(size_t{0}) : std::string();
  if (!owner.empty() && owner != user_id) {
    log_.Warn("task_center: 停止他人任务被拒绝", {F("task_user", user_id), F("conv_owner", owner)});
    return Fail(ErrTaskControlForbidden());
  }
  return true;
}

Result<sa::TaskList> TaskControlService::List(const Context& ctx, const std::string& status, int64_t limit,
                                              int64_t offset, const std::string& account_id) {
  if (!status.empty() && !isValidTaskStatus(status)) return Fail(NewTaskControlInvalidStatusError(status));
  if (!repo_) return Fail(errTaskControlListFailed());
  auto list = repo_->List(ctx, sa::TaskListFilter{
                                   .status = status, .account_id = account_id, .offset = offset, .limit = limit});
  if (!list) {
    log_.Warn("task_center: 查询任务列表失败", {logging::Err(list.error())});
    // The store's error goes to the log and isn't passed on to the caller.
    return Fail(errTaskControlListFailed());
  }
  return std::move(*list);
}

Result<sa::AgentTask> TaskControlService::getTask(const Context& ctx, const std::string& task_id) {
  // Without a task store, every id counts as not found.
  if (!repo_) return Fail(ErrTaskControlNotFound());
  auto row = repo_->Get(ctx, task_id);
  if (!row) {
    log_.Warn("task_center: 查询任务失败", {F("task_id", task_id), logging::Err(row.error())});
    return Fail(Error::WithCauses(std::string(errTaskControlQueryFailed().message()) + ": " + row.error().message(),
                                  {errTaskControlQueryFailed(), row.error()}));
  }
  // The query worked but found no row, which is kept apart from a failed query.
  if (!*row) return Fail(ErrTaskControlNotFound());
  return std::move(**row);
}

Status TaskControlService::Stop(const Context& ctx, const std::string& task_id, const std::string& user_id) {
  TOVARIN_ASSIGN_OR_RETURN(const sa::AgentTask task, getTask(ctx, task_id));
  TOVARIN_ASSIGN_OR_RETURN(const bool owned, checkConversationOwner(ctx, task.conversation_id, user_id));
  if (!owned) return Fail(ErrTaskControlForbidden());
  if (!dispatcher_) return Fail(ErrTaskNotFound());
  // The row's status isn't consulted: the dispatcher decides. A row marked running that has no job
  // in this process therefore ends as ErrTaskNotFound.
  auto st = dispatcher_->CancelTask(ctx, task_id);
  if (st) return Ok();
  // These two have their own user texts and go back unchanged; other errors get a prefix.
  if (IsError(st.error(), ErrTaskNotFound()) || IsError(st.error(), ErrTaskAlreadyFinished())) return st;
  return Fail(Wrap(st.error(), "停止任务失败"));
}

Result<TaskInstructResult> TaskControlService::Instruct(const Context& ctx, const std::string& task_id,
                                                        const std::string& user_id, const std::string& text) {
  // Checked before the task is loaded, so without a store even an unknown id gets this error.
  if (!instructionRepo_) {
    log_.Error("task_center: 指令存储未注入，改向指令被拒绝（fail-loud，禁静默丢弃）", {F("task_id", task_id)});
    return Fail(ErrTaskControlNoInstructionRepo());
  }
  TOVARIN_ASSIGN_OR_RETURN(const sa::AgentTask task, getTask(ctx, task_id));
  TOVARIN_ASSIGN_OR_RETURN(const bool owned, checkConversationOwner(ctx, task.conversation_id, user_id));
  if (!owned) return Fail(ErrTaskControlForbidden());
  if (isTerminalTaskStatus(task.status)) return Fail(NewTaskControlTerminalError(task.status));
  // The text is stored as given, so callers must reject blank instructions beforehand.
  auto id = instructionRepo_->Append(ctx, task_id, text);
  if (!id) {
    log_.Error("task_center: 指令落库失败（写路径 fail-closed）", {F("task_id", task_id), logging::Err(id.error())});
    return Fail(Wrap(id.error(), "指令落库失败"));
  }
  // Runs after the append because the event needs the new id. Its result is ignored: the
  // instruction is already queued, and a lost event must not report it as failed.
  if (traj_) {
    storage::TrajectoryEvent ev;
    ev.session_id = task.conversation_id;
    ev.event_type = "task_interrupt_requested";
    ev.payload = SortedJson{{"task_id", task_id}, {"instruction_id", *id}};
    (void)traj_->Append(ctx, &ev);
  }
  log_.Info("TP22: 改向指令已投递", {F("task_id", task_id), F("instruction_id", *id), F("task_status", task.status)});
  // The status is the one loaded before queueing; it isn't read again.
  return TaskInstructResult{.instruction_id = *id, .task_status = task.status};
}

}  // namespace tovarin::agent::handler
