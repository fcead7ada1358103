// The user's goals (goals). A user works towards one goal at a time:
// storing a new goal completes the user's other unfinished goals in the same
// transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/goal/goal.hpp"

namespace tovarin::storage {

// Reads and updates see the call's account's goals and goals without an
// account; creation and the completion of old goals cover every account.
class GoalRepository final : public goal::GoalRepository {
 public:
  GoalRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its indexes, or adds what it lacks.
  Status AutoMigrate(const Context& ctx);

  Result<std::optional<goal::Goal>> GetActive(const Context& ctx, const std::string& user_id) override;
  // nullopt also for another user's goal.
  Result<std::optional<goal::Goal>> GetByID(const Context& ctx, const std::string& user_id,
                                            const std::string& id) override;
  // Fills id (a new UUID), status ("active"), created_at (when unset) and
  // updated_at (now) in place. The row's account is the goal's, else the
  // call's, else empty. A failure leaves the table as it was.
  Status Create(const Context& ctx, const std::string& user_id, goal::Goal* g) override;
  // updated_at, and status, plan and note when not empty, the budget when
  // above 0. Not found: "goal not found (user_id=…, id=…)".
  Status Update(const Context& ctx, const std::string& user_id, const goal::Goal* g) override;
  Status CompleteOldActive(const Context& ctx, const std::string& user_id, const std::string& new_goal_id) override;

 private:
  Result<int64_t> completeOldActiveTx(const Context& ctx, Querier& q, const std::string& user_id,
                                      const std::string& new_goal_id);
  void logCompleted(const std::string& user_id, int64_t count, const std::string& new_goal_id);

  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<GoalRepository> NewGoalRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
