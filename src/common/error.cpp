/*
 * An Error is a handle to a shared node, and a null node means no error. The factories make a
 * fresh node each time, so copies keep their identity and equal texts do not create one. IsError
 * searches these nodes depth first.
 */
#include "common/error.hpp"

namespace tovarin {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

void Error::ensure() {
  if (!node_) node_ = std::make_shared<Node>();
}

Error Error::New(std::string message) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->message = std::move(message);
  return e;
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  // Wrapping "no error" still gives a failure, with the prefix alone as its text and no cause.
  if (cause.ok()) return New(std::string(prefix));
  Error e = New(std::string(prefix) + ": " + cause.message());
  e.node_->causes.push_back(cause);
  return e;
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error e = New(std::move(message));
  for (auto& c : causes) {
    if (!c.ok()) e.node_->causes.push_back(std::move(c));
  }
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

Error& Error::Matches(const Error& sentinel) {
  ensure();
  // Changes the shared node, so existing copies of this error gain the match too.
  node_->matches.push_back(sentinel);
  return *this;
}

Error& Error::SetIs(std::function<bool(const Error&)> is) {
  ensure();
  node_->is = std::move(is);
  return *this;
}

bool IsError(const Error& err, const Error& target) {
  // Two "no error" values match each other; one alone matches nothing.
  if (!err.node_ || !target.node_) return !err.node_ && !target.node_;
  if (err.node_ == target.node_) return true;
  for (const auto& m : err.node_->matches) {
    if (IsError(m, target)) return true;
  }
  if (err.node_->is && err.node_->is(target)) return true;
  for (const auto& c : err.node_->causes) {
    if (IsError(c, target)) return true;
  }
  return false;
}

}  // namespace tovarin
