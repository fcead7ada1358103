/*
 * Answers the task center's HTTP routes by reading the path, query or body, calling the control
 * service, the repository or the dispatcher, and turning the outcome into a JSON response.
 * GetTask, Retry and ListInstructions first pass through loadTask and then ownsConversation; both
 * send the failure response themselves, so their callers just return. Cancel and Instruct leave
 * those checks to the service and translate its errors into status codes. The handler and its
 * service share the same collaborators, so the setters must update both.
 */
#include "agent/handler/task_center_handler_lite.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::agent::handler {

namespace sa = storage::agent;
using logging::F;

namespace {

constexpr int kBadRequest = response::ErrCodeBadRequest;
constexpr int kUnauthorized = response::ErrCodeUnauthorized;
constexpr int kForbidden = response::ErrCodeForbidden;
constexpr int kNotFound = response::ErrCodeNotFound;
constexpr int kConflict = response::ErrCodeConflict;
constexpr int kServer = response::ErrCodeInternalError;

// Fields ties the JSON key to the member for BindBody; the handler itself checks that the text is
// not empty.
struct instructRequest {
  static constexpr std::string_view kRecordName = "instructRequest";
  std::string instruction;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Instruction", "instruction", r.instruction);
  }
};

void fail(net::Request& c, int status, int code, std::string message) {
  response::ErrorResponse(c, status, code, std::move(message));
}

}  // namespace

// A negative number counts as unusable, but zero is kept: with a default of 50, "-5" and "abc"
// give 50 while "0" gives 0. Callers that divide by the result must allow for zero.
int64_t atoiDefault(std::string_view s, int64_t def) {
  auto n = ParseInt(s);
  if (!n || *n < 0) return def;
  return *n;
}

// The pointers are copied into the handler's own members and only then moved into the service.
// Members are initialised in the order the class declares them, so taskSvc_ must stay declared
// after dispatcher_, repo_ and db_, or these would copy emptied pointers.
TaskCenterHandler::TaskCenterHandler(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                                     std::shared_ptr<sa::TaskRepository> repo, storage::DBPtr db,
                                     std::optional<logging::Logger> log)
    : dispatcher_(dispatcher),
      repo_(repo),
      db_(db),
      log_(log ? *log : logging::Logger()),
      taskSvc_(std::make_shared<TaskControlService>(std::move(dispatcher), std::move(repo), std::move(db), log)) {}

std::shared_ptr<TaskCenterHandler> NewTaskCenterHandler(std::shared_ptr<AsyncWorkerDispatcher> dispatcher,
                                                        std::shared_ptr<sa::TaskRepository> repo, storage::DBPtr db,
                                                        std::optional<logging::Logger> log) {
  return std::make_shared<TaskCenterHandler>(std::move(dispatcher), std::move(repo), std::move(db), std::move(log));
}

// The handler needs the repository to list past instructions, the service to deliver new ones. The
// copy must come before the move, which empties r.
void TaskCenterHandler::SetInstructionRepository(std::shared_ptr<sa::TaskInstructionRepository> r) {
  instructionRepo_ = r;
  taskSvc_->SetInstructionRepository(std::move(r));
}

void TaskCenterHandler::SetTrajectoryRecorder(std::shared_ptr<storage::TrajectoryRecorder> t) {
  traj_ = t;
  taskSvc_->SetTrajectoryRecorder(std::move(t));
}

// Answers true when the request may go on. On false the error response has already been sent, and
// the caller must return without writing another.
bool TaskCenterHandler::ownsConversation(net::Request& c, const sa::AgentTask& task) {
  // Without a database or a conversation id there is no owner to compare with, so the check
  // passes.
  if (!db_ || task.conversation_id.empty()) return true;
  auto owned = taskSvc_->checkConversationOwner(c.Context(), task.conversation_id, middleware::GetUserID(c));
  if (owned && *owned) return true;
  // An error that is neither of the two known ones means the lookup itself failed, hence 500. The
  // last branch takes both a plain "not the owner" and the forbidden error.
  if (!owned && IsError(owned.error(), ErrTaskControlUnauthorized())) {
    fail(c, 401, kUnauthorized, "未认证");
  } else if (!owned && !IsError(owned.error(), ErrTaskControlForbidden())) {
    fail(c, 500, kServer, "查询会话属主失败");
  } else {
    fail(c, 403, kForbidden, "无权停止他人的任务");
  }
  return false;
}

// Answers the task, or nothing once it has sent the error response. The caller supplies two texts:
// log_line goes to the log with the cause, message goes to the client without it.
std::optional<sa::AgentTask> TaskCenterHandler::loadTask(net::Request& c, const std::string& task_id,
                                                         std::string_view log_line, std::string_view message) {
  if (!repo_) {
    fail(c, 503, kServer, "任务中心未就绪");
    return std::nullopt;
  }
  auto row = repo_->Get(c.Context(), task_id);
  if (!row) {
    log_.Warn(log_line, {F("task_id", task_id), logging::Err(row.error())});
    fail(c, 500, kServer, std::string(message));
    return std::nullopt;
  }
  // Two layers are unwrapped: a failed outer result is a query error (500), an empty inner one is
  // a task that does not exist (404).
  if (!*row) {
    fail(c, 404, kNotFound, "任务不存在: " + task_id);
    return std::nullopt;
  }
  return std::move(**row);
}

void TaskCenterHandler::List(net::Request& c) {
  const std::string status = c.Query("status");
  const int64_t limit = atoiDefault(c.Query("limit"), 50);
  const int64_t offset = atoiDefault(c.Query("offset"), 0);
  // The list is narrowed by account id, whereas the routes for a single task compare the user id
  // with the conversation's owner.
  auto list = taskSvc_->List(c.Context(), status, limit, offset, middleware::GetAccountID(c));
  if (!list) {
    // Only an invalid status filter has its own text passed to the client; other errors get a
    // fixed message.
    if (AsError<TaskControlInvalidStatusError>(list.error())) {
      fail(c, 400, kBadRequest, list.error().message());
    } else {
      fail(c, 500, kServer, "查询任务列表失败");
    }
    return;
  }
  Json items = Json::array();
  for (const auto& t : list->tasks) items.push_back(ToJson(t));
  response::PageResponse page;
  page.items = std::move(items);
  page.total = list->total;
  // Pages count from 1: offset 100 with limit 50 gives 100 / 50 + 1 = 3. The page count rounds up:
  // 101 tasks give (101 + 49) / 50 = 3. A limit of 0 is possible, and the guards then answer 0
  // instead of dividing by it.
  page.page = limit > 0 ? offset / limit + 1 : 0;
  page.page_size = limit;
  page.total_pages = limit > 0 ? (list->total + limit - 1) / limit : 0;
  response::SuccessResponse(c, page.ToJson());
}

void TaskCenterHandler::GetTask(net::Request& c) {
  const std::string id = c.Param("taskId");
  auto task = loadTask(c, id, "task_center: 查询任务详情失败", "查询任务详情失败");
  if (!task || !ownsConversation(c, *task)) return;
  response::SuccessResponse(c, ToJson(*task));
}

void TaskCenterHandler::Cancel(net::Request& c) {
  const std::string id = c.Param("taskId");
  auto st = taskSvc_->Stop(c.Context(), id, middleware::GetUserID(c));
  if (st) {
    response::SuccessResponse(
        c, Json{{"task_id", id}, {"status", "cancelled"}, {"message", "停止信号已发出，任务将级联终止"}});
    return;
  }
  const Error& e = st.error();
  // Two different not-found errors are told apart: this one means there is no such task, while
  // ErrTaskNotFound further down can also mean that the task has already ended.
  if (IsError(e, ErrTaskControlNotFound())) {
    fail(c, 404, kNotFound, "任务不存在: " + id);
  } else if (IsError(e, ErrTaskControlUnauthorized())) {
    fail(c, 401, kUnauthorized, "未认证");
  } else if (IsError(e, ErrTaskControlForbidden())) {
    fail(c, 403, kForbidden, "无权停止他人的任务");
  } else if (IsError(e, ErrTaskNotFound())) {
    fail(c, 404, kNotFound, "任务不存在或已结束: " + id);
  } else if (IsError(e, ErrTaskAlreadyFinished())) {
    fail(c, 409, kConflict, "任务已结束，无需停止: " + id);
  } else if (IsError(e, errTaskControlQueryFailed())) {
    fail(c, 500, kServer, "查询任务失败");
  } else if (IsError(e, errTaskControlOwnerQueryFailed())) {
    fail(c, 500, kServer, "查询会话属主失败");
  } else {
    fail(c, 500, kServer, e.message());
  }
}

void TaskCenterHandler::Retry(net::Request& c) {
  const std::string id = c.Param("taskId");
  auto task = loadTask(c, id, "task_center: 查询任务失败", "查询任务失败");
  if (!task || !ownsConversation(c, *task)) return;
  // Checked after loading and ownership, so a missing task or a foreign one is reported as such
  // even when there is no dispatcher.
  if (!dispatcher_) {
    fail(c, 503, kServer, "任务中心未就绪");
    return;
  }
  auto new_id = dispatcher_->RetryTask(c.Context(), id);
  if (new_id) {
    // The retry runs under a new id; the client must follow that one, and retried_from links it to
    // the old task.
    response::SuccessResponse(c, Json{{"task_id", *new_id},
                                      {"status", "running"},
                                      {"retried_from", id},
                                      {"message", "任务已重新派发到后台执行"}});
    return;
  }
  const Error& e = new_id.error();
  // The four refusals that depend on the task's state or on the cooldown become 409 and are not
  // logged; only an unexpected error is logged and answered with 500.
  if (IsError(e, ErrTaskNotFound())) {
    fail(c, 404, kNotFound, "任务不存在或已结束: " + id);
  } else if (IsError(e, ErrTaskAlreadyFinished())) {
    fail(c, 409, kConflict, "任务已成功完成，无需重试: " + id);
  } else if (IsError(e, ErrTaskNotRetryable())) {
    fail(c, 409, kConflict, "任务正在运行或不可重试: " + id);
  } else if (IsError(e, ErrTaskNotResumable())) {
    fail(c, 409, kConflict,
         "任务执行上下文已随进程重启丢失，无法原样重派；请重新发起该任务（历史与进度仍可在任务中心查看）: " + id);
  } else if (IsError(e, ErrTaskRetryCooldown())) {
    fail(c, 409, kConflict, "重试过于频繁，请稍后再试（30 秒冷却）: " + id);
  } else {
    log_.Warn("task_center: 重试任务失败", {F("task_id", id), logging::Err(e)});
    fail(c, 500, kServer, "重试任务失败: " + e.message());
  }
}

void TaskCenterHandler::Instruct(net::Request& c) {
  const std::string id = c.Param("taskId");
  instructRequest req;
  auto body = c.ReadBody();
  // The body is dereferenced only if it could be read; an unreadable body and a malformed one
  // share the same answer.
  if (!body || !response::BindBody(*body, req)) {
    fail(c, 400, kBadRequest, R"(请求体须为 {"instruction": "..."})");
    return;
  }
  // Trimming serves only this test: whitespace alone is refused, but accepted text is passed on
  // exactly as sent.
  if (TrimSpace(req.instruction).empty()) {
    fail(c, 400, kBadRequest, "instruction 不能为空");
    return;
  }
  auto r = taskSvc_->Instruct(c.Context(), id, middleware::GetUserID(c), req.instruction);
  if (r) {
    // "pending" because the instruction is only delivered at this point; the task takes it up
    // before its next inference.
    response::SuccessResponse(c, Json{{"task_id", id},
                                      {"instruction_id", r->instruction_id},
                                      {"status", "pending"},
                                      {"message", "方向指令已投递，将在任务下一次推理前生效"}});
    return;
  }
  const Error& e = r.error();
  // This error is extracted by type, not just compared, because the message quotes the task status
  // it carries.
  if (auto t = AsError<TaskControlTerminalError>(e)) {
    fail(c, 409, kConflict, fmt::format("任务已结束（{}），无法投递方向指令: {}", t->Status, id));
  } else if (IsError(e, ErrTaskControlNotFound())) {
    fail(c, 404, kNotFound, "任务不存在: " + id);
  } else if (IsError(e, ErrTaskControlUnauthorized())) {
    fail(c, 401, kUnauthorized, "未认证");
  } else if (IsError(e, ErrTaskControlForbidden())) {
    fail(c, 403, kForbidden, "无权停止他人的任务");
  } else if (IsError(e, ErrTaskControlNoInstructionRepo())) {
    fail(c, 500, kServer, "指令存储未就绪，无法投递方向指令");
  } else if (IsError(e, errTaskControlQueryFailed())) {
    fail(c, 500, kServer, "查询任务失败");
  } else {
    fail(c, 500, kServer, e.message());
  }
}

void TaskCenterHandler::ListInstructions(net::Request& c) {
  const std::string id = c.Param("taskId");
  auto task = loadTask(c, id, "task_center: 查询任务失败", "查询任务失败");
  if (!task || !ownsConversation(c, *task)) return;
  Json list = Json::array();
  // Without a repository the history is an empty list and the request still succeeds, whereas
  // Instruct answers 500 in that case.
  if (instructionRepo_) {
    auto rows = instructionRepo_->ListByTask(c.Context(), id);
    if (!rows) {
      log_.Warn("task_center: 查询指令历史失败", {F("task_id", id), logging::Err(rows.error())});
      fail(c, 500, kServer, "查询指令历史失败");
      return;
    }
    for (const auto& r : *rows) list.push_back(ToJson(r));
  }
  response::SuccessResponse(c, Json{{"task_id", id}, {"instructions", std::move(list)}});
}

// Each lambda holds its own copy of the shared pointer, so the handler lives as long as the routes
// do.
void MountTaskCenterRoutes(net::RouterGroup& v4, const std::shared_ptr<TaskCenterHandler>& h) {
  v4.POST("/tasks/:taskId/cancel", [h](net::Request& c) { h->Cancel(c); });
  v4.POST("/tasks/:taskId/retry", [h](net::Request& c) { h->Retry(c); });
  v4.POST("/tasks/:taskId/instruct", [h](net::Request& c) { h->Instruct(c); });
  v4.GET("/tasks/:taskId/instructions", [h](net::Request& c) { h->ListInstructions(c); });
  v4.GET("/tasks", [h](net::Request& c) { h->List(c); });
  v4.GET("/tasks/:taskId", [h](net::Request& c) { h->GetTask(c); });
}

}  // namespace tovarin::agent::handler
