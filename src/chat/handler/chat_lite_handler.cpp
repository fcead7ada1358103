/*
 * Builds the shared chat handler, reads its cache switches from the environment, and binds its
 * methods to the chat routes. The factory constructs the handler first and then attaches the
 * prompt services, which need the finished object. Request-time state here is two per-conversation
 * tables, one for memory marks and one for topic keys, each read and updated under its own mutex.
 * Background work goes to the process task group, with failures reported through the handler's
 * logger.
 */
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_side.hpp"

#include <limits>

#include "common/env.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Only the exact text "1" turns a feature off.
bool switchedOff(std::string_view name) { return Getenv(name) == "1"; }

int stablePrefixCacheSize() {
  auto n = ParseInt(Getenv("TOVARIN_STABLE_PREFIX_CACHE_SIZE"));
  // Missing, non-positive and too large values all fall back to the default: "0", "-5" and
  // "3000000000" each give 64. The upper bound keeps the cast below from changing the value.
  if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) return kDefaultStablePrefixCacheSize;
  return static_cast<int>(*n);
}

}  // namespace

ChatLiteHandler::ChatLiteHandler(std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<ChatOrchestrator> orch,
                                 std::string default_model, logging::Logger logger)
    : router_(std::move(router)),
      orch_(std::move(orch)),
      default_model_(std::move(default_model)),
      logger_(std::move(logger)),
      prompt_snapshot_mgr_(std::make_shared<PromptSnapshotManager>()),
      turn_registry_(std::make_shared<TurnRegistry>()),
      clock_(SystemClock()) {
  // The switches are read once, at construction, so a later change of the environment does not
  // affect this handler.
  prefix_cache_enabled_ = !switchedOff("TOVARIN_PREFIX_CACHE_DISABLE");
  freeze_snapshot_enabled_ = !switchedOff("TOVARIN_FREEZE_SNAPSHOT_DISABLE");
  // When switched off the pointer stays null, so code that uses stablePrefixCache() must check it
  // first.
  if (!switchedOff("TOVARIN_STABLE_PREFIX_CACHE_DISABLE")) {
    stable_prefix_cache_ = std::make_shared<StablePrefixCache>(stablePrefixCacheSize());
  }
}

std::shared_ptr<ChatLiteHandler> NewChatLiteHandler(std::shared_ptr<llm::ModelRouter> router,
                                                    std::shared_ptr<ChatOrchestrator> orch, std::string default_model,
                                                    logging::Logger logger) {
  auto h = std::make_shared<ChatLiteHandler>(std::move(router), std::move(orch), std::move(default_model),
                                             std::move(logger));
  // This has to follow make_shared because the services are built from the shared pointer itself.
  h->SetPromptSideServices(NewHandlerPromptSide(h));
  return h;
}

void ChatLiteHandler::SetOutputValidator(std::shared_ptr<llm::chat::OutputValidator> v) {
  output_validator_ = std::move(v);
  // Tests the member, not v, which the move above has left empty.
  schema_validation_hook_ = output_validator_ ? fc::NewSchemaValidationHook(output_validator_) : nullptr;
}

// Built anew on each call from the current fields, so it picks up collaborators set after
// construction.
fc::TurnModelResolver ChatLiteHandler::modelResolver() const {
  return fc::TurnModelResolver({.router = router_,
                                .catalogue = model_router_,
                                .provider_fallback = provider_fallback_,
                                .model_repo = model_repo_,
                                .default_model = default_model_,
                                .logger = logger_});
}

void ChatLiteHandler::MarkMemoryDirty() {
  std::lock_guard lock(memory_dirty_mu_);
  ++memory_changes_;
}

// Compares and updates under one lock, so a concurrent mark is either seen now or left for the
// next call. With the counter at 3 and a stored 1, the first call returns true and stores 3; a
// second returns false.
bool ChatLiteHandler::checkAndClearMemoryDirty(const std::string& conversation_id) {
  std::lock_guard lock(memory_dirty_mu_);
  uint64_t& seen = memory_seen_.Use(conversation_id);
  bool changed = seen != memory_changes_;
  seen = memory_changes_;
  return changed;
}

std::string ChatLiteHandler::exchangeTopicKey(const std::string& conversation_id, const std::string& topic_key) {
  // Held for the whole exchange, because slot refers into the shared table and two messages must
  // not both receive the same previous key.
  std::lock_guard lock(topic_state_mu_);
  std::string& slot = topic_state_.Use(conversation_id);
  std::string previous = std::move(slot);
  slot = topic_key;
  return previous;
}

bool ChatLiteHandler::goBackground(const std::string& name, const std::string& request_id,
                                   std::function<void(const Context&)> fn) {
  // The callback captures this copy instead of the handler, so reporting a failure does not depend
  // on the handler still existing.
  auto log = logger_;
  auto st = ProcessTasks().GoWithCallback(
      name,
      [log, request_id](const std::string& task, const std::string& failure, const std::string&) {
        log.Error("C2: 后台任务 panic 已捕获", {F("task", task), F("request_id", request_id), F("panic", failure)});
      },
      std::move(fn));
  if (!st) log.Warn("后台任务未启动", {F("task", name), F("request_id", request_id), logging::Err(st.error())});
  // True means only that the task started; a later failure reaches the log, not the caller.
  return static_cast<bool>(st);
}

// Each route's lambda holds its own shared pointer, which keeps the handler alive as long as the
// routes exist.
void MountChatRoutes(net::RouterGroup& group, std::shared_ptr<ChatLiteHandler> h) {
  // The entry reads its body against its own limit and answers an excess itself.
  group.POST("", net::BodyLimitAnsweredByHandler(kMaxChatBodyBytes), [h](net::Request& c) { h->Chat(c); });
  group.POST("/turns/:requestID/stop", [h](net::Request& c) { h->StopTurn(c); });
  group.GET("/trajectory", [h](net::Request& c) { h->GetTrajectory(c); });
  group.GET("/conversations/:id/agents/:sessionId/messages", [h](net::Request& c) { h->GetAgentMessages(c); });
  group.GET("/conversations/:id/activities", [h](net::Request& c) { h->ListActivities(c); });
  group.GET("/conversations/:id/tasks", [h](net::Request& c) { h->ListTasks(c); });
}

}  // namespace tovarin::chat::handler
