// Producer and relay tasks of streamed model calls. Each stream has one
// producer task, the only sender on its channel, which closes the channel on
// every way out; a relay re-streams another stream under the same rule.
// Both run in a TaskGroup, so the ordered stop waits for them.
//
// Abandoned streams: dropping the StreamReceiver closes the channel for its
// sender; a producer stops at the first Send that fails. A relay whose
// consumer is gone keeps draining its input without forwarding, so the
// producer behind it finishes and the call's usage is still known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/task_group.hpp"
#include "llm/router.hpp"

namespace tovarin::llm {

// The producer's body: sends on out (each Send may fail once the consumer
// left; stop then) and returns; the channel is closed after it returns,
// throws or fails to start.
using StreamProducer = std::function<void(const Context& task_ctx, const StreamChannel& out)>;

// Makes a channel of the given capacity, starts produce on tasks and returns
// the consumer's end. Fails, with no stream, when the task cannot start.
Result<StreamReceiver> StartStream(TaskGroup& tasks, std::string name, size_t capacity, StreamProducer produce);

struct RelayHooks {
  // Each input piece before it is forwarded (also while draining); may change it.
  std::function<void(StreamChunk& piece)> on_piece;
  // Once, after the input was closed and drained: the last usage seen on any
  // piece, and whether the consumer had gone before the end.
  std::function<void(const std::optional<TokenUsageInfo>& last_usage, bool consumer_gone)> on_end;
};

// Re-streams input into a new channel of the given capacity; the output is
// closed when the input has been closed and drained.
Result<StreamReceiver> StartRelay(TaskGroup& tasks, std::string name, size_t capacity, StreamReceiver input,
                                  RelayHooks hooks);

// Runs relay hooks over a stream without a relay task: the hooks run in the
// producer's own thread as it sends, and the consumer reads the producer's
// channel directly, so a piece crosses one thread hand-off instead of two.
// The rules of StartRelay hold: a consumer that left makes the producer's
// pieces go through the hooks and be dropped until it ends; on_end runs once,
// before the consumer can see the close. Stop() plays the relay group's stop.
class StreamTaps {
 public:
  StreamTaps();
  ~StreamTaps();  // Stop()
  StreamTaps(const StreamTaps&) = delete;
  StreamTaps& operator=(const StreamTaps&) = delete;

  // Hooks input's channel and hands the same channel back as the output.
  // front is a piece the caller already took from input: it goes first, and
  // through on_piece. Fails once stopped, or when input is already closed
  // (its producer has ended: then on_end runs at once, in this thread, and
  // the buffered pieces are relayed as they are).
  Result<StreamReceiver> Attach(StreamReceiver input, RelayHooks hooks,
                                std::optional<StreamChunk> front = std::nullopt);

  // Ends the reading of every attached stream: its producer stops at its
  // next piece, and its on_end runs now (unless it already did) with what
  // was seen so far. When this returns no hook of any stream runs any more.
  // Later Attach calls fail.
  void Stop();

  size_t Live() const;

 private:
  struct State;
  struct Registry;
  std::shared_ptr<Registry> reg_;
};

}  // namespace tovarin::llm
