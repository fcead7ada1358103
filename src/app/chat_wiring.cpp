#include "app/chat_wiring.hpp"

#include "chat/handler/lite_orchestrator.hpp"
#include "fc/hooks.hpp"
#include "safety/pipeline.hpp"
#include "storage/message_repository.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

using logging::F;

namespace {

// The fourteen content layers the default registration adds.
constexpr int64_t kDefaultSafetyLayers = 14;

}  // namespace

Result<safety::ClassifierLLMClient::Reply> RouterClassifierAdapter::Chat(const Context& ctx, const std::string& model,
                                                                        const std::string& prompt) {
  if (!router_) return Fail("classifier adapter: router not configured");
  llm::ChatRequest req;
  req.model = model;
  req.messages.push_back(llm::ChatMessage{.role = "user", .content = prompt});
  TOVARIN_ASSIGN_OR_RETURN(auto resp, router_->Chat(ctx, req));
  return Reply{.text = std::move(resp.content), .tokens = resp.output_tokens};
}

std::shared_ptr<ports::SafetyFilter> BuildSafetyFilter(std::shared_ptr<llm::ModelRouter> router,
                                                       const logging::Logger& log) {
  auto pipeline = std::make_shared<safety::SafetyPipeline>();
  safety::RegisterDefaultLayers(pipeline.get());
  std::shared_ptr<safety::ClassifierLLMClient> classifier;
  if (router) classifier = std::make_shared<RouterClassifierAdapter>(std::move(router));
  safety::RegisterSecurityLayers(pipeline.get(), classifier, log);
  log.Info("SafetyFilter 已注入 ChatLiteHandler",
           {F("default_layers", kDefaultSafetyLayers), F("total_layers", static_cast<int64_t>(pipeline->LayerCount())),
            F("llm_classify_enabled", classifier != nullptr)});
  return std::make_shared<safety::PipelineAdapter>(std::move(pipeline));
}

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
  // Every user message is screened before any model sees it.
  h->SetSafetyFilter(BuildSafetyFilter(deps.router, deps.log));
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
