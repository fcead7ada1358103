// The call context: cancellation, deadline and typed values, handed as the
// first argument to every blocking call. Cheap to copy; immutable once made.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace tovarin {

// "context canceled" / "context deadline exceeded": matched by identity and,
// by some callers, by substring.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// A key for a context value. Identity is the key object's address, so two
// keys with one name are still different keys; declare each once
// (an inline global or function-local static) and share it.
class ContextKeyBase {
 public:
  explicit ContextKeyBase(std::string name) : name_(std::move(name)) {}
  ContextKeyBase(const ContextKeyBase&) = delete;
  ContextKeyBase& operator=(const ContextKeyBase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

template <class T>
class ContextKey : public ContextKeyBase {
 public:
  using ContextKeyBase::ContextKeyBase;
};

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context;

namespace detail {
struct CancelState;
struct ValueNode;
// A child whose end function takes the error it ends with (a clock's own
// deadline ends it with ErrDeadlineExceeded()).
std::pair<Context, std::function<void(const Error&)>> WithCancelCause(const Context& parent);
}  // namespace detail

// Removes an OnDone callback when destroyed (unless it already ran).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }
  // Unregisters; returns true when the callback had not run and never will.
  bool Release();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no values.
  Context() = default;
  static Context Background() { return Context(); }

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled(), ErrDeadlineExceeded(), or a "no error" Error.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Whether this context can ever be cancelled.
  bool Cancellable() const { return static_cast<bool>(cancel_); }

  // Sleeps up to d; wakes early when the context ends. Returns true when it
  // woke because the context ended (then Err() tells why).
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  // Blocks until the context ends (forever for Background()).
  void Wait() const;

  // Calls fn once when the context ends (at once, on this thread, if it
  // already has). The callback runs on the cancelling thread with no lock
  // held; capture by value or shared_ptr.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  // The value under key, or nullptr when absent or of another type.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindAny(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  // Text values: "" when absent or not text.
  std::string Text(const ContextKey<std::string>& key) const {
    const std::string* s = Value(key);
    return s ? *s : std::string();
  }

  // Keeps the values, drops cancellation and deadline: for work that must
  // finish after the caller left (storing a turn, a review).
  Context WithoutCancel() const;
  // Cancellation and deadline from one context, values from another.
  static Context Merge(const Context& cancel_source, const Context& value_source);
  // Cancellation and deadline from cancel_source; a value is looked up in
  // first and, when absent there, in cancel_source.
  static Context MergeValuesFirst(const Context& cancel_source, const Context& first);

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend std::pair<Context, std::function<void(const Error&)>> detail::WithCancelCause(const Context& parent);

  Context WithAny(const ContextKeyBase* key, std::any value) const;
  const std::any* FindAny(const ContextKeyBase* key) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A child that ends when the parent ends or when the returned function is
// called. Always call the function when done to release the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Stops the one thread that fires every deadline of the process, for the
// end of the ordered stop and for tests. Deadlines still pending fire once
// the next deadline added starts the thread again.
void ShutdownDeadlineTimer();
namespace detail {
// Whether the deadline thread runs now (tests).
bool DeadlineTimerRunning();
}  // namespace detail

// Calls cancel when destroyed: the `defer cancel()` of a scope.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace tovarin
