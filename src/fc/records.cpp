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

int64_t estimateMessagesTokens(const std::vector<FCMessage>& messages,
                               const std::function<int64_t(std::string_view)>& per_text) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += per_text(m.content) + per_text(m.role);
    if (!m.tool_call_id.empty()) total += per_text(m.tool_call_id);
    for (const auto& c : m.tool_calls) {
      total += per_text(c.id) + per_text(c.function.name) + per_text(c.function.arguments);
    }
  }
  return total;
}

}  // namespace tovarin::fc
