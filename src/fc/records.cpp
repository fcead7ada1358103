#include "fc/records.hpp"

#include "common/record.hpp"
#include "common/text.hpp"
#include "fc/arg_decoder.hpp"

namespace tovarin::fc {

std::string MarshalToolCalls(const std::vector<ToolCallRec>& records) {
  if (records.empty()) return "";
  return Dump(ToJson(records));
}

std::vector<ToolCallRec> UnmarshalToolCalls(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return {};
  // Stored text comes back from the database as any other outside text: a
  // NUL byte would otherwise end the parse early and drop what follows it.
  auto decoded = DecodeJsonText(trimmed, "stored tool calls");
  if (!decoded) return {};
  auto records = FromJson<std::vector<ToolCallRec>>(ToOrdered(*decoded));
  if (!records) return {};
  // Arguments are a map or absent, as a call's arguments decode; a record
  // with any other kind of value there makes the text unreadable.
  for (const ToolCallRec& r : *records) {
    if (!r.args.is_object() && !r.args.is_null()) return {};
  }
  return *std::move(records);
}

}  // namespace tovarin::fc
