// The pieces both kinds of streamed turn share: the turn's one stream with
// its lock, the heartbeat's stop signal, and a scope guard.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <memory>
#include <mutex>
#include <string_view>

#include "chat/handler/sse_helpers.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "net/sse.hpp"

namespace tovarin::chat::handler {

// One event payload from its keys and values.
inline SortedJson frameOf(std::initializer_list<std::pair<const std::string, SortedJson>> kv) {
  SortedJson j = SortedJson::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

// The frame of a loop's tool event: "params" for "tool_start", "result"
// for every other type.
inline SortedJson toolEventFrame(const std::string& event_type, const std::string& id, const std::string& name,
                                 const std::string& params, const std::string& result) {
  SortedJson frame = frameOf({{"type", event_type}, {"tool_call_id", id}, {"tool_name", name}});
  if (event_type == "tool_start") {
    frame["params"] = params;
  } else {
    frame["result"] = result;
  }
  return frame;
}

// The turn's one stream: every frame (of the request task and of the
// heartbeat) is written whole, followed by its padding, under one lock.
// Without a stream nothing is written; once the handler returned the
// writer is inert.
class TurnStream {
 public:
  explicit TurnStream(std::shared_ptr<net::SseWriter> w) : w_(std::move(w)) {}
  bool Open() const { return w_ != nullptr; }
  void Frame(const SortedJson& frame) {
    if (!w_) return;
    std::lock_guard lock(mu_);
    writeSSE(*w_, frame);
    flushWithPadding(w_.get());
  }
  void Text(std::string_view text) {
    if (!w_) return;
    std::lock_guard lock(mu_);
    (void)w_->WriteRaw(text);
    flushWithPadding(w_.get());
  }

 private:
  std::shared_ptr<net::SseWriter> w_;
  std::mutex mu_;
};

// The heartbeat task's stop signal and its end, so the request can stop it
// and wait for it before returning.
struct HeartbeatState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool finished = false;
  CancelFunc cancel;

  void Stop() {
    std::unique_lock lock(mu);
    stop = true;
    if (cancel) cancel();
    cv.wait(lock, [this] { return finished; });
  }
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
};

// Scope guard: runs fn when the scope ends, whatever the way out.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (!fn_) return;
    try {
      fn_();
    } catch (...) {
    }
  }

 private:
  std::function<void()> fn_;
};

}  // namespace tovarin::chat::handler
