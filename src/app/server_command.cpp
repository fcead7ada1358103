/*
 * Starts a reduced HTTP backend in one long function and blocks until it is told to stop. After
 * the deprecation gate it loads the configuration, opens and migrates the database, and builds the
 * handlers, which share one database handle, one logger and one background task group. The
 * handlers are then placed in the shared route table and the server listens. A signal task shuts
 * the server down, which lets the serving call return; the task groups are stopped after that. The
 * database and the log are finished by local guard objects on each later return path.
 */
#include "app/server_command.hpp"

#include <chrono>

#include "app/chat_wiring.hpp"
#include "app/expert_wiring.hpp"
#include "app/health.hpp"
#include "app/infra_providers.hpp"
#include "app/lite_routes.hpp"
#include "app/model_catalog.hpp"
#include "app/root_handlers.hpp"
#include "app/stores.hpp"
#include "app/stores_models.hpp"
#include "app/subagent_wiring.hpp"
#include "workflow/async_queue.hpp"
#include "workflow/handler/dag_lite_handler.hpp"
#include "chat/handler/conversation.hpp"
#include "fc/model_adapter.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/secrets/secrets.hpp"
#include "llm/router_llm_client.hpp"
#include "net/server.hpp"
#include "net/signals.hpp"
#include "storage/message_repository.hpp"
#include "storage/migrate.hpp"
#include "storage/skill_repository.hpp"

namespace tovarin::app {

using logging::F;

namespace {

constexpr std::chrono::seconds kServerShutdownLimit{10};
constexpr std::chrono::minutes kSessionMaxAge{30};
constexpr std::chrono::minutes kSessionCleanupInterval{5};

// Every answer is marked not to be cached and the connection kept; the page
// and asset answers put their own Cache-Control in place afterwards.
void NoCacheKeepAlive(net::Request& c) {
  // The headers are set before Next(), so a handler further on can still replace them; once an
  // answer has begun to go out, its headers can no longer change.
  c.Header("Cache-Control", "no-cache");
  c.Header("Connection", "keep-alive");
  c.Next();
}

}  // namespace

// The refusal is printed for the user and also returned as an error, which the caller passes on.
// Both texts take the switch's name from kServerDeprecatedFlag, so they stay in step with it.
Status a6ServerDeprecatedGate(const ServerOptions& opts, std::FILE* err) {
  if (opts.i_know_deprecated) return Ok();
  std::fprintf(err, "\u26a0\ufe0f  server 子命令已废弃（2026-07-18 起统一使用 `all` 命令）。\n");
  std::fprintf(err, "    本次启动被拒绝；确需临时启动，请显式追加 --%s。\n", kServerDeprecatedFlag);
  return Fail(Errorf("server 子命令已废弃：请改用 all 命令；确需临时启动请显式追加 --{}", kServerDeprecatedFlag));
}

std::string ServerListenAddress(const std::string& host, int flag_port, int64_t configured_port) {
  const int64_t port = flag_port == 0 ? configured_port : flag_port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Locals are destroyed in reverse order, and the code relies on it: the background group goes
// before the database guard, and the database closes before the log is flushed. Keep the
// declarations in this order when adding a resource.
Status RunLiteServer(const ServerOptions& opts) {
  TOVARIN_TRY(a6ServerDeprecatedGate(opts, stderr));
  // A new thread inherits the signal mask of the thread that starts it, so this has to come before
  // any task is started. Otherwise a signal could reach a thread that does not block it and end
  // the process without the orderly shutdown.
  net::BlockTerminationSignals();
  const Context ctx = Context::Background();

  // 1-2. Configuration and logger.
  auto loaded = config::LoadLite(opts.config_path);
  if (!loaded) return Fail(Wrap(loaded.error(), "加载配置失败"));
  config::Config cfg = std::move(*loaded);
  logging::Logger log = logging::SetupLiteLogger();
  // The guard is set up right after the logger, so each return from here on flushes it, failed
  // starts included.
  struct FlushAtEnd {
    ~FlushAtEnd() { logging::Sync(); }
  } flush_at_end;
  log.Info("Tovarin 个人版启动中",
           {F("edition", "personal"), F("version", kAppVersion), F("port", static_cast<int64_t>(cfg.server.port))});

  // 3-4. The database (with the single-instance lock) and its migration;
  // the handle is closed whenever the run returns from here on.
  auto opened = storage::NewDB(cfg.database);
  if (!opened) return Fail(Wrap(opened.error(), "数据库连接失败"));
  storage::DBPtr db = *opened;
  struct CloseAtEnd {
    storage::DBPtr db;
    ~CloseAtEnd() { (void)db->Close(); }
  } close_at_end{db};
  if (auto st = storage::RunMigrations(ctx, *db); !st) return Fail(Wrap(st.error(), "数据库迁移失败"));
  log.Info("数据库迁移完成");

  // The run's background work (job-queue workers, catalogue refresh,
  // session clean-up); stopped when serving has ended.
  TaskGroup background{"server-background"};

  // 5-6. The event bus and the DAG engine with its stores, as `all` has them.
  auto event_bus = ProvideLiteEventBus(log);
  auto dag_engine = workflow::ProvideLiteDAGEngine(log);
  auto dag_stores = ProvideDAGStores(ctx, db, log, nullptr);
  dag_engine->SetCheckpointManager(dag_stores.checkpoints);
  dag_engine->SetProgressTracker(dag_stores.progress);
  dag_engine->SetCompletionDetector(dag_stores.completion);
  // 7. The DAG handler with its job queue (256 places).
  auto dag_handler = workflow::handler::NewDAGLiteHandler(dag_engine, event_bus, log);
  // The queue's workers belong to the background group, so stopping that group at the end also
  // ends them.
  auto task_queue = workflow::NewAsyncTaskQueue(workflow::TaskWorkersFromEnv(), &background);
  dag_handler->SetTaskQueue(task_queue);

  // 8. Conversations.
  auto conversations = chat::handler::NewConversationHandler(db, log);
  // A failure here is only logged, and the server starts all the same.
  if (auto st = conversations->AutoMigrate(); !st) {
    log.Warn("conversation auto-migrate failed (non-fatal)", {logging::Err(st.error())});
  }

  // 9. Tokens.
  const auto secret = secrets::resolveJWTSecretWithSource(cfg.auth.jwt_secret);
  // The log line names where the secret came from and a file path, but not the secret itself.
  log.Info("JWT 密钥来源已确定", {F("source", secret.source), F("path", std::string(secrets::kJWTSecretFile))});
  auto jwt = auth::NewJWTService(secret.secret);
  net::Handler auth_mw = middleware::AuthRequiredWithBlocklist(jwt, nullptr);

  // 10. The engine: no wrong-method answers (the page fallback takes them).
  auto engine = std::make_shared<net::Engine>();
  engine->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, NoCacheKeepAlive);

  // 11. Model services and the registry's default model.
  ModelStores models;
  StoreReadiness readiness;
  BuildModelStores({.ctx = ctx, .db = db, .cfg = &cfg, .log = log, .readiness = &readiness}, models);
  // The router is null when no model handler was built. The steps below that start the refresh or
  // build the sub-agent executor test for this.
  auto router = models.llm ? models.llm->Router() : nullptr;
  std::string default_model;
  if (models.model_registry_store) {
    // Three things must hold: the lookup succeeded, it found a row, and that row is enabled.
    // Otherwise default_model stays empty.
    if (auto def = models.model_registry_store->GetDefault(ctx); def && *def && (*def)->enabled) {
      default_model = (*def)->name;
    }
  }

  // 12. The chat handler without tools, from the same builders `all` uses.
  auto catalog = BuildModelRouterFromDB(ctx, models.model_registry, log);
  auto resolver = fc::NewBackgroundModelResolver(catalog);
  // The model name is looked up at each call, so a later catalogue change takes effect without a
  // rebuild. A failed lookup is logged and becomes "", since the return type has no room for an
  // error. Resolver and logger are captured by value, so the function can be kept beyond this
  // scope.
  auto utility_model = [resolver, log](const Context& c) -> std::string {
    auto name = resolver->UtilityModel(c);
    if (!name) {
      log.Warn("UtilityModel 动态解析失败", {logging::Err(name.error())});
      return "";
    }
    return *name;
  };
  auto skills = storage::NewSkillRepository(db, log);
  // The handler is made in two steps: this one creates it over the router, the database and the
  // skills, and CompleteChatHandler adds the catalogue and the utility model function. Both come
  // before the routes that use it.
  auto chat_handler = BuildChatHandler({.router = router,
                                       .model_repo = models.model_registry_store,
                                       .db = db,
                                       .log = log,
                                       .skills = skills,
                                       .default_model = default_model});
  CompleteChatHandler(*chat_handler, {.router = router,
                                      .db = db,
                                      .log = log,
                                      .catalog = catalog,
                                      .model_repo = models.model_registry_store,
                                      .fast_model_fn = utility_model});
  // A router implies that models.llm is set, because it was taken from there, so the handler can
  // be passed on without another test. If the refresh does not start, the server runs on with the
  // models it has loaded.
  if (router) {
    auto reload = ModelCatalogReloader(models.model_registry, catalog, log);
    if (auto st = StartModelRefresh(models.llm, background, SystemClock(), kModelRefreshInterval, reload); !st) {
      log.Warn("模型目录刷新任务未启动（模型变更将在重启后生效）", {logging::Err(st.error())});
    }
  }

  // The sub-agent sessions of this command: expire after 30 minutes, a
  // clean-up every 5.
  auto sessions = std::make_shared<agent::SessionManager>(kSessionMaxAge, nullptr, &background);
  sessions->SetRegistry(InitializeSubagentRegistry(&log));
  // Without a router the session manager still exists, with its registry and clean-up, but gets no
  // executor.
  if (router) {
    auto executor = BuildSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router),
                                           .log = log,
                                           .default_model = default_model,
                                           .fc_caller = fc::NewFCCallerAdapter(router),
                                           .message_repo = std::make_shared<storage::MessageRepository>(db),
                                           .model_catalogue = catalog});
    // This service is optional: a null result skips the injection. It is done before the executor
    // is handed to the sessions.
    if (auto moa = InitializeLiteMoAService(llm::NewRouterLLMClientAdapter(router), log)) {
      (void)agent::TryInjectMoAServiceIntoSubagentExecutor(executor, moa);
    }
    sessions->SetExecutor(executor);
  }
  (void)sessions->StartCleanupGoroutine(background.context(), kSessionCleanupInterval);

  // 13. The job queue's worker: this command handles no task type.
  if (auto st = task_queue->Run(
          [](workflow::AsyncTask& task) { return TaskQueueWorker(Context::Background(), task.type); });
      !st) {
    log.Error("P2C-5: AsyncTaskQueue worker 异常退出", {logging::Err(st.error())});
  }
  log.Info("P2C-5: AsyncTaskQueue worker 已启动（workers=1, 串行执行）");

  // 14. The shared route table: the chat turn, the plain health answer, no
  // counters, artifacts or cloud client.
  LiteRouteDeps lite;
  lite.auth_middleware = auth_mw;
  lite.jwt_service = jwt;
  lite.logger = log;
  lite.health = HealthHandler();
  lite.dist_fs = DistFS();
  // Each route function holds its own shared pointer to its handler, so the handler lives as long
  // as the route table does. Without a model handler these seven slots stay unset.
  if (auto llm_handler = models.llm) {
    lite.handlers.llm_chat = [llm_handler](net::Request& c) { llm_handler->Chat(c); };
    lite.handlers.models = [llm_handler](net::Request& c) { llm_handler->Models(c); };
    lite.handlers.create_model = [llm_handler](net::Request& c) { llm_handler->CreateModel(c); };
    lite.handlers.update_model = [llm_handler](net::Request& c) { llm_handler->UpdateModel(c); };
    lite.handlers.delete_model = [llm_handler](net::Request& c) { llm_handler->DeleteModel(c); };
    lite.handlers.toggle_model = [llm_handler](net::Request& c) { llm_handler->ToggleModel(c); };
    lite.handlers.set_default_model = [llm_handler](net::Request& c) { llm_handler->SetDefaultModel(c); };
  }
  lite.handlers.queue_status = [dag_handler](net::Request& c) { dag_handler->GetQueueStatus(c); };
  lite.handlers.chat = [chat_handler](net::Request& c) { chat_handler->Chat(c); };
  lite.handlers.stop_turn = [chat_handler](net::Request& c) { chat_handler->StopTurn(c); };
  lite.handlers.list_conversations = [conversations](net::Request& c) { conversations->ListConversations(c); };
  lite.handlers.create_conversation = [conversations](net::Request& c) { conversations->CreateConversation(c); };
  lite.handlers.search_conversations = [conversations](net::Request& c) { conversations->SearchConversations(c); };
  lite.handlers.get_conversation = [conversations](net::Request& c) { conversations->GetConversation(c); };
  lite.handlers.update_conversation = [conversations](net::Request& c) { conversations->UpdateConversation(c); };
  lite.handlers.delete_conversation = [conversations](net::Request& c) { conversations->DeleteConversation(c); };
  // The slots have to be filled before this call, which turns them into routes on the engine.
  setupLiteRoutes(*engine, lite);

  // 15-16. The address and the server.
  const std::string addr = ServerListenAddress(cfg.server.host, opts.port, cfg.server.port);
  log.Info("P0-10 监听地址已确定",
           {F("addr", addr), F("hint", "host 来源: config.server.host / env TOVARIN_SERVER_HOST，默认 127.0.0.1（回环止血，防同网段暴露）")});
  // The port follows the same rule as ServerListenAddress, flag first and configuration when the
  // flag is 0. Change both together, or the logged address will differ from the one in use.
  net::Server server(engine, net::ServerOptions{.host = cfg.server.host,
                                                .port = static_cast<int>(opts.port == 0 ? cfg.server.port : opts.port),
                                                .idle_timeout = std::chrono::seconds(300)});
  // Listening is separate from serving, so an address that is already taken is reported before the
  // signal task exists. Only the background group is running at this point and has to be stopped.
  if (auto st = server.Listen(); !st) {
    (void)background.Stop(std::chrono::seconds(5));
    return Fail(Wrap(st.error(), "服务器异常退出"));
  }

  // 17. The signal task, then serving.
  TaskGroup signals{"server-signals"};
  (void)signals.Go("signal-wait", [&server, &log, llm_handler = models.llm](const Context& sctx) {
    // A false answer ends the task without a shutdown, which is the case when serving ended by
    // itself and the group was cancelled below. The server and the logger are captured by
    // reference; both are declared before this group and it is stopped before the function
    // returns.
    if (!net::WaitForTerminationSignal(sctx)) return;
    log.Info("收到关停信号，正在关闭...");
    // Shutdown gives open requests up to 10 seconds. The model handler is closed only afterwards,
    // since those requests may still be using it.
    if (auto st = server.Shutdown(kServerShutdownLimit); !st) {
      log.Error("服务器关闭失败", {logging::Err(st.error())});
    }
    if (llm_handler) llm_handler->Close();
  });
  log.Info("HTTP 服务器已启动", {F("addr", addr)});
  // Blocks this thread until the signal task shuts the server down or serving fails. The result is
  // kept and looked at only after both task groups have been stopped, so a failure gets the same
  // clean-up as a normal end.
  Status served = server.Serve();

  // 18. After serving.
  signals.Cancel();
  (void)signals.Stop(kServerShutdownLimit);
  (void)background.Stop(std::chrono::seconds(5));
  if (!served) return Fail(Wrap(served.error(), "服务器异常退出"));
  log.Info("服务器已安全关闭");
  return Ok();
}

}  // namespace tovarin::app
