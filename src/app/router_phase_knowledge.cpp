// Router phase 6: the chat model catalogue from the registry with the two
// background model functions, kept in step with the registry; the embedding
// client of memory and session search; the tool selector. The skill,
// knowledge and browser routes join here with the work that builds them.
#include <utility>

#include "app/model_catalog.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "browser/handler.hpp"
#include "chat/session_search.hpp"
#include "fc/tool/registry.hpp"
#include "fc/tool/selector.hpp"
#include "app/knowledge_wiring.hpp"
#include "app/root_handlers.hpp"
#include "foundation/edition/edition.hpp"
#include "knowledge/engine.hpp"
#include "knowledge/handler.hpp"
#include "knowledge/search.hpp"
#include "market/handler/skills.hpp"
#include "storage/skill_repository.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// Related conversations are looked for among this many of the user's latest.
constexpr int kSessionSearchMaxScan = 200;

// The name a resolver answers, or "" after a warning.
std::function<std::string(const Context&)> ModelFn(std::shared_ptr<fc::BackgroundModelResolver> resolver,
                                                   Result<std::string> (fc::BackgroundModelResolver::*pick)(const Context&),
                                                   const char* failure, logging::Logger log) {
  return [resolver = std::move(resolver), pick, failure, log](const Context& ctx) -> std::string {
    auto name = ((*resolver).*pick)(ctx);
    if (!name) {
      log.Warn(failure, {logging::Err(name.error())});
      return "";
    }
    return *name;
  };
}

}  // namespace

// Phase 6, memory: with a default embedding model, searches mix in vector
// similarity and every stored turn's summary gets a vector. The manager of
// phase 1 is kept (start-up only, before any request), so the routes that
// phase 3 mounted on it see the same upgrade.
void LiteRunner::wireMemoryEmbeddings(routerCtx& rc) {
  const auto& client = rc.embClientForTool;
  if (!rc.memManager || !client) return;
  const auto& mem = rc.stores->memory;
  rc.memRetriever = memory::NewHybridRetrieverWithEmbedder(mem.memories, client, memory::RetrievalWeights{});
  rc.memManager->SetRetriever(rc.memRetriever);
  rc.logger.Info("Memory HybridRetriever 已注入 embedding 客户端，启用三路 RRF 融合",
                 {F("model", client->ModelName()), F("dim", client->Dimensions())});
  rc.memManager->SetEmbeddingClient(client);
  rc.memManager->SetEmbeddingStore(mem.embeddings);
  rc.logger.Info("TP-WL: MemoryManager 已注入 EmbeddingClient + EmbeddingStore（L3 异步向量化）",
                 {F("model", client->ModelName()), F("dim", client->Dimensions())});
}

void LiteRunner::routerPhaseKnowledge(routerCtx& rc) {
  const auto& log = rc.logger;
  const Context bg = Context::Background();
  const auto& models = rc.stores->models;

  // 1. The browser automation API. Its pooled sessions (browsers) and the
  // screencast end with the background work of the orderly stop, before the
  // database closes.
  if (rc.engine) {
    auto browser_router = browser::NewRouter(log);
    browser_router->RegisterRoutes(*rc.engine, rc.authMiddleware);
    TaskGroup& group = rc.heartbeat ? *rc.heartbeat : ProcessTasks();
    auto started = group.Go("browser-pool-stop", [h = browser_router->handler(), log](const Context& ctx) {
      ctx.Wait();
      if (auto st = h->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); !st) {
        log.Warn("浏览器会话池关闭未完成", {logging::Err(st.error())});
      }
    });
    if (!started) log.Warn("浏览器会话池的关闭任务未启动", {logging::Err(started.error())});
  }

  // 1b. The desktop session's holder (phase 2 built it with the desktop
  // routes; made here when that phase did not run). Its driver child ends with the
  // background work of the orderly stop, before the database closes.
  if (!rc.desktopHandler) rc.desktopHandler = std::make_shared<desktop::Handler>(log);
  {
    TaskGroup& group = rc.heartbeat ? *rc.heartbeat : ProcessTasks();
    auto started = group.Go("desktop-session-stop", [h = rc.desktopHandler](const Context& ctx) {
      ctx.Wait();
      h->StopSession();
    });
    if (!started) log.Warn("桌面会话的关闭任务未启动", {logging::Err(started.error())});
  }

  // 2. The skill endpoints: the list is public, the rest needs a token.
  if (rc.engine && rc.db) {
    market::handler::MountSkillRoutes(*rc.engine, rc.authMiddleware,
                                      market::handler::NewSkillLiteHandler(storage::NewSkillRepository(rc.db, log)));
    log.Info("V4 技能管理 API 路由已挂载",
             {F("endpoints",
                "GET /api/v1/skills 公开；POST/PUT/DELETE /skills[/:id], POST /import, GET /:id, GET /:id/export 需登录")});
  }

  // 3. The session store of related-conversation search.
  if (rc.db) rc.sessionRepo = storage::NewSessionRepository(rc.db);

  // 4-5. The catalogue over the one registry repository; the built-in
  // models were seeded before the model handler first read the registry.
  rc.modelRepo = models.model_registry;
  rc.modelRouter = BuildModelRouterFromDB(bg, rc.modelRepo, log);
  rc.bgResolver = fc::NewBackgroundModelResolver(rc.modelRouter);

  // 6. The conversation and utility model functions.
  rc.chatModelFn = ModelFn(rc.bgResolver, &fc::BackgroundModelResolver::ConversationModel,
                           "ConversationModel 动态解析失败", log);
  rc.fastModelFn =
      ModelFn(rc.bgResolver, &fc::BackgroundModelResolver::UtilityModel, "UtilityModel 动态解析失败", log);
  log.Info("TP-MODEL-ROUTER: 2+1 模型矩阵已就绪（3 闭包映射到 ConversationModel/UtilityModel）",
           {F("conversation_model", rc.chatModelFn(bg)), F("utility_model", rc.fastModelFn(bg))});

  // 7-8. The reload: at once after each model change the router makes
  // (write-through), and every refresh interval on the shared background
  // group, which ends at the orderly stop.
  if (models.llm && models.llm->HasRouter()) {
    if (dynamic_cast<llm::CatalogRefreshable*>(models.llm->Router().get())) {
      log.Info("TP-MODEL-ROUTER Task 7.1: 写穿透回调已注入（CRUD 后立即刷新 catalog）");
    } else {
      log.Warn("TP-MODEL-ROUTER Task 7.1: Router 未实现 CatalogRefreshable，降级为仅定时兜底");
    }
  }
  if (rc.heartbeat) {
    auto reload = ModelCatalogReloader(rc.modelRepo, rc.modelRouter, log);
    if (auto st = StartModelRefresh(models.llm, *rc.heartbeat, rc.phaseClock, kModelRefreshInterval, reload); !st) {
      log.Warn("模型目录刷新任务未启动（模型变更将在重启后生效）", {logging::Err(st.error())});
    } else {
      log.Info("TP-MODEL-ROUTER Task 7.2: 30s 定时兜底已启动");
    }
  }

  // 9-11. The embedding client: the router's default one, else the first
  // embedding model it lists (that one serves the knowledge base only).
  std::shared_ptr<llm::EmbeddingClient> knowledgeEmbedder;
  if (models.embeddings) {
    if (auto client = models.embeddings->GetDefaultClient(bg); client && *client) {
      rc.embClientForTool = *client;
      knowledgeEmbedder = *client;
      log.Info("EmbeddingRouter 已启用，embedding 模型统一管理",
               {F("model", (*client)->ModelName()), F("dim", (*client)->Dimensions())});
    } else {
      log.Warn("EmbeddingRouter 获取默认 embedding 客户端失败，尝试按模型名兜底（统一走 NewAPI）",
               {logging::Err(client ? Error::New("no default embedding client") : client.error())});
      std::string name;
      if (auto listed = models.embeddings->ListEmbeddingModels(bg); listed && !listed->empty()) {
        name = listed->front().name;
      }
      if (name.empty()) {
        log.Warn("无可用 embedding 模型（NewAPI 未配置向量模型），知识库向量化将不可用");
      } else if (auto named = models.embeddings->GetClient(bg, name); !named) {
        log.Warn("EmbeddingRouter 按模型名兜底失败，知识库向量化将不可用", {F("model", name), logging::Err(named.error())});
      } else {
        knowledgeEmbedder = *named;
        log.Info("EmbeddingRouter 按模型名兜底成功（知识库统一走 NewAPI 向量模型）", {F("model", name)});
      }
    }
  }

  // 12-14. Memory upgraded in place (one manager for the process).
  wireMemoryEmbeddings(rc);

  // 15. Related-conversation search needs title vectors.
  if (rc.embClientForTool && rc.sessionRepo) {
    rc.sessionSearcher = chat::NewSessionSearchService(rc.sessionRepo, rc.embClientForTool, kSessionSearchMaxScan);
    log.Info("SessionSearchService 已构造（跨会话语义检索就绪）",
             {F("model", rc.embClientForTool->ModelName()), F("dim", rc.embClientForTool->Dimensions())});
  }

  // 16. The tool selector.
  rc.toolSel = fc::tool::NewDefaultToolSelector(fc::tool::DefaultToolSelectorConfig(), fc::tool::NewRegistry(),
                                                nullptr, nullptr);
  log.Info("工具选择器已就绪（taskType 收窄模式，语义/协作层已清理）");

  // 17. The knowledge engine over the one knowledge repository; without an
  // embedding model it stores chunks without vectors and searches keywords.
  if (auto repo = rc.stores->memory.knowledge) {
    auto searcher = knowledge::NewSearcherWithPersistence(repo, knowledgeEmbedder, knowledge::MinScoreFromEnv());
    rc.ragEngine = knowledge::NewEngine(repo, knowledgeEmbedder, searcher, knowledge::ChunkConfig{500, 100});
    const auto& features = edition::GetFeatures();
    rc.knowledgeHandler = knowledge::NewKnowledgeHandler(rc.ragEngine, knowledge::NewMiner(features), repo, features);
    rc.knowledgeHandler->SetMiningRepository(rc.stores->memory.mining);
    rc.knowledgeHandler->SetMaintenanceRepository(rc.stores->memory.maintenance);
  }

  // 18. The knowledge group: the token, then the tenant default (also into
  // the call context, where the stores read it); the handler's twelve
  // routes and the application root's own.
  if (rc.engine && rc.knowledgeHandler) {
    auto group = rc.engine->Group("/api/v1/knowledge", rc.authMiddleware, TenantContext);
    knowledge::MountKnowledgeRoutes(group, rc.knowledgeHandler);
    group.POST("/create", KnowledgeCreate);
    // The engine is fixed once step 17 has built it.
    RAGEngineFn engine = [rag = rc.ragEngine] { return std::shared_ptr<knowledge::RAGEngine>(rag); };
    group.POST("/:kb_id/upload", QuickKnowledgeUpload(engine));
    group.GET("/search", QuickKnowledgeSearch(engine));
    group.GET("/list", QuickKnowledgeList(rc.stores->memory.knowledge));
    log.Info("知识库 API 路由已挂载", {F("endpoints", knowledge::KnowledgeEndpoints())});
  }
}

}  // namespace tovarin::app
