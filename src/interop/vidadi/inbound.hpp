// Signed inbound events: an outside system fires the user's event-triggered
// scheduled tasks by posting to POST /api/v1/inbound/events/:eventName. No
// access token guards the route; its one proof of origin is the signature
// "X-Tovarin-Signature: sha256=<hex HMAC-SHA256>" under the process's inbound
// secret.
//
// Two forms are accepted. Without "X-Tovarin-Timestamp" the HMAC covers the
// body alone. With it (decimal Unix seconds) the HMAC covers the timestamp
// text, ".", and the body; such a request must lie within 300 s of this
// machine's clock, and each accepted signature is taken once only, so a
// captured request cannot fire the same tasks again later.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/time.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"

namespace tovarin::interop::vidadi {

// The deadline for listing and starting the matching tasks.
inline constexpr std::chrono::seconds inboundHandlerTimeout{30};
// The longest body read; a longer one answers 413.
inline constexpr int64_t kInboundMaxBodyBytes = 1 << 20;
// How far a signed timestamp may lie from the server's clock.
inline constexpr std::chrono::seconds kInboundTimestampWindow{300};
inline constexpr std::string_view kInboundSignatureHeader = "X-Tovarin-Signature";
inline constexpr std::string_view kInboundTimestampHeader = "X-Tovarin-Timestamp";

struct inboundFailedEntry {
  static constexpr std::string_view kRecordName = "inboundFailedEntry";
  std::string id;
  std::string error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Error", "error", r.error);
  }
};

struct inboundEventResponse {
  static constexpr std::string_view kRecordName = "inboundEventResponse";
  std::string event;
  int64_t matched = 0;
  std::vector<std::string> triggered;       // never null
  std::vector<inboundFailedEntry> failed;   // never null
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Event", "event", r.event);
    v("Matched", "matched", r.matched);
    v("Triggered", "triggered", r.triggered);
    v("Failed", "failed", r.failed);
  }
};

// "sha256=" and the hex HMAC-SHA256 of payload under secret (either letter
// case), compared in constant time.
bool verifyInboundSignature(std::string_view secret, std::string_view payload, std::string_view header);

class InboundHandler {
 public:
  // engine may be absent: valid events then answer 503. clock: the one the
  // timestamp window is read on (the system clock when null).
  InboundHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine, logging::Logger logger, std::string secret,
                 std::shared_ptr<Clock> clock = nullptr);

  void HandleEvent(net::Request& c);

 private:
  // Empty when the request's signature holds (and, with a timestamp, is
  // fresh and new); else the status, the answer's text and the log reason.
  struct refusal {
    int status = 0;
    std::string error;
    std::string reason;
  };
  refusal checkSignature(net::Request& c, const std::string& body);

  std::shared_ptr<fc::handler::ScheduleEngine> engine_;
  logging::Logger logger_;
  std::string secret_;
  std::shared_ptr<Clock> clock_;
  // Accepted timestamped signatures (the digest bytes) and their
  // timestamps, kept until they leave the window.
  std::mutex seen_mu_;
  std::map<std::string, int64_t> seen_;
};

std::shared_ptr<InboundHandler> NewInboundHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine,
                                                  logging::Logger logger, std::string secret,
                                                  std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::interop::vidadi
