/*
 * Writes stamped lines to standard error, or hands the bare text to a capture when one is
 * installed. The process-wide sink points to the newest capture's state. A capture swaps its own
 * state in on construction and puts the previous one back on destruction, so captures must end in
 * reverse order of creation.
 */
#include "foundation/logging/plain.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/no_destructor.hpp"

namespace tovarin::logging {

struct ScopedPlainCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

struct Sink {
  std::mutex mu;
  std::shared_ptr<ScopedPlainCapture::State> capture;
};

Sink& TheSink() {
  static NoDestructor<Sink> sink;
  return *sink;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing more to do
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void PlainLine(std::string_view text) {
  Sink& sink = TheSink();
  std::shared_ptr<ScopedPlainCapture::State> capture;
  {
    // Only the pointer is copied under the sink's lock. Shared ownership keeps the state valid if
    // the capture ends meanwhile, and the two locks are not held together.
    std::lock_guard lk(sink.mu);
    capture = sink.capture;
  }
  if (capture) {
    std::lock_guard lk(capture->mu);
    capture->lines.emplace_back(text);
    return;
  }
  WriteAll(STDERR_FILENO, detail::StampPlainLine(std::time(nullptr), text));
}

ScopedPlainCapture::ScopedPlainCapture() : state_(std::make_shared<State>()) {
  Sink& sink = TheSink();
  std::lock_guard lk(sink.mu);
  previous_ = std::exchange(sink.capture, state_);
}

ScopedPlainCapture::~ScopedPlainCapture() {
  Sink& sink = TheSink();
  std::lock_guard lk(sink.mu);
  sink.capture = std::move(previous_);
}

std::vector<std::string> ScopedPlainCapture::Lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

}  // namespace tovarin::logging

namespace tovarin::logging::detail {

std::string StampPlainLine(std::time_t when, std::string_view text) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  // The 2 covers the blank and the newline, so the appends fit the reserved space.
  line.reserve(n + 2 + text.size());
  line.append(stamp, n);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  return line;
}

}  // namespace tovarin::logging::detail
