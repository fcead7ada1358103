// Which model serves a chat turn, a scheduled task or a synchronous tool
// run. The user may name one; otherwise the handler's configured default,
// the registry's default or a capability choice from the chat catalogue
// serves. A chat request also says what it needs (images, tool calls, deep
// reasoning), and while the machine is marked offline a chat turn moves to
// the local fallback model before it starts.
//
// The chat handler owns one resolver over its collaborators; every one of
// them may be missing, and a missing one's steps are skipped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "fc/catalogue.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/chat/chat.hpp"
#include "llm/registry.hpp"
#include "llm/router.hpp"

namespace tovarin::fc {

// What model resolution reads of a chat request.
struct ChatRequestFacts {
  std::string message;
  bool tools_enabled = false;
  std::string model;                // the user's choice; "" for none
  std::vector<std::string> images;  // image data of the request's attachments
};

// "chat", then "vision" with images, "function_calling" with tools and
// "reasoning" for a complex task; context length 0.
RequestCapability RequiredCapabilities(const ChatRequestFacts& req);

// Longer than 2000 bytes, or asks for an analysis, a plan, a design and the
// like ("帮我分析", ...).
bool isComplexTask(const ChatRequestFacts& req);
// A short message without tools that opens with a greeting, a thank-you or
// an acknowledgement (a plain prefix test on the lower-cased, trimmed text).
bool isLightweightTask(const ChatRequestFacts& req);
// True unless the registry holds the model with a routing method other than
// "" or "newapi" (a model with its own endpoint); also true without a store
// and when the lookup fails.
bool isSystemModel(const Context& ctx, const std::string& model, llm::ModelRegistryStore* store);

class TurnModelResolver {
 public:
  struct Collaborators {
    std::shared_ptr<llm::ModelRouter> router;                                // model-call router
    std::shared_ptr<ModelRouter> catalogue;                                  // chat model catalogue
    std::shared_ptr<llm::chat::ProviderFallbackExecutor> provider_fallback;  // the fallback wrapper
    std::shared_ptr<llm::ModelRegistryStore> model_repo;
    std::string default_model;  // the handler's configured default
    logging::Logger logger;     // discards by default
  };

  explicit TurnModelResolver(Collaborators c) : c_(std::move(c)) {}

  // The model of a chat request, after the offline check. Fails only for a
  // user-named model the registry lacks or has disabled, or that the
  // catalogue refuses; each text carries code 40001.
  Result<std::string> resolveModelForChatRequest(const Context& ctx, const ChatRequestFacts& req) const;
  // For task runs: the chat-only resolution; "" (the caller's default) when
  // the user's model is refused. No offline check.
  std::string resolveModel(const Context& ctx, const std::string& user_model) const;
  // First answer wins: the user's model, the handler default, the registry
  // default, a capability choice, a chat-only choice, the router's first
  // listed model, else "" and no error.
  Result<std::string> resolveModelWithCapability(const Context& ctx, const std::string& user_model,
                                                 const RequestCapability& cap) const;
  // Through the fallback wrapper for a chat-only need, else the catalogue's
  // capability choice; "" when neither chooses. A preferred model that
  // exists and is enabled but lacks a capability gives "".
  std::string selectByAbilitiesWithFallback(const Context& ctx, const std::string& preferred,
                                            const RequestCapability& cap) const;
  // The local fallback model while the machine is marked offline (recorded
  // as a switch with trigger "precheck"); otherwise the model unchanged.
  std::string applyOfflinePrecheck(const std::string& model) const;

  const Collaborators& collaborators() const { return c_; }

 private:
  Collaborators c_;
};

}  // namespace tovarin::fc
