/*
 * Resolves a model's context window by asking the router's catalogue, then the model repository,
 * then a built-in name table, and takes the first positive answer. It also reduces the sandbox
 * root path to its last element. Nothing is cached, so each call goes through the sources again.
 */
#include "chat/handler/context_limit.hpp"

#include "chat/handler/chat_lite_handler.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox_path.hpp"

namespace tovarin::chat::handler {

int64_t modelContextLimit(const std::string& model) {
  if (model == "qwen-long") return 262144;
  for (std::string_view prefix : {"qwen-plus", "deepseek-v4-pro", "deepseek-v4-flash"}) {
    if (HasPrefix(model, prefix)) return 131072;
  }
  return kDefaultContextLimit;
}

std::string sandboxRootDisplayName() {
  std::string root = Getenv("TOVARIN_MCP_FILE_ROOT");
  if (root.empty()) return {};
  std::string clean = persistence::detail::CleanPath(root);
  // The bare root needs its own case: cutting after its last slash would leave an empty name, the
  // same answer as for an unset variable.
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

int64_t ChatLiteHandler::resolveContextLimit(const std::string& model) const {
  if (model_router_) {
    if (auto entry = model_router_->Lookup(model); entry && entry->context_window > 0) return entry->context_window;
  }
  if (model_repo_ && !model.empty()) {
    // A fresh context: the lookup is bounded on its own, whatever the turn's.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kContextLimitLookupTimeout);
    CancelGuard release(cancel);
    auto got = model_repo_->Get(ctx, model);
    // A failed lookup, an absent entry and a window of 0 all fall through to the table; the caller
    // sees no error.
    if (got && *got && (*got)->context_window > 0) return (*got)->context_window;
  }
  return modelContextLimit(model);
}

}  // namespace tovarin::chat::handler
