// A bounded queue between threads with close-and-drain semantics.
//
// - Senders block while it is full; a blocked Send gives up when its context
//   ends, when the channel is closed, or when the receiving side is gone.
// - Close() is the sender's "no more values": receivers still get what is
//   buffered, then an empty result.
// - CloseReceive() (or destroying the Receiver handle) is the receiver's "I
//   am gone": the buffer is dropped and every sender, blocked or later,
//   fails at once, so no producer thread stays stuck on an unread channel.
// - Capacity 0 hands a value over only to a receiver that is waiting for one.
// - A sender tap (SetSenderTap) lets code that owns the receiving end look at
//   and change every value in the sender's own thread as it is sent, and act
//   once at Close(), instead of re-sending through a second channel and
//   thread; it may keep the sender going after the receiver left.
//
// Share a channel through ChannelPtr<T> (MakeChannel); the wake-up state
// lives in a shared core, so contexts cancelled on other threads never touch
// a channel that is already gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.hpp"

namespace tovarin {

enum class RecvStatus { kValue, kClosed, kCanceled, kTimeout };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : core_(std::make_shared<Core>()), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard lk(core_->mu);
    return queue_.size();
  }
  // Closed by the sender (receivers may still drain) or by the receiver.
  bool Closed() const {
    std::lock_guard lk(core_->mu);
    return closed_ || receiver_gone_;
  }
  // Senders blocked right now (lets tests and diagnostics see a stuck producer).
  size_t WaitingSenders() const {
    std::lock_guard lk(core_->mu);
    return waiting_senders_;
  }
  bool ReceiverGone() const {
    std::lock_guard lk(core_->mu);
    return receiver_gone_;
  }

  // Blocks until there is room. False when the channel is closed, the
  // receiver is gone, or (for the ctx form) the context ended first.
  bool Send(T v) { return Send(Context::Background(), std::move(v)); }
  bool Send(const Context& ctx, T v) {
    std::unique_lock lk(core_->mu);
    if (HasRoomLocked() || closed_ || receiver_gone_) return PushLocked(lk, std::move(v));
    if (ctx.Done()) return false;
    DoneRegistration reg = WakeOnDone(ctx, lk);
    ++waiting_senders_;
    core_->not_full.wait(lk, [&] { return HasRoomLocked() || closed_ || receiver_gone_ || ctx.Done(); });
    --waiting_senders_;
    if (closed_ || (!receiver_gone_ && !HasRoomLocked())) return false;
    return PushLocked(lk, std::move(v));
  }

  // Never blocks: false when full, closed or the receiver is gone.
  bool TrySend(T v) {
    std::unique_lock lk(core_->mu);
    if (closed_ || (!receiver_gone_ && !HasRoomLocked())) return false;
    return PushLocked(lk, std::move(v));
  }

  struct SenderTap {
    // Runs on each value as it is sent, in the sender's thread and under the
    // channel's lock (keep it short); false fails that Send and drops the value.
    std::function<bool(T&)> on_value;
    // Runs once, in the closing thread, before receivers can see the close.
    std::function<void()> on_close;
    // Once the receiver is gone, Sends still succeed (values pass on_value
    // and are dropped), so the producer reads its source to the end.
    bool keep_draining = false;
  };
  // Installs the tap. Values already queued pass through on_value now, and
  // front (a value the receiver took before) goes back at the head of the
  // queue, after on_value. False when the sender has begun to close the
  // channel or the receiver has (nothing is installed, front is left as it
  // was).
  bool SetSenderTap(SenderTap tap, std::optional<T>&& front = std::nullopt) {
    std::unique_lock lk(core_->mu);
    // A closing channel counts as closed: its close hooks were already
    // taken, so a tap installed now would never see the close.
    if (closed_ || closing_ || receiver_gone_) return false;
    tap_ = std::make_unique<SenderTap>(std::move(tap));
    auto pass = [&](T& v) { return !tap_->on_value || tap_->on_value(v); };
    std::deque<T> kept;
    if (front && pass(*front)) kept.push_back(std::move(*front));
    for (auto& v : queue_) {
      if (pass(v)) kept.push_back(std::move(v));
    }
    queue_.swap(kept);
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained (or the
  // receiving side was closed).
  std::optional<T> Receive() { return Receive(Context::Background()); }
  // nullopt also when ctx ends first (ctx.Err() tells which).
  std::optional<T> Receive(const Context& ctx) {
    T out;
    if (ReceiveUntil(ctx, SteadyTime::max(), out) == RecvStatus::kValue) return std::optional<T>(std::move(out));
    return std::nullopt;
  }
  std::optional<T> TryReceive() {
    std::unique_lock lk(core_->mu);
    if (queue_.empty() || receiver_gone_) return std::nullopt;
    return PopLocked(lk);
  }

  // The general wait: a value, the end of the channel, the context's end or
  // the deadline, whichever comes first. A value already there wins.
  RecvStatus ReceiveUntil(const Context& ctx, SteadyTime deadline, T& out) {
    std::unique_lock lk(core_->mu);
    auto ready = [&] { return !queue_.empty() || closed_ || receiver_gone_; };
    if (!ready()) {
      if (ctx.Done()) return RecvStatus::kCanceled;
      DoneRegistration reg = WakeOnDone(ctx, lk);
      ++waiting_receivers_;
      // A sender on an unbuffered channel may now hand a value over.
      core_->not_full.notify_all();
      auto pred = [&] { return ready() || ctx.Done(); };
      bool in_time = true;
      if (deadline == SteadyTime::max()) {
        core_->not_empty.wait(lk, pred);
      } else {
        in_time = core_->not_empty.wait_until(lk, deadline, pred);
      }
      --waiting_receivers_;
      if (queue_.empty()) {
        if (receiver_gone_ || closed_) return RecvStatus::kClosed;
        return in_time ? RecvStatus::kCanceled : RecvStatus::kTimeout;
      }
    }
    if (receiver_gone_) return RecvStatus::kClosed;
    if (queue_.empty()) return RecvStatus::kClosed;
    out = PopLocked(lk);
    return RecvStatus::kValue;
  }

  // The sender's close: idempotent; buffered values stay readable.
  void Close() {
    std::function<void()> on_close;
    {
      std::lock_guard lk(core_->mu);
      closing_ = true;
      if (!closed_ && tap_ && tap_->on_close) on_close = std::move(tap_->on_close);
      if (tap_) tap_->on_close = nullptr;
    }
    if (on_close) on_close();
    {
      std::lock_guard lk(core_->mu);
      closed_ = true;
    }
    core_->not_empty.notify_all();
    core_->not_full.notify_all();
  }

  // The receiver's close: drops the buffer and releases every sender.
  void CloseReceive() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
    core_->not_empty.notify_all();
    core_->not_full.notify_all();
  }

 private:
  struct Core {
    std::mutex mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
  };

  bool HasRoomLocked() const {
    if (capacity_ == 0) return queue_.size() < waiting_receivers_;
    return queue_.size() < capacity_;
  }

  bool PushLocked(std::unique_lock<std::mutex>& lk, T v) {
    if (closed_) return false;
    if (receiver_gone_ && !(tap_ && tap_->keep_draining)) return false;
    if (tap_ && tap_->on_value && !tap_->on_value(v)) return false;
    if (receiver_gone_) return true;
    queue_.push_back(std::move(v));
    bool wake = waiting_receivers_ > 0;
    lk.unlock();
    if (wake) core_->not_empty.notify_one();
    return true;
  }

  T PopLocked(std::unique_lock<std::mutex>& lk) {
    T v = std::move(queue_.front());
    queue_.pop_front();
    bool wake = waiting_senders_ > 0;
    lk.unlock();
    if (wake) core_->not_full.notify_one();
    return v;
  }

  // Wakes this channel's waiters when ctx ends; the core is shared so the
  // callback stays valid even if it runs after the wait returned. The lock
  // is let go while registering: a context that just ended runs the
  // callback at once, on this thread. Callers re-check their condition.
  DoneRegistration WakeOnDone(const Context& ctx, std::unique_lock<std::mutex>& lk) {
    if (!ctx.Cancellable()) return {};
    std::shared_ptr<Core> core = core_;
    lk.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lk;
      ~Relock() { lk.lock(); }
    } relock{lk};
    return ctx.OnDone([core] {
      // Taking the lock orders this after the waiter's check of ctx.Done().
      { std::lock_guard lk(core->mu); }
      core->not_full.notify_all();
      core->not_empty.notify_all();
    });
  }

  std::shared_ptr<Core> core_;
  const size_t capacity_;
  std::deque<T> queue_;
  size_t waiting_senders_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
  bool closing_ = false;  // Close() has begun (its hooks may still run)
  bool receiver_gone_ = false;
  std::unique_ptr<SenderTap> tap_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

// Owns the receiving end of a channel: when it is destroyed (or Drop() is
// called) the channel is closed for senders, releasing any that wait.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(ChannelPtr<T> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      Drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { Drop(); }

  std::optional<T> Receive() { return ch_ ? ch_->Receive() : std::nullopt; }
  std::optional<T> Receive(const Context& ctx) { return ch_ ? ch_->Receive(ctx) : std::nullopt; }
  std::optional<T> TryReceive() { return ch_ ? ch_->TryReceive() : std::nullopt; }
  RecvStatus ReceiveUntil(const Context& ctx, SteadyTime deadline, T& out) {
    return ch_ ? ch_->ReceiveUntil(ctx, deadline, out) : RecvStatus::kClosed;
  }
  const ChannelPtr<T>& channel() const { return ch_; }
  explicit operator bool() const { return static_cast<bool>(ch_); }

  void Drop() {
    if (ch_) {
      ch_->CloseReceive();
      ch_.reset();
    }
  }

 private:
  ChannelPtr<T> ch_;
};

}  // namespace tovarin
