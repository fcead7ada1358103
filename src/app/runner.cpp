#include "app/runner.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/approval_wiring.hpp"
#include "app/chat_wiring.hpp"
#include "app/stores.hpp"
#include "app/tools_wiring.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/lifecycle.hpp"
#include "common/start_safe.hpp"
#include "common/task_group.hpp"
#include "fc/externalizer.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/config/config.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/metrics/stats.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/ratelimit.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/response/response.hpp"
#include "foundation/secrets/secrets.hpp"
#include "foundation/ws/hub.hpp"
#include "foundation/ws/hub_serve.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/signals.hpp"
#include "storage/approval_repository.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// The whole orderly stop stays under 10 s; requests in flight get up to 5 s
// of it (and the server up to 2 s more to cut them off).
constexpr auto kStopBudget = std::chrono::seconds(9);
constexpr auto kServerGrace = std::chrono::seconds(5);

// Start-up failures before the logger exists go to standard error.
int FailEarly(const std::string& what) {
  std::fprintf(stderr, "Error: %s\n", what.c_str());
  return 1;
}

// Every WebSocket and streaming client holds a descriptor for its whole
// life: take the whole hard limit at start.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

Lifecycle::StopReport LogStopProblems(logging::Logger log) {
  return [log](const std::string& component, const Error& err) {
    log.Warn("component did not stop cleanly", {F("component", component), logging::Err(err)});
  };
}

int RunAll(const AllOptions& opts) {
  RaiseDescriptorLimit();
  // Signals are blocked before any thread starts, so only the waiter sees them.
  net::BlockTerminationSignals();

  auto cfg = config::LoadLite(opts.config_path);
  if (!cfg) return FailEarly(Wrap(cfg.error(), "加载配置失败").message());
  auto log = logging::SetupLiteLogger();

  Context root_ctx;
  auto [run_ctx, stop_all] = WithCancel(root_ctx);

  // Components start in the order they are added here and stop in the
  // reverse: the server first, then the hub, the background tasks, and the
  // database last, so nothing uses it once it closes. Every way out of this
  // function stops what had started (the destructor does it on failures).
  Lifecycle life(LogStopProblems(log));
  const FailureCallback on_panic = [log](const std::string& name, const std::string& failure,
                                         const std::string& stack) {
    log.Error("background task panic recovered", {F("task", name), F("panic", failure), F("stack", stack)});
  };

  // Loaded above, before the logger existed; stopped last of all: the run
  // context ends and the context deadline thread goes.
  (void)life.Add("configuration and logger", nullptr, [stop_all](SteadyTime) {
    stop_all();
    ShutdownDeadlineTimer();
    return Ok();
  });

  // Database under the single-instance lock, then the migration.
  cfg->database.driver = "sqlite";
  auto db = storage::NewDB(cfg->database);
  if (!db) {
    log.Error("数据库初始化失败", {logging::Err(db.error())});
    return FailEarly(db.error().message());
  }
  storage::DBPtr dbp = *db;
  // Closing the database releases the lock file.
  (void)life.Add("database", nullptr, [dbp](SteadyTime) { return dbp->Close(); });

  if (auto st = storage::RunMigrations(run_ctx, *dbp); !st) {
    log.Error("数据库迁移失败", {logging::Err(st.error())});
    return FailEarly(st.error().message());
  }

  auto approvals = storage::NewApprovalRepository(dbp, log);
  const Status approval_table = approvals->AutoMigrate(run_ctx);
  if (const auto& st = approval_table; !st) {
    log.Warn("E2: approval_requests 表 AutoMigrate 失败（异步确认通道降级为 fail-closed）", {logging::Err(st.error())});
  } else if (auto n = approvals->ExpireStalePending(run_ctx); !n) {
    log.Warn("E2: 遗留 pending 审批清理失败", {logging::Err(n.error())});
  } else if (*n > 0) {
    log.Info("E2: 遗留 pending 审批已标记 timeout", {F("count", *n)});
  }

  // Stored-key encryption and the sandbox root are ready before any route.
  if (auto mk = crypto::InitMasterKey("data"); !mk) {
    log.Error("主密钥初始化失败", {logging::Err(mk.error())});
    return FailEarly(mk.error().message());
  }
  auto sandbox_root = persistence::InitSandboxRootEnv();
  if (!sandbox_root) {
    log.Error("创建文件沙箱根目录失败",
              {F("path", persistence::ResolveSandboxRoot()), logging::Err(sandbox_root.error())});
    return FailEarly(sandbox_root.error().message());
  }
  if (sandbox_root->set_now) log.Info("文件沙箱根目录已设置", {F("path", sandbox_root->root)});
  // Oversized tool outputs are stored inside the sandbox, where the file tool can read them back.
  fc::SetToolOutputSandboxRoot(sandbox_root->root);

  // Every repository once over the shared handle, with each group's
  // start-up steps; later wiring takes its stores from here.
  Stores stores;
  const StoreDeps deps{run_ctx, dbp, &*cfg, log};
  BuildWorkStores(deps, stores.work);
  BuildMemoryStores(deps, stores.memory);
  BuildRuntimeStores(deps, stores.runtime);
  BuildModelStores(deps, stores.models);

  // The callable tools; later wiring registers its tools and sets the
  // approval guard here.
  ToolWiring tools = BuildToolWiring({.db = dbp, .log = log, .router = stores.models.llm->Router()});

  // The model service closes after the server, its refresh and its stream
  // tasks, and before the database: its last usage write needs the handle.
  (void)life.Add("model service", nullptr, [llm = stores.models.llm](SteadyTime) {
    llm->Close();
    return Ok();
  });
  auto model_tasks = std::make_shared<TaskGroup>("model-refresh", on_panic, run_ctx);
  (void)life.Add(
      "model refresh and streams", [&] { return StartModelRefresh(stores.models.llm, *model_tasks); },
      [model_tasks, llm = stores.models.llm](SteadyTime deadline) {
        auto refresh = model_tasks->Stop(deadline);
        auto streams = StopModelStreams(llm, deadline);
        return !refresh ? refresh : streams;
      });

  // Tasks started without a group of their own (StartSafe) are cancelled
  // and waited for before the database closes.
  ProcessTasks().SetFailureCallback(on_panic);
  (void)life.Add("background tasks", nullptr, [](SteadyTime deadline) { return ProcessTasks().Stop(deadline); });

  // The hub's loop runs from start-up to the orderly stop.
  auto hub = ws::NewHub(log);
  auto hub_tasks = std::make_shared<TaskGroup>("ws-hub", on_panic, run_ctx);
  if (auto st = life.Add(
          "ws hub", [&] { return hub_tasks->Go("ws-hub-run", [hub](const Context& c) { hub->Run(c); }); },
          [hub_tasks](SteadyTime deadline) { return hub_tasks->Stop(deadline); });
      !st) {
    log.Error("ws hub start failed", {logging::Err(st.error())});
    return FailEarly(st.error().message());
  }

  metrics::SetDefaultStats(std::make_shared<metrics::RuntimeStats>());

  auto jwt = secrets::resolveJWTSecretWithSource(cfg->auth.jwt_secret);
  log.Info("JWT 密钥来源已确定", {F("source", jwt.source), F("path", jwt.path)});
  if (jwt.kind != secrets::SecretSource::kConfigured) {
    log.Warn("AUTH_JWT_SECRET 未配置，密钥取自本地持久化/新建",
             {F("hint", "如需固定密钥，设置 TOVARIN_AUTH_JWT_SECRET 环境变量")});
  }

  auto jwt_service = auth::NewJWTService(jwt.secret);
  auto auth_required = middleware::AuthRequired(jwt_service);

  auto engine = std::make_shared<net::Engine>();
  // A known path with another method answers 405 {"code":405,"message":"method not allowed"}.
  engine->SetHandleMethodNotAllowed(true);
  engine->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
  engine->POST("/api/v4/auth/ws-ticket", auth_required, middleware::WSTicketIssueHandler());
  engine->GET("/ws", auth_required, ws::stripWSQueryToken, ws::ServeWSHandler(hub));
  engine->POST("/api/v4/llm/chat", auth_required, [llm = stores.models.llm](net::Request& c) { llm->Chat(c); });
  // The current pricing tier: no token, and the bare object rather than the envelope.
  engine->GET("/hub/api/v1/billing/peak-window", PeakWindowHandler(stores.models.peak_resolver));
  // The chat group: one shared rate limiter, then the access token. The chat
  // entry and the approval answers mount on it.
  auto chat_limiter = middleware::NewChatRateLimiter(log);
  auto chat_group = engine->Group("/api/v1/chat", chat_limiter->Handler(), auth_required);
  // The chat entry: one handler over the model service's router.
  chat::handler::MountChatRoutes(chat_group, BuildChatHandler({.router = stores.models.llm->Router(),
                                                               .model_repo = stores.models.model_registry_store,
                                                               .db = dbp,
                                                               .hub = hub,
                                                               .log = log}));
  // Approvals: the guard in front of both tool executors and the answer
  // routes on the chat group. The guard has no threads of its own: a call
  // waiting for an answer ends with its call's context.
  (void)WireApprovals({.repository = approvals, .table_ready = approval_table.has_value(), .log = log}, tools,
                      chat_group);
  // Until the web application is embedded, only API paths get the JSON 404.
  engine->NoRoute([](net::Request& c) {
    if (c.Path().starts_with("/api/")) {
      net::WriteAPINotFound(c);
    } else {
      c.String(404, "404 page not found");
    }
  });
  engine->GET("/api/v1/health", [](net::Request& c) {
    Json data = Json::object();
    data["status"] = "ok";
    response::SuccessResponse(c, data);
  });

  net::ServerOptions sopts;
  sopts.host = cfg->server.host.empty() ? "127.0.0.1" : cfg->server.host;
  sopts.port = opts.port != 0 ? opts.port : static_cast<int>(cfg->server.port);
  sopts.base_context = run_ctx;
  auto server = std::make_shared<net::Server>(engine, sopts);
  auto serving = std::make_shared<TaskGroup>("http", on_panic, run_ctx);
  auto serve = [server, log](const Context&) {
    if (auto st = server->Serve(); !st) log.Error("HTTP 服务异常退出", {logging::Err(st.error())});
  };
  auto start_server = [&]() -> Status {
    if (auto st = server->Listen(); !st) {
      log.Error("HTTP 服务监听失败", {logging::Err(st.error())});
      return st;
    }
    return serving->Go("http-serve", serve);
  };
  auto stop_server = [server, serving, log](SteadyTime deadline) -> Status {
    // In-flight requests get a few seconds of the stop.
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto grace = std::clamp<SteadyTime::duration>(left, SteadyTime::duration::zero(), kServerGrace);
    if (auto st = server->Shutdown(grace); !st) {
      log.Warn("HTTP 服务停止超时，已强制关闭", {logging::Err(st.error())});
    }
    return serving->Stop(deadline);
  };
  if (auto st = life.Add("http server", start_server, stop_server); !st) return FailEarly(st.error().message());
  log.Info("Tovarin 后端已启动", {F("addr", server->Addr())});
  std::printf("Tovarin listening on http://%s\n", server->Addr().c_str());
  std::fflush(stdout);

  auto sig = net::WaitForTerminationSignal();
  log.Info("收到退出信号，正在停止", {F("signal", sig.value_or(0))});
  (void)life.Stop(std::chrono::steady_clock::now() + kStopBudget);
  log.Info("Tovarin 后端已停止");
  return 0;
}

}  // namespace tovarin::app
