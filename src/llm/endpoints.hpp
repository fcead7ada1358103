// Addresses of outside model services that the built-in models and the
// routing rules name. Each is a setting read from the environment at every
// call, so tests can point them at loopback fakes:
//   TOVARIN_DASHSCOPE_ROOT        the DashScope service root (scheme and host, no path)
//   TOVARIN_NEWAPI_DEFAULT_BASE   the gateway used when "newapi_base_url" is not configured
//   TOVARIN_RELAY_HOST_FRAGMENT   the host-name fragment of the hosted model relay
#pragma once

#include <string>

namespace tovarin::llm {

inline constexpr const char* kDashScopeRootEnv = "TOVARIN_DASHSCOPE_ROOT";
inline constexpr const char* kDefaultGatewayEnv = "TOVARIN_NEWAPI_DEFAULT_BASE";
inline constexpr const char* kRelayHostFragmentEnv = "TOVARIN_RELAY_HOST_FRAGMENT";

inline constexpr const char* kDefaultDashScopeRoot = "https://dashscope.aliyuncs.com";
inline constexpr const char* kDefaultGatewayBase = "http://localhost:3000";
inline constexpr const char* kDefaultRelayHostFragment = "relay.tovarin.";

// Each: the variable (trimmed, trailing "/" removed) or the default.
std::string DashScopeRoot();
std::string DefaultGatewayBase();
std::string RelayHostFragment();
// The host (and port) of DashScopeRoot() / DefaultGatewayBase(), lower case,
// without scheme or path ("localhost:3000").
std::string DashScopeHost();
std::string DefaultGatewayHostPort();

}  // namespace tovarin::llm
