#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// Generous bound for "promptly": far above any wake-up latency, far below a hang.
constexpr auto kPrompt = 10s;

TEST(Channel, ReceiveDrainsAfterCloseThenEnds) {
  Channel<int> ch(4);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, TrySendNeverBlocks) {
  Channel<int> one(1);
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2));  // full: dropped
  EXPECT_EQ(one.TryReceive(), 1);
  EXPECT_EQ(one.TryReceive(), std::nullopt);

  Channel<int> unbuffered(0);
  EXPECT_FALSE(unbuffered.TrySend(1));  // nobody waiting
}

TEST(Channel, CancelledContextWakesBlockedSendPromptly) {
  auto ch = MakeChannel<int>(1);
  ASSERT_TRUE(ch->Send(0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sent = std::async(std::launch::async, [ch, c = ctx] { return ch->Send(c, 1); });
  auto until = std::chrono::steady_clock::now() + kPrompt;
  while (ch->WaitingSenders() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(ch->WaitingSenders(), 1u);  // blocked on the full buffer
  auto start = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(sent.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_EQ(ch->Size(), 1u);  // the cancelled value was not queued
}

TEST(Channel, ProducerReleasedWhenReceiverDestroyed) {
  auto ch = MakeChannel<int>(2);
  auto rx = std::make_unique<Receiver<int>>(ch);
  auto producer = std::async(std::launch::async, [ch] {
    int sent = 0;
    while (ch->Send(sent)) ++sent;  // stops at the first failed send
    return sent;
  });
  EXPECT_EQ(rx->Receive(), 0);
  rx.reset();  // the reader leaves without draining
  ASSERT_EQ(producer.wait_for(kPrompt), std::future_status::ready);
  EXPECT_GE(producer.get(), 1);
  EXPECT_TRUE(ch->ReceiverGone());
  EXPECT_FALSE(ch->TrySend(1));
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
  auto ch = MakeChannel<int>(3);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([ch, p] {
      for (int i = 0; i < kEach; ++i) ch->Send(p * kEach + i);
    });
  }
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch->Close();
  });
  std::vector<int> seen(kProducers * kEach, 0);
  while (auto v = ch->Receive()) ++seen[*v];
  closer.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(Channel, UnbufferedHandsOverToWaitingReceiver) {
  auto ch = MakeChannel<std::string>(0);
  auto got = std::async(std::launch::async, [ch] { return ch->Receive(); });
  EXPECT_TRUE(ch->Send("hello"));
  ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(got.get(), "hello");
}

TEST(Channel, ReceiveUntilReportsWhyItStopped) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), std::chrono::steady_clock::now() + 1ms, out), RecvStatus::kTimeout);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  ASSERT_TRUE(ch.Send(5));
  // A value already there wins over an ended context.
  EXPECT_EQ(ch.ReceiveUntil(ctx, std::chrono::steady_clock::time_point::max(), out), RecvStatus::kValue);
  EXPECT_EQ(out, 5);
  ch.Close();
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), std::chrono::steady_clock::time_point::max(), out),
            RecvStatus::kClosed);
}

}  // namespace
}  // namespace tovarin

namespace tovarin {
namespace {

// A sender tap sees and may change each value in the sender's thread, keeps
// the sender going once the receiver left only when asked to, and runs its
// close hook once, before the receiver sees the close.
TEST(Channel, SenderTapSeesEveryValueAndTheClose) {
  for (bool keep_draining : {false, true}) {
    SCOPED_TRACE(keep_draining ? "keeps draining" : "stops with the receiver");
    auto ch = MakeChannel<int>(4);
    ASSERT_TRUE(ch->Send(1));
    int seen = 0;
    int closes = 0;
    ASSERT_TRUE(ch->SetSenderTap({.on_value =
                                      [&](int& v) {
                                        ++seen;
                                        v *= 10;
                                        return v != 30;  // refuses the 3
                                      },
                                  .on_close = [&] { ++closes; },
                                  .keep_draining = keep_draining},
                                 std::optional<int>(0)));
    ASSERT_TRUE(ch->Send(2));
    EXPECT_FALSE(ch->Send(3));
    EXPECT_EQ(ch->Receive(), 0);  // the value put back at the head
    EXPECT_EQ(ch->Receive(), 10);
    EXPECT_EQ(ch->Receive(), 20);
    ch->CloseReceive();
    EXPECT_EQ(ch->Send(4), keep_draining);
    EXPECT_EQ(ch->TrySend(5), keep_draining);
    ch->Close();
    ch->Close();
    EXPECT_EQ(seen, keep_draining ? 6 : 4);
    EXPECT_EQ(closes, 1);
    // A closed channel takes no tap.
    EXPECT_FALSE(ch->SetSenderTap({}));
  }
}

// A tap offered while the sender is closing is refused: the close hooks
// were already taken, so it would never hear of the close. Here the first
// tap's close hook is where the second one is offered.
TEST(Channel, ATapOfferedWhileClosingIsRefused) {
  auto ch = MakeChannel<int>(1);
  bool offered = false;
  bool accepted = false;
  ASSERT_TRUE(ch->SetSenderTap({.on_close = [&] {
    offered = true;
    accepted = ch->SetSenderTap({});
  }}));
  ch->Close();
  EXPECT_TRUE(offered);
  EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace tovarin
