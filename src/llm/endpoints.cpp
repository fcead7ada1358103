#include "llm/endpoints.hpp"

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::llm {

namespace {

std::string Setting(const char* env, const char* def) {
  std::string v = TrimSpace(Getenv(env));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(def) : v;
}

// "https://host:port/path" -> "host:port".
std::string HostPart(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find_first_of("/?#"); p != std::string_view::npos) url = url.substr(0, p);
  return ToLower(url);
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
  if (v.empty()) v = kDefaultAnthropicBearerHosts;
  std::vector<std::string> out;
  for (const auto& h : Split(v, ",")) {
    std::string t = ToLower(TrimSpace(h));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}
std::string DashScopeHost() { return HostPart(DashScopeRoot()); }
std::string DefaultGatewayHostPort() { return HostPart(DefaultGatewayBase()); }

}  // namespace tovarin::llm
