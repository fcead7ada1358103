// Version comparison, digest check and the small helpers of the updates.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tovarin::shell {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "5.6.64" -> 5, 6, 64. Each of the first three dot-separated pieces gives
// its leading ASCII digits; none, or a number above 2^32-1, gives 0; a
// missing piece is 0; later pieces are ignored. Nothing is trimmed.
Version parse_version(std::string_view text);
// Whether candidate is newer than current, comparing the numbers.
bool is_newer_version(std::string_view current, std::string_view candidate);
// Compares the manifest's digest with the computed one (ASCII case ignored,
// texts otherwise unchanged); a blank expected digest is refused.
Status verify_sha256(std::string_view expected, std::string_view actual);
// path with ".prev" appended.
std::filesystem::path prev_backup_path(const std::filesystem::path& path);
// Whole seconds since 1970-01-01 UTC; 0 when the clock stands before it.
uint64_t unix_now_secs();

}  // namespace tovarin::shell
