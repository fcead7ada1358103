/*
 * Drives the goal tool through its handler against a real repository on the scratch database,
 * comparing returned goals and exact error texts. The tool reads process-wide values, so they are
 * set before each test and cleared after it, and tests cannot overlap within one process. Inside a
 * test the order of calls matters: most steps build on the goal the previous one left.
 */
#include "agenttools/goal_tool.hpp"

#include <gtest/gtest.h>

#include "safety/write_boundary.hpp"
#include "storage/goal_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

class GoalTool : public storage::testing::DBFixture {
 protected:
  // The base class goes first because the repository needs db_, and the table is migrated before
  // the tool can see the repository.
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = storage::NewGoalRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    SetGoalRepository(repo_);
    SetGoalUserID("lite-admin");
    SetGoalClarificationRegistry(chat::NewClarificationRegistry());
  }
  void TearDown() override {
    // Clears the process-wide values before the database goes away, so the tool keeps no
    // repository beyond its test.
    testing::ResetGoalTool();
    DBFixture::TearDown();
  }
  // A new handler per call is enough, as all lasting state sits in the process-wide values and the
  // store.
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context::Background()) {
    return makeGoalTool()(ctx, args);
  }
  // For calls that should succeed. Null is returned both for a failed call and for no goal, but a
  // failure is also recorded by the check.
  Json Goal(const SortedJson& args) {
    auto out = Call(args);
    EXPECT_TRUE(out) << args.dump() << ": " << out.error().message();
    return out ? (*out)["goal"] : Json();
  }

  // Kept so that tests can read rows past the tool and put the repository back after a reset.
  std::shared_ptr<storage::GoalRepository> repo_;
};

TEST_F(GoalTool, ActionsAndBudgets) {
  // A missing, an empty and a non-string action all read as "", which means "get"; null shows that
  // nothing was created.
  for (const SortedJson& args : {SortedJson::object(), SortedJson{{"action", ""}}, SortedJson{{"action", 3}}}) {
    EXPECT_TRUE(Goal(args).is_null()) << args.dump();
  }
  for (const char* action : {"GET", "Create"}) {
    EXPECT_EQ(Call({{"action", action}}).error().message(),
              std::string("unknown action: ") + action + " (supported: get|create|update|plan|clarify)");
  }
  // A fraction is cut (2.9 to 2), while a negative number and a string give 0. The nullptr row
  // stands for leaving the argument out.
  for (const auto& [budget, want] : std::vector<std::pair<SortedJson, int64_t>>{
           {2.9, 2}, {-5, 0}, {0, 0}, {"3", 0}, {nullptr, 0}}) {
    SortedJson args{{"action", "create"}, {"objective", "写书"}};
    if (!budget.is_null()) args["token_budget"] = budget;
    EXPECT_EQ(Goal(args)["token_budget"], want) << budget.dump();
  }
  EXPECT_EQ(Call({{"action", "create"}}).error().message(), "missing required 'objective' parameter");

  // A new goal completes the previous one.
  const Json old_goal = Goal({{"action", "get"}});
  const Json fresh = Goal({{"action", "create"}, {"objective", "学琴"}});
  EXPECT_EQ(fresh["status"], "active");
  EXPECT_EQ(Goal({{"action", "get"}})["id"], fresh["id"]);
  // Fetched by id, since "get" now answers the newer goal. The old one is the last that the budget
  // loop created.
  auto stored_old = repo_->GetByID(Context(), "lite-admin", old_goal["id"]);
  // Two checks in one: the read succeeded, and it found a row to dereference.
  ASSERT_TRUE(stored_old && *stored_old);
  EXPECT_EQ((*stored_old)->status, "completed");
}

TEST_F(GoalTool, StatusMovesNotesAndPlans) {
  Goal({{"action", "create"}, {"objective", "跑步"}});
  // Refused before the store is read: no goal would give another text.
  for (const char* bad : {"Active", "done"}) {
    EXPECT_EQ(Call({{"action", "update"}, {"status", bad}}).error().message(),
              std::string("invalid status: ") + bad + " (must be complete/blocked/paused/active)");
  }
  EXPECT_EQ(Call({{"action", "update"}, {"status", "active"}}).error().message(),
            "illegal status transition: active → active");
  EXPECT_EQ(Goal({{"action", "update"}, {"status", "paused"}, {"note", "下雨"}})["note"], "下雨");
  // The goal is paused at this point, so this shows that planning reaches a paused goal and does
  // not resume it.
  const Json planned = Goal({{"action", "plan"}, {"plan", "# 每天 5 公里"}});
  EXPECT_EQ(planned["status"], "paused");
  EXPECT_EQ(planned["plan_text"], "# 每天 5 公里");
  // No note is sent here, so the one written when pausing must survive.
  const Json resumed = Goal({{"action", "update"}, {"status", "active"}});
  EXPECT_EQ(resumed["note"], "下雨");
  EXPECT_EQ(Goal({{"action", "update"}, {"status", "complete"}})["status"], "completed");
  EXPECT_TRUE(Goal({{"action", "get"}}).is_null());
  // Completion has taken the goal out of reach, so the answer speaks of a missing goal, not of an
  // illegal transition.
  EXPECT_EQ(Call({{"action", "update"}, {"status", "active"}}).error().message(),
            "no active goal to update (call goal_create first)");
  EXPECT_EQ(Call({{"action", "plan"}, {"plan", "x"}}).error().message(),
            "no active goal to update plan (call goal_create first)");
}

TEST_F(GoalTool, LiteWorkersClarifyAndAMissingStore) {
  const Context lite = safety::WithWorkerLevel(Context::Background(), "lite");
  for (const char* action : {"create", "update", "plan", "clarify"}) {
    // One argument set serves all four actions. Update lacks a status and plan lacks a plan, yet
    // the error names the level, so the lite check runs before the arguments are examined.
    auto out = Call({{"action", action}, {"objective", "o"}, {"question", "q"}}, lite);
    ASSERT_FALSE(out) << action;
    EXPECT_NE(out.error().message().find("level=lite"), std::string::npos) << action;
  }
  EXPECT_TRUE(Call({{"action", "get"}}, lite));

  const Json answer{{"answer", ""}, {"message", std::string(chat::kClarificationNoSubscriberText)}};
  EXPECT_EQ(*Call({{"action", "clarify"}, {"question", "多久？"}}), answer);
  EXPECT_EQ(Call({{"action", "clarify"}}).error().message(), "missing required 'question' parameter");

  // Just the repository is cleared: the four store actions fail, while clarify below answers as
  // before.
  SetGoalRepository(nullptr);
  for (const char* action : {"get", "create", "update", "plan"}) {
    EXPECT_EQ(Call({{"action", action}}).error().message(),
              "goal repository not configured (SetGoalRepository not called)");
  }
  EXPECT_EQ(*Call({{"action", "clarify"}, {"question", "多久？"}}), answer);
  SetGoalRepository(repo_);
  testing::ResetGoalTool();
  // With the repository back and the user id still cleared, the call gets past the first check in
  // goalStore and stops at the second.
  SetGoalRepository(repo_);
  EXPECT_EQ(Call({{"action", "get"}}).error().message(), "user_id not set (SetGoalUserID not called by wire layer)");
}

}  // namespace
}  // namespace tovarin::agenttools
