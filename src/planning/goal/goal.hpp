// The user's current goal: which status may follow which, and the three
// routes under /api/v4/goal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/goal/goal.hpp"

namespace tovarin::planning::goal {

using storage::goal::Goal;
using storage::goal::GoalRepository;
using storage::goal::GoalStatus;

// One of "active", "paused", "blocked", "completed".
bool IsValidStatus(std::string_view status);
// Whether a goal may move from one status to another: never to itself,
// never out of "completed", never between "paused" and "blocked".
bool CanTransitionTo(std::string_view from, std::string_view to);

struct CreateGoalRequest {
  static constexpr std::string_view kRecordName = "CreateGoalRequest";
  std::string objective;
  int64_t token_budget = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Objective", "objective", r.objective, "required,min=1");
    v("TokenBudget", "token_budget", r.token_budget);
  }
};

// An absent or null key leaves its field as it is.
struct UpdateGoalRequest {
  static constexpr std::string_view kRecordName = "UpdateGoalRequest";
  std::optional<std::string> status;
  std::optional<std::string> plan_text;
  std::optional<std::string> note;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Status", "status", r.status);
    v("PlanText", "plan_text", r.plan_text);
    v("Note", "note", r.note);
  }
};

class GoalHandler {
 public:
  // repo may be null: every route then answers 503.
  GoalHandler(std::shared_ptr<GoalRepository> repo, logging::Logger logger)
      : repo_(std::move(repo)), log_(std::move(logger)) {}

  void GetActiveGoal(net::Request& c);
  void CreateGoal(net::Request& c);
  // Answers the goal as stored: an empty plan or note leaves the stored text.
  void UpdateGoal(net::Request& c);

 private:
  std::shared_ptr<GoalRepository> repo_;
  logging::Logger log_;
};

std::shared_ptr<GoalHandler> NewGoalHandler(std::shared_ptr<GoalRepository> repo, logging::Logger logger);

// GET /goal/active, POST /goal, PUT /goal/:id on a group for "/api/v4".
void MountGoalRoutes(net::RouterGroup& v4, const std::shared_ptr<GoalHandler>& h);

}  // namespace tovarin::planning::goal
