// Who pays for a call of a built-in model: the user's session or the system.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::llm::billingcategory {

inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kSystem = "system";

// "session" for the chat models and image generation, "system" for the
// background models (fast, embedding, reranker), "" for every other name.
// Names are compared exactly.
std::string ModelBillingCategory(std::string_view model);

// Whether the name is one of the built-in models of either category.
bool IsBuiltInModel(std::string_view model);
// Whether the name is a chat model: it contains "flash" or "pro" anywhere
// (case-sensitive), so image generation and the background models are not.
bool IsChatModel(std::string_view model);

}  // namespace tovarin::llm::billingcategory
