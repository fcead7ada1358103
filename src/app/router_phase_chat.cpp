// Router phase 7: the chat handler with its prompt-side collaborators, the
// chat group (rate limit, then access token) with the chat entry's routes,
// the approvals (the leftover pending ones expired first) with their guard
// and answer routes, and the file store under the sandbox root. Phase 12
// completes the handler; the clarification, upload and sandbox-manager
// routes join here with the work that builds their handlers.
#include "agenttools/goal_tool.hpp"
#include "app/chat_wiring.hpp"
#include "app/knowledge_wiring.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "chat/clarification.hpp"
#include "chat/handler/clarification_handler.hpp"
#include "foundation/middleware/ratelimit.hpp"
#include "foundation/persistence/filestore.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/edition/edition.hpp"
#include "net/router.hpp"
#include "tools/file_lite_handler.hpp"
#include "tools/sandbox_handler.hpp"

namespace tovarin::app {

namespace {

using logging::F;

}  // namespace

void LiteRunner::routerPhaseChat(routerCtx& rc) {
  const auto& log = rc.logger;
  const Context ctx = Context::Background();
  const auto& models = rc.stores->models;

  // 19. The file store under the sandbox root, made before the handler
  // that keeps it. The start-up created the default root; a root the user
  // named is the user's own and is not created here.
  auto disk_store = persistence::NewDiskFileStore(persistence::ResolveSandboxRoot());
  rc.fileStore = disk_store;

  // 3-12. The handler.
  rc.chatHandler = BuildChatHandler({.router = models.llm ? models.llm->Router() : nullptr,
                                     .model_repo = models.model_registry_store,
                                     .db = rc.db,
                                     .hub = rc.wsHub,
                                     .log = log,
                                     .goals = rc.goalRepoInstance,
                                     .session_searcher = rc.sessionSearcher,
                                     .skills = rc.stores->runtime.skills,
                                     .file_store = rc.fileStore});
  // 8. Every fifth finished turn is mined for knowledge.
  if (rc.chatHandler && rc.knowledgeHandler) {
    rc.chatHandler->SetKnowledgeHandler(ChatKnowledgeMiner(rc.knowledgeHandler));
  }

  // 9-10. Memory changes made in the page reach the next prompt: the
  // handler marks the chat's memory dirty and drops the cached snapshot
  // of the one cache the chat handler reads through.
  if (rc.memoryHandler) {
    rc.memoryHandler->SetOnMemoryChanged([chat = std::weak_ptr(rc.chatHandler)] {
      if (auto h = chat.lock()) h->MarkMemoryDirty();
    });
    log.Info("TP-CONTEXT-REFRESH: 记忆变更通知已接线（memoryHandler → chatHandler.MarkMemoryDirty）");
  }
  rc.memSnapshotCache = memory::NewMemorySnapshotCache();
  rc.chatHandler->SetMemorySnapshotCache(rc.memSnapshotCache);
  if (rc.memoryHandler) {
    rc.memoryHandler->SetMemoryCacheInvalidator(rc.memSnapshotCache);
    log.Info("TP-CONTEXT-CACHE: 块4 缓存层已接线（chatHandler + memoryHandler）");
  }

  // 14-16. The approvals: the repository whenever there is a database; its
  // endpoints read through it only once its table is ready.
  if (rc.db) {
    rc.approvalRepo = storage::NewApprovalRepository(rc.db, log);
    if (auto st = rc.approvalRepo->AutoMigrate(ctx); !st) {
      log.Warn("E2: approval_requests 表 AutoMigrate 失败（异步确认通道降级为 fail-closed）",
               {logging::Err(st.error())});
    } else {
      rc.approvalTableReady = true;
      if (auto n = rc.approvalRepo->ExpireStalePending(ctx); !n) {
        log.Warn("E2: 遗留 pending 审批清理失败", {logging::Err(n.error())});
      } else if (*n > 0) {
        log.Info("E2: 遗留 pending 审批已标记 timeout", {F("count", *n)});
      }
    }
  }
  rc.approvals = BuildApprovals({.repository = rc.approvalRepo, .table_ready = rc.approvalTableReady, .log = log});
  if (!rc.engine) return;

  // 13. The chat group: one shared rate limiter, then the access token. A
  // request with a valid token draws on its account's bucket, not its
  // address's, so anonymous callers never use up a signed-in account's.
  auto chat_limiter = middleware::NewChatRateLimiter(log, rc.phaseClock);
  chat_limiter->SetTokenVerifier(rc.jwt);
  auto chat_group = rc.engine->Group("/api/v1/chat", chat_limiter->Handler(), rc.authMiddleware);
  chat::handler::MountChatRoutes(chat_group, rc.chatHandler);
  log.Info("TP-TURN-STATE: 对话轮次停止接口已挂载", {F("endpoint", "POST /api/v1/chat/turns/:requestID/stop")});
  // 17.
  MountApprovalRoutes(chat_group, rc.approvals.handler);
  // 18. The clarification answers (POST "/clarification"); the registry is
  // kept for the ask_clarification tool and the goal tool's clarify action.
  rc.clarifications = chat::NewClarificationRegistry();
  agenttools::SetGoalClarificationRegistry(rc.clarifications);
  chat::handler::MountClarificationRoute(chat_group, chat::handler::NewClarificationHandler(rc.clarifications, log));
  // 20-21. The upload ("/api/v1/files") and sandbox-manager
  // ("/api/v1/sandbox") groups, behind the access token only, over the same
  // store. Uploads stream to disk and check their own limits, so their
  // bodies have no route limit.
  const auto& features = edition::GetFeatures();
  auto files = tools::NewFileLiteHandler(disk_store, 0, features, log, {.clock = rc.phaseClock, .tasks = nullptr});
  {
    auto g = rc.engine->Group("/api/v1/files", rc.authMiddleware);
    g.POST("/upload", net::BodyLimitAnsweredByHandler(-1), [files](net::Request& c) { files->Upload(c); });
    g.GET("/:id", [files](net::Request& c) { files->Serve(c); });
  }
  // The clean-up task runs in the process task group, which the ordered stop ends.
  files->StartFileCleanupTicker();
  log.Info("文件上传 API 路由已挂载", {F("endpoints", "POST /api/v1/files/upload, GET /api/v1/files/:id"),
                                     F("store_root", disk_store->Root())});
  auto sandbox = tools::NewSandboxHandler(disk_store, files, features.MaxUploadMB, log);
  {
    auto g = rc.engine->Group("/api/v1/sandbox", rc.authMiddleware);
    g.GET("/config", [sandbox](net::Request& c) { sandbox->GetConfig(c); });
    g.PUT("/config", [sandbox](net::Request& c) { sandbox->UpdateConfig(c); });
    g.GET("/tree", [sandbox](net::Request& c) { sandbox->GetTree(c); });
    g.GET("/file", [sandbox](net::Request& c) { sandbox->DownloadFile(c); });
    g.DELETE("/file", [sandbox](net::Request& c) { sandbox->DeleteFile(c); });
    g.POST("/dir", [sandbox](net::Request& c) { sandbox->CreateDir(c); });
    g.POST("/upload", net::BodyLimitAnsweredByHandler(-1), [sandbox](net::Request& c) { sandbox->UploadFile(c); });
  }
  log.Info("Sandbox 管理 API 路由已挂载",
           {F("endpoints",
              "GET/PUT /api/v1/sandbox/config, GET /api/v1/sandbox/tree, GET/DELETE /api/v1/sandbox/file, POST "
              "/api/v1/sandbox/dir, POST /api/v1/sandbox/upload")});
}

}  // namespace tovarin::app
