// The sub-agent executor of the running program: one executor over the
// model-call router and the chat tool executor, with the orchestration model
// function, wrapped so that parallel tasks with the memory tool carry the
// user's memory snapshot, and handed to the chat handler.
#pragma once

#include <memory>
#include <string>

#include "agent/subagent.hpp"
#include "chat/handler/chat_lite_handler.hpp"
#include "common/task_group.hpp"
#include "fc/catalogue.hpp"
#include "fc/model_adapter.hpp"
#include "fc/ports.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"
#include "foundation/ports/messages.hpp"

namespace tovarin::app {

struct routerCtx;

inline constexpr std::string_view kSubagentTenantID = "lite-admin";

struct SubagentWiringDeps {
  std::shared_ptr<ports::LLMClient> llm;  // the completion client over the router
  logging::Logger log;
  std::string default_model;                       // the registry's default model at start ("" when none)
  std::shared_ptr<fc::FCCallerAdapter> fc_caller;  // both callers
  std::shared_ptr<fc::ToolRunner> tool_runner;     // the chat tool executor
  std::shared_ptr<ports::MessageRepository> message_repo;
  std::shared_ptr<fc::ModelRouter> model_catalogue;
  // The memory snapshot's source and the holder of the result; may be null.
  std::shared_ptr<chat::handler::ChatLiteHandler> chat_handler;
  TaskGroup* tasks = nullptr;  // null: the process group
};

// Builds the executor, gives it the orchestration model function, wraps it
// in the memory-segment decorator and sets it on the chat handler.
std::shared_ptr<agent::SubagentExecutor> BuildSubagentExecutor(const SubagentWiringDeps& deps);

// The chat handler as the agent layer's memory-snapshot source, held weakly
// (the handler holds what the provider serves); null for a null handler.
std::shared_ptr<agent::MemorySegmentProvider> NewChatMemorySegmentProvider(
    const std::shared_ptr<chat::handler::ChatLiteHandler>& handler);

// Router phase 9, the executor's steps: collects the deps from the routing
// context, builds the executor and keeps it in rc.subagentExec.
void WireSubagentExecutor(routerCtx& rc);

}  // namespace tovarin::app
