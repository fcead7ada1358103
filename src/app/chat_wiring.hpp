// The chat handler as the running program builds it: over the model
// service's router (none when no router is configured; every chat request
// is then refused), a one-call orchestrator over the same router, an empty
// default model and the logger, with the hub, the storage repositories and
// the plain turn operations set. MountChatRoutes puts its routes on the chat
// group.
#pragma once

#include <memory>

#include "chat/handler/chat_lite_handler.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/router.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

struct ChatWiringDeps {
  std::shared_ptr<llm::ModelRouter> router;  // null: no model configured
  std::shared_ptr<llm::ModelRegistryStore> model_repo;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  logging::Logger log;
};

std::shared_ptr<chat::handler::ChatLiteHandler> BuildChatHandler(const ChatWiringDeps& deps);

}  // namespace tovarin::app
