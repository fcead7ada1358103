/*
 * Runs the goal repository against the fixture's database, with its log lines going to a capture.
 * The tests act through the repository but turn to plain SQL in two cases: to set up several
 * unfinished goals for one user, which Create would not leave standing, and to look at stored
 * columns without the user and account conditions of the repository's own reads.
 */
#include "storage/goal_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using goal::Goal;

// Only the account matters to these tests. The identity's user stays "u1" even where a test passes
// "u3" as user_id, because the repository's user condition comes from the argument.
Context As(const std::string& account) {
  return middleware::WithIdentity(Context(), "u1", "default", "user", "jti", account);
}

class Goals : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base comes first: db_ is handed to the repository just below.
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewGoalRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Returns the record as Create filled it, so callers can use its id. The check is an EXPECT
  // because gtest's ASSERT macros need a function returning void.
  Goal Add(const std::string& user, const std::string& objective, const std::string& status = "") {
    Goal g;
    g.objective = objective;
    g.status = status;
    EXPECT_TRUE(repo_->Create(Context(), user, &g));
    return g;
  }
  // Counts in SQL because GetActive returns one goal at most and would hide a second unfinished
  // one.
  int64_t Unfinished(const std::string& user) {
    return db_->QueryInt(Context(), "SELECT COUNT(*) FROM goals WHERE user_id = ? AND status <> 'completed'", {user})
        .value();
  }
  // Finds the row by id alone, whoever owns it. Only the five selected columns are filled, and a
  // missing row gives a blank Goal.
  Goal Raw(const std::string& id) {
    auto row = db_->QueryRow(Context(),
                             "SELECT status, note, plan_text, token_budget, account_id FROM goals WHERE id = ?", {id});
    Goal g;
    if (row && *row) {
      g.status = (*row)->Text("status");
      g.note = (*row)->Text("note");
      g.plan_text = (*row)->Text("plan_text");
      g.token_budget = (*row)->Int("token_budget");
      g.account_id = (*row)->Text("account_id");
    }
    return g;
  }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<GoalRepository> repo_;
};

TEST_F(Goals, CreatingAGoalCompletesTheUsersOthers) {
  // One active and one paused goal of u1 (stored directly: creating one
  // through the store would complete the other).
  for (const auto& [id, status] : {std::pair{"g-active", "active"}, std::pair{"g-paused", "paused"}}) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO goals (id, user_id, objective, status, note) VALUES (?, 'u1', 'o', ?, 'old')",
                          {id, status}));
  }
  // Stored before u1's new goal, so a completion that ignored the user would show up on it.
  Goal other_user = Add("u2", "run");
  Goal fresh = Add("u1", "ship it");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.status, "active");
  for (const std::string id : {"g-active", "g-paused"}) {
    EXPECT_EQ(Raw(id).status, "completed");
    EXPECT_EQ(Raw(id).note, "auto completed by new goal " + fresh.id);
  }
  EXPECT_EQ(Raw(other_user.id).status, "active");
  EXPECT_EQ(Raw(fresh.id).status, "active");
  // The count is 2 for the two rows inserted above; u2's goal is not in it.
  EXPECT_EQ(capture_->Find({"auto completed old active goals", "\"count\":2", fresh.id}).size(), 1u);
  EXPECT_EQ(Raw(fresh.id).account_id, "");  // neither the goal nor the call names an account

  Goal no_objective;
  EXPECT_EQ(repo_->Create(Context(), "u1", &no_objective).error().message(), "objective is required");
  // The same goal lacks an objective too, but the user check runs earlier and decides the message.
  EXPECT_EQ(repo_->Create(Context(), "", &no_objective).error().message(), "userID is required");
  EXPECT_EQ(repo_->Create(Context(), "u1", nullptr).error().message(), "goal is nil");
  // The refused calls returned before the transaction, so the goal "ship it" is still the
  // unfinished one.
  EXPECT_EQ(Unfinished("u1"), 1);
}

// The UPDATE has already completed the first goal when the INSERT fails, so only a rollback can
// bring back its status and its empty note.
TEST_F(Goals, AFailedInsertLeavesTheOldGoalsUnfinished) {
  Goal first = Add("u1", "first");
  Goal second = Add("u2", "someone else's");
  Goal clash;
  clash.id = second.id;  // the insert fails on the primary key
  clash.objective = "clash";
  auto st = repo_->Create(Context(), "u1", &clash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create goal: ")) << st.error().message();
  // The cause must stay recognisable beneath the "create goal: " prefix.
  EXPECT_TRUE(IsUniqueViolation(st.error()));
  EXPECT_EQ(Raw(first.id).status, "active");
  EXPECT_EQ(Raw(first.id).note, "");
}

// Eight threads store ten goals each, 80 in all, and each stored goal completes the one before it:
// 79 end completed and 1 remains. If two transactions could both run their UPDATE before either
// INSERT, two would remain. Which goal wins is left open.
TEST_F(Goals, ConcurrentCreationsLeaveExactlyOneUnfinishedGoal) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        Goal g;
        g.objective = "goal " + std::to_string(i * 10 + j);
        EXPECT_TRUE(repo_->Create(Context(), "u1", &g));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Unfinished("u1"), 1);
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM goals").value(), kThreads * 10);
}

TEST_F(Goals, ActiveGoalAndScope) {
  EXPECT_FALSE(repo_->GetActive(Context(), "u1").value());
  Goal g = Add("u1", "only");
  // Paused still counts as unfinished, so GetActive must go on returning the goal until it is
  // completed.
  g.status = "paused";
  ASSERT_TRUE(repo_->Update(Context(), "u1", &g));
  auto active = repo_->GetActive(Context(), "u1");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, g.id);
  EXPECT_EQ((*active)->status, "paused");
  g.status = "completed";
  ASSERT_TRUE(repo_->Update(Context(), "u1", &g));
  EXPECT_FALSE(repo_->GetActive(Context(), "u1").value());
  EXPECT_EQ(repo_->GetActive(Context(), "").error().message(), "userID is required");

  // Goals of several accounts for one user, written directly (creation
  // completes the others).
  const std::pair<const char*, Arg> accounts[] = {
      {"g-a1", "a1"}, {"g-a2", "a2"}, {"g-null", Arg::Null()}, {"g-empty", ""}};
  for (const auto& [id, account] : accounts) {
    ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO goals (id, user_id, account_id, objective) VALUES (?, 'u3', ?, 'o')",
                          {id, account}));
  }
  std::set<std::string> visible;
  for (const auto& [id, account] : accounts) {
    if (repo_->GetByID(As("a1"), "u3", id).value()) visible.insert(id);
  }
  // Rows without an account (NULL or the empty text) are everyone's.
  EXPECT_EQ(visible, (std::set<std::string>{"g-a1", "g-null", "g-empty"}));
  // A call without an account is not narrowed by account, so it sees a2's goal; the user condition
  // on the next check still holds.
  EXPECT_TRUE(repo_->GetByID(Context(), "u3", "g-a2").value());
  EXPECT_FALSE(repo_->GetByID(Context(), "other-user", "g-a2").value());
  Goal foreign;
  foreign.id = "g-a2";
  foreign.note = "mine now";
  // An update outside the account scope matches no row and reads just like a missing goal.
  EXPECT_EQ(repo_->Update(As("a1"), "u3", &foreign).error().message(), "goal not found (user_id=u3, id=g-a2)");
  EXPECT_EQ(repo_->GetByID(Context(), "", "x").error().message(), "userID and id are required");

  Goal with_account;
  with_account.objective = "scoped";
  ASSERT_TRUE(repo_->Create(As("a9"), "u4", &with_account));
  EXPECT_EQ(Raw(with_account.id).account_id, "a9");
  EXPECT_EQ(with_account.account_id, "");  // the record itself is left as given
}

TEST_F(Goals, UpdateCannotEmptyFields) {
  Goal g;
  g.objective = "budgeted";
  g.plan_text = "step 1";
  g.note = "keep me";
  g.token_budget = 500;
  ASSERT_TRUE(repo_->Create(Context(), "u1", &g));
  // Plan, note and budget stay at their defaults here, which Update must take as "leave alone".
  Goal change;
  change.id = g.id;
  change.status = "blocked";
  // Update has no SET part for the objective, so this value must not reach the row.
  change.objective = "ignored";
  ASSERT_TRUE(repo_->Update(Context(), "u1", &change));
  Goal after = Raw(g.id);
  EXPECT_EQ(after.status, "blocked");
  EXPECT_EQ(after.plan_text, "step 1");
  EXPECT_EQ(after.note, "keep me");
  EXPECT_EQ(after.token_budget, 500);
  EXPECT_EQ(repo_->GetByID(Context(), "u1", g.id).value()->objective, "budgeted");

  // The status is still "blocked" from before and is simply written again.
  change.plan_text = "step 2";
  change.token_budget = 900;
  ASSERT_TRUE(repo_->Update(Context(), "u1", &change));
  EXPECT_EQ(Raw(g.id).plan_text, "step 2");
  EXPECT_EQ(Raw(g.id).token_budget, 900);
  EXPECT_EQ(repo_->Update(Context(), "u2", &change).error().message(), "goal not found (user_id=u2, id=" + g.id + ")");
  EXPECT_EQ(repo_->Update(Context(), "u1", nullptr).error().message(), "userID and goal.ID are required");
}

}  // namespace
}  // namespace tovarin::storage
