// Router phase 2: the one engine with its global middleware, the access-token
// check every later phase puts in front of its routes, the model handler and
// its gateway key, and the core routes.
#include <utility>

#include "app/crash_relay.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "chat/btw_queue.hpp"
#include "chat/handler/btw_handler.hpp"
#include "foundation/crashreport/reporter.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/response/response.hpp"
#include "foundation/secrets/secrets.hpp"
#include "market/handler/media.hpp"
#include "tools/artifact_handler.hpp"
#include "foundation/ws/hub_serve.hpp"
#include "llm/handler/net_watcher.hpp"
#include "app/root_handlers.hpp"
#include "net/router.hpp"

namespace tovarin::app {

namespace {

using logging::F;

}  // namespace

void LiteRunner::routerPhaseEngine(routerCtx& rc) {
  const logging::Logger& log = rc.logger;

  // 1. The engine, with 405 {"code":405,"message":"method not allowed"} for
  // a known path under another method.
  rc.engine = std::make_shared<net::Engine>();
  rc.engine->SetHandleMethodNotAllowed(true);
  auto& engine = *rc.engine;

  // 2. The global chain every route of every phase runs behind.
  engine.Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
  // What Recovery catches reaches the hub through this reporter.
  crashreport::SetReporter(crashreport::NewHubReporter());
  // A declared body over its route's limit (1 MiB unless the route says): 413 in the envelope.
  engine.BodyTooLarge(response::AnswerBodyTooLarge);

  // 3. The signing secret.
  const auto secret = secrets::resolveJWTSecretWithSource(rc.cfg ? rc.cfg->auth.jwt_secret : std::string());
  log.Info("JWT 密钥来源已确定", {F("source", secret.source), F("path", secret.path)});
  if (secret.kind != secrets::SecretSource::kConfigured) {
    log.Warn("AUTH_JWT_SECRET 未配置，密钥取自本地持久化/新建",
             {F("source", secret.source), F("path", secret.path),
              F("hint", "如需固定密钥，设置 TOVARIN_AUTH_JWT_SECRET 环境变量")});
  }

  // 4. The access-token check (no blocklist in this edition).
  rc.jwt = auth::NewJWTService(secret.secret);
  rc.authMiddleware = middleware::AuthRequiredWithBlocklist(rc.jwt, nullptr);

  // 5. One-time WebSocket tickets.
  engine.POST("/api/v4/auth/ws-ticket", rc.authMiddleware, middleware::WSTicketIssueHandler());
  log.Info("WS 一次性票据端点已挂载（需 JWT）", {F("endpoint", "POST /api/v4/auth/ws-ticket"),
                                                 F("ttl", middleware::DefaultWSTicketStore()->TTL())});

  // 6. The model handler is the one built with the model stores: its router
  // is the one every later phase shares.
  rc.llmHandler = rc.stores ? rc.stores->models.llm : nullptr;

  // 7. The user's gateway key: the one known now, then every change. The
  // key texts are replaced whole under their owners' locks, so a call in
  // flight sends either the old or the new key.
  if (rc.gatewayKeys && rc.stores) {
    const ModelStores models = rc.stores->models;
    ApplyUserGatewayKey(models, rc.gatewayKeys->CurrentGatewayKey());
    rc.gatewayKeys->OnGatewayKeyChange([models](const std::string& key) { ApplyUserGatewayKey(models, key); });
  }

  // 8. The repositories later phases hand to the chat handler and the tools.
  rc.artifactRepo = std::make_shared<storage::ArtifactRepository>(rc.db);
  rc.agentActivityRepo = std::make_shared<storage::AgentActivityRepository>(rc.db);
  rc.dagEventRepo = std::make_shared<storage::DagRunEventRepository>(rc.db);

  // 9. The two tool counters of the health answer: the MCP server's own
  // registry, and the chat registry phase 8 leaves, read when the answer is made.
  ToolCounter mcp_counter = [server = mcpServer]() -> int64_t {
    return server ? static_cast<int64_t>(server->Tools()->ListTools().size()) : 0;
  };
  ToolCounter fc_counter = [slot = rc.mcpRegistrySlot]() -> int64_t {
    const auto& registry = *slot;
    return registry ? static_cast<int64_t>(registry->ListTools().size()) : 0;
  };

  // 10. The shared route table, with the web application and its page fallback.
  LiteRouteDeps lite;
  lite.auth_middleware = rc.authMiddleware;
  lite.jwt_service = rc.jwt;
  lite.logger = log;
  lite.health = HealthHandler();
  lite.health_with_tools = HealthHandlerWithTools;
  lite.mcp_counter = std::move(mcp_counter);
  lite.fc_counter = std::move(fc_counter);
  lite.hub_client = rc.cloud.hub_client;
  lite.dist_fs = DistFS();
  if (auto llm = rc.llmHandler) {
    lite.handlers.llm_chat = [llm](net::Request& c) { llm->Chat(c); };
    lite.handlers.models = [llm](net::Request& c) { llm->Models(c); };
    lite.handlers.create_model = [llm](net::Request& c) { llm->CreateModel(c); };
    lite.handlers.update_model = [llm](net::Request& c) { llm->UpdateModel(c); };
    lite.handlers.delete_model = [llm](net::Request& c) { llm->DeleteModel(c); };
    lite.handlers.toggle_model = [llm](net::Request& c) { llm->ToggleModel(c); };
    lite.handlers.set_default_model = [llm](net::Request& c) { llm->SetDefaultModel(c); };
    lite.handlers.test_model = [llm](net::Request& c) { llm->TestModel(c); };
    lite.handlers.test_saved_model = [llm](net::Request& c) { llm->TestSavedModel(c); };
    auto media = market::handler::NewMediaLiteHandler(llm, log);
    auto rerank = market::handler::NewRerankLiteHandler(llm, log);
    lite.handlers.tts = [media](net::Request& c) { media->TTS(c); };
    lite.handlers.asr = [media](net::Request& c) { media->ASR(c); };
    lite.handlers.image_gen = [media](net::Request& c) { media->ImageGen(c); };
    lite.handlers.rerank = [rerank](net::Request& c) { rerank->Rerank(c); };
  }
  // The side questions: one in-memory queue on the system clock, answered
  // through the model service's router when there is one.
  auto btw = chat::handler::NewBTWHandler(chat::NewMemoryBTWQueue(), log);
  if (rc.llmHandler) btw->SetLLMRouter(rc.llmHandler->Router());
  lite.handlers.btw_enqueue = [btw](net::Request& c) { btw->Enqueue(c); };
  lite.handlers.btw_list = [btw](net::Request& c) { btw->List(c); };
  lite.handlers.btw_list_pending = [btw](net::Request& c) { btw->ListPending(c); };
  // The conversations, over the handler phase 1 built.
  if (auto conv = rc.conversationHandler) {
    lite.handlers.list_conversations = [conv](net::Request& c) { conv->ListConversations(c); };
    lite.handlers.create_conversation = [conv](net::Request& c) { conv->CreateConversation(c); };
    lite.handlers.search_conversations = [conv](net::Request& c) { conv->SearchConversations(c); };
    lite.handlers.get_conversation = [conv](net::Request& c) { conv->GetConversation(c); };
    lite.handlers.update_conversation = [conv](net::Request& c) { conv->UpdateConversation(c); };
    lite.handlers.delete_conversation = [conv](net::Request& c) { conv->DeleteConversation(c); };
    lite.handlers.search_session_messages = [conv](net::Request& c) { conv->SearchSessionMessages(c); };
  }
  // The conversation's artifacts, over the repository of step 8.
  if (auto artifacts = tools::NewArtifactHandler(rc.artifactRepo, log)) {
    lite.handlers.list_artifacts = [artifacts](net::Request& c) { artifacts->ListArtifacts(c); };
    lite.handlers.download_artifact = [artifacts](net::Request& c) { artifacts->DownloadArtifact(c); };
  }
  // Row 26: the desktop automation API over the process's one desktop
  // session; phase 6 stops that session in the orderly stop.
  {
    auto desktop_router = desktop::NewRouter(log);
    rc.desktopHandler = desktop_router->handler();
    lite.handlers.register_desktop = [desktop_router](net::Engine& e, const net::Handler& auth) {
      desktop_router->RegisterRoutes(e, auth);
    };
  }
  // The job queue's listing, over the DAG handler of the infrastructure.
  if (auto dag = dagHandler) {
    lite.handlers.queue_status = [dag](net::Request& c) { dag->GetQueueStatus(c); };
  }
  setupLiteRoutes(engine, lite);

  // 11. The MCP endpoint, behind the access token.
  if (mcpHandler) {
    engine.POST("/api/v1/mcp", rc.authMiddleware, [h = mcpHandler](net::Request& c) { h->ServeMCP(c); });
  }

  // 12. The hub's WebSocket, with the token also from the query; the token
  // goes no further than its check.
  if (rc.wsHub) {
    engine.GET("/ws", rc.authMiddleware, ws::stripWSQueryToken, ws::ServeWSHandler(rc.wsHub));
    log.Info("WS 端点已启用鉴权（方案 A：query token 校验，零前端改动）", {F("endpoint", "GET /ws")});
  }

  // 13. The diagnostics report.
  engine.POST("/api/v1/diagnostics", rc.authMiddleware,
              diagnosticsHandler({.cfg = rc.cfg, .hub = rc.wsHub, .mcp_server = mcpServer != nullptr, .gate_stats = nullptr}));

  // 14. The network watcher's status, as it is (not enveloped).
  engine.GET("/api/v1/netstatus", rc.authMiddleware,
             NetStatusHandler([] { return ToJson(llm::handler::GetNetStatusSnapshot()); }));
  // 15. The crash relay, without the token: its own loopback check guards it.
  mountCrashRelay(engine, log);

  // 16. Agent-to-agent: the server with this edition's card and an empty
  // task manager, and an empty registry of remote agents. The card needs no
  // token; the four task routes of "/a2a" sit behind it.
  a2aServer = interop::a2a::NewA2AServer(interop::a2a::LiteAgentCard(), std::make_shared<interop::a2a::TaskManager>());
  a2aRegistry = std::make_shared<interop::a2a::A2AAgentRegistry>();
  interop::a2a::MountRoutes(engine, a2aServer, rc.authMiddleware);

  // 17. Outside MCP servers, in the configuration's order: only the enabled
  // ones are contacted, and only through the client pool; their tools are
  // offered at the MCP endpoint under prefixed names, and so is the
  // agent-to-agent task tool.
  mcpClientPool = interop::mcp::NewMCPClientPool();
  if (rc.cfg) {
    for (const auto& server : rc.cfg->mcp_servers) {
      if (!server.enabled) continue;
      interop::mcp::MCPClientConfig client;
      client.name = server.name;
      client.transport = server.transport;
      client.command = server.command;
      client.args = server.args;
      client.url = server.url;
      client.headers = server.headers;
      if (auto st = mcpClientPool->Add(std::move(client)); !st) {
        log.Warn("MCP client connect failed", {F("server", server.name), logging::Err(st.error())});
      }
    }
  }
  auto registered = interop::mcp::RegisterDiscoveredTools(mcpServer ? mcpServer->Tools().get() : nullptr,
                                                          mcpClientPool->AsDiscoveredToolSource());
  if (!registered) log.Warn("动态注册外部 MCP 工具失败", {logging::Err(registered.error())});
  if (a2aRegistry && mcpServer) interop::a2a::RegisterA2ATool(mcpServer->Tools().get(), a2aRegistry);
}

}  // namespace tovarin::app
