#include "llm/stream.hpp"

#include <memory>
#include <utility>

namespace tovarin::llm {

namespace {

// Closes the channel when the task leaves, however it leaves.
struct CloseOnExit {
  StreamChannel ch;
  ~CloseOnExit() {
    if (ch) ch->Close();
  }
};

}  // namespace

Result<StreamReceiver> StartStream(TaskGroup& tasks, std::string name, size_t capacity, StreamProducer produce) {
  StreamChannel ch = MakeChannel<StreamChunk>(capacity);
  auto st = tasks.Go(std::move(name), [ch, produce = std::move(produce)](const Context& task_ctx) {
    CloseOnExit guard{ch};
    produce(task_ctx, ch);
  });
  if (!st) {
    ch->Close();
    return Fail(std::move(st).error());
  }
  return StreamReceiver(ch);
}

Result<StreamReceiver> StartRelay(TaskGroup& tasks, std::string name, size_t capacity, StreamReceiver input,
                                  RelayHooks hooks) {
  // The input's end moves into the task; held by a shared pointer so the
  // task function stays copyable.
  auto in = std::make_shared<StreamReceiver>(std::move(input));
  StreamChannel out = MakeChannel<StreamChunk>(capacity);
  auto st = tasks.Go(std::move(name), [in, out, hooks = std::move(hooks)](const Context& task_ctx) {
    CloseOnExit guard{out};
    std::optional<TokenUsageInfo> last_usage;
    bool consumer_gone = false;
    // The input is read to its end whatever happens to the output: its
    // producer ends with it, and the usage it reports is still counted.
    // Only the stop of the group ends the reading early.
    while (auto piece = in->Receive(task_ctx)) {
      if (hooks.on_piece) hooks.on_piece(*piece);
      if (piece->token_usage) last_usage = piece->token_usage;
      if (!consumer_gone && !out->Send(task_ctx, std::move(*piece))) consumer_gone = true;
    }
    out->Close();
    if (hooks.on_end) hooks.on_end(last_usage, consumer_gone);
  });
  if (!st) {
    out->Close();
    return Fail(std::move(st).error());
  }
  return StreamReceiver(out);
}

}  // namespace tovarin::llm
