#include "app/chat_wiring.hpp"

#include "chat/handler/lite_orchestrator.hpp"
#include "fc/hooks.hpp"
#include "storage/message_repository.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

std::shared_ptr<chat::handler::ChatLiteHandler> BuildChatHandler(const ChatWiringDeps& deps) {
  auto orch = chat::handler::NewLiteChatOrchestrator(deps.router, deps.log);
  auto h = chat::handler::NewChatLiteHandler(deps.router, orch, "", deps.log);
  if (deps.db) {
    auto messages = std::make_shared<storage::MessageRepository>(deps.db);
    h->SetMessageRepository(std::make_shared<storage::SerialMessageRepository>(messages));
    h->SetDagEventRepository(std::make_shared<storage::DagRunEventRepository>(deps.db));
    h->SetAgentActivityRepository(std::make_shared<storage::AgentActivityRepository>(deps.db));
    auto trajectory = std::make_shared<storage::TrajectoryRepository>(deps.db);
    h->SetTrajectoryRecorder(trajectory);
    h->SetTrajectoryRepository(trajectory);
  }
  // Without a router the handler stays without database, hub, model store
  // and hook chain: every chat request is refused anyway.
  if (deps.router) {
    h->SetDB(deps.db);
    h->SetWSHub(deps.hub);
    h->SetModelRepo(deps.model_repo);
    h->SetHookChain([] { return fc::DefaultFCHookChain(); });
  }
  return h;
}

}  // namespace tovarin::app
