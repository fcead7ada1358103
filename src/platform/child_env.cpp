/*
 * Turns the process environment into NAME=value strings for a child, dropping each entry whose
 * upper-cased name is listed or has a listed suffix.
 */
#include "platform/child_env.hpp"

#include <array>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::platform {

bool IsSecretEnvName(std::string_view name) {
  const std::string upper = ASCIIUpper(name);
  // TOVARIN_MASTER_KEY ends in none of the suffixes below, so this list alone holds it back.
  static constexpr std::array<std::string_view, 3> kNamed = {"TOVARIN_MASTER_KEY", "TOVARIN_AUTH_JWT_SECRET",
                                                             "TOVARIN_INBOUND_WEBHOOK_SECRET"};
  for (auto n : kNamed) {
    if (upper == n) return true;
  }
  static constexpr std::array<std::string_view, 4> kSuffixes = {"_API_KEY", "_TOKEN", "_SECRET", "_PASS"};
  for (auto s : kSuffixes) {
    if (HasSuffix(upper, s)) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (const auto& [name, value] : Environ()) {
    if (IsSecretEnvName(name)) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace tovarin::platform
