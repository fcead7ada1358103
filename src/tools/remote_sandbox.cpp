/*
 * Implements a sandbox provider as a client of a gRPC service. NewGVisorProvider() connects, asks
 * for the service's health and only then hands out a provider. Each operation takes its own hold
 * on the shared connection, makes one blocking call bound to the caller's context and turns a
 * failed status into a wrapped error. After Close() new operations fail at once, while calls
 * already running keep the connection alive until they return.
 */
#include "tools/remote_sandbox.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "common/env.hpp"
#include "sandbox/v1/sandbox_client.hpp"

namespace tovarin::tools {

namespace v1 = ::sandbox::v1;

// Members are destroyed in reverse order, so the client goes before the channel it was built on.
struct GVisorProvider::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::SandboxServiceClient> client;
};

namespace {

// The names the service's other clients print for each status code.
const char* CodeName(grpc::StatusCode code) {
  // Canceled has one l here, as in the fixed texts of RpcError() and ClosedError(), so callers see
  // a single spelling.
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// "rpc error: code = <Code> desc = <message>"; when the caller's context
// ended, its error is the cause, so that callers can tell a time-out.
Error RpcError(const grpc::Status& status, const Context& ctx) {
  if (ctx.Done()) {
    // The call was cut by the caller's context, whatever the transport says.
    const Error cause = ctx.Err();
    // Endings other than a passed deadline read Canceled. The transport's status is not used at
    // all on this path.
    const bool deadline = IsError(cause, ErrDeadlineExceeded());
    return Error::WithCauses(
        fmt::format("rpc error: code = {} desc = {}", deadline ? "DeadlineExceeded" : "Canceled", cause.message()),
        {cause});
  }
  return Error::New(
      fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()));
}

// Answers a call made after Close(): no RPC is attempted, yet the text has the same shape as one
// from RpcError().
Error ClosedError() {
  return Error::New("rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// The steady clock's epoch is unrelated to the system clock's, so the remaining time is carried
// over instead of the time point: 5 s left becomes now plus 5 s. A deadline already past stays in
// the past.
std::chrono::system_clock::time_point ToSystem(SteadyTime t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
}

// One call's gRPC context: the caller's deadline, cancelled with the caller.
class CallContext {
 public:
  // Make a new one for each RPC, as a gRPC ClientContext cannot be reused.
  explicit CallContext(const Context& ctx) : cc_(std::make_shared<grpc::ClientContext>()) {
    if (auto deadline = ctx.Deadline()) cc_->set_deadline(ToSystem(*deadline));
    // The callback holds its own share of the ClientContext, so TryCancel() cannot meet a
    // destroyed object.
    registration_ = ctx.OnDone([cc = cc_] { cc->TryCancel(); });
  }
  grpc::ClientContext* get() { return cc_.get(); }

 private:
  std::shared_ptr<grpc::ClientContext> cc_;
  DoneRegistration registration_;
};

// Waits until the connection is ready, the dial deadline passes or the
// context ends; checks the context between short waits.
Status WaitReady(const Context& dial_ctx, grpc::Channel& channel) {
  for (;;) {
    if (dial_ctx.Done()) return Fail(dial_ctx.Err());
    // WaitForConnected() knows nothing of the caller's context, so short slices bound how late a
    // cancellation is noticed.
    auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // A nearer deadline shortens the slice: with 20 ms left the wait is 20 ms, not 50.
    if (auto deadline = dial_ctx.Deadline(); deadline && *deadline < slice) slice = *deadline;
    if (channel.WaitForConnected(ToSystem(slice))) return Ok();
  }
}

}  // namespace

LineLogger StderrLineLogger(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The format below gives 19 characters and a terminator, which fit in 32.
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s%s %s\n", prefix.c_str(), stamp, line.c_str());
  };
}

// Read at each call, so a changed variable affects providers made later, not existing ones.
std::string gvisorAddr() {
  std::string addr = Getenv(kSandboxGRPCAddrEnv);
  return addr.empty() ? std::string(kDefaultSandboxGRPCAddr) : addr;
}

GVisorProvider::GVisorProvider() = default;
GVisorProvider::~GVisorProvider() = default;

Result<std::shared_ptr<GVisorProvider>> NewGVisorProvider(const Context& ctx, LineLogger logger,
                                                          const GVisorOptions& opts) {
  // From here on the logger can be called without a check, also by ExecInSandbox(), which uses the
  // stored one.
  if (!logger) logger = StderrLineLogger("");
  const std::string addr = gvisorAddr();

  auto conn = std::make_shared<GVisorProvider::Conn>();
  {
    auto [dial_ctx, cancel_dial] = WithTimeout(ctx, opts.dial_timeout);
    CancelGuard dial_guard(cancel_dial);
    // Creating a channel does not connect it. Without the wait below, a wrong address would show
    // only at the first RPC.
    conn->channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    if (auto ready = WaitReady(dial_ctx, *conn->channel); !ready) {
      return Fail(Wrap(ready.error(), "gvisor: 连接沙箱服务失败({})", addr));
    }
  }
  conn->client = v1::NewSandboxServiceClient(conn->channel);

  v1::HealthCheckResponse health;
  {
    // This limit starts here, so time spent on connecting does not shorten it.
    auto [health_ctx, cancel_health] = WithTimeout(ctx, kGVisorHealthTimeout);
    CancelGuard health_guard(cancel_health);
    CallContext call(health_ctx);
    const grpc::Status st = conn->client->HealthCheck(call.get(), v1::HealthCheckRequest(), &health);
    if (!st.ok()) return Fail(Wrap(RpcError(st, health_ctx), "gvisor: 沙箱服务健康检查失败"));
  }
  // Returning drops the only hold on the connection, which closes it.
  if (health.status() == v1::HealthCheckResponse::UNHEALTHY) return Fail("gvisor: 沙箱服务不健康(UNHEALTHY)");
  // A degraded service is still accepted and only leaves a warning in the log.
  if (health.status() == v1::HealthCheckResponse::DEGRADED) {
    logger("[gvisor] WARNING: 沙箱服务降级运行(runc 替代 runsc)");
  }
  logger(fmt::format("[gvisor] 已连接沙箱服务 {} (pool: idle={} busy={} total={})", addr, health.pool_idle(),
                     health.pool_busy(), health.pool_total()));

  auto provider = std::shared_ptr<GVisorProvider>(new GVisorProvider());
  // Set without conn_mu_, as no other thread can know the provider yet.
  provider->conn_ = std::move(conn);
  provider->logger_ = std::move(logger);
  return provider;
}

// Copies the pointer under the lock, so that the RPC itself runs outside it and Close() does not
// wait for a running call. Null means the provider was closed.
std::shared_ptr<GVisorProvider::Conn> GVisorProvider::conn() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

// Calling it again is harmless, as resetting an empty pointer does nothing.
Status GVisorProvider::Close(const Context&) {
  std::lock_guard lock(conn_mu_);
  conn_.reset();
  return Ok();
}

Result<std::string> GVisorProvider::CreateSandbox(const Context& ctx, const ports::SandboxOptions& options) {
  v1::CreateSandboxRequest req;
  req.set_image(options.image);
  req.set_memory_mb(static_cast<int32_t>(options.memory_mb));
  req.set_network(options.network);
  // For zero or a negative value the request carries no idle time-out.
  if (options.timeout > 0) req.set_idle_timeout_s(static_cast<int32_t>(options.timeout));
  // The service sets its own CPU limit; environment and folder are not sent.

  auto c = conn();
  if (!c) return Fail(Wrap(ClosedError(), "gvisor: CreateSandbox 失败"));
  v1::CreateSandboxResponse resp;
  CallContext call(ctx);
  const grpc::Status st = c->client->CreateSandbox(call.get(), req, &resp);
  if (!st.ok()) return Fail(Wrap(RpcError(st, ctx), "gvisor: CreateSandbox 失败"));
  // The provider keeps no record of this ID; the caller has to hold it for ExecInSandbox() and
  // DestroySandbox().
  return resp.sandbox_id();
}

Result<ports::SandboxResult> GVisorProvider::ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                                           const std::vector<std::string>& argv) {
  // argv[0] is read below, so an empty list must stop here. For ls, -l, /tmp the command is ls and
  // the other two become args; no shell line is put together.
  if (argv.empty()) return Fail("gvisor: 空命令");
  v1::ExecRequest req;
  req.set_sandbox_id(sandbox_id);
  req.set_command(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) req.add_args(argv[i]);

  auto c = conn();
  if (!c) return Fail(Wrap(ClosedError(), "gvisor: Exec 失败"));
  v1::ExecResponse resp;
  CallContext call(ctx);
  const grpc::Status st = c->client->Exec(call.get(), req, &resp);
  // Only a failed RPC is an error. With an OK status, a non-zero exit code still comes back as a
  // successful result, in exit_code.
  if (!st.ok()) return Fail(Wrap(RpcError(st, ctx), "gvisor: Exec 失败"));
  if (resp.degraded()) logger_(fmt::format("[gvisor] WARNING: 执行降级(runc), sandbox={}", resp.sandbox_id()));

  ports::SandboxResult res;
  res.sandbox_id = resp.sandbox_id();
  res.exit_code = resp.exit_code();
  res.stdout_text = resp.stdout();
  res.stderr_text = resp.stderr();
  res.duration_ms = resp.duration_ms();
  return res;
}

Status GVisorProvider::DestroySandbox(const Context& ctx, const std::string& sandbox_id) {
  auto c = conn();
  if (!c) return Fail(Wrap(ClosedError(), "gvisor: DestroySandbox 失败"));
  v1::DestroySandboxRequest req;
  req.set_sandbox_id(sandbox_id);
  v1::DestroySandboxResponse resp;
  CallContext call(ctx);
  const grpc::Status st = c->client->DestroySandbox(call.get(), req, &resp);
  // Success rests on the RPC status alone; the response is not read.
  if (!st.ok()) return Fail(Wrap(RpcError(st, ctx), "gvisor: DestroySandbox 失败"));
  return Ok();
}

Result<std::vector<ports::SandboxInfo>> GVisorProvider::ListSandboxes(const Context& ctx) {
  auto c = conn();
  if (!c) return Fail(Wrap(ClosedError(), "gvisor: ListSandboxes 失败"));
  v1::ListSandboxesResponse resp;
  CallContext call(ctx);
  const grpc::Status st = c->client->ListSandboxes(call.get(), v1::ListSandboxesRequest(), &resp);
  if (!st.ok()) return Fail(Wrap(RpcError(st, ctx), "gvisor: ListSandboxes 失败"));
  std::vector<ports::SandboxInfo> out;
  out.reserve(static_cast<size_t>(resp.sandboxes_size()));
  for (const auto& s : resp.sandboxes()) {
    out.push_back({.id = s.sandbox_id(), .status = s.status(), .image = s.image(), .created_at = s.created_at()});
  }
  return out;
}

Status GVisorProvider::HealthCheck(const Context& ctx) {
  auto c = conn();
  if (!c) return Fail(Wrap(ClosedError(), "gvisor: HealthCheck 失败"));
  v1::HealthCheckResponse resp;
  CallContext call(ctx);
  const grpc::Status st = c->client->HealthCheck(call.get(), v1::HealthCheckRequest(), &resp);
  if (!st.ok()) return Fail(Wrap(RpcError(st, ctx), "gvisor: HealthCheck 失败"));
  // Only UNHEALTHY fails: a degraded service passes, and without the log line that
  // NewGVisorProvider() writes. No time limit is added here, so the caller's deadline is the only
  // one.
  if (resp.status() == v1::HealthCheckResponse::UNHEALTHY) return Fail("gvisor: 沙箱服务不健康(UNHEALTHY)");
  return Ok();
}

}  // namespace tovarin::tools
