/*
 * Turns a suspend record into marker text and back; both directions use the same prefix constant
 * and the same record fields, so a change to either affects both.
 */
#include "fc/suspend_marker.hpp"

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "fc/arg_decoder.hpp"

namespace tovarin::fc {

std::string BuildAsyncSuspendMarker(const std::string& task_id, const std::string& tool_call_id,
                                    const std::string& tool_name) {
  AsyncSuspendResult rec{task_id, tool_call_id, tool_name, true};
  return std::string(kAsyncSuspendPrefix) + DumpEscaped(ToJson(rec));
}

ParsedAsyncSuspend ParseAsyncSuspendMarker(std::string_view text) {
  ParsedAsyncSuspend out;
  if (text.size() < kAsyncSuspendPrefix.size() || !HasPrefix(text, kAsyncSuspendPrefix)) return out;
  out.is_marker = true;
  auto decoded = DecodeJsonText(text.substr(kAsyncSuspendPrefix.size()), "async suspend marker");
  if (!decoded || !FromJson(ToOrdered(*decoded), out.result)) {
    // Resetting the whole record keeps ids from a half-read body out of the result. A body that
    // decodes skips this, so a dispatched value of false in it stays false.
    out.result = AsyncSuspendResult{};
    out.result.dispatched = true;
  }
  return out;
}

}  // namespace tovarin::fc
