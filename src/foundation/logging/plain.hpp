// The process's plain standard-error log: a few subsystems write tagged
// diagnostic lines ("[FC-DEBUG] …", "compact: …") there instead of through
// the structured logger. Each line is the local date and time, a blank and
// the text, as the standard library logger of the original tooling wrote
// them: "2024/05/01 13:04:05 [TP-GAP-02] safety_termination: …".
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovarin::logging {

// Writes one line (the text, stamped) to standard error in one write, so
// lines of concurrent writers never interleave.
void PlainLine(std::string_view text);

template <class... Args>
void PlainLinef(fmt::format_string<Args...> f, Args&&... args) {
  PlainLine(fmt::format(f, std::forward<Args>(args)...));
}

// For tests: while one lives, plain lines are collected here (their texts,
// without the stamp) instead of going to standard error. Captures nest; the
// newest one receives.
class ScopedPlainCapture {
 public:
  ScopedPlainCapture();
  ~ScopedPlainCapture();
  ScopedPlainCapture(const ScopedPlainCapture&) = delete;
  ScopedPlainCapture& operator=(const ScopedPlainCapture&) = delete;
  std::vector<std::string> Lines() const;

  struct State;  // shared with the writer

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

}  // namespace tovarin::logging

namespace tovarin::logging::detail {
// The stamped line for a moment: "2006/01/02 15:04:05 text\n" in local time.
std::string StampPlainLine(std::time_t when, std::string_view text);
}  // namespace tovarin::logging::detail
