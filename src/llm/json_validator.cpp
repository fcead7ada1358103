/*
 * Decodes a JSON text into a map of names to values and checks it against a schema, first the
 * required names, then the expected kinds. Both checks run to their end, so one outcome carries
 * all missing names and all mismatches, and the model can mend them in one go. CorrectionPrompt
 * turns these two lists into the message for it.
 */
#include "llm/json_validator.hpp"

#include <fmt/format.h>

#include <map>

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::llm {

namespace {

// Whether value is of the kind the schema names; kinds the validator does
// not know ("integer", "boolean", "null", ...) are not checked.
bool KindMatches(const std::string& expected, const Json& value) {
  if (expected == "string") return value.is_string();
  if (expected == "number") return value.is_number();
  if (expected == "bool") return value.is_boolean();
  if (expected == "object") return value.is_object();
  if (expected == "array") return value.is_array();
  return true;
}

}  // namespace

std::string actualType(const Json& value) { return JsonKind(value); }

chat::ValidationOutcome JSONValidator::Validate(const std::string& json_text, const chat::OutputSchema* schema) {
  chat::ValidationOutcome out;
  if (!schema) {
    out.valid = true;
    return out;
  }
  std::map<std::string, Json> obj;
  if (auto st = FromJsonText(json_text, obj); !st) {
    out.type_errors.push_back("JSON 格式错误: " + st.error().message());
    return out;
  }
  for (const auto& name : schema->required) {
    // A name whose value is null counts as present; with a and b required, {"b":2} reports only a.
    if (!obj.contains(name)) out.missing.push_back(name);
  }
  for (const auto& [name, expected] : schema->properties) {
    auto it = obj.find(name);
    // An absent name is no type error: if it must be there, the loop above has reported it, and
    // otherwise it is optional.
    if (it == obj.end() || KindMatches(expected, it->second)) continue;
    out.type_errors.push_back(fmt::format("字段 {} 期望类型 {}，实际类型 {}", name, expected, actualType(it->second)));
  }
  out.valid = out.missing.empty() && out.type_errors.empty();
  return out;
}

std::string JSONValidator::CorrectionPrompt(const std::vector<std::string>& missing,
                                            const std::vector<std::string>& type_errors) {
  std::string out = "[SCHEMA_CORRECTION] 上一次工具调用参数校验失败，请修正：\n";
  if (!missing.empty()) out.append("缺失必填字段: ").append(Join(missing, ", ")).append("\n");
  if (!type_errors.empty()) out.append("类型错误: ").append(Join(type_errors, "; ")).append("\n");
  out.append("请重新生成符合 schema 的 JSON 参数。");
  return out;
}

}  // namespace tovarin::llm
