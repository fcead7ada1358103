// POST /api/v1/telemetry/crash: the desktop shell's crash reports, taken only
// from this machine, rate-limited, cut to the known keys, scrubbed and passed
// on to the hub. Every outcome but the loopback refusal answers 202, so the
// shell never retries.
#pragma once

#include <functional>
#include <memory>

#include "foundation/logging/logging.hpp"
#include "net/client.hpp"
#include "net/router.hpp"

namespace tovarin::app {

// Whether the peer address text is a loopback address (127.0.0.0/8, ::1,
// or either mapped into IPv6); false when it does not parse.
bool isLoopbackPeer(const std::string& ip);

// The relay's handler. allow admits one more report (the process-wide
// relayAllow unless a test passes its own window). Mount it behind
// net::BodyLimitAnsweredByHandler(relayBodyLimit) so an oversized body gets
// the relay's own answer rather than the engine's 413.
net::Handler telemetryCrashRelayHandler(logging::Logger log, std::shared_ptr<net::Client> client,
                                        std::function<bool()> allow = nullptr);

// The relay's route on the engine, without the access token.
void mountCrashRelay(net::Engine& engine, logging::Logger log);

}  // namespace tovarin::app
