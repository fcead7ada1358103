// Capability names proposed for a user's own model from its provider and
// model name alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovarin::llm {

// Special-purpose models by name first ("embedding", "reranker",
// "audio_input", "audio_output", "image_output", "video_output", alone);
// otherwise the provider's chat list, plus "vision" and "reasoning" by name.
// Plain substring tests on the trimmed, lower-cased texts.
std::vector<std::string> InferCapabilities(std::string_view provider, std::string_view model);

// Whether text contains any of subs (case-sensitive).
bool containsAny(std::string_view text, const std::vector<std::string_view>& subs);

}  // namespace tovarin::llm
