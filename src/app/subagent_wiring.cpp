/*
 * Assembles one sub-agent executor and hands it to its users. WireSubagentExecutor gathers the
 * dependencies from the routing context; BuildSubagentExecutor makes the plain executor, wraps it
 * in the memory decorator and sets the wrapper on the chat handler, and the same wrapper lands in
 * rc.subagentExec. The wrapper reaches back to the handler through a provider that holds only a
 * weak pointer. The phase 8 values and the chat handler must be in rc before the wiring runs,
 * since they are read once.
 */
#include "app/subagent_wiring.hpp"

#include "agent/subagent_executor.hpp"
#include "app/root_handlers.hpp"
#include "app/router_ctx.hpp"
#include "llm/router_llm_client.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::app {

namespace {

// The chat handler as the agent layer's memory-snapshot source.
// Held by the executor the chat handler itself holds: a weak reference, or
// the two would keep each other alive.
class chatMemorySegmentProvider final : public agent::MemorySegmentProvider {
 public:
  explicit chatMemorySegmentProvider(const std::shared_ptr<chat::handler::ChatLiteHandler>& h) : h_(h) {}
  Result<std::string> MemorySegment(const Context& ctx) override {
    // The lock keeps the handler alive for the length of the call. Once the handler is gone the
    // answer is a successful empty string, not an error.
    auto h = h_.lock();
    if (!h) return std::string();
    return h->MemorySegment(ctx);
  }

 private:
  std::weak_ptr<chat::handler::ChatLiteHandler> h_;
};

std::string RegistryDefaultModel(const routerCtx& rc) {
  if (!rc.stores || !rc.stores->models.model_registry_store) return "";
  auto def = rc.stores->models.model_registry_store->GetDefault(Context::Background());
  // The lookup can fail or succeed with a null entry; both become "", as does a missing store, so
  // the caller cannot tell these cases apart.
  if (!def || !*def) return "";
  return (*def)->name;
}

}  // namespace

std::shared_ptr<agent::MemorySegmentProvider> NewChatMemorySegmentProvider(
    const std::shared_ptr<chat::handler::ChatLiteHandler>& handler) {
  if (!handler) return nullptr;
  return std::make_shared<chatMemorySegmentProvider>(handler);
}

std::shared_ptr<agent::SubagentExecutor> BuildSubagentExecutor(const SubagentWiringDeps& deps) {
  auto exec = agent::NewSubagentExecutor({.llm = deps.llm,
                                          .log = deps.log,
                                          .model = deps.default_model,
                                          .fc_caller = deps.fc_caller,
                                          .tool_runner = deps.tool_runner,
                                          .message_repo = deps.message_repo,
                                          .tenant_id = std::string(kSubagentTenantID),
                                          .model_router = deps.model_catalogue,
                                          .fc_stream_caller = deps.fc_caller,
                                          .tasks = deps.tasks});
  // Takes precedence over the fixed model given above: a plain run asks this function with its own
  // context, so a user's model there can win over the registry default.
  exec->SetModelFn(OrchestrationModelFn);
  std::shared_ptr<agent::MemorySegmentProvider> provider;
  if (deps.chat_handler) provider = std::make_shared<chatMemorySegmentProvider>(deps.chat_handler);
  auto wrapped = std::make_shared<agent::memorySegmentExecutor>(exec, provider, deps.log);
  if (deps.chat_handler) deps.chat_handler->SetSubagentExecutor(wrapped);
  return wrapped;
}

void WireSubagentExecutor(routerCtx& rc) {
  // Phase 8's model adapters, message store and default model, so the whole
  // process shares one of each; built here only when phase 8 left none.
  SubagentWiringDeps deps;
  std::shared_ptr<llm::ModelRouter> router;
  if (rc.stores && rc.stores->models.llm) router = rc.stores->models.llm->Router();
  deps.llm = rc.tools.productivity_llm;
  // This fallback and the one for fc_caller adapt the same router; without a router both stay null
  // and are passed on that way.
  if (!deps.llm && router) deps.llm = llm::NewRouterLLMClientAdapter(router);
  deps.fc_caller = rc.tools.fc_caller;
  if (!deps.fc_caller && router) deps.fc_caller = fc::NewFCCallerAdapter(router);
  deps.log = rc.logger;
  // The registry is queried only when phase 8 left the name empty.
  deps.default_model = !rc.tools.agent_default_model.empty() ? rc.tools.agent_default_model : RegistryDefaultModel(rc);
  deps.tool_runner = rc.tools.chat_executor;
  deps.message_repo = rc.tools.message_repo;
  if (!deps.message_repo && rc.db) deps.message_repo = std::make_shared<storage::MessageRepository>(rc.db);
  deps.model_catalogue = rc.modelRouter;
  deps.chat_handler = rc.chatHandler;
  rc.subagentExec = BuildSubagentExecutor(deps);
}

}  // namespace tovarin::app
