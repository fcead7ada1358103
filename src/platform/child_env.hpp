// The environment handed to child processes that are given none of their own:
// the backend's environment without the secrets it holds, so a shell command
// or script run for the assistant cannot read the master key or model keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovarin::platform {

// True for the backend's own secrets (TOVARIN_MASTER_KEY,
// TOVARIN_AUTH_JWT_SECRET, TOVARIN_INBOUND_WEBHOOK_SECRET) and for every name
// ending in _API_KEY, _TOKEN, _SECRET or _PASS, in any letter case.
bool IsSecretEnvName(std::string_view name);

// The backend's environment (with run-time changes) as "NAME=value" entries,
// secrets removed, sorted by name.
std::vector<std::string> ChildEnvironment();

}  // namespace tovarin::platform
