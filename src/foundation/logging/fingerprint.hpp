// Fingerprints of user texts for log lines: the byte length and the first 8
// lower-case hex digits of the SHA-256, so two lines about one text can be
// matched without the text itself being logged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/logging/logging.hpp"

namespace tovarin::logging {

// (length in bytes, fingerprint). The bytes are taken as they are: no
// trimming, case folding or normalisation.
std::pair<int64_t, std::string> logFingerprint(std::string_view text);

// prompt_len and prompt_sha8, in that order, to append to a line's fields.
std::array<Field, 2> promptShaFields(std::string_view text);

}  // namespace tovarin::logging
