/*
 * Answers the scheduled-task routes by turning each request into one call on the engine or the
 * execution repository and writing its outcome as a response. The checks run in a fixed order:
 * tenant first, then the body where there is one, then whether the engine exists. RequireTenant
 * and BindRequest write the error answer themselves before they return false, so a caller must
 * return at once or a second answer would follow. Delete, Pause, Resume and ExecuteNow share ByID
 * and differ only in the engine method and texts they pass. Engine and repository errors are
 * logged, then mapped to a status by respondSchedulerError.
 */
#include "scheduler/handler.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "scheduler/engine.hpp"
#include "scheduler/expressions.hpp"

namespace tovarin::scheduler {

using logging::F;

namespace {

// Applies when the "limit" query value is absent, not a number, zero or negative.
constexpr int64_t kDefaultExecutionLimit = 50;

// The tenant of the request; false (and the 403 written) when it has none.
bool RequireTenant(net::Request& c, std::string& tenant_id) {
  // The output string is assigned even on failure, where it is left empty.
  tenant_id = middleware::GetTenantID(c);
  if (tenant_id.empty()) {
    response::ErrorResponse(c, 403, 40300, "租户 ID 缺失");
    return false;
  }
  return true;
}

// Fills req from the JSON body, or answers 400 and returns false. T needs the static Fields
// description that the request structs carry, since the names and the "required" rules come from
// there.
template <class T>
bool BindRequest(net::Request& c, T& req) {
  auto body = response::detail::ReadJSONBody(c);
  // A body that could not be read skips the binding and contributes its own error, so both kinds
  // of failure leave through the one 400 below.
  Status bound = body ? response::detail::BindParsed(*body, req) : Status(Fail(body.error()));
  if (!bound) {
    response::ErrorResponse(c, 400, 40001, "请求参数无效: " + response::TranslateBindingError(bound.error()));
    return false;
  }
  return true;
}

void NoEngine(net::Request& c) { response::ErrorResponse(c, 503, 50300, "调度引擎未注入"); }

// The status is the fixed word given by the route, not a value read back from the engine.
Json IDStatus(const std::string& id, std::string_view status) {
  Json data = Json::object();
  data["id"] = id;
  data["status"] = status;
  return data;
}

// Echoes the values of the request without loading the stored task. An empty schedule type is
// shown as "cron", while the engine was given the empty string.
Json Definition(const std::string& id, const std::string& description, const std::string& schedule_type) {
  Json data = Json::object();
  data["id"] = id;
  data["description"] = description;
  data["schedule_type"] = schedule_type.empty() ? "cron" : schedule_type;
  data["status"] = "active";
  return data;
}

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine,
                                    std::shared_ptr<storage::scheduler::ExecutionRepository> exec_repo,
                                    logging::Logger logger) {
  return std::make_shared<Handler>(std::move(engine), std::move(exec_repo), std::move(logger));
}

void respondSchedulerError(net::Request& c, std::string_view action, const Error& err) {
  // IsError also finds a sentinel inside a wrapped error, so the engine may add context to an
  // error without changing the status it maps to.
  if (IsError(err, ErrScheduleNotFound())) return response::ErrorResponse(c, 404, 40400, "定时任务不存在");
  if (IsError(err, ErrScheduleTenantDenied())) return response::ErrorResponse(c, 403, 40300, "无权访问该定时任务");
  if (IsError(err, ErrNLParseFailed())) {
    return response::ErrorResponse(
        c, 400, 40001, "无法解析时间描述：后台解析服务不可用或描述无法识别；可直接填写 cron 表达式后重试");
  }
  // The action text is the start of the sentence: "查询定时任务" gives "查询定时任务失败: " followed by the
  // error's message.
  response::ErrorResponse(c, 500, 50000, std::string(action) + "失败: " + err.message());
}

void Handler::Create(net::Request& c) {
  std::string tenant_id;
  if (!RequireTenant(c, tenant_id)) return;
  CreateRequest req;
  if (!BindRequest(c, req)) return;
  // Checked after the body, so a malformed request gets 400 even when there is no engine.
  if (!engine_) return NoEngine(c);
  // The model calls that find the expression and the title carry the request id.
  const Context ctx = llmctx::WithRequestID(c.Context(), middleware::GetRequestID(c));
  // Tenant, description, type and cron are all strings, so a swapped pair would still compile;
  // keep this order in step with the engine's signature.
  auto id = engine_->Create(ctx, tenant_id, req.description, req.schedule_type, req.cron);
  if (!id) {
    log_.Error("scheduler: create failed",
               {F("tenant_id", tenant_id), F("schedule_type", req.schedule_type), logging::Err(id.error())});
    return respondSchedulerError(c, "创建定时任务", id.error());
  }
  response::SuccessResponse(c, Definition(*id, req.description, req.schedule_type));
}

void Handler::List(net::Request& c) {
  std::string tenant_id;
  if (!RequireTenant(c, tenant_id)) return;
  Json data = Json::object();
  // Unlike the other engine routes this one succeeds without an engine, with the same two keys as
  // a full answer, so a client can read both alike.
  if (!engine_) {
    data["tasks"] = Json::array();
    data["total"] = 0;
    return response::SuccessResponse(c, std::move(data));
  }
  auto tasks = engine_->List(c.Context(), tenant_id);
  if (!tasks) {
    log_.Error("scheduler: list failed", {F("tenant_id", tenant_id), logging::Err(tasks.error())});
    return respondSchedulerError(c, "查询定时任务", tasks.error());
  }
  data["tasks"] = ToJson(*tasks);
  // The count of the tasks in this answer, taken from the same list as the array above.
  data["total"] = static_cast<int64_t>(tasks->size());
  response::SuccessResponse(c, std::move(data));
}

namespace {

// The routes that act on one task by its path id.
void ByID(net::Request& c, fc::handler::ScheduleEngine* engine, const logging::Logger& log, std::string_view action,
          std::string_view log_message, std::string_view done,
          Status (fc::handler::ScheduleEngine::*op)(const Context&, const std::string&, const std::string&)) {
  std::string tenant_id;
  if (!RequireTenant(c, tenant_id)) return;
  const std::string id = c.Param("id");
  // The raw pointer is borrowed from the handler's shared_ptr, which may be empty, so it is tested
  // before the member call below.
  if (!engine) return NoEngine(c);
  // The parentheses are needed because a call binds tighter than "->*". ByID makes no ownership
  // check of its own: it passes the tenant along with the id, and a tenant-denied error from the
  // engine becomes 403.
  if (auto st = (engine->*op)(c.Context(), tenant_id, id); !st) {
    log.Error(log_message, {F("tenant_id", tenant_id), F("id", id), logging::Err(st.error())});
    return respondSchedulerError(c, action, st.error());
  }
  response::SuccessResponse(c, IDStatus(id, done));
}

}  // namespace

void Handler::Delete(net::Request& c) {
  ByID(c, engine_.get(), log_, "删除定时任务", "scheduler: delete failed", "deleted",
       &fc::handler::ScheduleEngine::Delete);
}

void Handler::Pause(net::Request& c) {
  ByID(c, engine_.get(), log_, "暂停定时任务", "scheduler: pause failed", "paused",
       &fc::handler::ScheduleEngine::Pause);
}

void Handler::Resume(net::Request& c) {
  // Success is reported as "active", the same word a newly created task gets in Definition.
  ByID(c, engine_.get(), log_, "恢复定时任务", "scheduler: resume failed", "active",
       &fc::handler::ScheduleEngine::Resume);
}

void Handler::ExecuteNow(net::Request& c) {
  // "triggered" is sent once the engine call returns without error; the answer carries no result
  // of the run.
  ByID(c, engine_.get(), log_, "立即执行", "scheduler: execute-now failed", "triggered",
       &fc::handler::ScheduleEngine::ExecuteNow);
}

void Handler::Update(net::Request& c) {
  std::string tenant_id;
  if (!RequireTenant(c, tenant_id)) return;
  const std::string id = c.Param("id");
  UpdateRequest req;
  if (!BindRequest(c, req)) return;
  if (!engine_) return NoEngine(c);
  // The id comes from the path, the rest from the body. Description is required even here, so a
  // client cannot change the cron alone, and an empty type or cron is handed to the engine as it
  // is.
  if (auto st = engine_->Update(c.Context(), tenant_id, id, req.description, req.schedule_type, req.cron); !st) {
    log_.Error("scheduler: update failed", {F("tenant_id", tenant_id), F("id", id), logging::Err(st.error())});
    return respondSchedulerError(c, "更新定时任务", st.error());
  }
  response::SuccessResponse(c, Definition(id, req.description, req.schedule_type));
}

void Handler::ListExecutions(net::Request& c) {
  std::string tenant_id;
  if (!RequireTenant(c, tenant_id)) return;
  const std::string id = c.Param("id");
  // The repository query below takes the schedule id but no tenant, so this check is what keeps
  // one tenant from reading another's history. It has to stay ahead of that query, and it also
  // holds when there is no repository.
  if (!ownsScheduleID(tenant_id, id)) return response::ErrorResponse(c, 403, 40300, "无权访问该定时任务");
  int64_t limit = kDefaultExecutionLimit;
  // "20" gives 20, while "0", "-5" and "abc" leave the default of 50 in place.
  if (auto n = ParseInt(c.Query("limit")); n && *n > 0) limit = *n;
  Json data = Json::object();
  // The note lets a client tell a history that is not stored from a task that has not run yet.
  if (!execRepo_) {
    data["executions"] = Json::array();
    data["total"] = 0;
    data["note"] = "执行历史未持久化（execRepo 未注入）";
    return response::SuccessResponse(c, std::move(data));
  }
  auto runs = execRepo_->ListBySchedule(c.Context(), id, limit);
  if (!runs) {
    log_.Error("scheduler: list executions failed", {F("id", id), logging::Err(runs.error())});
    // Repository errors use the same mapping as engine errors; one that matches none of its
    // sentinels ends as 500.
    return respondSchedulerError(c, "查询执行历史", runs.error());
  }
  data["executions"] = ToJson(*runs);
  data["total"] = static_cast<int64_t>(runs->size());
  response::SuccessResponse(c, std::move(data));
}

void MountSchedulerRoutes(net::RouterGroup& v4, const std::shared_ptr<Handler>& h) {
  // Each lambda copies the shared_ptr, so the handler lives as long as the routes do, even after
  // the caller drops its own pointer.
  v4.POST("/scheduler/create", [h](net::Request& c) { h->Create(c); });
  v4.GET("/scheduler/list", [h](net::Request& c) { h->List(c); });
  // The parameter has to be called "id" in these paths, because the handlers read it by that name.
  v4.DELETE("/scheduler/:id", [h](net::Request& c) { h->Delete(c); });
  v4.PATCH("/scheduler/:id/pause", [h](net::Request& c) { h->Pause(c); });
  v4.PATCH("/scheduler/:id/resume", [h](net::Request& c) { h->Resume(c); });
  v4.POST("/scheduler/:id/execute-now", [h](net::Request& c) { h->ExecuteNow(c); });
  v4.PATCH("/scheduler/:id", [h](net::Request& c) { h->Update(c); });
  v4.GET("/scheduler/:id/executions", [h](net::Request& c) { h->ListExecutions(c); });
}

}  // namespace tovarin::scheduler
