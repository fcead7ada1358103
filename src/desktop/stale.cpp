/*
 * Boils a list of elements down to a short fingerprint that depends on their order and on each
 * one's number, role, place and size.
 */
#include "desktop/stale.hpp"

#include "common/text.hpp"

namespace tovarin::desktop {

std::string formatElementFingerprint(const ElementInfo& e) {
  return std::to_string(e.Index) + "|" + e.Role + "|" + std::to_string(e.Bounds.X) + "," + std::to_string(e.Bounds.Y) +
         "," + std::to_string(e.Bounds.Width) + "," + std::to_string(e.Bounds.Height) + "\n";
}

std::string fingerprintElements(const std::vector<ElementInfo>& elements) {
  std::string all;
  for (const auto& e : elements) all += formatElementFingerprint(e);
  // SHA-256 gives 64 hex digits; the first half is kept.
  return SHA256Hex(all).substr(0, 32);
}

}  // namespace tovarin::desktop
