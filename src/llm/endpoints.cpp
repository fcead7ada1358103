/*
 * Turns environment variables into cleaned-up service addresses, falling back to the built-in
 * constants when nothing usable is left after trimming; no state is held between calls.
 */
#include "llm/endpoints.hpp"

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::llm {

namespace {

// Blanks go before slashes, so " gateway/ " yields "gateway", and a lone "/" falls back to the
// default.
std::string Setting(const char* env, const char* def) {
  std::string v = TrimTrailingSlashes(TrimSpace(Getenv(env)));
  return v.empty() ? std::string(def) : v;
}

}  // namespace

std::string DashScopeRoot() { return Setting(kDashScopeRootEnv, kDefaultDashScopeRoot); }
std::string DefaultGatewayBase() { return Setting(kDefaultGatewayEnv, kDefaultGatewayBase); }
std::string RelayHostFragment() {
  std::string v = TrimSpace(Getenv(kRelayHostFragmentEnv));
  return v.empty() ? std::string(kDefaultRelayHostFragment) : ToLower(v);
}
std::string OpenAIPublicBase() { return Setting(kOpenAIPublicBaseEnv, kDefaultOpenAIPublicBase); }
std::string AnthropicPublicBase() { return Setting(kAnthropicPublicBaseEnv, kDefaultAnthropicPublicBase); }
std::vector<std::string> AnthropicBearerHosts() {
  std::string v = TrimSpace(Getenv(kAnthropicBearerHostsEnv));
  // A value of "," is not empty, so it gives an empty list and not the default.
  if (v.empty()) v = kDefaultAnthropicBearerHosts;
  std::vector<std::string> out;
  for (const auto& h : Split(v, ",")) {
    std::string t = ToLower(TrimSpace(h));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tovarin::llm
