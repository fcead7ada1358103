/*
 * Serves the goal routes and holds the rules for status changes. Each route first requires a user
 * id, then a repository, and passes that user id to every repository call. Reads and writes answer
 * in the same shape, an object with a "goal" key. An update loads the goal, applies the request to
 * that copy and writes it back, so a request refused on the way changes nothing in the store.
 */
#include "planning/goal/goal.hpp"

#include <utility>

#include "common/record.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::planning::goal {

using logging::F;
using storage::goal::kGoalActive;
using storage::goal::kGoalBlocked;
using storage::goal::kGoalCompleted;
using storage::goal::kGoalPaused;

// The match is exact, so "Active" or an empty text is not a status.
bool IsValidStatus(std::string_view s) {
  return s == kGoalActive || s == kGoalPaused || s == kGoalBlocked || s == kGoalCompleted;
}

// Decides by the current status: "active" may go to the other three, "paused" and "blocked" may go
// back to "active" or on to "completed". A "from" that is "completed" or unknown falls through to
// false. Going from "paused" to "blocked" thus takes two updates, by way of "active".
bool CanTransitionTo(std::string_view from, std::string_view to) {
  if (from == kGoalActive) return to == kGoalPaused || to == kGoalBlocked || to == kGoalCompleted;
  if (from == kGoalPaused || from == kGoalBlocked) return to == kGoalActive || to == kGoalCompleted;
  return false;
}

namespace {

// The key is present even without a goal, with null as its value, so clients can read "goal"
// without testing for it.
Json GoalData(const std::optional<Goal>& g) {
  Json data = Json::object();
  data["goal"] = g ? ToJson(*g) : Json(nullptr);
  return data;
}

// Joins two steps into one status: reading the JSON body, then binding it to the request type with
// its field rules. The caller reports a failure of either as the same 400.
template <class T>
Status BindBody(net::Request& c, T& req) {
  auto body = response::detail::ReadJSONBody(c);
  return body ? response::detail::BindParsed(*body, req) : Status(Fail(body.error()));
}

}  // namespace

std::shared_ptr<GoalHandler> NewGoalHandler(std::shared_ptr<GoalRepository> repo, logging::Logger logger) {
  return std::make_shared<GoalHandler>(std::move(repo), std::move(logger));
}

void GoalHandler::GetActiveGoal(net::Request& c) {
  const std::string user_id = middleware::GetUserID(c);
  if (user_id.empty()) return response::ErrorResponse(c, 401, 40100, "未认证");
  if (!repo_) return response::ErrorResponse(c, 503, 50001, "goal 系统未初始化");
  // The result has two layers: an error means the query failed and gives 500, while a success
  // holding no goal is a normal answer with "goal": null.
  auto g = repo_->GetActive(c.Context(), user_id);
  if (!g) {
    log_.Error("GetActive 失败", {F("user_id", user_id), logging::Err(g.error())});
    return response::ErrorResponse(c, 500, 50001, "获取活跃目标失败");
  }
  response::SuccessResponse(c, GoalData(*g));
}

// A new goal starts as "active"; the request has no field for choosing another status.
void GoalHandler::CreateGoal(net::Request& c) {
  const std::string user_id = middleware::GetUserID(c);
  if (user_id.empty()) return response::ErrorResponse(c, 401, 40100, "未认证");
  if (!repo_) return response::ErrorResponse(c, 503, 50001, "goal 系统未初始化");
  CreateGoalRequest req;
  if (auto st = BindBody(c, req); !st) {
    return response::ErrorResponse(c, 400, 40001, "请求参数错误: " + st.error().message());
  }
  Goal g;
  g.objective = req.objective;
  g.status = std::string(kGoalActive);
  // Remains 0 if the request does not name a budget.
  g.token_budget = req.token_budget;
  // The goal is passed by pointer because its id is not set here: the id logged and answered below
  // is the one Create fills in.
  if (auto st = repo_->Create(c.Context(), user_id, &g); !st) {
    log_.Error("Create 失败", {F("user_id", user_id), F("objective", req.objective), logging::Err(st.error())});
    return response::ErrorResponse(c, 500, 50001, "创建目标失败: " + st.error().message());
  }
  log_.Info("目标创建成功", {F("user_id", user_id), F("goal_id", g.id), F("objective", g.objective)});
  response::SuccessResponse(c, GoalData(g));
}

// The order of checks decides the answer: 401, missing id, 503, bad body, 404, then the status
// rules.
void GoalHandler::UpdateGoal(net::Request& c) {
  const std::string user_id = middleware::GetUserID(c);
  if (user_id.empty()) return response::ErrorResponse(c, 401, 40100, "未认证");
  const std::string goal_id = c.Param("id");
  if (goal_id.empty()) return response::ErrorResponse(c, 400, 40001, "缺少 goal id");
  if (!repo_) return response::ErrorResponse(c, 503, 50001, "goal 系统未初始化");
  UpdateGoalRequest req;
  if (auto st = BindBody(c, req); !st) {
    return response::ErrorResponse(c, 400, 40001, "请求参数错误: " + st.error().message());
  }

  auto loaded = repo_->GetByID(c.Context(), user_id, goal_id);
  if (!loaded) {
    log_.Error("GetByID 失败", {F("user_id", user_id), F("goal_id", goal_id), logging::Err(loaded.error())});
    return response::ErrorResponse(c, 500, 50001, "查询目标失败");
  }
  // The query worked but found no goal with this id for this user.
  if (!loaded->has_value()) return response::ErrorResponse(c, 404, 40400, "目标不存在");
  // Moves the goal out of the result, so loaded must not be read after this.
  Goal g = std::move(**loaded);

  // Skipped when the request names no status, so plan and note can be changed whatever state the
  // goal is in, "completed" included.
  if (req.status) {
    const std::string& to = *req.status;
    // Tested before the transition, so an unknown word such as "done" gives 400, while a known
    // status that may not follow gives 409.
    if (!IsValidStatus(to)) {
      return response::ErrorResponse(c, 400, 40001,
                                     "invalid status: " + to + " (must be active/blocked/paused/completed)");
    }
    // Sending the current status again is refused too: "active" on an active goal gives 409, so a
    // client should leave out a status it does not mean to change.
    if (!CanTransitionTo(g.status, to)) {
      return response::ErrorResponse(c, 409, 40009, "非法状态转移: " + g.status + " → " + to);
    }
    g.status = to;
  }
  // The store leaves a field alone when given the empty text, so the
  // answer does too: it shows what is stored.
  if (req.plan_text && !req.plan_text->empty()) g.plan_text = *req.plan_text;
  // Same rule as for the plan: an empty note cannot clear the stored one.
  if (req.note && !req.note->empty()) g.note = *req.note;

  // Writes the loaded goal with the changes applied, so fields the request left out go back with
  // the values just read.
  if (auto st = repo_->Update(c.Context(), user_id, &g); !st) {
    log_.Error("Update 失败", {F("user_id", user_id), F("goal_id", goal_id), logging::Err(st.error())});
    return response::ErrorResponse(c, 500, 50001, "更新目标失败: " + st.error().message());
  }
  response::SuccessResponse(c, GoalData(g));
}

// The lambdas share ownership of the handler, which must not be null. A missing repository is
// handled inside it.
void MountGoalRoutes(net::RouterGroup& v4, const std::shared_ptr<GoalHandler>& h) {
  v4.GET("/goal/active", [h](net::Request& c) { h->GetActiveGoal(c); });
  v4.POST("/goal", [h](net::Request& c) { h->CreateGoal(c); });
  v4.PUT("/goal/:id", [h](net::Request& c) { h->UpdateGoal(c); });
}

}  // namespace tovarin::planning::goal
