#include "fc/records.hpp"

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::fc {

std::string MarshalToolCalls(const std::vector<ToolCallRec>& records) {
  if (records.empty()) return "";
  return Dump(ToJson(records));
}

std::vector<ToolCallRec> UnmarshalToolCalls(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return {};
  auto records = FromJsonText<std::vector<ToolCallRec>>(trimmed);
  if (!records) return {};
  return *std::move(records);
}

}  // namespace tovarin::fc
