/*
 * Exercises the observer's merging, eviction and emptying, then the miner's thresholds, shares and
 * order. Times are given as offsets from one fixed instant, and a fake clock stands in where a
 * zero timestamp has to be filled, so no result depends on the real time. The miner is fed
 * hand-built vectors directly, without going through an observer.
 */
#include "evolution/observer.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;

// Must not be zero, because Report would replace a zero time with the clock's.
const Time kT0 = Time::FromUnix(1700000000);

// Without ctx the context is null, so merging such a report changes only the entry's time.
Observation Obs(std::string user, std::string action, Time ts, SortedJson ctx = nullptr) {
  return Observation{
      .user_id = std::move(user), .action = std::move(action), .context = std::move(ctx), .timestamp = ts};
}

TEST(SimpleObserver, MergesRepeatsWithinTheWindowOnly) {
  struct Case {
    const char* name;
    std::vector<Observation> reports;
    size_t want_len;
  };
  // 30 s is the boundary: the difference has to be below the window, so exactly 30 s starts a
  // second entry.
  const std::vector<Case> cases = {
      {"10 s apart: one entry", {Obs("u", "chat_turn", kT0), Obs("u", "chat_turn", kT0.Add(10s))}, 1},
      {"30 s apart: two", {Obs("u", "chat_turn", kT0), Obs("u", "chat_turn", kT0.Add(30s))}, 2},
      {"older report merges too", {Obs("u", "chat_turn", kT0.Add(60s)), Obs("u", "chat_turn", kT0)}, 1},
      {"two users", {Obs("a", "chat_turn", kT0), Obs("b", "chat_turn", kT0.Add(1s))}, 2},
      {"two actions", {Obs("a", "chat_turn", kT0), Obs("a", "chat_completed", kT0)}, 2},
  };
  for (const auto& c : cases) {
    // A new observer per case, since entries left from one case could merge with reports of the
    // next.
    SimpleObserver o;
    for (const auto& r : c.reports) ASSERT_TRUE(o.Report(Context(), r));
    EXPECT_EQ(o.Len(), c.want_len) << c.name;
  }
}

TEST(SimpleObserver, AMergedEntryTakesTheNewTimeAndContextKeys) {
  SimpleObserver o;
  ASSERT_TRUE(o.Report(Context(), Obs("u", "chat_turn", kT0, {{"turn_count", 1}, {"session_id", "s1"}})));
  // session_id is not sent again, so it has to survive from the first report.
  ASSERT_TRUE(o.Report(Context(), Obs("u", "chat_turn", kT0.Add(10s), {{"turn_count", 2}})));
  auto got = o.Collect(Context());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].timestamp, kT0.Add(10s));
  EXPECT_EQ((*got)[0].context, (SortedJson{{"session_id", "s1"}, {"turn_count", 2}}));
}

TEST(SimpleObserver, ZeroTimeIsNowCapacityEvictsOldestCollectEmpties) {
  auto clock = std::make_shared<FakeClock>(kT0);
  SimpleObserver o(clock);
  ASSERT_TRUE(o.Report(Context(), Obs("first", "a", Time())));
  // With the entry above, 999 more fill the buffer to 1000. The users must differ, because reports
  // at equal times by one user would merge.
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(o.Report(Context(), Obs("u" + std::to_string(i), "a", kT0)));
  EXPECT_EQ(o.Len(), 1000u);
  ASSERT_TRUE(o.Report(Context(), Obs("new", "a", kT0)));
  EXPECT_EQ(o.Len(), 1000u);

  auto first = o.Collect(Context());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1000u);
  EXPECT_EQ(first->front().user_id, "u1");  // "first" (stamped now) was evicted
  EXPECT_EQ(first->back().user_id, "new");
  auto second = o.Collect(Context());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());

  ASSERT_TRUE(o.Report(Context(), Obs("z", "a", Time())));
  EXPECT_EQ(o.Collect(Context())->front().timestamp, kT0);
}

TEST(FrequencyPatternMiner, CountsSharesUsersAndOrder) {
  std::vector<Observation> obs;
  // Six of ten observations, three from each of two users, give a confidence of 0.6. The four
  // chat_turn entries miss the minimum of 5 but still count in the total.
  for (int i = 0; i < 6; ++i) obs.push_back(Obs(i < 3 ? "a" : "b", "chat_completed", kT0, {{"n", i}}));
  for (int i = 0; i < 4; ++i) obs.push_back(Obs("a", "chat_turn", kT0));
  FrequencyPatternMiner miner(5, 1);
  auto got = miner.Mine(Context(), obs);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const Pattern& p = (*got)[0];
  EXPECT_EQ(p.type, "action");
  EXPECT_EQ(p.pattern, "chat_completed");
  EXPECT_EQ(p.count, 6);
  EXPECT_EQ(p.user_count, 2);
  EXPECT_DOUBLE_EQ(p.confidence, 0.6);
  EXPECT_TRUE(p.cross_user);
  EXPECT_TRUE(p.examples.empty());
  // The context is that of the group's first observation, hence n is 0.
  EXPECT_EQ(p.metadata, (SortedJson{{"source_context", {{"n", 0}}}}));

  // Users with empty ids are not users; equal shares come out by action.
  std::vector<Observation> anon;
  // Five occurrences meet the frequency minimum, but empty ids add no user, and 0 < 1 drops the
  // action.
  for (int i = 0; i < 5; ++i) anon.push_back(Obs("", "anon", kT0));
  // Each action has 5 of 20 observations, a share of 0.25, and they go in unsorted so that the
  // expected order cannot come from the input.
  for (const char* action : {"zeta", "alpha", "mid"}) {
    for (int i = 0; i < 5; ++i) anon.push_back(Obs("u", action, kT0));
  }
  auto ranked = miner.Mine(Context(), anon);
  ASSERT_TRUE(ranked);
  std::vector<std::string> order;
  for (const auto& r : *ranked) order.push_back(r.pattern);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_FALSE(ranked->front().cross_user);

  EXPECT_TRUE(miner.Mine(Context(), {})->empty());
}

}  // namespace
}  // namespace tovarin::evolution
