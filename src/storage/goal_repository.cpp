/*
 * Keeps goals in one SQL table reached through the shared handle db_; the public methods refuse
 * first when that handle is null. Create completes the user's older goals and inserts the new one
 * in a single transaction, then logs the count, while CompleteOldActive runs the same UPDATE
 * directly on the database. AutoMigrate has to come first on a fresh database, since nothing else
 * here creates the table.
 */
#include "storage/goal_repository.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

// Shared by both SELECTs and read back by name in FromRow, so a new column has to be added in both
// places. user_id is left out: a Goal that was read does not say whose it is.
constexpr const char* kColumns =
    "id, account_id, objective, status, plan_text, token_budget, note, created_at, updated_at";

goal::Goal FromRow(const Row& r) {
  goal::Goal g;
  g.id = r.Text("id");
  g.account_id = r.Text("account_id");
  g.objective = r.Text("objective");
  g.status = r.Text("status");
  g.plan_text = r.Text("plan_text");
  g.token_budget = r.Int("token_budget");
  g.note = r.Text("note");
  g.created_at = r.TimeOf("created_at");
  g.updated_at = r.TimeOf("updated_at");
  return g;
}

}  // namespace

std::shared_ptr<GoalRepository> NewGoalRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<GoalRepository>(std::move(db), std::move(logger));
}

Status GoalRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::Goals(), true);
}

// Unfinished means any status but completed, so a paused or blocked goal is returned too.
Result<std::optional<goal::Goal>> GoalRepository::GetActive(const Context& ctx, const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty()) return Fail("userID is required");
  Where where;
  where.And("user_id = ?", {user_id});
  where.And("status <> ?", {goal::kGoalCompleted});
  where.And(AccountScope(ctx));
  // The id breaks ties between goals with the same created_at, so repeated calls pick the same
  // row.
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM goals{} ORDER BY created_at DESC, id ASC LIMIT 1", kColumns, where.SQL()),
      where.args());
  if (!row) return Fail(Wrap(row.error(), "query active goal"));
  if (!*row) return std::optional<goal::Goal>();
  return std::optional<goal::Goal>(FromRow(**row));
}

Result<std::optional<goal::Goal>> GoalRepository::GetByID(const Context& ctx, const std::string& user_id,
                                                          const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty() || id.empty()) return Fail("userID and id are required");
  Where where;
  where.And("user_id = ? AND id = ?", {user_id, id});
  where.And(AccountScope(ctx));
  auto row = db_->QueryRow(ctx, fmt::format("SELECT {} FROM goals{} LIMIT 1", kColumns, where.SQL()), where.args());
  if (!row) return Fail(Wrap(row.error(), "query goal by id"));
  if (!*row) return std::optional<goal::Goal>();
  return std::optional<goal::Goal>(FromRow(**row));
}

// Takes the Querier so that the same UPDATE can run inside Create's transaction or straight on the
// database. The status condition keeps goals already completed from getting a new note and time;
// the note of the others is overwritten.
Result<int64_t> GoalRepository::completeOldActiveTx(const Context& ctx, Querier& q, const std::string& user_id,
                                                    const std::string& new_goal_id) {
  TOVARIN_ASSIGN_OR_RETURN(
      const auto r,
      q.Exec(ctx, "UPDATE goals SET status = ?, updated_at = ?, note = ? WHERE user_id = ? AND status <> ?",
             {goal::kGoalCompleted, Time::Now(), "auto completed by new goal " + new_goal_id, user_id,
              goal::kGoalCompleted}));
  return r.rows_affected;
}

void GoalRepository::logCompleted(const std::string& user_id, int64_t count, const std::string& new_goal_id) {
  if (count > 0) {
    log_.Info("auto completed old active goals",
              {F("user_id", user_id), F("count", count), F("new_goal_id", new_goal_id)});
  }
}

Status GoalRepository::Create(const Context& ctx, const std::string& user_id, goal::Goal* g) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty()) return Fail("userID is required");
  if (!g) return Fail("goal is nil");
  if (g->objective.empty()) return Fail("objective is required");
  const Time now = Time::Now();
  // Set before the transaction because the note on the completed goals names this id.
  if (g->id.empty()) g->id = NewUUID();
  if (g->status.empty()) g->status = goal::kGoalActive;
  if (g->created_at.IsZero()) g->created_at = now;
  g->updated_at = now;
  // Kept in a local so that the caller's record retains its own account_id.
  const std::string account = AccountForInsert(ctx, g->account_id);

  int64_t completed = 0;
  TOVARIN_TRY(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // Must run before the INSERT: the UPDATE matches on user and status alone, so a new active row
    // already stored would be completed along with the old ones.
    auto n = completeOldActiveTx(ctx, tx, user_id, g->id);
    if (!n) return Fail(Wrap(n.error(), "complete old active"));
    completed = *n;
    auto r = tx.Exec(ctx,
                     "INSERT INTO goals (id, user_id, account_id, objective, status, plan_text, token_budget, note, "
                     "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {g->id, user_id, account, g->objective, g->status, g->plan_text, g->token_budget, g->note,
                      g->created_at, g->updated_at});
    // Failing out of the lambda rolls the transaction back, which makes the old goals unfinished
    // again.
    if (!r) return Fail(Wrap(r.error(), "create goal"));
    return Ok();
  }));
  // Told only once the new goal is really stored.
  logCompleted(user_id, completed, g->id);
  return Ok();
}

Status GoalRepository::CompleteOldActive(const Context& ctx, const std::string& user_id,
                                         const std::string& new_goal_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty()) return Fail("userID is required");
  // A single statement, so no transaction is opened around it.
  TOVARIN_ASSIGN_OR_RETURN(const int64_t n, completeOldActiveTx(ctx, *db_, user_id, new_goal_id));
  logCompleted(user_id, n, new_goal_id);
  return Ok();
}

Status GoalRepository::Update(const Context& ctx, const std::string& user_id, const goal::Goal* g) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty() || !g || g->id.empty()) return Fail("userID and goal.ID are required");
  // updated_at comes first so that the list is never empty and each later part can start with a
  // comma. With only the status set, it becomes "updated_at = ?, status = ?" with two args.
  std::string sets = "updated_at = ?";
  Args args{Time::Now()};
  // An update never empties the plan or the note, nor resets the budget.
  if (!g->status.empty()) {
    sets += ", status = ?";
    args.emplace_back(g->status);
  }
  if (!g->plan_text.empty()) {
    sets += ", plan_text = ?";
    args.emplace_back(g->plan_text);
  }
  if (!g->note.empty()) {
    sets += ", note = ?";
    args.emplace_back(g->note);
  }
  if (g->token_budget > 0) {
    sets += ", token_budget = ?";
    args.emplace_back(g->token_budget);
  }
  Where where;
  where.And("user_id = ? AND id = ?", {user_id, g->id});
  where.And(AccountScope(ctx));
  // Placeholders are bound by position, so the WHERE values must follow the SET values.
  for (const auto& a : where.args()) args.push_back(a);
  auto r = db_->Exec(ctx, "UPDATE goals SET " + sets + where.SQL(), args);
  if (!r) return Fail(Wrap(r.error(), "update goal"));
  if (r->rows_affected == 0) return Fail(Errorf("goal not found (user_id={}, id={})", user_id, g->id));
  return Ok();
}

}  // namespace tovarin::storage
