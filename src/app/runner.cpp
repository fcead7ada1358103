#include "app/runner.hpp"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "common/error.hpp"
#include "common/start_safe.hpp"
#include "foundation/config/dotenv.hpp"
#include "net/signals.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// Every WebSocket and streaming client holds a descriptor for its whole
// life: take the whole hard limit at start.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return ::strsignal(sig);
  }
}

SteadyTime After(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

}  // namespace

Lifecycle::StopReport LogStopProblems(logging::Logger log) {
  return [log](const std::string& component, const Error& err) {
    log.Warn("component did not stop cleanly", {F("component", component), logging::Err(err)});
  };
}

LiteRunner::LiteRunner(AllOptions o) : opts(std::move(o)) {
  on_panic = [this](const std::string& name, const std::string& failure, const std::string& stack) {
    logger.Error("background task panic recovered", {F("task", name), F("panic", failure), F("stack", stack)});
  };
  signal_tasks_ = std::make_shared<TaskGroup>("signals");
}

LiteRunner::~LiteRunner() = default;

Status LiteRunner::Run() {
  // 1. The optional .env file fills variables not set yet, before any
  // thread reads the environment.
  if (auto st = config::LoadDotenv(opts.dotenv_path); !st) {
    std::fprintf(stderr, "[lite] .env 加载失败，使用系统环境变量: %s\n", st.error().message().c_str());
  }
  // 2-3. Configuration and infrastructure; a failure here ends the process
  // without the clean-up (only the database, when open, is let go).
  TOVARIN_TRY(initConfig());
  if (auto st = initInfrastructure(); !st) {
    if (wsTasks) (void)wsTasks->Stop(After(std::chrono::seconds(1)));
    if (db) (void)db->Close();
    return st;
  }
  // 4. From here on the clean-up always runs.
  struct CleanupGuard {
    LiteRunner* r;
    ~CleanupGuard() { r->cleanup(); }
  } guard{this};
  // 5. The routes.
  TOVARIN_ASSIGN_OR_RETURN(engine, buildRouter());
  // 6. Serve until the stop.
  return start();
}

Status LiteRunner::initConfig() {
  auto loaded = config::LoadLite(opts.config_path);
  if (!loaded) return Fail(Wrap(loaded.error(), "加载配置失败"));
  cfg = std::move(*loaded);
  return Ok();
}

Status LiteRunner::start() {
  // 1-2. The flag's port, or the configured one when the flag is 0.
  port = opts.port != 0 ? opts.port : static_cast<int>(cfg->server.port);
  net::ServerOptions sopts;
  sopts.host = cfg->server.host.empty() ? "127.0.0.1" : cfg->server.host;
  sopts.port = port;
  // 3. No limit on reading a body or writing an answer once a request's
  // head is in (a chat turn streams for minutes); a kept-alive connection
  // may idle for 300 s. The head deadline and the connection cap of the
  // server are set here as well once the server offers them.
  sopts.idle_timeout = std::chrono::seconds(300);
  srv = std::make_shared<net::Server>(engine, sopts);

  // 4. The signal task: the first SIGINT or SIGTERM runs the stop sequence.
  if (auto st = signal_tasks_->Go("signal-wait",
                                  [this](const Context& ctx) {
                                    auto sig = net::WaitForTerminationSignal(ctx);
                                    if (!sig) return;
                                    logger.Info("收到关停信号，开始优雅关闭", {F("signal", SignalName(*sig))});
                                    shutdown();
                                    stopped_.set_value();
                                  });
      !st) {
    return Fail(Wrap(st.error(), "服务器异常退出"));
  }

  // 5-6. Listen, tell where, serve.
  if (auto st = srv->Listen(); !st) {
    // A signal that came during start-up stopped the server before it
    // listened: that is an orderly stop too.
    if (stopping()) {
      stopped_future_.wait();
      logger.Info("服务器已安全关闭");
      return Ok();
    }
    return Fail(Wrap(st.error(), "服务器异常退出"));
  }
  addr = srv->Addr();
  port = srv->Port();
  listening_port = port;
  logger.Info("HTTP 服务器已启动", {F("addr", addr), F("mode", "all-in-one")});
  std::printf("Tovarin listening on http://%s\n", addr.c_str());
  std::fflush(stdout);
  if (auto st = srv->Serve(); !st) return Fail(Wrap(st.error(), "服务器异常退出"));

  // 7. Serving ended through the stop sequence: wait until it is complete.
  stopped_future_.wait();
  logger.Info("服务器已安全关闭");
  return Ok();
}

bool LiteRunner::stopping() {
  std::lock_guard lk(stop_mu_);
  return server_stopped_;
}

void LiteRunner::shutdown() {
  {
    std::lock_guard lk(stop_mu_);
    if (server_stopped_) return;
    server_stopped_ = true;
  }
  // 1-2. The HTTP server: no new connections, open requests get the limit.
  if (srv) {
    if (auto st = srv->Shutdown(budget.http); !st) logger.Error("HTTP 服务器关闭失败", {logging::Err(st.error())});
  }
  logger.Info("HTTP 服务器已关闭");
  http_stopped_at_ = std::chrono::steady_clock::now();
  stopAfterServer();
}

void LiteRunner::stopAfterServer() {
  const auto report = LogStopProblems(logger);
  // 3. The background work: the phases' periodic loops, every task started
  // for a request or a turn (the turn registry's running turns are cancelled
  // here too once it holds them), the model service's refresh and streams. One
  // shared deadline; a task that ignores cancellation costs the deadline
  // and a warning, never a hang.
  bool do_background = false;
  {
    std::lock_guard lk(stop_mu_);
    do_background = !background_stopped_;
    background_stopped_ = true;
  }
  if (do_background) {
    const SteadyTime deadline = After(budget.background);
    if (curator) (void)curator->Stop();
    if (heartbeat) heartbeat->Cancel();
    // Stop marks the process group stopped before it cancels it, so work
    // ending now tells the orderly stop from an ordinary cancellation
    // (decomposition runs and DAG nodes then record nothing).
    if (auto st = ProcessTasks().Stop(deadline); !st) report("background tasks", st.error());
    if (heartbeat) {
      if (auto st = heartbeat->Stop(deadline); !st) report("heartbeat tasks", st.error());
    }
    if (auto st = StopModelStreams(stores.models.llm, deadline); !st) report("model streams", st.error());
  }
  // The model service's last usage write needs the database: before it closes.
  bool do_models = false;
  {
    std::lock_guard lk(stop_mu_);
    do_models = !models_closed_;
    models_closed_ = true;
  }
  if (do_models && stores.models.llm) stores.models.llm->Close();

  // 4. The hub's event loop.
  bool do_hub = false;
  {
    std::lock_guard lk(stop_mu_);
    do_hub = !hub_stopped_;
    hub_stopped_ = true;
  }
  if (do_hub && wsTasks) {
    if (auto st = wsTasks->Stop(After(std::chrono::seconds(1))); !st) report("ws hub", st.error());
    logger.Info("WebSocket Hub 已关闭");
  }
  // 5. The memory extraction queue drains until http_stopped_at_ +
  // budget.extraction, then is cancelled; it returns once its workers have
  // left, so none of them outlives the database.
  bool do_extraction = false;
  {
    std::lock_guard lk(stop_mu_);
    do_extraction = !extraction_stopped_;
    extraction_stopped_ = true;
  }
  if (do_extraction && extractionQueue) {
    extractionQueue->Stop(http_stopped_at_ + budget.extraction);
    logger.Info("ExtractionQueue 已停止（记忆异步提取 worker pool 已退出）");
  }
  // 6-7. The briefing ticker, then the briefing tasks (a generation under
  // way was waited for with the process group above).
  if (briefingTicker) briefingTicker->Stop();
  if (briefingCancel) briefingCancel();
  // 8. The reconciliation schedule (a run in progress is not waited for).
  std::shared_ptr<cloud::billing::CronReconciler> cron;
  {
    std::lock_guard lk(stop_mu_);
    cron = std::move(cronReconciler);
  }
  if (cron) {
    cron->Stop();
    logger.Info("CronReconciler 已停止（API 账单对账）");
  }

  // 9. The outside MCP servers' clients: stdio children are killed and
  // reaped, so none outlives the backend. The system's own MCP server holds
  // nothing that needs closing.
  if (do_hub && mcpClientPool) (void)mcpClientPool->CloseAll();
  if (do_hub) logger.Info("MCP Server 已关闭");
  // 10. The database, last.
  closeDatabase(false);
}

void LiteRunner::closeDatabase(bool from_cleanup) {
  {
    std::lock_guard lk(stop_mu_);
    if (db_closed_ || !db) return;
    db_closed_ = true;
  }
  if (auto st = db->Close(); !st) {
    if (from_cleanup) {
      std::fprintf(stderr, "sqlDB close failed: %s\n", st.error().message().c_str());
    } else {
      logger.Warn("数据库关闭失败", {logging::Err(st.error())});
    }
  }
  if (!from_cleanup) logger.Info("数据库已关闭");
}

void LiteRunner::cleanup() {
  // 1. What the log still holds goes out.
  logging::Sync();
  // 2. The signal task (still waiting when serving failed), the supervisor,
  // the background loops and the hub, with every other stop step not run yet.
  (void)signal_tasks_->Stop(After(budget.http + budget.background));
  if (supervisorCancel) supervisorCancel();
  stopAfterServer();
  for (auto& unlink : std::exchange(cycleBreakers, {})) unlink();
  // 3. The database (a second close does nothing).
  closeDatabase(true);
  ShutdownDeadlineTimer();
  logging::Sync();
}

Status RunAll(const AllOptions& opts) {
  RaiseDescriptorLimit();
  // Signals are blocked before any thread starts, so only the waiter sees them.
  net::BlockTerminationSignals();
  // The runner lives until the process leaves through _exit: background
  // threads that outlived their deadline may still hold references into it.
  auto* runner = new LiteRunner(opts);
  return runner->Run();
}

}  // namespace tovarin::app
