/*
 * Checks the registries through their public calls: spawn limits, how a result sets the status,
 * tree order, session ageing and the name bindings. The tree tests need nothing but a registry.
 * The clean-up test drives a background task with a fake clock, wrapped in a counter so that it
 * waits for events instead of guessing at timing. The binding tests run against a repository built
 * on the fixture's database.
 */
#include "agent/subagent_registry.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <condition_variable>
#include <mutex>

#include "storage/expert_template_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;

TEST(SubagentRegistry, DepthLimit) {
  SubagentRegistry reg(3);
  auto root = reg.Spawn(Context(), "", "r", "t").value();
  auto child = reg.Spawn(Context(), root.SessionID, "c", "t").value();
  auto grand = reg.Spawn(Context(), child.SessionID, "g", "t").value();
  // The chain grand, child, root has depth 3, so this node would be the fourth level. The count
  // below shows that a refused spawn stores nothing.
  auto deep = reg.Spawn(Context(), grand.SessionID, "d", "t");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(IsError(deep.error(), ErrMaxDepthExceeded()));
  EXPECT_EQ(deep.error().message(), "subagent max depth exceeded: parentDepth=3, currentDepth=4, maxDepth=3");
  EXPECT_EQ(reg.Count(), 3u);
  EXPECT_EQ(reg.GetNode(root.SessionID)->Children, std::vector<std::string>{child.SessionID});

  // An unknown parent counts as no parent; nobody lists the node as a child.
  auto orphan = reg.Spawn(Context(), "ghost", "o", "t").value();
  EXPECT_EQ(orphan.ParentID, "ghost");
  EXPECT_EQ(reg.GetTree(root.SessionID).size(), 3u);

  reg.SetMaxDepth(0);
  EXPECT_EQ(reg.MaxDepth(), 3);
  reg.SetMaxDepth(5);
  EXPECT_EQ(reg.MaxDepth(), 5);
}

TEST(SubagentRegistry, SiblingLimitCountsOnlyActiveNodes) {
  SubagentRegistry reg;
  std::vector<std::string> roots;
  // Roots share the empty parent id, so they count as siblings of one another.
  for (int i = 0; i < 8; ++i) roots.push_back(reg.Spawn(Context(), "", "r", "t").value().SessionID);
  auto ninth = reg.Spawn(Context(), "", "r", "t");
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(IsError(ninth.error(), ErrTooManySiblings()));
  EXPECT_EQ(ninth.error().message(), "subagent too many siblings: activeSiblings=8, max=8");
  // A completed node stays in the registry but gives up its slot: 8 active become 7, and one more
  // spawn fits.
  reg.Complete(roots[0], std::nullopt);
  EXPECT_EQ(reg.GetNode(roots[0])->Status, SubagentSuccess);
  EXPECT_EQ(reg.GetActive("").size(), 7u);
  EXPECT_TRUE(reg.Spawn(Context(), "", "r", "t"));
}

TEST(SubagentRegistry, CompleteTakesStatusThenReason) {
  struct Case {
    SubagentStatus status;
    std::string reason;
    SubagentStatus want;
  };
  // In the first four rows the status isn't final, so the reason decides. In the last one the
  // status is, and it overrides "completed".
  for (const auto& c : std::vector<Case>{{SubagentPending, "timeout", SubagentTimeout},
                                         {SubagentPending, "completed", SubagentSuccess},
                                         {SubagentPending, "cancelled", SubagentFailed},
                                         {SubagentRunning, "error", SubagentFailed},
                                         {SubagentFailed, "completed", SubagentFailed}}) {
    SubagentRegistry reg;
    auto n = reg.Spawn(Context(), "", "r", "t").value();
    SubagentResult r;
    r.status = c.status;
    r.reason = c.reason;
    reg.Complete(n.SessionID, r);
    EXPECT_EQ(reg.GetNode(n.SessionID)->Status, c.want) << c.reason;
    EXPECT_EQ(reg.GetResult(n.SessionID)->status, c.want) << c.reason;
    EXPECT_EQ(reg.GetResult(n.SessionID)->session_id, n.SessionID);
  }
}

TEST(SubagentRegistry, TreeOrderAndAbort) {
  SubagentRegistry reg(4);
  auto root = reg.Spawn(Context(), "", "r", "t").value();
  auto a = reg.Spawn(Context(), root.SessionID, "a", "t").value();
  auto a1 = reg.Spawn(Context(), a.SessionID, "a1", "t").value();
  auto b = reg.Spawn(Context(), root.SessionID, "b", "t").value();
  std::vector<std::string> order;
  for (const auto& n : reg.GetTree(root.SessionID)) order.push_back(n.AgentRole);
  // A breadth-first walk would put b before a1.
  EXPECT_EQ(order, (std::vector<std::string>{"r", "a", "a1", "b"}));
  EXPECT_TRUE(reg.GetTree("nope").empty());

  // The root is finished before the abort, so this also shows that the abort passes through a
  // finished node to reach a and a1, while root and b keep their own final status.
  reg.Complete(root.SessionID, std::nullopt);
  reg.Complete(b.SessionID, SubagentResult{.reason = "timeout"});
  reg.AbortTree(Context(), root.SessionID);
  EXPECT_EQ(reg.GetNode(root.SessionID)->Status, SubagentSuccess);
  EXPECT_EQ(reg.GetNode(a.SessionID)->Status, SubagentFailed);
  EXPECT_EQ(reg.GetNode(a1.SessionID)->Status, SubagentFailed);
  EXPECT_EQ(reg.GetNode(b.SessionID)->Status, SubagentTimeout);
}

TEST(SessionIDs, FormAndUniqueness) {
  const std::string a = generateSessionID(), b = generateSessionID();
  EXPECT_TRUE(RE2::FullMatch(a, R"(sa-\d{14}-[a-z0-9]{6}-[0-9a-z]{6})")) << a;
  // Only the sequence part is compared, since it differs between successive calls whatever the
  // clock and the suffix give.
  EXPECT_NE(a.substr(a.size() - 6), b.substr(b.size() - 6));
  EXPECT_EQ(randomSuffix(0), "");
  EXPECT_EQ(randomSuffix(32).size(), 32u);
}

// Counts the sleeps begun, so a test knows when a ticker's pass is over.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(std::shared_ptr<FakeClock> inner) : inner_(std::move(inner)) {}
  Time Now() override { return inner_->Now(); }
  SteadyTime SteadyNow() override { return inner_->SteadyNow(); }
  // Counts before it sleeps: the second count means that the first sleep has returned and the work
  // after it is done. The lock is dropped before the inner sleep, or AwaitSleeps would be blocked
  // for as long as it lasts.
  bool Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    return inner_->Sleep(ctx, d);
  }
  // The 10 seconds are real time, so a stuck task gives false instead of a hang.
  bool AwaitSleeps(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeps_ >= n; });
  }

 private:
  std::shared_ptr<FakeClock> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

TEST(SessionManager, CleanupKeepsUnfinishedAndNotYetExpired) {
  auto clock = std::make_shared<FakeClock>();
  auto mgr = std::make_shared<SessionManager>(30min, clock);
  const Time now = clock->Now();
  mgr->Put({.SessionID = "done-no-time", .Status = "done"});
  mgr->Put({.SessionID = "exactly", .Status = "done", .CompletedAt = now.Add(-30min)});
  mgr->Put({.SessionID = "old", .Status = "failed", .CompletedAt = now.Add(-31min)});
  mgr->Put({.SessionID = "old-running", .Status = "running", .CompletedAt = now.Add(-31min)});
  // Only "old" goes: the others lack a completion time, are exactly at the limit, or aren't final.
  EXPECT_EQ(mgr->CleanupExpired(), 1);
  EXPECT_EQ(mgr->Size(), 3u);

  TaskGroup tasks("sessions");
  auto counting = std::make_shared<CountingClock>(clock);
  auto owned = std::make_shared<SessionManager>(30min, counting, &tasks);
  owned->Put({.SessionID = "x", .Status = "expired", .CompletedAt = now});
  // An interval of zero succeeds without starting a task, so the sleeps counted below come from
  // one loop.
  EXPECT_TRUE(owned->StartCleanupGoroutine(Context(), 0s));
  ASSERT_TRUE(owned->StartCleanupGoroutine(Context(), 5min));
  // The task must be asleep before the clock moves; otherwise its five minutes would start after
  // the jump and no tick would come.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(31min);  // one tick (a slow ticker drops the rest)
  ASSERT_TRUE(counting->AwaitSleeps(2));  // the pass is over
  EXPECT_EQ(owned->Size(), 0u);
  EXPECT_TRUE(tasks.Stop(5s));
}

class SessionRegistryTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    store = storage::NewExpertAgentTemplateRepository(db_);
  }
  void Put(const std::string& name, const std::string& state, const std::string& session) {
    storage::agent::ExpertAgentTemplate t;
    t.name = name;
    t.system_prompt = "p";
    t.state = state;
    t.session_id = session;
    ASSERT_TRUE(store->Create(Context(), &t));
  }
  std::shared_ptr<storage::ExpertAgentTemplateRepository> store;
};

TEST_F(SessionRegistryTest, RestoreAndUnregister) {
  SessionRegistry reg(store);
  EXPECT_TRUE(reg.Restore(Context()));  // empty store
  Put("idle", "IDLE", "s1");
  Put("active", "ACTIVE", "s2");
  Put("paused", "PAUSED", "s3");
  Put("no-session", "IDLE", "");
  ASSERT_TRUE(reg.Restore(Context()));
  EXPECT_EQ(reg.Lookup("idle"), "s1");
  EXPECT_EQ(reg.Lookup("active"), "s2");
  // The template has a session id, but its state keeps it from being bound.
  EXPECT_FALSE(reg.Lookup("paused"));
  EXPECT_FALSE(reg.Lookup("no-session"));

  ASSERT_TRUE(reg.Unregister(Context(), "idle"));
  EXPECT_FALSE(reg.Lookup("idle"));
  EXPECT_EQ(store->GetByName(Context(), "idle").value()->session_id, "");

  ASSERT_TRUE(store->Delete(Context(), "active"));
  EXPECT_TRUE(reg.Unregister(Context(), "active"));  // template already gone
  EXPECT_FALSE(reg.Lookup("active"));

  // Without a store Restore fails, while Unregister still works on the map alone.
  SessionRegistry bare(nullptr);
  EXPECT_EQ(bare.Restore(Context()).error().message(), "SessionRegistry.store 未注入");
  EXPECT_TRUE(bare.Unregister(Context(), "x"));
}

}  // namespace
}  // namespace tovarin::agent
