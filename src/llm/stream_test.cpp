// Producer and relay tasks of streams, abandoned streams, and the test
// reader's view of the streaming rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "llm/stream.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

// Sets a provider because the test reader counts pieces without one as unnamed.
StreamChunk Text(const std::string& s) { return StreamChunk{.content = s, .provider = "p"}; }

// Covers three outcomes of StartStream: the producer returns, it throws, or its task cannot start.
TEST(StreamTest, ProducerClosesOnEveryWayOut) {
  TaskGroup tasks("stream-test");
  auto normal = StartStream(tasks, "normal", 4, [](const Context&, const StreamChannel& out) {
    out->Send(Text("a"));
    // Usage travels on the done piece, which is where the reader's done_usage comes from.
    out->Send(StreamChunk{.done = true, .provider = "p", .token_usage = TokenUsageInfo{.total_tokens = 3}});
  });
  ASSERT_TRUE(normal);
  auto r = testing::ReadStream(*normal);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.content, "a");
  EXPECT_EQ(r.done_usage->total_tokens, 3);

  // A producer that throws still closes its channel (the group reports the failure).
  auto thrown = StartStream(tasks, "throws", 4, [](const Context&, const StreamChannel& out) {
    out->Send(Text("x"));
    // Unwinding destroys the guard that StartStream put in the task, and the guard closes the
    // channel; without it the read below would wait for an end that never comes.
    throw std::runtime_error("producer bug");
  });
  ASSERT_TRUE(thrown);
  EXPECT_TRUE(testing::ReadStream(*thrown).closed);

  ASSERT_TRUE(tasks.Stop(std::chrono::seconds(5)));
  // A stopped group starts nothing: an error and no stream.
  EXPECT_FALSE(StartStream(tasks, "late", 4, [](const Context&, const StreamChannel&) {}));
}

// Without a relay or a tap, a producer learns that its consumer left from the first Send that
// fails.
TEST(StreamTest, DroppedReceiverStopsTheProducer) {
  TaskGroup tasks("stream-test");
  std::promise<int> sent_before_stop;
  auto rx = StartStream(tasks, "endless", 2, [&](const Context& ctx, const StreamChannel& out) {
    int n = 0;
    while (out->Send(ctx, Text("x"))) ++n;
    sent_before_stop.set_value(n);
  });
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rx->Receive());
  rx->Drop();  // the consumer leaves without draining
  auto f = sent_before_stop.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One piece was received and two fit in the channel, which makes three; the bound of four leaves
  // one to spare.
  EXPECT_LE(f.get(), 4);
  // The promise is captured by reference and is destroyed before the group, so the task has to be
  // finished here.
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
}

// The opposite of the plain producer above: behind a relay, the producer must not notice that the
// consumer left.
TEST(StreamTest, RelayDrainsItsInputWhenTheConsumerLeaves) {
  TaskGroup tasks("stream-test");
  constexpr int kPieces = 100;
  // Atomic because the producer's task increments it while the relay runs in another one.
  std::atomic<int> produced{0};
  auto input = StartStream(tasks, "producer", 2, [&](const Context& ctx, const StreamChannel& out) {
    for (int i = 0; i < kPieces; ++i) {
      // Leaving early here would keep produced below kPieces, which is how a relay that stopped
      // draining would show up.
      if (!out->Send(ctx, Text("x"))) return;
      ++produced;
    }
    out->Send(ctx, StreamChunk{.done = true, .provider = "p", .token_usage = TokenUsageInfo{.total_tokens = 42}});
  });
  ASSERT_TRUE(input);
  std::promise<std::pair<std::optional<TokenUsageInfo>, bool>> ended;
  // A plain int is enough: only the relay's task writes it, and the test reads it after the future
  // that on_end fulfils.
  int seen = 0;
  auto out = StartRelay(tasks, "relay", 2, std::move(*input),
                        RelayHooks{.on_piece = [&](StreamChunk&) { ++seen; },
                                   .on_end =
                                       [&](const std::optional<TokenUsageInfo>& u, bool gone) {
                                         ended.set_value({u, gone});
                                       }});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Receive());
  // Leaves after a single piece, long before the usage at the very end has been sent.
  out->Drop();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [usage, gone] = f.get();
  EXPECT_TRUE(gone);
  // The usage was on the last piece, so having it here shows that the relay read on to the end of
  // its input.
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 42);
  EXPECT_EQ(produced.load(), kPieces);
  // The hook sees the 100 text pieces and the done piece, 101 in all, including those that were
  // dropped.
  EXPECT_EQ(seen, kPieces + 1);
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
}

TEST(StreamTest, RelayForwardsAndClosesAfterItsInput) {
  TaskGroup tasks("stream-test");
  auto input = StartStream(tasks, "producer", 4, [](const Context&, const StreamChannel& out) {
    // Has no provider; the hook below fills it in.
    out->Send(StreamChunk{.content = "a"});
    out->Send(StreamChunk{.content = "b", .done = true});
  });
  ASSERT_TRUE(input);
  // Starts as true so that the final check passes only if on_end ran and reported a consumer that
  // stayed.
  bool consumer_gone = true;
  auto out =
      StartRelay(tasks, "relay", 4, std::move(*input),
                 RelayHooks{.on_piece = [](StreamChunk& c) { c.provider = "pool"; },
                            .on_end = [&](const std::optional<TokenUsageInfo>&, bool gone) { consumer_gone = gone; }});
  ASSERT_TRUE(out);
  auto r = testing::ReadStream(*out);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.content, "ab");
  // No unnamed piece means that the hook's change was made before the piece was forwarded.
  EXPECT_EQ(r.unnamed_pieces, 0u);
  // StartRelay closes the output before it calls on_end, so the reader can see the close first.
  // Stopping the group waits for the task, and only then can consumer_gone be read.
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
  EXPECT_FALSE(consumer_gone);
}

TEST(StreamTest, ReaderTakesToolCallsFromTheLastDonePieceAndStopsAtAnError) {
  // The test is the sender here and no reader runs yet, so the capacity must cover all seven
  // pieces.
  auto ch = MakeChannel<StreamChunk>(16);
  const ToolCall a{.id = "1", .type = "function", .function = {.name = "a", .arguments = "{}"}};
  const ToolCall b{.id = "2", .type = "function", .function = {.name = "b", .arguments = "{}"}};
  ch->Send(StreamChunk{.content = "x", .reasoning = "r", .provider = "p"});
  // Usage on a piece that is not done; the later total of 9 must replace this 1, not add to it.
  ch->Send(StreamChunk{.provider = "p", .token_usage = TokenUsageInfo{.total_tokens = 1}});
  ch->Send(StreamChunk{.done = true, .provider = "p", .tool_calls = {a, b}});
  // Repeats both tool calls, now with usage. The reader must end up with two calls, not four, so
  // it replaces the list instead of appending.
  ch->Send(StreamChunk{
      .done = true, .provider = "p", .tool_calls = {a, b}, .token_usage = TokenUsageInfo{.total_tokens = 9}});
  // Text after a done piece still counts, which is where the y in "xy" comes from. The empty
  // provider makes this the one unnamed piece.
  ch->Send(StreamChunk{.content = "y", .provider = ""});
  ch->Send(StreamChunk{.done = true, .provider = "p", .error = Error::New("broken")});
  ch->Send(StreamChunk{.content = "after the error", .provider = "p"});
  ch->Close();
  StreamReceiver rx(ch);
  auto r = testing::ReadStream(rx);
  EXPECT_EQ(r.content, "xy");
  EXPECT_EQ(r.reasoning, "r");
  EXPECT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.usage->total_tokens, 9);
  EXPECT_EQ(r.done_usage->total_tokens, 9);
  EXPECT_EQ(r.error.message(), "broken");
  // The error piece was also marked done, so this flag stays false.
  EXPECT_FALSE(r.error_without_done);
  EXPECT_EQ(r.unnamed_pieces, 1u);
  // The piece after the error is counted, but its text is not in the content.
  EXPECT_EQ(r.pieces_after_error, 1u);
  EXPECT_EQ(r.done_pieces, 3u);
}

// The taps keep the relay's rules with the hooks in the producer's thread.
TEST(StreamTest, TapDrainsItsInputWhenTheConsumerLeaves) {
  TaskGroup tasks("stream-test");
  StreamTaps taps;
  constexpr int kPieces = 100;
  std::atomic<int> produced{0};
  // Holds the producer back until the tap is attached, so that every piece is sent with the hooks
  // in place.
  std::promise<void> go;
  // Shared because the producer's lambda is stored in a std::function, which needs a copyable
  // callable, and a plain future can only be moved.
  auto go_f = go.get_future().share();
  auto input = StartStream(tasks, "producer", 2, [&, go_f](const Context& ctx, const StreamChannel& out) {
    go_f.wait();
    for (int i = 0; i < kPieces; ++i) {
      if (!out->Send(ctx, Text("x"))) return;
      ++produced;
    }
    out->Send(ctx, StreamChunk{.done = true, .provider = "p", .token_usage = TokenUsageInfo{.total_tokens = 42}});
  });
  ASSERT_TRUE(input);
  std::promise<std::pair<std::optional<TokenUsageInfo>, bool>> ended;
  int seen = 0;
  auto out = taps.Attach(std::move(*input), RelayHooks{.on_piece = [&](StreamChunk&) { ++seen; },
                                                       .on_end =
                                                           [&](const std::optional<TokenUsageInfo>& u, bool gone) {
                                                             ended.set_value({u, gone});
                                                           }});
  ASSERT_TRUE(out);
  go.set_value();
  ASSERT_TRUE(out->Receive());
  // From here the tap's keep_draining lets the producer's sends go on succeeding, though nobody
  // reads the pieces.
  out->Drop();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [usage, gone] = f.get();
  EXPECT_TRUE(gone);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 42);
  // All 100 sends succeeded, so the producer never took its early return.
  EXPECT_EQ(produced.load(), kPieces);
  EXPECT_EQ(seen, kPieces + 1);
  // The tap calls on_end before it removes the stream from the registry, so the future alone does
  // not prove that Live is back to 0. Waiting for the producer's task does.
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(taps.Live(), 0u);
}

// A piece taken before the hooks were attached goes back first, pieces
// already queued pass the hooks too, and on_end has run when the consumer
// sees the close; an input whose producer already ended is relayed the same way.
TEST(StreamTest, TapPutsTheFirstPieceBackAndEndsBeforeTheClose) {
  // An open channel takes the tap, while a closed one makes Attach relay the leftovers through a
  // new channel; the consumer must see the same in both cases.
  for (bool producer_ended : {false, true}) {
    SCOPED_TRACE(producer_ended ? "producer already ended" : "producer still running");
    auto ch = MakeChannel<StreamChunk>(8);
    ch->Send(StreamChunk{.content = "a"});
    ch->Send(StreamChunk{.content = "b"});
    if (producer_ended) {
      ch->Send(StreamChunk{.done = true, .token_usage = TokenUsageInfo{.total_tokens = 5}});
      ch->Close();
    }
    StreamReceiver input(ch);
    // Takes "a" out before any hook exists; Attach gets it back as the front piece.
    auto first = input.Receive();
    ASSERT_TRUE(first);
    StreamTaps taps;
    std::atomic<bool> ended{false};
    std::optional<TokenUsageInfo> usage;
    auto out = taps.Attach(std::move(input),
                           RelayHooks{.on_piece = [](StreamChunk& c) { c.provider = "pool"; },
                                      .on_end =
                                          [&](const std::optional<TokenUsageInfo>& u, bool) {
                                            usage = u;
                                            ended = true;
                                          }},
                           std::move(*first));
    ASSERT_TRUE(out);
    if (!producer_ended) {
      // Sent after the attach, so on_piece runs inside this Send and on_end inside the Close, both
      // in the test's own thread.
      ch->Send(StreamChunk{.done = true, .token_usage = TokenUsageInfo{.total_tokens = 5}});
      ch->Close();
    }
    std::string content;
    while (auto piece = out->Receive()) {
      // Holds for "a" as well, which shows that the front piece goes through the hook like the
      // others.
      EXPECT_EQ(piece->provider, "pool");
      content += piece->content;
    }
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(content, "ab");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->total_tokens, 5);
  }
}

// The producer closes while the consumer attaches the tap at the first piece:
// whichever wins, the stream's end is seen once, before its consumer sees
// the close (a tap slipped in while the channel was closing never heard of
// the close, and its usage waited for the stop).
TEST(StreamTest, ATapAttachedWhileTheStreamClosesStillEndsOnce) {
  // The race depends on timing, so many short streams are run to meet both orders.
  constexpr int kStreams = 2000;
  TaskGroup tasks("tap-race");
  StreamTaps taps;
  std::atomic<int> ends{0};
  int late = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto rx = StartStream(tasks, "short", 1, [](const Context& ctx, const StreamChannel& out) {
      (void)out->Send(ctx, StreamChunk{.content = "x", .done = true});
    });
    ASSERT_TRUE(rx);
    // Once this piece has arrived, the producer has only its close left, which now races with the
    // attach below.
    auto first = rx->Receive();
    ASSERT_TRUE(first);
    // Shared with the hook because a late on_end may run only in the Stop below, after this
    // iteration is over.
    auto mine = std::make_shared<std::atomic<int>>(0);
    auto out = taps.Attach(std::move(*rx), RelayHooks{.on_end = [mine, &ends](const std::optional<TokenUsageInfo>&, bool) {
                                                    ++*mine;
                                                    ++ends;
                                                  }},
                           std::move(*first));
    ASSERT_TRUE(out);
    while (out->Receive()) {
    }
    // Read right after the close was seen: 0 means the end came too late, 2 that it was reported
    // twice.
    if (mine->load() != 1) ++late;
  }
  EXPECT_EQ(late, 0) << "streams whose end was not seen by their close";
  // Runs on_end for streams still registered, so the total below tells lost or doubled ends apart
  // from merely late ones.
  taps.Stop();
  EXPECT_EQ(ends.load(), kStreams);
  ASSERT_TRUE(tasks.Stop(std::chrono::seconds(10)));
}

// Stop ends the reading at once: on_end runs with what was seen, the
// producer's next piece fails, the consumer sees the end, and nothing new
// can be attached.
TEST(StreamTest, StoppingTheTapsEndsTheirStreams) {
  // No task is involved: the test itself sends, so the hooks run in this thread and plain
  // variables are enough.
  auto ch = MakeChannel<StreamChunk>(8);
  StreamTaps taps;
  int ends = 0;
  std::optional<TokenUsageInfo> usage;
  auto out = taps.Attach(StreamReceiver(ch), RelayHooks{.on_end = [&](const std::optional<TokenUsageInfo>& u, bool) {
                           ++ends;
                           usage = u;
                         }});
  ASSERT_TRUE(out);
  ASSERT_TRUE(ch->Send(StreamChunk{.content = "a", .token_usage = TokenUsageInfo{.total_tokens = 3}}));
  taps.Stop();
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(usage);
  // The total was kept from the piece sent before the stop, since no done piece ever came.
  EXPECT_EQ(usage->total_tokens, 3);
  EXPECT_FALSE(ch->Send(StreamChunk{.content = "b"}));
  // The stop closes the receiving side, so even the unread "a" is no longer delivered.
  EXPECT_FALSE(out->Receive());
  ch->Close();
  // The stop already reported the end, so the later close must not report it again.
  EXPECT_EQ(ends, 1);
  // This channel is new and open, so the refusal comes from the stopped registry and not from the
  // input.
  EXPECT_FALSE(taps.Attach(StreamReceiver(MakeChannel<StreamChunk>(1)), {}));
}

}  // namespace
}  // namespace tovarin::llm
