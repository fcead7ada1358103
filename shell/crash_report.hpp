// The desktop program's crash reports: one POST of a small JSON record to
// the local backend's crash route (which relays it to Tovarin Hub) once the
// backend's port is known, before that straight to TOVARIN_HUB_URL, else
// nothing. The failure text is stripped of secrets and personal data first.
// Best effort: one log line per call, nothing reaches the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin::shell {

// The backend's loopback port, set once by the setup step as soon as it is
// chosen; read without waiting.
void set_backend_port(uint16_t port);
std::optional<uint16_t> backend_port();
namespace detail {
// Forgets the port (tests only).
void reset_backend_port();
}  // namespace detail

// Replaces named keys' values, bearer credentials, JSON web tokens, e-mail
// addresses, mobile numbers and API keys, and cuts the text to 8000
// characters. Byte scanners, no regular expressions.
std::string redact_crash_text(std::string_view text);

// The compact body: app_version, platform, reason, source, stack.
std::string crash_report_body(std::string_view redacted);

struct CrashReportOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{5000};
};

// Sends one report (blocks for the exchange); every outcome is one log line.
void report_crash(std::string_view text);
void report_crash(std::string_view text, const CrashReportOptions& options);

}  // namespace tovarin::shell
