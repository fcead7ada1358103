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
#include <functional>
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

}  // namespace tovarin::llm
