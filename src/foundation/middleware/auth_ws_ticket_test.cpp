#include "foundation/middleware/auth_ws_ticket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovarin::middleware {
namespace {

TEST(WSTicketStore, TicketWorksOnceWithinItsLifetime) {
  auto clock = std::make_shared<FakeClock>();
  auto store = NewWSTicketStore(clock);
  EXPECT_EQ(store->TTL(), std::chrono::seconds(60));

  auto [ticket, expiry] = store->Issue();
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(expiry, clock->Now().Add(std::chrono::seconds(60)));

  EXPECT_FALSE(store->Consume(""));
  EXPECT_FALSE(store->Consume("not-a-ticket"));
  clock->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(store->Consume(ticket));
  EXPECT_FALSE(store->Consume(ticket));
  EXPECT_NE(store->Issue().first, ticket);
}

TEST(WSTicketStore, ExpiredTicketIsRefusedAndRemoved) {
  auto clock = std::make_shared<FakeClock>();
  auto store = NewWSTicketStore(clock);
  auto late = store->Issue().first;
  auto swept = store->Issue().first;
  clock->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(store->Consume(late));
  EXPECT_EQ(store->Size(), 1u);  // the unconsumed expired one waits for a sweep
  store->Issue();                // ... which the next issue does
  EXPECT_EQ(store->Size(), 1u);
  EXPECT_FALSE(store->Consume(swept));
}

TEST(WSTicketStore, ExpiredTicketsAreSweptAtMostOnceASecond) {
  auto clock = std::make_shared<FakeClock>();
  auto store = NewWSTicketStoreWithTTL(std::chrono::milliseconds(100), clock);
  auto first = store->Issue().first;  // sweeps (the first issue always does)
  clock->Advance(std::chrono::milliseconds(500));
  // Expired, but the last sweep was half a second ago: it stays stored ...
  store->Issue();
  EXPECT_EQ(store->Size(), 2u);
  // ... and is refused all the same.
  EXPECT_FALSE(store->Consume(first));
  auto second = store->Issue().first;
  clock->Advance(std::chrono::milliseconds(600));  // a second after the sweep
  store->Issue();
  EXPECT_EQ(store->Size(), 1u);  // every expired one went, only the new one stays
  EXPECT_FALSE(store->Consume(second));
}

TEST(WSTicketStore, ConcurrentConsumeAdmitsOnlyOne) {
  auto store = NewWSTicketStoreWithTTL(std::chrono::seconds(5));
  for (int round = 0; round < 20; ++round) {
    auto ticket = store->Issue().first;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { admitted += store->Consume(ticket) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
  }
}

}  // namespace
}  // namespace tovarin::middleware
