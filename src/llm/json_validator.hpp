// The output validator: checks a JSON text against a small schema (required
// names and expected JSON kinds) and writes the correction text sent back to
// the model when the check fails. It keeps no state.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::llm {

class JSONValidator final : public chat::OutputValidator {
 public:
  // Without a schema every text is valid. A text that is not a JSON object
  // is reported as one type error ("JSON 格式错误: ..."); the JSON null reads
  // as an object without names.
  chat::ValidationOutcome Validate(const std::string& json_text, const chat::OutputSchema* schema) override;
  // Always begins with "[SCHEMA_CORRECTION]".
  std::string CorrectionPrompt(const std::vector<std::string>& missing,
                               const std::vector<std::string>& type_errors) override;
};

// The JSON kind of a decoded value: "null", "bool", "number" (every number
// kind), "string", "array" or "object".
std::string actualType(const Json& value);

}  // namespace tovarin::llm
