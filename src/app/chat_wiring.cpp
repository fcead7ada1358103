/*
 * Builds the chat handler in two passes, together with the small pieces it is given.
 * BuildChatHandler makes the orchestrator and the handler over one router and attaches the stores
 * and caches; CompleteChatHandler then works on a handler passed in by reference, repairs
 * interrupted turns and, when a router exists, adds the model-driven collaborators. Optional
 * dependencies are tested for null before they are used here, and a failed start-up query is
 * logged and passed over, so neither stops the wiring. BuildSafetyFilter reaches the router
 * through RouterClassifierAdapter, and the compactor takes its prompt from CompressionPrompt.
 */
#include "app/chat_wiring.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <set>
#include <typeinfo>

#include "chat/handler/prompt_caches.hpp"
#include "chat/skill_snapshot.hpp"
#include "fc/compactor.hpp"
#include "fc/hooks.hpp"
#include "fc/model_adapter.hpp"
#include "fc/provider_health.hpp"
#include "fc/stream_processors.hpp"
#include "foundation/strategy/strategy.hpp"
#include "llm/json_validator.hpp"
#include "llm/judge.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/provider_fallback.hpp"
#include "chat/handler/titles.hpp"
#include "safety/pipeline.hpp"
#include "storage/memory_snapshot.hpp"
#include "storage/message_repository.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

using logging::F;

namespace {

// The fourteen content layers the default registration adds.
constexpr int64_t kDefaultSafetyLayers = 14;
// The compactor's settings.
constexpr double kCompactTokensPerChar = 1.5;
constexpr int64_t kCompactReserveTokens = 4096;
constexpr int64_t kCompactMinKeepRounds = 3;
// Where the compaction starts, as the log reports it.
constexpr double kCompactTrigger = 0.65;
// The hooks of the default chain.
constexpr int64_t kDefaultHookCount = 6;
// The skill snapshot takes at most this many active skills.
constexpr int64_t kSkillSnapshotLimit = 20;

// The result points into the argument's own elements and owns nothing, so it holds only while that
// vector lives and is not resized. An empty vector gives an empty result.
std::vector<const storage::evolution::Skill*> Pointers(const std::vector<storage::evolution::Skill>& skills) {
  std::vector<const storage::evolution::Skill*> out;
  out.reserve(skills.size());
  for (const auto& s : skills) out.push_back(&s);
  return out;
}

}  // namespace

// Reads the dynamic type through the reference, so a router held as the base interface is logged
// under its concrete class. The leading "*" marks it as a pointer type.
std::string RouterTypeName(const llm::ModelRouter* router) {
  if (!router) return "<nil>";
  const char* mangled = typeid(*router).name();
  int status = 0;
  // With a null buffer the ABI call allocates the name with malloc, which is why it is released
  // with free and not delete. On failure it returns null with a non-zero status; the mangled name
  // is then used, and free on null does nothing.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return "*" + out;
}

// Turns one prompt into a chat request with a single user message and no system text. A router
// error goes back to the caller unchanged through the macro, and the token figure is the output
// tokens alone, without those of the prompt.
Result<safety::ClassifierLLMClient::Reply> RouterClassifierAdapter::Chat(const Context& ctx, const std::string& model,
                                                                        const std::string& prompt) {
  if (!router_) return Fail("classifier adapter: router not configured");
  llm::ChatRequest req;
  req.model = model;
  req.messages.push_back(llm::ChatMessage{.role = "user", .content = prompt});
  TOVARIN_ASSIGN_OR_RETURN(auto resp, router_->Chat(ctx, req));
  return Reply{.text = std::move(resp.content), .tokens = resp.output_tokens};
}

// Default layers are registered first, then the security layers, on the same pipeline. Without a
// router the classifier stays null, and that null is handed on to the registration, so the filter
// is built in either case.
std::shared_ptr<ports::SafetyFilter> BuildSafetyFilter(std::shared_ptr<llm::ModelRouter> router,
                                                       const logging::Logger& log) {
  auto pipeline = std::make_shared<safety::SafetyPipeline>();
  safety::RegisterDefaultLayers(pipeline.get());
  std::shared_ptr<safety::ClassifierLLMClient> classifier;
  if (router) classifier = std::make_shared<RouterClassifierAdapter>(std::move(router));
  safety::RegisterSecurityLayers(pipeline.get(), classifier, log);
  // The default count is a fixed constant, while the total is measured on the finished pipeline. A
  // change to the default registration therefore needs the constant changed too, or the two
  // figures in this line drift apart. It must run before the return, which moves the pipeline
  // away.
  log.Info("SafetyFilter 已注入 ChatLiteHandler",
           {F("default_layers", kDefaultSafetyLayers), F("total_layers", static_cast<int64_t>(pipeline->LayerCount())),
            F("llm_classify_enabled", classifier != nullptr)});
  return std::make_shared<safety::PipelineAdapter>(std::move(pipeline));
}

const std::string& CompressionPrompt() {
  static const std::string prompt =
      "你是一个对话压缩助手。请把下面的历史对话压缩成结构化摘要，共六个部分。\n"
      "输出格式：每个部分内使用 key=val 行；同一行的多个条目之间用 \" | \" 分隔；不同的行之间换行；"
      "没有内容的部分写 <none>。\n"
      "\n"
      "[ACTIVE_TASK]\n"
      "task=<正在进行的任务的简短描述>\n"
      "[GOAL]\n"
      "goal=<整体目标>\n"
      "[COMPLETED_ACTIONS]\n"
      "1=<动作> result=<结果>\n"
      "2=<动作> result=<结果>\n"
      "[RESOLVED_QUESTIONS]\n"
      "1=<问题> answer=<答案>\n"
      "[PENDING_ASKS]\n"
      "1=<待办事项>\n"
      "[CRITICAL_CONTEXT]\n"
      "1=<关键实体> type=<文件名|函数名|参数|数字>\n"
      "\n"
      "要求：\n"
      "1. 只使用给定的内容，不添加任何信息，不做推断。\n"
      "2. 所有关键实体名称（文件名、函数名、参数、数字）必须保留在 [CRITICAL_CONTEXT] 中。\n"
      "3. 每个部分最多两到三行，没有内容的部分写 <none>。\n"
      "4. 每个部分的条目从 1 开始连续编号，不得跳号。\n"
      "5. 直接输出上面的模板，不要任何解释。\n"
      "\n"
      "历史对话：";
  return prompt;
}

// Callers share one immutable table, made on the first call; the const element type keeps one
// holder from changing it for the others.
std::shared_ptr<const strategy::StrategyConfig> ChatStrategyConfig() {
  static const auto config = std::make_shared<const strategy::StrategyConfig>(strategy::DefaultStrategyConfig());
  return config;
}

std::shared_ptr<chat::handler::liteChatOrchestrator> ProvideLiteChatOrchestrator(
    std::shared_ptr<llm::ModelRouter> router, logging::Logger log) {
  return chat::handler::NewLiteChatOrchestrator(std::move(router), std::move(log));
}

std::shared_ptr<chat::handler::ChatLiteHandler> ProvideLiteChatHandler(
    std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<chat::handler::liteChatOrchestrator> orch,
    logging::Logger log, std::string default_model) {
  return chat::handler::NewChatLiteHandler(std::move(router), std::move(orch), std::move(default_model),
                                           std::move(log));
}

// Setters run on a handler that is already constructed, and those inside a null check are skipped
// when the dependency is absent. Nothing in here returns an error: the handler comes back even if
// the skill query fails.
std::shared_ptr<chat::handler::ChatLiteHandler> BuildChatHandler(const ChatWiringDeps& deps) {
  const auto& log = deps.log;
  log.Info("TP-LLM-ROUTER-PHASE7: ChatLiteHandler router 类型", {F("router_type", RouterTypeName(deps.router.get()))});
  auto h = ProvideLiteChatHandler(deps.router, ProvideLiteChatOrchestrator(deps.router, log), log, deps.default_model);
  if (deps.goals) {
    h->SetGoalRepo(deps.goals);
    log.Info("TP-TOOL-03: GoalRepository 已注入 ChatLiteHandler（块4 goal 就绪）");
  }
  if (deps.session_searcher) h->SetSessionSearcher(deps.session_searcher);
  if (deps.db) h->SetMemorySnapshot(storage::NewMemorySnapshotService(deps.db));
  h->SetSessionSearchCache(std::make_shared<chat::handler::SessionSearchCache>());
  if (deps.skills) {
    // One page of active skills from offset 0, read once while the handler is built. A skill
    // activated later is not in this snapshot. A failed query and an empty list both leave the
    // snapshot unset, but only the failure is logged.
    auto listed = deps.skills->ListSkills(Context::Background(), "", "", "active", kSkillSnapshotLimit, 0);
    if (!listed) {
      log.Warn("TP-SKILL-PROMPT: 拉取进化技能失败（块5 将为空，降级）", {logging::Err(listed.error())});
    } else if (!listed->empty()) {
      h->SetSkillSnapshot(chat::NewSkillSnapshot(Pointers(*listed)));
      log.Info("TP-SKILL-PROMPT: 进化技能快照已注入（System Prompt 块5）",
               {F("skill_count", static_cast<int64_t>(listed->size()))});
    }
  }
  if (deps.file_store) h->SetFileStore(deps.file_store);
  // The repositories come with the handler: the read routes mounted with it
  // serve from the start.
  if (deps.db) {
    // The plain repository is wrapped in the serial one, and the handler sees just the wrapper, so
    // its message access goes through that layer.
    auto messages = std::make_shared<storage::MessageRepository>(deps.db);
    h->SetMessageRepository(std::make_shared<storage::SerialMessageRepository>(messages));
    h->SetDagEventRepository(std::make_shared<storage::DagRunEventRepository>(deps.db));
    h->SetAgentActivityRepository(std::make_shared<storage::AgentActivityRepository>(deps.db));
    log.Info("MessageRepository 已注入 ChatLiteHandler（persistMessages 走仓储接口）");
    log.Info("TP-SIDEBAR-PERSIST: DagEventRepository + AgentActivityRepository 已注入 ChatLiteHandler（会话侧边栏历史持久化）");
    // One object fills both roles: the handler records trajectories through it and answers queries
    // from it.
    auto trajectory = std::make_shared<storage::TrajectoryRepository>(deps.db);
    h->SetTrajectoryRecorder(trajectory);
    h->SetTrajectoryRepository(trajectory);
    log.Info("TP-TRAJECTORY: TrajectoryRepository 已注入 ChatLiteHandler（轨迹埋点+查询就绪）");
  }
  // The model store and the hub serve the entry's checks before phase 12 runs.
  h->SetModelRepo(deps.model_repo);
  h->SetWSHub(deps.hub);
  return h;
}

// Expects a constructed handler and may replace what the first pass set: the hub and the model
// store are set again in the router branch. The order matters at the top, where the repair of old
// turns comes before the router check.
void CompleteChatHandler(chat::handler::ChatLiteHandler& h, const ChatModelWiringDeps& deps) {
  const auto& log = deps.log;
  const auto& router = deps.router;
  // Turns left open by a crash are closed on every start, router or not.
  h.SetDB(deps.db);
  if (deps.db) {
    // A failed repair is a warning and start-up goes on. A result of zero is silent, so a normal
    // start adds no log line.
    auto repaired = h.MarkInterruptedTurnsOnStartup(Context::Background());
    if (!repaired) {
      log.Warn("chat.messages 启动恢复失败（遗留 streaming 将滞留）", {logging::Err(repaired.error())});
    } else if (*repaired > 0) {
      log.Info("chat.messages 启动恢复完成", {F("recovered", *repaired)});
    }
  }
  if (!router) {
    log.Info("LLMClassifier 已注入 ChatLiteHandler（一框搞定就绪）；TitleGenerator/DB 降级（无 LLM Router）");
  } else {
    // Titles and summaries go to the gateway directly, not through the
    // multi-provider dispatch.
    std::shared_ptr<llm::ModelRouter> title_router = router;
    // Three cases. A multi-provider router that holds a gateway adapter yields that adapter; a
    // router that is itself the adapter stays as it is; everything else, including a
    // multi-provider router without an adapter, also keeps the original router. So title_router is
    // never null in this branch.
    if (auto* m = dynamic_cast<llm::MultiRouter*>(router.get()); m && m->NewAPIAdapter()) {
      title_router = m->NewAPIAdapter();
      log.Info("TP-DIRECT-ROUTE: TitleGenerator router 绑定到 MultiRouter.NewAPIAdapter()");
    } else if (dynamic_cast<llm::NewAPIAdapter*>(router.get())) {
      log.Info("TP-DIRECT-ROUTE: TitleGenerator router 绑定到 *llm.NewAPIAdapter（降级）");
    } else {
      log.Info("TP-DIRECT-ROUTE: TitleGenerator router 用原 router（自动分发）",
               {F("router_type", RouterTypeName(router.get()))});
    }
    log.Info("TP-LLM-ROUTER-PHASE7: TitleGenerator router 类型", {F("router_type", RouterTypeName(title_router.get()))});
    // Titles and summaries share title_router and the same model function. The provider fallback,
    // the compactor and the judge below take the original router instead.
    h.SetTitleGenerator(chat::handler::NewLLMTitleGenerator(title_router, log, deps.fast_model_fn));
    h.SetSummaryGenerator(chat::handler::NewLLMSummaryGenerator(title_router, log, deps.fast_model_fn));
    h.SetWSHub(deps.hub);
    log.Info("TitleGenerator + DB 已注入 ChatLiteHandler（WS 自动标题就绪）");

    auto registry = fc::NewProviderRegistry();
    std::set<std::string> providers;
    const auto enabled = fc::ListEnabled(deps.catalog.get());
    // Entries without a provider name are not registered but still count in catalog_size. The set
    // removes repeats for the log: three enabled entries from two named providers are reported as
    // catalog_size 3 and providers 2.
    for (const auto& e : enabled) {
      if (e.provider.empty()) continue;
      registry->Register(e.provider);
      providers.insert(e.provider);
    }
    h.SetModelRouter(deps.catalog);
    h.SetProviderFallback(llm::NewProviderFallbackWrapper(deps.catalog, registry, router, log));
    h.SetModelRepo(deps.model_repo);
    log.Info("TP-PROVIDER-ROUTER: ModelRouter + ProviderRegistry + ProviderFallbackWrapper 已注入",
             {F("catalog_size", static_cast<int64_t>(enabled.size())),
              F("providers", static_cast<int64_t>(providers.size()))});

    auto compactor = std::make_shared<fc::ContextCompactor>();
    compactor->tokens_per_char = kCompactTokensPerChar;
    compactor->reserve_tokens = kCompactReserveTokens;
    compactor->min_keep_rounds = kCompactMinKeepRounds;
    // The compactor gets both a fixed model name and a function that can name one at call time.
    // The log line below shows the fixed name.
    compactor->summary_model = fc::UtilityModelName();
    compactor->summary_model_fn = deps.fast_model_fn;
    compactor->summary_prompt = CompressionPrompt();
    compactor->summarizer = fc::NewFCCallerAdapter(router);
    h.SetCompactor(compactor);
    auto strategies = ChatStrategyConfig();
    h.SetStrategyConfig(strategies);
    log.Info("TP-CONTEXT-STRATEGY: 上下文策略已注入",
             {F("strategies", static_cast<int64_t>(strategies->strategies.size())),
              F("mappings", static_cast<int64_t>(strategies->model_mappings.size()))});
    log.Info("TP-LCM-COMPACT: ContextCompactor 已注入",
             {F("summary_model", compactor->summary_model), F("trigger", kCompactTrigger)});
    // The handler receives a factory, not a chain, so each call of it builds a new chain. The hook
    // count logged below is a constant and is not read from that chain.
    h.SetHookChain([] { return fc::DefaultFCHookChain(); });
    h.SetStreamProcessors({fc::EmptyGuardProcessor});
    log.Info("TP-FC-HOOKS: FCHookChain + StreamProcessors 已注入",
             {F("hooks", kDefaultHookCount), F("stream_processors", int64_t{1})});
  }
  // Set even when null; only the log line depends on it.
  h.SetPersonaService(deps.persona);
  if (deps.persona) log.Info("PersonaService 已注入 ChatLiteHandler（系统提示词人格层就绪）");
  // Every user message is screened before any model sees it.
  h.SetSafetyFilter(BuildSafetyFilter(router, log));
  // Tested again because the filter above has to be built without a router as well, while a judge
  // cannot do without one.
  if (router) {
    h.SetLLMJudge(llm::NewNewAPIJudge(router));
    log.Info("LLMJudge 已注入 ChatLiteHandler（tovarin-fast 裁判）");
  }
  h.SetOutputValidator(std::make_shared<llm::JSONValidator>());
  log.Info("OutputValidator 已注入 ChatLiteHandler（JSON Schema 校验）");
}

}  // namespace tovarin::app
