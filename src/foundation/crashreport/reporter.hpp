// The backend's crash reports to the hub's telemetry endpoint: switched on
// only by configuration, silent on failure, and bounded per process.
#pragma once

#include <memory>
#include <string>

#include "foundation/crashreport/crashreport.hpp"
#include "net/client.hpp"

namespace tovarin::crashreport {

inline constexpr int kMaxReports = 20;
inline constexpr const char* kCrashPath = "/api/v1/telemetry/crash";
// The runtime platform named in backend reports.
inline constexpr const char* kPlatform = "linux";

// TOVARIN_VERSION trimmed, or "dev" when that is empty.
std::string Version();
// The first of TOVARIN_HUB_URL and TOVARIN_HUB_API_URL that is non-empty
// once trimmed, its trailing "/" removed, plus kCrashPath; "" when neither.
std::string resolveEndpoint();
// The crash endpoint; "" when reporting is off.
std::string HubCrashEndpoint();

// The reporter the application root installs with SetReporter: each call
// makes one attempt (at most kMaxReports per reporter, skipped and failed
// ones included), posting {app_version, platform, reason, source "backend",
// stack} with scrubbed texts and a 5 s limit. It never throws.
Reporter NewHubReporter(std::shared_ptr<net::Client> client = nullptr);

}  // namespace tovarin::crashreport
