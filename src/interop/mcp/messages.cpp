/*
 * Converts RawMessage to and from Json: empty or unparsable text becomes null and no error is
 * reported, while encoding stores the compact dump.
 */
#include "interop/mcp/messages.hpp"

namespace tovarin::interop::mcp {

Json RawMessage::Value() const {
  if (text.empty()) return Json(nullptr);
  auto parsed = ParseJson(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

Json ToJsonValue(const RawMessage& raw) { return raw.Value(); }

Status FromJsonValue(const Json& j, RawMessage& raw) {
  raw.text = Dump(j);
  return Ok();
}

RawMessage RawOf(const Json& j) { return RawMessage{Dump(j)}; }

}  // namespace tovarin::interop::mcp
