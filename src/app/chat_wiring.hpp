// The chat handler as the running program builds it: over the model
// service's router (none when no router is configured; every chat request
// is then refused), a one-call orchestrator over the same router, an empty
// default model and the logger, with the hub, the storage repositories and
// the plain turn operations set, and the content safety screen in front of
// every turn. MountChatRoutes puts its routes on the chat
// group.
#pragma once

#include <memory>

#include "chat/handler/chat_lite_handler.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/safety.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/router.hpp"
#include "safety/pipeline.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

struct ChatWiringDeps {
  std::shared_ptr<llm::ModelRouter> router;  // null: no model configured
  std::shared_ptr<llm::ModelRegistryStore> model_repo;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  logging::Logger log;
};

// The safety pipeline's classifier client over the model router: one user
// message per call. The safety layers take it but never call it.
class RouterClassifierAdapter final : public safety::ClassifierLLMClient {
 public:
  explicit RouterClassifierAdapter(std::shared_ptr<llm::ModelRouter> router) : router_(std::move(router)) {}
  Result<Reply> Chat(const Context& ctx, const std::string& model, const std::string& prompt) override;

 private:
  std::shared_ptr<llm::ModelRouter> router_;
};

// The one content pipeline of the process (default and security layers) as
// the chat entry's safety filter; logs what it holds.
std::shared_ptr<ports::SafetyFilter> BuildSafetyFilter(std::shared_ptr<llm::ModelRouter> router,
                                                       const logging::Logger& log);

std::shared_ptr<chat::handler::ChatLiteHandler> BuildChatHandler(const ChatWiringDeps& deps);

}  // namespace tovarin::app
