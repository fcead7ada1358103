// The one object behind the chat HTTP surface. It holds every collaborator a
// chat turn needs; the application root builds it once with
// NewChatLiteHandler, hands it its collaborators through the setters before
// the server serves, and every chat request shares it from then on.
//
// Setters run on the start-up task before any request and take no lock; the
// collaborator fields are read without a lock afterwards. State that changes
// while requests run (memory marks, topics, the prefix cache, the mining
// counter) has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "chat/handler/prompt_caches.hpp"
#include "chat/handler/prompt_snapshot.hpp"
#include "chat/handler/task_run.hpp"
#include "chat/handler/titles.hpp"
#include "chat/handler/turn_ops.hpp"
#include "chat/handler/turn_persist.hpp"
#include "chat/handler/turn_records.hpp"
#include "chat/orchestrator.hpp"
#include "common/recent_map.hpp"
#include "common/time.hpp"
#include "fc/catalogue.hpp"
#include "fc/compactor.hpp"
#include "fc/hooks.hpp"
#include "fc/loop_config.hpp"
#include "fc/model_resolution.hpp"
#include "fc/ports.hpp"
#include "fc/tool/selector.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/persona/persona.hpp"
#include "foundation/ports/activity.hpp"
#include "foundation/ports/files.hpp"
#include "foundation/ports/messages.hpp"
#include "foundation/ports/safety.hpp"
#include "foundation/strategy/strategy.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/chat/chat.hpp"
#include "llm/registry.hpp"
#include "llm/router.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/db.hpp"
#include "storage/memory_snapshot.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/side_records.hpp"

namespace tovarin::chat::handler {

// Makes the base hook chain of one run (fresh hook objects each time).
using HookChainFactory = std::function<std::shared_ptr<fc::FCHookChain>()>;
// Returns the context with a fresh per-turn spawn-worker guard record.
using SpawnGuardInstaller = std::function<Context(const Context&)>;
// Opens a tool-calling turn's event stream (headers, heartbeat frame) and
// sets the state's flusher; false when the answer cannot be flushed.
using FCStreamOpener = std::function<bool(fcLoopState&)>;

// Whether an answer claims a creation that none of the turn's kanban, goal
// and artifact rows backs (text without tool-call markup, then the counts).
using ClaimSideEffectCheck = std::function<bool(const std::string& text, const storage::agent::SideEffectCounts& counts)>;

// Stable-prefix cache capacity when the setting is absent or unusable.
inline constexpr int kDefaultStablePrefixCacheSize = 64;
// Heartbeat period of a plain streamed turn.
inline constexpr Duration kChatHeartbeatInterval = std::chrono::seconds(5);

class ChatLiteHandler : public TurnStorage {
 public:
  ChatLiteHandler(std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<ChatOrchestrator> orch,
                  std::string default_model, logging::Logger logger);

  // POST /api/v1/chat.
  void Chat(net::Request& c);

  // ---- setters (start-up only)
  void SetToolRunner(std::shared_ptr<fc::ToolRunner> r) { tool_runner_ = std::move(r); }
  void SetSupervisorToolRunner(std::shared_ptr<fc::ToolRunner> r) { supervisor_tool_runner_ = std::move(r); }
  void SetModelRouter(std::shared_ptr<fc::ModelRouter> m) { model_router_ = std::move(m); }
  void SetProviderFallback(std::shared_ptr<llm::chat::ProviderFallbackExecutor> p) {
    provider_fallback_ = std::move(p);
  }
  void SetModelRepo(std::shared_ptr<llm::ModelRegistryStore> r) { model_repo_ = std::move(r); }
  void SetStrategyConfig(std::shared_ptr<const strategy::StrategyConfig> c) { strat_cfg_ = std::move(c); }
  void SetCompactor(std::shared_ptr<fc::ContextCompactor> c) { compactor_ = std::move(c); }
  // Keeps how to make the base chain: every run gets hooks of its own.
  void SetHookChain(HookChainFactory make) { hook_chain_ = std::move(make); }
  void SetStreamProcessors(std::vector<fc::StreamProcessor> p) { stream_processors_ = std::move(p); }
  void SetTitleGenerator(std::shared_ptr<TitleGenerator> g) { title_gen_ = std::move(g); }
  void SetWSHub(std::shared_ptr<ws::Hub> h) { ws_hub_ = std::move(h); }
  void SetSummaryGenerator(std::shared_ptr<SummaryGenerator> g) { summary_gen_ = std::move(g); }
  void SetDB(std::shared_ptr<storage::DB> db) { db_ = std::move(db); }
  void SetReviewer(std::shared_ptr<TurnReviewer> r) { reviewer_ = std::move(r); }
  void SetPersonaService(std::shared_ptr<persona::PersonaService> p) { persona_svc_ = std::move(p); }
  void SetSafetyFilter(std::shared_ptr<ports::SafetyFilter> f) { safety_filter_ = std::move(f); }
  void SetMessageRepository(std::shared_ptr<ports::MessageRepository> r) { message_repo_ = std::move(r); }
  void SetDagEventRepository(std::shared_ptr<ports::DagRunEventRepository> r) { dag_event_repo_ = std::move(r); }
  void SetAgentActivityRepository(std::shared_ptr<ports::AgentActivityRepository> r) { activity_repo_ = std::move(r); }
  void SetSubagentExecutor(std::shared_ptr<SubagentExecutor> e) { subagent_executor_ = std::move(e); }
  void SetExtractionQueue(std::shared_ptr<ExtractionQueue> q) { extraction_queue_ = std::move(q); }
  void SetToolSelector(std::shared_ptr<fc::tool::ToolSelector> s) { tool_selector_ = std::move(s); }
  void SetEmbeddingClient(std::shared_ptr<fc::tool::EmbeddingClient> e) { emb_client_ = std::move(e); }
  void SetDAGHandler(std::shared_ptr<DAGLiteHandler> h) { dag_handler_ = std::move(h); }
  void SetTaskDecomposer(std::shared_ptr<TaskDecomposer> d) { task_decomposer_ = std::move(d); }
  void SetPlanPhaseRunner(std::shared_ptr<PlanPhaseRunner> r) { plan_phase_runner_ = std::move(r); }
  void SetFileStore(std::shared_ptr<ports::FileStore> f) { file_store_ = std::move(f); }
  void SetSessionSearcher(std::shared_ptr<SessionSearcher> s) { session_searcher_ = std::move(s); }
  void SetMemorySnapshot(std::shared_ptr<storage::MemorySnapshotProvider> m) { memory_snapshot_ = std::move(m); }
  void SetSkillSnapshot(std::shared_ptr<SkillSnapshot> s) { skill_snapshot_ = std::move(s); }
  void SetSkillStore(std::shared_ptr<SkillStore> s) { skill_store_ = std::move(s); }
  void SetMemoryManager(std::shared_ptr<MemoryManager> m) { mem_manager_ = std::move(m); }
  void SetEvolutionEngine(std::shared_ptr<EvolutionEngine> e) { evolution_engine_ = std::move(e); }
  void SetWorkflowEvolution(std::shared_ptr<WorkflowEvolution> w, std::shared_ptr<WorkflowVersionStore> v,
                            std::shared_ptr<ExecutionTraceStore> t) {
    workflow_evolution_ = std::move(w);
    version_store_ = std::move(v);
    trace_store_ = std::move(t);
  }
  void SetCategoryOverrideStore(std::shared_ptr<CategoryOverrideStore> s) { category_override_store_ = std::move(s); }
  void SetMemorySnapshotCache(std::shared_ptr<MemorySnapshotCache> c) { memory_snapshot_cache_ = std::move(c); }
  void SetSessionSearchCache(std::shared_ptr<SessionSearchCache> c) { session_search_cache_ = std::move(c); }
  void SetGoalRepo(std::shared_ptr<GoalRepository> r) { goal_repo_ = std::move(r); }
  void SetPeakResolver(std::shared_ptr<PeakResolver> r) { peak_resolver_ = std::move(r); }
  void SetLLMJudge(std::shared_ptr<llm::chat::LLMJudge> j) { llm_judge_ = std::move(j); }
  // Also makes the schema hook over it (an absent validator clears both).
  void SetOutputValidator(std::shared_ptr<llm::chat::OutputValidator> v);
  void SetTrajectoryRecorder(std::shared_ptr<storage::TrajectoryRecorder> r) { trajectory_recorder_ = std::move(r); }
  void SetTrajectoryRepository(std::shared_ptr<storage::TrajectoryStore> r) { trajectory_repo_ = std::move(r); }
  void SetAsyncDispatcher(std::shared_ptr<AsyncWorkerDispatcher> d) { async_dispatcher_ = std::move(d); }
  void SetSideEffectVerifier(std::shared_ptr<storage::agent::TaskSideEffectVerifier> v) {
    side_effect_verifier_ = std::move(v);
  }
  void SetKnowledgeHandler(std::shared_ptr<KnowledgeHandler> k) { knowledge_handler_ = std::move(k); }
  void SetDAGCancelHook(std::function<bool(const std::string&)> hook) { dag_cancel_hook_ = std::move(hook); }
  // The completion-claim check of an answer against the rows the turn wrote.
  void SetClaimSideEffectCheck(ClaimSideEffectCheck check) { claim_check_ = std::move(check); }
  void SetSpawnGuardInstaller(SpawnGuardInstaller install) { spawn_guard_ = std::move(install); }
  // The clock of the heartbeat and of the prompt's date line (tests drive it).
  void SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  void SetPromptSideServices(std::shared_ptr<PromptSideServices> s) { prompt_side_ = std::move(s); }

  // ---- system prompt (prompt_blocks.cpp, prompt_system.cpp, context_limit.cpp)
  // Blocks 1 to 4 of a turn's prompt; never fails (a failing collaborator
  // only drops its part).
  std::vector<fc::FCMessage> buildPromptBlocks1to5(const Context& ctx, const chatRequest& req,
                                                   const fc::FCLoopConfig& cfg, const std::string& system_prompt,
                                                   const std::string& account_id);
  // The date line, a blank line and the text of block 1.
  std::string dynamicFCSystemPrompt();
  // "[DYNAMIC]\ndate=… | weekday=… | timezone=Asia/Shanghai" for today (local).
  std::string buildDateHeader();
  // Offers blocks 1 to 3 of a reused frozen prompt to the stable-prefix cache.
  void setStablePrefixCacheFromFrozen(const std::string& model, const std::vector<fc::FCMessage>& frozen,
                                      const std::string& account_id);
  // Fills the loop state's system messages, tool definitions, caller and
  // runner, opening the event stream of the answer on the way.
  void prepareSystemPrompt(fcLoopState& st, const chatRequest& req, net::Request& c);
  void prepareSystemPrompt(fcLoopState& st, const chatRequest& req, const std::string& account_id,
                           const FCStreamOpener& open_stream);
  // The context window of a model: catalogue, registry (5 s), built-in table.
  int64_t resolveContextLimit(const std::string& model) const;

  // ---- memory marks
  // After every memory change.
  void MarkMemoryDirty();
  // Whether memory changed since this conversation last asked; every
  // conversation sees each change once.
  bool checkAndClearMemoryDirty(const std::string& conversation_id);
  // Stores this message's topic key for the conversation and returns the
  // previous one ("" on the first message).
  std::string exchangeTopicKey(const std::string& conversation_id, const std::string& topic_key);

  // ---- request input
  // (text appended to the message, image data URIs) of the attachments,
  // read through the file store; unreadable ones are skipped.
  std::pair<std::string, std::vector<std::string>> buildAttachmentContext(const Context& ctx,
                                                                          const std::vector<Attachment>& attachments);

  // ---- turn rows (without a database each does nothing)
  // The user message ("done") and an empty answer ("pending") in one
  // transaction; none when that fails (the turn is then stored at its end).
  std::optional<chatTurn> persistTurnStart(net::Request& c, const std::string& conversation_id,
                                           const std::string& user_message, const std::string& request_id);
  std::optional<chatTurn> persistTurnStart(const TurnOwner& owner, const std::string& conversation_id,
                                           const std::string& user_message, const std::string& request_id);
  // The stored answer of a request id, within the caller's tenant and
  // account (a conversation without an account is the account's too).
  turnLookup findTurnByRequestID(net::Request& c, const std::string& request_id);
  turnLookup findTurnByRequestID(const TurnOwner& scope, const std::string& request_id);
  // Only a "pending" or "streaming" row takes the text; the event is sent
  // whenever the statement ran.
  void upsertAssistantProgress(const chatTurn& turn, const std::string& content) override;
  // Unconditional: whatever state the row is in becomes the given status.
  void persistTurnFinal(const Context& ctx, const chatTurn& turn, const std::string& status, const std::string& content,
                        const std::string& reasoning, const std::optional<persistUsage>& usage,
                        const std::string& tool_calls_json) override;
  // On every way out of the request: a turn still open becomes "failed",
  // keeping its partial text.
  void finalizeTurnOnExit(const chatTurn& turn);
  void markTurnFailedPreserveContent(const chatTurn& turn);
  // At start-up: every answer left open by a crash becomes "failed".
  Result<int64_t> MarkInterruptedTurnsOnStartup(const Context& ctx);
  void broadcastTurnEvent(const std::string& tenant_id, const chatTurn& turn, const std::string& event_type,
                          const SortedJson& data);

  // ---- stream-end storage (turns without rows)
  // Identity comes from ctx (tenant, user, account) and the request id from
  // its call attribution.
  void persistMessages(const Context& ctx, const std::string& conversation_id, const std::string& user_message,
                       const std::string& answer, const std::string& reasoning,
                       const std::optional<persistUsage>& usage, const std::string& tool_calls_json) override;
  // Every fifth qualifying call mines that call's conversation in the background.
  void maybeAutoMine(const Context& ctx, const std::string& conversation_id);
  // The newest 20 user and assistant messages, oldest first.
  Result<std::vector<Message>> loadConversationMessages(const Context& ctx, const std::string& conversation_id);

  // ---- after a completed turn: title and summary (each waits at most 2 s
  // for its background task), the answer judge's pre-check
  void maybeEmitTitleUpdate(net::Request& c, const std::string& conversation_id, const std::string& user_message,
                            const std::string& answer);
  void maybeEmitTitleUpdate(const turnCaller& caller, const std::string& conversation_id,
                            const std::string& user_message, const std::string& answer);
  void maybeEmitSummaryUpdate(net::Request& c, const std::string& conversation_id, const std::string& user_message,
                              const std::string& answer);
  void maybeEmitSummaryUpdate(const turnCaller& caller, const std::string& conversation_id,
                              const std::string& user_message, const std::string& answer);
  // "conversation not found: <id>" when no row of that id and tenant changed.
  Status patchConversationTitle(const std::string& conversation_id, const std::string& tenant_id,
                                const std::string& title);
  Status patchConversationSummary(const std::string& conversation_id, const std::string& tenant_id,
                                  const std::string& summary);
  void broadcastTitleUpdate(const std::string& tenant_id, const std::string& conversation_id, const std::string& title,
                            const std::string& account_id);
  // res is the loop's result, null on the plain path.
  bool hasJudgeGrounding(const Context& ctx, const fc::FCLoopResult* res);
  judgeDecision shouldRunJudge(const std::string& answer, const fc::FCLoopResult* res, bool grounded);
  std::vector<std::string> buildJudgeContexts(const Context& ctx, const fc::FCLoopResult* res);

  // ---- the tool-calling turn (fc_turn.cpp)
  // Runs one turn over the function-calling loop and writes everything to
  // the answer (always as an event stream).
  void chatWithFCLoop(net::Request& c, const std::string& request_id, const chatRequest& req,
                      const std::string& route_type);
  // The loop state: a loop context that the HTTP request does not end, the
  // base system prompt, the history and the loop settings.
  // The rows the running turn already stored (its user message and the
  // empty answer) are not restored as its own history.
  fcLoopState prepareFCContext(const std::string& request_id, const chatRequest& req, const std::string& route_type,
                               const std::string& fp, const std::optional<chatTurn>& turn = std::nullopt);
  // Whether the registry lists cap among the model's capabilities.
  bool modelHasCapability(const Context& ctx, const std::string& model, const std::string& cap);
  // Runs the loop (once more on the local model after a remote failure
  // before any text), streaming its pieces, tool events, approvals and
  // artifacts to the page.
  fcStreamResult executeFCLoopAndStream(fcLoopState& st, net::Request& c, const chatRequest& req);
  // The end of the turn: the answer, error or caution, the summary round,
  // "done", storage and follow-up work, then "data: [DONE]".
  void finalizeChat(fcLoopState& st, net::Request& c, const chatRequest& req, fcStreamResult& sr);
  // The answer with an anchor line when it claims a creation no row backs.
  std::string applyD1MainCheck(const std::string& text, const Time& turn_start);
  // Starts the background turn review (user id read by the caller, now).
  void reviewTurnAsync(const Context& parent, const std::string& user_id, const std::string& request_id,
                       const std::string& user_message, const std::string& answer,
                       const std::string& conversation_id);
  // A written summary of the tool results after a synthetic loop summary;
  // "" when none was made.
  std::string maybeSummaryRound(const Context& ctx, fc::FCToolCaller* caller, const std::string& model,
                                const std::string& user_message, const std::string& answer,
                                const std::vector<fc::ToolCallRec>& tool_calls);
  // After a suspension on an asynchronous worker tool (with a dispatcher):
  // frames task_dispatched and tool_end, then a second run whose answer is
  // the confirmation merged into the suspended result (async_suspend.cpp).
  fc::FCLoopResult handleAsyncSuspend(fcLoopState& st, const chatRequest& req, fc::FCLoopResult res,
                                      std::string& content, std::string& reasoning,
                                      const std::function<void(const SortedJson&)>& write,
                                      const std::function<void()>& flush);
  // Announces a background task's brief (a new assistant message) to every
  // page of tenant "default" as "message_new" with kind "task_brief".
  void BroadcastMessageNew(const std::string& conversation_id, const std::string& message_id,
                           const std::string& content, const std::string& status);

  // ---- failure texts (failure_texts.cpp)
  // Records and logs the switch to the local model; returns to.
  std::string offlineFallbackSwitch(const std::string& from, const std::string& to, const std::string& trigger);
  // The sentence the page shows for a failed model call.
  std::string offlineAwareErrContent(bool local_failed, const Error& err) const;

  // ---- the plain path (plain_path.cpp)
  // System blocks, date tail, earlier conversation, the user's message.
  std::vector<llm::ChatMessage> buildSystemMessagesForNonFC(const Context& ctx, const chatRequest& req,
                                                            const std::string& system_prompt,
                                                            const std::string& account_id);
  // Relays a model stream, one chunk frame per piece, saving progress.
  streamOutcome handleChatStream(const Context& ctx, const FrameWriter& write, llm::StreamReceiver& rx,
                                 const std::optional<chatTurn>& turn);
  // One synchronous call told as a stream: chunk, done, [DONE]; or an
  // error frame. ctx keeps the request's values; the call gets 60 s.
  void emitSyncChatSSE(const Context& ctx, const FrameWriter& write,
                       const std::function<void(std::string_view)>& write_text, const std::string& request_id,
                       const llm::ChatRequest& req, const std::string& route_type,
                       const std::string& conversation_id, const std::optional<chatTurn>& turn,
                       const std::string& user_id);
  // The whole answer as one JSON object (no stream asked for).
  void chatNonStreamJSON(net::Request& c, const std::string& request_id, const llm::ChatRequest& req,
                         const std::string& route_type, const std::string& conversation_id);

  // ---- stopping a running turn
  // POST /api/v1/chat/turns/:requestID/stop.
  void StopTurn(net::Request& c);
  // Whether the caller may stop the turn; false when it has answered.
  bool ownsTurn(net::Request& c, const std::string& turn_request_id, const std::string& request_id);

  // ---- scheduled tasks and synchronous tool runs
  // The scheduler's execution callback: the answer text, or why the task
  // did not run.
  Result<std::string> ProcessTask(const Context& ctx, const std::string& prompt);
  // The same, with the loop's whole result (other ways put the text in
  // its content).
  Result<fc::FCLoopResult> ProcessTaskWithResult(const Context& ctx, const std::string& prompt);
  // One line per call; a failing call does not stop the later ones.
  Result<std::string> executeDirectToolsFromPrompt(const Context& ctx, const std::string& prompt);
  // (text, handled): a prompt that is a non-empty JSON array of calls.
  std::pair<std::string, bool> tryDirectJSONTools(const Context& ctx, const std::string& prompt);
  Result<fc::FCLoopResult> processTaskWithFCLoop(const Context& ctx, const std::string& prompt,
                                                 const std::string& system_prompt,
                                                 const std::vector<fc::FCMessage>& history,
                                                 const std::string& model);
  // POST /api/v4/tools/execute.
  void ExecuteToolSync(net::Request& c);
  void executeDirectTools(const Context& ctx, net::Request& c, const ExecuteToolRequest& req,
                          const std::string& request_id);

  // ---- the workers' memory block
  // "[MEMORY_SNAPSHOT]\n" and one line per remembered item; "" without items
  // or without a snapshot provider.
  Result<std::string> MemorySegment(const Context& ctx);

  // ---- background work
  // Runs fn as a task of the process group (so the orderly stop cancels and
  // waits for it); a failure is logged with the task's name and the request
  // id and ends only that task. False when the task could not start.
  bool goBackground(const std::string& name, const std::string& request_id, std::function<void(const Context&)> fn);

  // ---- conversation reads (read_endpoints.cpp); ListConversations is not
  // mounted and answers 501
  void GetTrajectory(net::Request& c);
  void GetAgentMessages(net::Request& c);
  void ListActivities(net::Request& c);
  void ListTasks(net::Request& c);
  void ListConversations(net::Request& c);

  // ---- prefix cache of blocks 1 to 3 and block 4 (prompt_side.cpp)
  std::vector<fc::FCMessage> applyPrefixCache(const std::string& conversation_id, std::vector<fc::FCMessage> messages);
  bool isPrefixCacheHit(const std::string& conversation_id, const std::string& hash);
  void setSystemPromptHash(const std::string& conversation_id, const std::string& hash);
  std::string GetSystemPromptHash(const std::string& conversation_id);
  // An empty id empties the whole cache.
  void ClearSystemPromptCache(const std::string& conversation_id);
  // Zero or one block-4 message (mask 1: memory snapshot, 2: related
  // conversations); none without a frozen prompt for the conversation.
  std::vector<fc::FCMessage> refreshBlock4(const Context& ctx, const std::string& conversation_id,
                                           const std::string& user_id, const std::string& message, int mask);

  // ---- reads
  const std::shared_ptr<TurnRegistry>& turnRegistry() const { return turn_registry_; }
  bool prefixCacheEnabled() const { return prefix_cache_enabled_; }
  bool freezeSnapshotEnabled() const { return freeze_snapshot_enabled_; }
  const std::shared_ptr<StablePrefixCache>& stablePrefixCache() const { return stable_prefix_cache_; }
  const std::shared_ptr<PromptSnapshotManager>& promptSnapshotMgr() const { return prompt_snapshot_mgr_; }
  const std::shared_ptr<llm::ModelRouter>& router() const { return router_; }
  const std::shared_ptr<ChatOrchestrator>& orchestrator() const { return orch_; }
  const logging::Logger& logger() const { return logger_; }

 private:
  struct EntryTurn;
  struct PlainTurn;
  struct PlainAnswer;
  // The steps of the chat entry, in order; each returns false when it has
  // answered the request and the entry ends.
  bool acceptChatRequest(net::Request& c, EntryTurn& e);
  bool resolveChatModel(net::Request& c, EntryTurn& e);
  void openTurnStream(net::Request& c, EntryTurn& e);
  bool checkReplay(EntryTurn& e, net::Request& c);
  void startTurnRows(net::Request& c, EntryTurn& e);
  bool screenMessage(net::Request& c, EntryTurn& e);
  llm::ChatRequest preparePlainRequest(net::Request& c, EntryTurn& e);
  // The steps of the plain streamed turn.
  void plainStreamTurn(net::Request& c, PlainTurn& t);
  Context plainCallContext(net::Request& c, const PlainTurn& t) const;
  std::optional<llm::StreamReceiver> startPlainStream(const Context& call_ctx, PlainTurn& t, PlainAnswer& a);
  bool relayPlainStream(const Context& call_ctx, PlainTurn& t, llm::StreamReceiver& rx, PlainAnswer& a);
  void judgePlainAnswer(const Context& call_ctx, const PlainTurn& t, const PlainAnswer& a);
  void afterPlainAnswer(net::Request& c, const Context& call_ctx, const PlainTurn& t, const PlainAnswer& a);
  void markOpenTurnFailed(const chatTurn& turn, std::string_view failure_text);
  // Model resolution over the handler's collaborators.
  fc::TurnModelResolver modelResolver() const;
  // Loop settings of scheduled-task and tool-endpoint runs.
  fc::FCLoopConfig taskLoopConfig(const Context& ctx, const std::string& model) const;

  std::shared_ptr<llm::ModelRouter> router_;
  std::shared_ptr<ChatOrchestrator> orch_;
  std::shared_ptr<fc::ToolRunner> tool_runner_;
  std::shared_ptr<fc::ToolRunner> supervisor_tool_runner_;
  std::shared_ptr<fc::ModelRouter> model_router_;
  std::shared_ptr<llm::chat::ProviderFallbackExecutor> provider_fallback_;
  std::shared_ptr<llm::ModelRegistryStore> model_repo_;
  std::shared_ptr<const strategy::StrategyConfig> strat_cfg_;
  std::shared_ptr<fc::ContextCompactor> compactor_;
  HookChainFactory hook_chain_;
  std::vector<fc::StreamProcessor> stream_processors_;
  std::shared_ptr<TitleGenerator> title_gen_;
  std::shared_ptr<ws::Hub> ws_hub_;
  std::shared_ptr<SummaryGenerator> summary_gen_;
  std::shared_ptr<storage::DB> db_;
  std::string default_model_;
  std::shared_ptr<TurnReviewer> reviewer_;
  std::shared_ptr<persona::PersonaService> persona_svc_;
  std::shared_ptr<ports::SafetyFilter> safety_filter_;
  std::shared_ptr<ports::MessageRepository> message_repo_;
  std::shared_ptr<ports::DagRunEventRepository> dag_event_repo_;
  std::shared_ptr<ports::AgentActivityRepository> activity_repo_;
  std::shared_ptr<SubagentExecutor> subagent_executor_;
  std::shared_ptr<ExtractionQueue> extraction_queue_;
  std::shared_ptr<fc::tool::ToolSelector> tool_selector_;
  std::shared_ptr<fc::tool::EmbeddingClient> emb_client_;
  std::shared_ptr<DAGLiteHandler> dag_handler_;
  std::shared_ptr<TaskDecomposer> task_decomposer_;
  std::shared_ptr<PlanPhaseRunner> plan_phase_runner_;
  std::shared_ptr<ports::FileStore> file_store_;
  std::shared_ptr<SessionSearcher> session_searcher_;
  std::shared_ptr<storage::MemorySnapshotProvider> memory_snapshot_;
  std::shared_ptr<SkillSnapshot> skill_snapshot_;
  std::shared_ptr<SkillStore> skill_store_;
  std::shared_ptr<MemoryManager> mem_manager_;
  logging::Logger logger_;
  std::shared_ptr<EvolutionEngine> evolution_engine_;
  std::shared_ptr<WorkflowEvolution> workflow_evolution_;
  std::shared_ptr<WorkflowVersionStore> version_store_;
  std::shared_ptr<ExecutionTraceStore> trace_store_;
  std::shared_ptr<CategoryOverrideStore> category_override_store_;
  std::map<std::string, std::string> prefix_cache_;
  std::mutex prefix_cache_mu_;
  bool prefix_cache_enabled_ = true;
  std::shared_ptr<PromptSnapshotManager> prompt_snapshot_mgr_;
  bool freeze_snapshot_enabled_ = true;
  std::shared_ptr<StablePrefixCache> stable_prefix_cache_;
  // Memory marks: a change counter and, per conversation, the count it saw.
  // Both per-conversation tables keep the most recent conversations only; a
  // forgotten one reads as changed, with no topic, which only costs a refresh.
  static constexpr size_t kMaxTrackedConversations = 4096;
  uint64_t memory_changes_ = 0;
  RecentMap<uint64_t> memory_seen_{kMaxTrackedConversations};
  std::mutex memory_dirty_mu_;
  std::shared_ptr<MemorySnapshotCache> memory_snapshot_cache_;
  std::shared_ptr<SessionSearchCache> session_search_cache_;
  // The last topic key per conversation.
  RecentMap<std::string> topic_state_{kMaxTrackedConversations};
  std::mutex topic_state_mu_;
  std::shared_ptr<GoalRepository> goal_repo_;
  std::shared_ptr<PeakResolver> peak_resolver_;
  std::shared_ptr<llm::chat::LLMJudge> llm_judge_;
  std::shared_ptr<llm::chat::OutputValidator> output_validator_;
  std::shared_ptr<fc::SchemaValidationHook> schema_validation_hook_;
  std::shared_ptr<storage::TrajectoryRecorder> trajectory_recorder_;
  std::shared_ptr<storage::TrajectoryStore> trajectory_repo_;
  std::shared_ptr<AsyncWorkerDispatcher> async_dispatcher_;
  std::shared_ptr<storage::agent::TaskSideEffectVerifier> side_effect_verifier_;
  std::shared_ptr<KnowledgeHandler> knowledge_handler_;
  int auto_mine_counter_ = 0;
  std::mutex auto_mine_mu_;
  std::shared_ptr<TurnRegistry> turn_registry_;
  std::function<bool(const std::string&)> dag_cancel_hook_;
  ClaimSideEffectCheck claim_check_;
  SpawnGuardInstaller spawn_guard_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PromptSideServices> prompt_side_;
};

// The handler as the application root builds it: environment switches read
// through the overlay (only "1" turns a feature off), a logger that discards
// when none is given, empty caches and registries.
std::shared_ptr<ChatLiteHandler> NewChatLiteHandler(std::shared_ptr<llm::ModelRouter> router,
                                                    std::shared_ptr<ChatOrchestrator> orch, std::string default_model,
                                                    logging::Logger logger);

// A synthetic loop summary ("已完成 …次工具调用…" or "已通过 …次工具调用…")
// that a summary round may replace.
bool isSyntheticSummary(std::string_view text);
// One of the five texts a turn uses in place of a real answer.
bool isPlaceholderText(std::string_view text);
// The "done" payload of the plain answer path ("dag" adds a task id,
// status, progress and three fixed steps).
SortedJson buildChatDonePayload(const std::string& session_id, const std::string& content,
                                const std::string& route_type, int64_t input_tokens, int64_t output_tokens,
                                int64_t cache_read_tokens, const std::string& provider);
// Stored messages without the running turn's own rows.
std::vector<ports::MessageEntry> withoutTurnRows(std::vector<ports::MessageEntry> entries,
                                                 const std::optional<chatTurn>& turn);
// Whether the text holds tool-call protocol markers.
bool containsToolProtocolText(std::string_view text);
// (cleaned, usable): an answer without markers unchanged; otherwise tool
// calls and every line holding a marker removed.
std::pair<std::string, bool> sanitizeNonStreamAssistantContent(std::string_view content);

// Mounts the chat routes on the chat group (POST "" is POST /api/v1/chat;
// POST "/turns/:requestID/stop" stops a running turn; the four conversation
// reads).
void MountChatRoutes(net::RouterGroup& group, std::shared_ptr<ChatLiteHandler> h);

}  // namespace tovarin::chat::handler
