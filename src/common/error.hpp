// Errors as values: a message, the causes it wraps and an optional identity.
// Wrapping keeps the texts ("prefix: cause") and lets callers test a chain for
// a sentinel at any depth, the way the rest of the system classifies failures.
//
// One truthiness rule: a Result<T> or Status tests true when it succeeded.
// An Error never converts to bool (it would read the other way round); ask
// err.ok() for "no error". Early returns use the two macros at the end:
//
//   TOVARIN_TRY(db.Exec(ctx, sql));                     // Status or Result
//   TOVARIN_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, sql));
//
// Both return the failure unchanged; wrap by hand where the caller's text
// needs a prefix.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovarin {

class Error;

// A sentinel is a named error that is compared by identity, never by text.
// Declare them as function-local statics or inline globals: `inline const
// Error kErrFoo = Error::Sentinel("foo");`
class Error {
 public:
  Error() = default;  // the "no error" value; prefer Status/Result over it.

  static Error New(std::string message);
  static Error Sentinel(std::string message);

  // "prefix: cause"; the cause stays findable by IsError.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // Free-form text built around several causes ("%w: %w"): the text is
  // given whole, the causes are searched as a tree.
  static Error WithCauses(std::string message, std::vector<Error> causes);

  const std::string& message() const;
  bool ok() const { return !node_; }

  const std::vector<Error>& causes() const;

  // An error may declare that it also matches another error (a sentinel)
  // besides its own identity and its causes.
  Error& Matches(const Error& sentinel);
  // A custom identity test, called with each candidate target.
  Error& SetIs(std::function<bool(const Error&)> is);

  // Attached payload for typed errors (errors.As): any shared object.
  template <class T>
  Error& SetPayload(std::shared_ptr<T> p) {
    ensure();
    node_->payload = std::move(p);
    node_->payload_type = &typeid(T);
    return *this;
  }
  template <class T>
  std::shared_ptr<T> Payload() const {
    if (!node_ || !node_->payload || node_->payload_type != &typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(node_->payload);
  }

  // Identity: same underlying node (copies of one error are the same error).
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::vector<Error> matches;
    std::function<bool(const Error&)> is;
    std::shared_ptr<void> payload;
    const std::type_info* payload_type = nullptr;
  };
  void ensure();
  std::shared_ptr<Node> node_;
  friend bool IsError(const Error& err, const Error& target);
};

// errors.Is: walks err, its declared matches and all causes (as a tree).
bool IsError(const Error& err, const Error& target);

// errors.As: the first error in the tree carrying a payload of type T.
template <class T>
std::shared_ptr<T> AsError(const Error& err) {
  if (err.ok()) return nullptr;
  if (auto p = err.Payload<T>()) return p;
  for (const auto& c : err.causes()) {
    if (auto p = AsError<T>(c)) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// errors.New with fmt arguments.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// fmt.Errorf("<prefix>: %w", cause) with a formatted prefix.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
inline Error Wrap(const Error& cause, std::string_view prefix) { return Error::Wrap(cause, prefix); }

// The error text of a failed result, or "" when it succeeded.
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace tovarin

#define TOVARIN_CONCAT_INNER_(a, b) a##b
#define TOVARIN_CONCAT_(a, b) TOVARIN_CONCAT_INNER_(a, b)

// Returns the failure of a Status or Result expression from the enclosing
// function (whose return type is any Result or Status).
#define TOVARIN_TRY(expr)                                             \
  do {                                                                \
    auto&& tovarin_try_result_ = (expr);                              \
    if (!tovarin_try_result_) {                                       \
      return ::tovarin::Fail(std::move(tovarin_try_result_).error()); \
    }                                                                 \
  } while (0)

// Evaluates a Result expression; on failure returns it, else moves its value
// into lhs ("auto name", "const auto& name" or an existing variable).
#define TOVARIN_ASSIGN_OR_RETURN(lhs, expr) \
  TOVARIN_ASSIGN_OR_RETURN_IMPL_(TOVARIN_CONCAT_(tovarin_aor_result_, __LINE__), lhs, expr)
#define TOVARIN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                        \
  if (!tmp) return ::tovarin::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<tovarin::Error> : fmt::formatter<std::string_view> {
  auto format(const tovarin::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
