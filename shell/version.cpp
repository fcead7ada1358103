/*
 * Small helpers without shared state: versions are read leniently into three numbers and compared
 * as such, digests are compared as text, and the clock is read in whole seconds.
 */
#include "shell/version.hpp"

#include <chrono>
#include <limits>

#include "common/text.hpp"

namespace tovarin::shell {
namespace {

uint32_t LeadingNumber(std::string_view piece) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(piece[i] - '0');
    // Tested after each digit, so v is below 2^32 before it is multiplied and cannot overflow 64
    // bits. "64-rc1" gives 64, but "4294967296" gives 0.
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

Version parse_version(std::string_view text) {
  const auto pieces = Split(text, ".");
  uint32_t parts[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) parts[i] = LeadingNumber(pieces[i]);
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
  // Major decides first, then minor, then patch: 5.7.0 is above 5.6.64.
  return parse_version(candidate) > parse_version(current);
}

Status verify_sha256(std::string_view expected, std::string_view actual) {
  if (TrimSpace(expected).empty()) return Fail("manifest 缺少 sha256 字段，拒绝安装（C5：不做零校验更新）");
  // Only the blank test trims, so a digest with a space around it fails here.
  if (expected.size() == actual.size() && ASCIILower(expected) == ASCIILower(actual)) return Ok();
  return Fail(Errorf("sha256 校验失败: 期望 {} 实际 {}", expected, actual));
}

std::filesystem::path prev_backup_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".prev";
  return out;
}

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tovarin::shell
