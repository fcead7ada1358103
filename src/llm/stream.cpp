#include "llm/stream.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

namespace tovarin::llm {

struct StreamTaps::State {
  std::mutex mu;
  RelayHooks hooks;
  std::optional<TokenUsageInfo> last_usage;
  bool ended = false;
  bool stopped = false;
  std::weak_ptr<Channel<StreamChunk>> channel;

  // Under mu.
  void Piece(StreamChunk& piece) {
    if (hooks.on_piece) hooks.on_piece(piece);
    if (piece.token_usage) last_usage = piece.token_usage;
  }
  // Under mu; once.
  void End(bool consumer_gone) {
    if (ended) return;
    ended = true;
    if (hooks.on_end) hooks.on_end(last_usage, consumer_gone);
  }
};

struct StreamTaps::Registry {
  mutable std::mutex mu;
  bool stopped = false;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<State>> live;
};

StreamTaps::StreamTaps() : reg_(std::make_shared<Registry>()) {}

StreamTaps::~StreamTaps() { Stop(); }

size_t StreamTaps::Live() const {
  std::lock_guard lk(reg_->mu);
  return reg_->live.size();
}

Result<StreamReceiver> StreamTaps::Attach(StreamReceiver input, RelayHooks hooks, std::optional<StreamChunk> front) {
  StreamChannel ch = input.channel();
  if (!ch) return Fail(Errorf("stream: no input"));
  auto state = std::make_shared<State>();
  state->hooks = std::move(hooks);
  state->channel = ch;
  uint64_t id = 0;
  {
    std::lock_guard lk(reg_->mu);
    if (reg_->stopped) return Fail(Errorf("stream: stream tasks stopped"));
    id = reg_->next++;
    reg_->live.emplace(id, state);
  }
  std::weak_ptr<Registry> weak_reg = reg_;
  auto forget = [weak_reg, id] {
    if (auto r = weak_reg.lock()) {
      std::lock_guard lk(r->mu);
      r->live.erase(id);
    }
  };
  Channel<StreamChunk>::SenderTap tap;
  tap.keep_draining = true;
  tap.on_value = [state](StreamChunk& piece) {
    std::lock_guard lk(state->mu);
    if (state->stopped || state->ended) return false;
    state->Piece(piece);
    return true;
  };
  // The channel is still alive while it closes; only a weak link is kept so
  // the state does not hold its own channel.
  tap.on_close = [state, forget] {
    bool gone = false;
    if (auto c = state->channel.lock()) gone = c->ReceiverGone();
    {
      std::lock_guard lk(state->mu);
      state->End(gone);
    }
    forget();
  };
  if (ch->SetSenderTap(std::move(tap), std::move(front))) return input;

  // The producer has already ended: what it left is relayed here, as a
  // relay task would have, and the call ends now.
  std::optional<StreamChunk> first = std::move(front);
  std::vector<StreamChunk> rest;
  if (first) rest.push_back(std::move(*first));
  while (auto piece = input.TryReceive()) rest.push_back(std::move(*piece));
  input.Drop();
  StreamChannel out = MakeChannel<StreamChunk>(std::max<size_t>(rest.size(), 1));
  {
    std::lock_guard lk(state->mu);
    for (auto& piece : rest) {
      state->Piece(piece);
      (void)out->TrySend(std::move(piece));
    }
    state->End(false);
  }
  forget();
  out->Close();
  return StreamReceiver(out);
}

void StreamTaps::Stop() {
  std::map<uint64_t, std::shared_ptr<State>> live;
  {
    std::lock_guard lk(reg_->mu);
    reg_->stopped = true;
    live.swap(reg_->live);
  }
  for (auto& [_, state] : live) {
    StreamChannel ch = state->channel.lock();
    bool gone = ch ? ch->ReceiverGone() : true;
    {
      std::lock_guard lk(state->mu);
      state->stopped = true;
      state->End(gone);
    }
    // The producer's next piece fails, so it stops reading; the consumer
    // sees the end.
    if (ch) ch->CloseReceive();
  }
}

}  // namespace tovarin::llm
