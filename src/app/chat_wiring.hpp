// The chat handler as the running program builds it, in two steps: router
// phase 7 constructs it over the model service's router (none when no router
// is configured) with a one-call orchestrator, an empty default model and
// the prompt-side collaborators (BuildChatHandler); phase 12 completes it
// with everything that talks to models or runs after a turn
// (CompleteChatHandler). No request reaches it before the server listens.
// MountChatRoutes puts its routes on the chat group.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/lite_orchestrator.hpp"
#include "fc/catalogue.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/files.hpp"
#include "foundation/ports/safety.hpp"
#include "foundation/strategy/strategy.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/router.hpp"
#include "foundation/persona/persona.hpp"
#include "safety/pipeline.hpp"
#include "storage/db.hpp"
#include "storage/goal/goal.hpp"
#include "storage/skill_repository.hpp"

namespace tovarin::app {

// The orchestrator and handler providers (a missing logger discards).
std::shared_ptr<chat::handler::liteChatOrchestrator> ProvideLiteChatOrchestrator(
    std::shared_ptr<llm::ModelRouter> router, logging::Logger log);
std::shared_ptr<chat::handler::ChatLiteHandler> ProvideLiteChatHandler(
    std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<chat::handler::liteChatOrchestrator> orch,
    logging::Logger log, std::string default_model = "");

// What phase 7 hands the handler; every collaborator is optional.
struct ChatWiringDeps {
  std::shared_ptr<llm::ModelRouter> router;  // null: no model configured
  std::shared_ptr<llm::ModelRegistryStore> model_repo;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  logging::Logger log;
  std::shared_ptr<storage::goal::GoalRepository> goals;
  std::shared_ptr<chat::handler::SessionSearcher> session_searcher;
  // The evolved skills offered to the prompt: the active ones at start-up.
  std::shared_ptr<storage::SkillRepository> skills;
  std::shared_ptr<ports::FileStore> file_store;
  // The model of a turn that names none ("" lets model resolution choose).
  std::string default_model;
};

// What phase 12 hands the handler.
struct ChatModelWiringDeps {
  std::shared_ptr<llm::ModelRouter> router;  // null: the model side is skipped
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  logging::Logger log;
  std::shared_ptr<fc::ModelRouter> catalog;
  std::shared_ptr<llm::ModelRegistryStore> model_repo;
  // The utility model of titles, summaries and compaction.
  std::function<std::string(const Context&)> fast_model_fn;
  std::shared_ptr<persona::PersonaService> persona;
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

// The prompt the context compactor asks its first summary with; the
// history follows its last line.
const std::string& CompressionPrompt();

// Phase 7's half: the handler with its prompt-side collaborators, its
// caches, the skill snapshot, the file store and the message, event,
// activity and trajectory repositories (the read routes mounted with it
// serve from the start).
std::shared_ptr<chat::handler::ChatLiteHandler> BuildChatHandler(const ChatWiringDeps& deps);

// Phase 12's half. The database and the start-up repair of turns left open
// by a crash run with or without a router; the title and summary
// generators, the catalogue with its provider fallback, the compactor, the
// strategies, the hook chain and the judge only with one. The safety filter
// and the output validator always.
void CompleteChatHandler(chat::handler::ChatLiteHandler& h, const ChatModelWiringDeps& deps);

// The context strategies the handler gets: the built-in table (the
// disk-cache strategy for the mapped chat models, "generic" for the rest).
std::shared_ptr<const strategy::StrategyConfig> ChatStrategyConfig();

// The concrete type of a model router as the logs name it ("<nil>" for none).
std::string RouterTypeName(const llm::ModelRouter* router);

}  // namespace tovarin::app
