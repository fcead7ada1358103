// The checks and rules of the model create and edit endpoints, and the
// mounting of the model management routes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"
#include "net/router.hpp"

namespace tovarin::llm::handler {

class LLMLiteHandler;

// "audio", "image", "video", "embedding", "reranker" (exact).
bool isNonChatCategory(std::string_view category);
// The category the capabilities imply ("reranker", "audio", "image",
// "video", else "multimodal", "embedding" or "llm").
std::string inferCategoryFromCaps(const std::vector<std::string>& caps);
// The refusal of the first failing rule among: max_tokens at least 1, a
// context window not negative, then the output limit of the routing method
// (200000 through the gateway, else the provider's, and a set context
// window that holds max_tokens). nullopt when all pass.
std::optional<std::string> checkModelLimits(const ModelDef& def, const std::string& routing_method);
// A list of texts as "[a b]".
std::string GoList(const std::vector<std::string>& items);

// The model routes on the authenticated API group (relative paths
// "/llm/models..."): the six of the registry and the two connection tests.
void MountModelRoutes(net::RouterGroup& api, std::shared_ptr<LLMLiteHandler> h);

}  // namespace tovarin::llm::handler
