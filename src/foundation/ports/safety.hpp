// The content safety check as a port.
#pragma once

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::ports {

// The verdict key is written even when false, while both texts disappear when empty, so a default
// result encodes as {"blocked":false}.
struct SafetyResult {
  static constexpr std::string_view kRecordName = "SafetyResult";
  bool blocked = false;
  std::string block_reason;
  std::string sanitized;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Blocked", "blocked", r.blocked);
    v("BlockReason", "block_reason,omitempty", r.block_reason);
    v("Sanitized", "sanitized,omitempty", r.sanitized);
  }
};

class SafetyFilter {
 public:
  virtual ~SafetyFilter() = default;
  // A blocked text is reported inside a successful Result, so callers must look at blocked as well
  // as at the error.
  virtual Result<SafetyResult> Check(const Context& ctx, const std::string& text) = 0;
};

}  // namespace tovarin::ports
