// Small rules of the model-service assembly and the passthrough endpoint:
// the base address of an OpenAI-compatible service, the max_tokens ceiling a
// service names when it refuses a value, and the system gateway key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"

namespace tovarin::llm::handler {

// Trailing "/" removed, then a trailing "/chat/completions" (on a base
// longer than 16 bytes).
std::string normalizeOpenAIBaseURL(std::string_view base);

// The upper bound of max_tokens in a service's refusal ("[1, 8192]", "maximum
// of 4096"), when the message names "max" and a number of two digits or more.
std::optional<int64_t> parseMaxTokensUpperBound(std::string_view message);

// The gateway base with "/v1" at its end: trailing "/" removed, then "/v1"
// appended unless the rest already ends in it (case-sensitive).
std::string ensureNewAPIV1BaseURL(std::string_view base);

// NEWAPI_SYSTEM_TOKEN, else LLM_API_KEY (both trimmed), else "" with a warning.
std::string resolveNewAPISystemKey(const logging::Logger* log);

}  // namespace tovarin::llm::handler
