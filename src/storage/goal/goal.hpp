// The user's goals: one objective worked towards at a time. Which status may
// follow which is the goal service's rule, applied before the store is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::goal {

using GoalStatus = std::string;
inline constexpr std::string_view kGoalActive = "active";
inline constexpr std::string_view kGoalPaused = "paused";
inline constexpr std::string_view kGoalBlocked = "blocked";
inline constexpr std::string_view kGoalCompleted = "completed";

// The user id travels beside the record, as a separate argument.
struct Goal {
  static constexpr std::string_view kRecordName = "Goal";
  std::string id;
  std::string account_id;
  std::string objective;
  GoalStatus status;
  std::string plan_text;
  int64_t token_budget = 0;  // 0: none
  std::string note;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("AccountID", "account_id", r.account_id);
    v("Objective", "objective", r.objective);
    v("Status", "status", r.status);
    v("PlanText", "plan_text", r.plan_text);
    v("TokenBudget", "token_budget", r.token_budget);
    v("Note", "note", r.note);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

class GoalRepository {
 public:
  virtual ~GoalRepository() = default;
  // Completes every unfinished goal of the user.
  virtual Status CompleteOldActive(const Context& ctx, const std::string& user_id, const std::string& new_goal_id) = 0;
  // Stores a new goal and completes the user's other unfinished goals, as
  // one step. Fills the goal's id, status and times.
  virtual Status Create(const Context& ctx, const std::string& user_id, Goal* goal) = 0;
  // The user's newest unfinished goal.
  virtual Result<std::optional<Goal>> GetActive(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::optional<Goal>> GetByID(const Context& ctx, const std::string& user_id,
                                              const std::string& id) = 0;
  // Changes status, plan, note and budget; empty values leave them alone.
  virtual Status Update(const Context& ctx, const std::string& user_id, const Goal* goal) = 0;
};

}  // namespace tovarin::storage::goal
