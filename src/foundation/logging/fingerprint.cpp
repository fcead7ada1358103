/*
 * Builds both forms from the raw bytes, so the pair and the log fields agree for the same text.
 */
#include "foundation/logging/fingerprint.hpp"

#include "common/text.hpp"

namespace tovarin::logging {

std::pair<int64_t, std::string> logFingerprint(std::string_view text) {
  return {static_cast<int64_t>(text.size()), SHA8(text)};
}

std::array<Field, 2> promptShaFields(std::string_view text) {
  return {TextLen("prompt", text), TextSha8("prompt", text)};
}

}  // namespace tovarin::logging
