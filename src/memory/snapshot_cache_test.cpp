/*
 * Checks the snapshot cache: copies in and out, empty ids and lists, expiry to the nanosecond and
 * use by many threads. Except for one test on the default clock, time is a fake clock that the
 * tests advance by hand.
 */
#include "memory/snapshot_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovarin::memory {
namespace {

using Items = std::vector<MemorySnapshotItem>;

// Compares key and summary position by position. The size check comes first, so the loop cannot
// run past the end of b.
bool Same(const Items& a, const Items& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].summary != b[i].summary) return false;
  }
  return true;
}

// The clock is declared before the cache because members are initialised in that order and the
// cache is built on it.
class SnapshotCache : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemorySnapshotCache> cache = NewMemorySnapshotCache(clock);
  const Items two{{.key = "L2", .summary = "喜欢绿茶"}, {.key = "L3", .summary = "上周讨论了预算"}};
};

TEST_F(SnapshotCache, CopiesGoInAndComeOut) {
  Items given = two;
  cache->Set("lite-admin", given);
  given[0].summary = "changed by the caller";
  given.push_back({.key = "L4", .summary = "added"});

  auto got = cache->Get("lite-admin");
  ASSERT_TRUE(got);
  EXPECT_TRUE(Same(*got, two));
  (*got)[1].summary = "changed by the reader";
  // Emptying the reader's copy must leave the stored list whole, which the second Get checks.
  got->clear();
  auto again = cache->Get("lite-admin");
  ASSERT_TRUE(again);
  EXPECT_TRUE(Same(*again, two));
}

TEST_F(SnapshotCache, EmptyUserIDsAndListsAndIndependentUsers) {
  cache->Set("", two);
  EXPECT_FALSE(cache->Get(""));

  cache->Set("a", {});
  auto empty = cache->Get("a");
  ASSERT_TRUE(empty);  // found, and empty
  EXPECT_TRUE(empty->empty());

  cache->Set("b", two);
  cache->Invalidate("");        // changes nothing
  cache->Invalidate("nobody");  // no entry: no error
  EXPECT_TRUE(cache->Get("a"));
  EXPECT_TRUE(cache->Get("b"));

  cache->Invalidate("a");
  EXPECT_FALSE(cache->Get("a"));
  auto b = cache->Get("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(Same(*b, two));

  // A newer Set replaces the entry.
  cache->Set("b", {{.key = "L2", .summary = "only"}});
  EXPECT_EQ(cache->Get("b")->size(), 1u);
}

TEST_F(SnapshotCache, ExpiresAfterTheTTLOnTheMonotonicClock) {
  cache->Set("lite-admin", two);
  clock->Advance(memorySnapshotCacheTTL);
  EXPECT_TRUE(cache->Get("lite-admin"));  // exactly at ExpireAt
  // One nanosecond more makes the time later than ExpireAt, so this Get misses and erases the
  // entry.
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache->Get("lite-admin"));

  // A fresh Set starts a new lifetime.
  cache->Set("lite-admin", two);
  clock->Advance(std::chrono::hours(23));
  EXPECT_TRUE(cache->Get("lite-admin"));
}

TEST(SnapshotCacheDefault, AZeroCacheIsUsable) {
  MemorySnapshotCache cache;
  EXPECT_FALSE(cache.Get("lite-admin"));
  cache.Invalidate("lite-admin");
  cache.Set("lite-admin", {{.key = "L2", .summary = "x"}});
  EXPECT_TRUE(cache.Get("lite-admin"));
}

// Run under ThreadSanitizer (scripts/tsan.sh) to check the locking.
TEST_F(SnapshotCache, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([this, t] {
      // Odd threads all fight over one user's entry; even ones have their own, which changes the
      // map around it.
      const std::string user = t % 2 ? "lite-admin" : "u" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        switch (i % 3) {
          case 0: cache->Set(user, two); break;
          case 1: {
            auto got = cache->Get(user);
            // A miss is fine, as another thread may just have invalidated the entry. A list that
            // is found must be complete, because every Set stores the same two items.
            if (got) {
              EXPECT_TRUE(Same(*got, two));
            }
            break;
          }
          default: cache->Invalidate(user);
        }
        // Only the first thread moves the clock, ten times by an hour. That stays below the 24
        // hours of the TTL, so no entry expires here.
        if (t == 0 && i % 50 == 0) clock->Advance(std::chrono::hours(1));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tovarin::memory
