// Addresses of outside model services that the built-in models and the
// routing rules name. Each is a setting read from the environment at every
// call, so tests can point them at loopback fakes:
//   TOVARIN_DASHSCOPE_ROOT        the DashScope service root (scheme and host, no path)
//   TOVARIN_NEWAPI_DEFAULT_BASE   the gateway used when "newapi_base_url" is not configured
//   TOVARIN_RELAY_HOST_FRAGMENT   the host-name fragment of the hosted model relay
//   TOVARIN_OPENAI_PUBLIC_BASE    the public OpenAI API base (with "/v1")
//   TOVARIN_ANTHROPIC_PUBLIC_BASE the public Anthropic API root
//   TOVARIN_ANTHROPIC_BEARER_HOSTS host names (comma-separated) of
//                                 Anthropic-compatible services that take a
//                                 bearer token and extended thinking
#pragma once

#include <string>
#include <vector>

namespace tovarin::llm {

inline constexpr const char* kDashScopeRootEnv = "TOVARIN_DASHSCOPE_ROOT";
inline constexpr const char* kDefaultGatewayEnv = "TOVARIN_NEWAPI_DEFAULT_BASE";
inline constexpr const char* kRelayHostFragmentEnv = "TOVARIN_RELAY_HOST_FRAGMENT";
inline constexpr const char* kOpenAIPublicBaseEnv = "TOVARIN_OPENAI_PUBLIC_BASE";
inline constexpr const char* kAnthropicPublicBaseEnv = "TOVARIN_ANTHROPIC_PUBLIC_BASE";
inline constexpr const char* kAnthropicBearerHostsEnv = "TOVARIN_ANTHROPIC_BEARER_HOSTS";

inline constexpr const char* kDefaultDashScopeRoot = "https://dashscope.aliyuncs.com";
inline constexpr const char* kDefaultGatewayBase = "http://localhost:3000";
inline constexpr const char* kDefaultRelayHostFragment = "relay.tovarin.";
inline constexpr const char* kDefaultOpenAIPublicBase = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAnthropicPublicBase = "https://api.anthropic.com";
inline constexpr const char* kDefaultAnthropicBearerHosts = "api.minimaxi.com";

// Each: the variable (trimmed, trailing "/" removed) or the default.
std::string DashScopeRoot();
std::string DefaultGatewayBase();
std::string RelayHostFragment();
std::string OpenAIPublicBase();
std::string AnthropicPublicBase();
// The bearer-auth host names, lower case, blanks and empty entries dropped.
std::vector<std::string> AnthropicBearerHosts();

}  // namespace tovarin::llm
