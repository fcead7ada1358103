#include "desktop/driver_process.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/types.hpp"
#include "net/client.hpp"
#include "platform/child_env.hpp"
#include "platform/piped_child.hpp"
#include "platform/spawn.hpp"

namespace tovarin::desktop {

using logging::F;

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "60s" for whole seconds, else Go's duration text.
std::string TimeoutText(std::chrono::nanoseconds d) {
  if (d.count() % 1000000000 == 0) return fmt::format("{}s", d.count() / 1000000000);
  return FormatDuration(d);
}

// Whether the child has ended, looked at without reaping it.
bool ChildExited(int64_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == static_cast<pid_t>(pid);
}

}  // namespace

const Error& errDriverNotInstalled() {
  static const Error e = [] {
    std::string url = Getenv(kInstallURLEnv);
    if (url.empty()) url = std::string(kDefaultInstallURL);
    return Error::Sentinel("cua-driver 未安装，请运行 pip install cua-driver，详见 " + url);
  }();
  return e;
}

Result<std::string> detectDriver() {
  const std::string name(kDriverName);
  for (const auto& dir : Split(Getenv("PATH"), ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // never a folder relative to the working one
    std::string path = dir + "/" + name;
    if (IsExecutableFile(path)) return path;
  }
  // The build installs the driver beside the backend.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::string path = (self.parent_path() / name).string();
    if (IsExecutableFile(path)) return path;
  }
  return Fail(errDriverNotInstalled());
}

// ---- the daemon --------------------------------------------------------------

namespace {

struct DaemonStart {
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  Status status;
  bool reaped = false;
  pid_t pid = -1;

  void Kill() {
    std::lock_guard lk(mu);
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }
};

// "serve" children not reaped yet.
struct DaemonCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
DaemonCount& Daemons() {
  static auto* d = new DaemonCount();  // lives as long as the process
  return *d;
}

}  // namespace

bool awaitDaemonsReaped(std::chrono::milliseconds limit) {
  DaemonCount& d = Daemons();
  std::unique_lock lk(d.mu);
  return d.cv.wait_for(lk, limit, [&] { return d.running == 0; });
}

void ensureCuaDaemon(const Context& ctx, const std::string& driver_path, const logging::Logger& logger) {
  auto state = std::make_shared<DaemonStart>();
  // The task that starts the daemon also waits for it: the child's death
  // signal follows the thread that forked it, and nobody else reaps it.
  {
    std::lock_guard lk(Daemons().mu);
    ++Daemons().running;
  }
  auto reaped = [] {
    DaemonCount& d = Daemons();
    std::lock_guard lk(d.mu);
    --d.running;
    d.cv.notify_all();
  };
  auto go = ProcessTasks().Go("cua-driver-serve", [state, driver_path, ctx, reaped](const Context& task_ctx) {
    auto pid = platform::detail::SpawnInGroup(driver_path, {driver_path, "serve"}, platform::ChildEnvironment(), "",
                                              {});
    {
      std::lock_guard lk(state->mu);
      state->reported = true;
      if (!pid) {
        state->status = Fail(pid.error());
      } else {
        state->pid = *pid;
      }
      state->cv.notify_all();
    }
    if (!pid) return reaped();
    DoneRegistration on_task_end = task_ctx.OnDone([state] { state->Kill(); });
    DoneRegistration on_ctx_end = ctx.OnDone([state] { state->Kill(); });
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(state->mu);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    reaped();
  });
  if (!go) {
    reaped();
    logger.Warn("cua-driver 守护进程启动失败（可能已在运行）", {logging::Err(go.error())});
    return;
  }
  std::unique_lock lk(state->mu);
  state->cv.wait(lk, [&] { return state->reported; });
  if (!state->status) {
    logger.Warn("cua-driver 守护进程启动失败（可能已在运行）", {logging::Err(state->status.error())});
    return;
  }
  logger.Info("cua-driver 守护进程已启动", {F("path", driver_path)});
}

// ---- the child and its reader ----------------------------------------------------

struct cuaDriverProcess::Pipe {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Status start_status;
  std::unique_ptr<platform::PipedChild> child;
  bool reader_done = false;
  Error reader_err;
  bool closed = false;
  int writers = 0;
  std::optional<int64_t> waiting;  // the id the current exchange waits for
  std::optional<Result<jsonRPCResponse>> reply;
  logging::Logger logger;

  void Finish(Error err) {
    std::lock_guard lk(mu);
    reader_done = true;
    reader_err = std::move(err);
    cv.notify_all();
  }

  // Hands a line to the exchange waiting for its id; anything else is dropped.
  void Deliver(const std::string& line) {
    std::lock_guard lk(mu);
    auto parsed = ParseJson(line);
    if (!parsed) {
      if (waiting && !reply) {
        reply.emplace(Fail(parsed.error()));
        cv.notify_all();
      } else {
        logger.Debug("丢弃无人等待的 cua-driver 输出", {F("bytes", static_cast<int64_t>(line.size()))});
      }
      return;
    }
    if (parsed->is_object() && parsed->contains("method") && !parsed->contains("id")) {
      logger.Debug("忽略 cua-driver 通知", {F("method", parsed->value("method", Json()).dump())});
      return;
    }
    auto resp = FromJson<jsonRPCResponse>(*parsed);
    const Json id = parsed->is_object() ? parsed->value("id", Json()) : Json();
    bool mine = false;
    if (waiting && !reply) {
      if (id.is_number_integer()) {
        mine = id.get<int64_t>() == *waiting;
      } else {
        // An answer that names no request (the driver could not read the
        // id, or the line is not a response at all) belongs to the one
        // request outstanding.
        mine = id.is_null();
      }
    }
    if (!mine) {
      logger.Debug("丢弃无人等待的 cua-driver 响应", {F("id", id.dump())});
      return;
    }
    if (!resp) {
      reply.emplace(Fail(resp.error()));
    } else {
      reply.emplace(std::move(*resp));
    }
    cv.notify_all();
  }

  void Read(const Context& ctx, const platform::PipedChildSpec& spec) {
    auto started_child = platform::PipedChild::Start(spec);
    platform::PipedChild* c = nullptr;
    {
      std::lock_guard lk(mu);
      started = true;
      if (!started_child) {
        start_status = Fail(started_child.error());
        reader_done = true;
        reader_err = started_child.error();
      } else {
        child = std::move(*started_child);
        c = child.get();
      }
      cv.notify_all();
    }
    if (c == nullptr) return;
    DoneRegistration stop = ctx.OnDone([c] {
      c->Kill();
      c->Interrupt();
    });
    net::LineScanner scanner(kDriverMaxLine);
    std::string buf(kDriverFirstBuffer, '\0');
    for (;;) {
      auto line = scanner.Next(false);
      if (!line) return Finish(line.error());
      if (*line) {
        Deliver(**line);
        continue;
      }
      auto n = c->Read(buf.data(), buf.size());
      if (!n) return Finish(n.error());
      if (*n == 0) {
        for (;;) {
          auto last = scanner.Next(true);
          if (!last) return Finish(last.error());
          if (!*last) break;
          Deliver(**last);
        }
        return Finish(platform::ErrEOF());
      }
      scanner.Feed(std::string_view(buf.data(), *n));
    }
  }
};

cuaDriverProcess::cuaDriverProcess(logging::Logger logger, DriverOptions opts)
    : logger_(std::move(logger)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = SystemClock();
  if (opts_.timeout.count() <= 0) opts_.timeout = kDriverCallTimeout;
}

cuaDriverProcess::~cuaDriverProcess() {
  // A child left running by a caller that never stopped it.
  if (!pipe_) return;
  {
    std::lock_guard lk(pipe_->mu);
    if (pipe_->closed) return;
  }
  defaultStop();
}

Result<std::shared_ptr<cuaDriverProcess>> cuaDriverProcess::Launch(const std::string& driver_path,
                                                                   logging::Logger logger, DriverOptions opts) {
  auto p = std::make_shared<cuaDriverProcess>(std::move(logger), std::move(opts));
  p->driverPath_ = driver_path;
  auto pipe = std::make_shared<Pipe>();
  pipe->logger = p->logger_;
  platform::PipedChildSpec spec{driver_path, {"mcp", "--dangerously-bypass-approvals"}, platform::ChildEnvironment(),
                                ""};
  TaskGroup& group = p->opts_.tasks != nullptr ? *p->opts_.tasks : ProcessTasks();
  auto go = group.Go("cua-driver-reader", [pipe, spec](const Context& ctx) { pipe->Read(ctx, spec); });
  if (!go) return Fail(Errorf("启动 cua-driver 失败: {}（请确认 {} 可执行）", go.error().message(), driver_path));
  {
    std::unique_lock lk(pipe->mu);
    pipe->cv.wait(lk, [&] { return pipe->started; });
    if (!pipe->start_status) {
      Error e = Errorf("启动 cua-driver 失败: {}（请确认 {} 可执行）", pipe->start_status.error().message(), driver_path);
      return Fail(Error::WithCauses(e.message(), {pipe->start_status.error()}));
    }
  }
  p->pipe_ = std::move(pipe);
  return p;
}

Result<Json> cuaDriverProcess::call(const Context& ctx, const std::string& method, const Json& params) {
  if (callFn) return callFn(ctx, method, params);
  return defaultCall(ctx, method, params);
}

Result<Json> cuaDriverProcess::callTool(const Context& ctx, const std::string& name, const Json& arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments;
  return call(ctx, "tools/call", params);
}

Status cuaDriverProcess::stop() {
  if (stopFn) return stopFn();
  return defaultStop();
}

Status cuaDriverProcess::writeLine(const Context& ctx, const std::string& line) {
  platform::PipedChild* c = nullptr;
  {
    std::lock_guard lk(pipe_->mu);
    if (pipe_->closed || !pipe_->child) return Fail(platform::ErrFileClosed());
    ++pipe_->writers;
    c = pipe_->child.get();
  }
  Status st = c->Write(ctx, line);
  std::lock_guard lk(pipe_->mu);
  --pipe_->writers;
  pipe_->cv.notify_all();
  return st;
}

Status cuaDriverProcess::notify(const Context& ctx, const std::string& method) {
  if (!pipe_) return Ok();
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  return writeLine(ctx, msg.dump() + "\n");
}

Result<Json> cuaDriverProcess::defaultCall(const Context& ctx, const std::string& method, const Json& params) {
  std::lock_guard exchange(lock_);
  if (!pipe_) return Fail(Wrap(platform::ErrFileClosed(), "写入 cua-driver stdin 失败"));
  const int64_t id = ++nextID_;
  jsonRPCRequest req;
  req.ID = id;
  req.Method = method;
  req.Params = params;
  std::string line;
  try {
    line = ToJson(req).dump() + "\n";
  } catch (const std::exception& e) {
    return Fail(Errorf("序列化请求失败: {}", e.what()));
  }
  Pipe& p = *pipe_;
  {
    std::lock_guard lk(p.mu);
    p.waiting = id;
    p.reply.reset();
  }
  auto forget = [&p] {
    std::lock_guard lk(p.mu);
    p.waiting.reset();
    p.reply.reset();
  };
  // The time-out counts from before the write, so that it is armed by the
  // time the driver can answer.
  auto [wait_ctx, cancel] = WithClockTimeout(ctx, opts_.clock, opts_.timeout);
  if (auto st = writeLine(ctx, line); !st) {
    cancel();
    forget();
    return Fail(Wrap(st.error(), "写入 cua-driver stdin 失败"));
  }
  DoneRegistration wake = wait_ctx.OnDone([&p] {
    std::lock_guard lk(p.mu);
    p.cv.notify_all();
  });
  std::optional<Result<jsonRPCResponse>> got;
  std::optional<Error> read_failure;
  {
    std::unique_lock lk(p.mu);
    p.cv.wait(lk, [&] { return p.reply.has_value() || p.reader_done || wait_ctx.Done(); });
    got = std::move(p.reply);
    p.reply.reset();
    p.waiting.reset();  // a reply arriving from now on is late and dropped
    if (!got && p.reader_done) read_failure = p.reader_err;
  }
  wake.Release();
  cancel();
  if (read_failure) return Fail(Wrap(*read_failure, "读取 cua-driver stdout 失败"));
  if (!got) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Errorf("cua-driver 响应超时 {}", TimeoutText(opts_.timeout)));
  }
  if (!*got) return Fail(Wrap(got->error(), "解析 cua-driver 响应失败"));
  jsonRPCResponse& resp = **got;
  if (resp.Err) return Fail(Errorf("cua-driver 返回错误 [{}]: {}", resp.Err->Code, resp.Err->Message));
  return std::move(resp.Result);
}

Status cuaDriverProcess::defaultStop() {
  std::shared_ptr<Pipe> p = pipe_;
  if (p) {
    std::unique_lock lk(p->mu);
    p->closed = true;
    if (p->child) {
      p->child->Kill();
      p->child->Interrupt();
    }
    p->cv.notify_all();
    p->cv.wait(lk, [&] { return p->reader_done && p->writers == 0; });
    if (p->child) {
      p->child->Wait();
      p->child->ClosePipes();
    }
  }
  logger_.Info("cua-driver 子进程已关闭");
  return Ok();
}

bool cuaDriverProcess::alive() {
  if (!pipe_) return false;
  int64_t pid = -1;
  {
    std::lock_guard lk(pipe_->mu);
    if (!pipe_->child || pipe_->reader_done || pipe_->closed) return false;
    pid = pipe_->child->Pid();
  }
  return !ChildExited(pid);
}

int64_t cuaDriverProcess::pid() const {
  if (!pipe_) return -1;
  std::lock_guard lk(pipe_->mu);
  return pipe_->child ? pipe_->child->Pid() : -1;
}

// ---- start -----------------------------------------------------------------------

Result<std::shared_ptr<cuaDriverProcess>> startDriverWith(const Context& ctx, const logging::Logger& logger,
                                                          const DriverOptions& opts) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string path, detectDriver());
  logger.Info("检测到 cua-driver", {F("path", path)});
  ensureCuaDaemon(ctx, path, logger);
  TOVARIN_ASSIGN_OR_RETURN(auto driver, cuaDriverProcess::Launch(path, logger, opts));
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "tovarin-lite"}, {"version", "1.0.0"}};
  if (auto r = driver->call(ctx, "initialize", params); !r) {
    driver->stop();
    return Fail(Wrap(r.error(), "MCP initialize 握手失败"));
  }
  if (auto st = driver->notify(ctx, "notifications/initialized"); !st) {
    logger.Warn("cua-driver initialized 通知发送失败", {logging::Err(st.error())});
  }
  logger.Info("cua-driver MCP 握手完成");
  return driver;
}

Result<std::shared_ptr<cuaDriverProcess>> defaultStartDriver(const Context& ctx, const logging::Logger& logger) {
  return startDriverWith(ctx, logger, {});
}

}  // namespace tovarin::desktop
