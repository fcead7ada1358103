// The remote sandbox provider: every sandbox operation is handed to a
// separate sandbox service over gRPC (runsc sandboxes, runc as its degraded
// fallback). It keeps no sandbox state of its own; one connection serves
// every call for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ports/sandbox.hpp"

namespace tovarin::tools {

// A plain line logger: one call per line.
using LineLogger = std::function<void(const std::string& line)>;
// Lines to standard error as "<prefix><date> <time> <line>".
LineLogger StderrLineLogger(std::string prefix);

inline constexpr const char* kSandboxGRPCAddrEnv = "SANDBOX_GRPC_ADDR";
inline constexpr const char* kDefaultSandboxGRPCAddr = "localhost:8090";
// How long construction waits for the connection to become ready.
inline constexpr std::chrono::milliseconds kGVisorDialTimeout{5000};
// How long the health check of construction may take.
inline constexpr std::chrono::seconds kGVisorHealthTimeout{5};

struct GVisorOptions {
  std::chrono::milliseconds dial_timeout = kGVisorDialTimeout;
};

// SANDBOX_GRPC_ADDR, or localhost:8090 when it is empty.
std::string gvisorAddr();

class GVisorProvider final : public ports::SandboxProvider {
 public:
  ~GVisorProvider() override;

  // Closes the connection; later calls fail.
  Status Close(const Context& ctx) override;
  Result<std::string> CreateSandbox(const Context& ctx, const ports::SandboxOptions& options) override;
  Status DestroySandbox(const Context& ctx, const std::string& sandbox_id) override;
  Result<ports::SandboxResult> ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                             const std::vector<std::string>& argv) override;
  Status HealthCheck(const Context& ctx) override;
  bool Isolated() override { return true; }
  Result<std::vector<ports::SandboxInfo>> ListSandboxes(const Context& ctx) override;

 private:
  friend Result<std::shared_ptr<GVisorProvider>> NewGVisorProvider(const Context& ctx, LineLogger logger,
                                                                   const GVisorOptions& opts);
  // The client and the connection it runs over (kept out of this header so
  // that its users need not see gRPC).
  struct Conn;
  GVisorProvider();

  std::shared_ptr<Conn> conn() const;

  // Close drops the connection while other calls may hold it.
  mutable std::mutex conn_mu_;
  std::shared_ptr<Conn> conn_;
  LineLogger logger_;
};

// Dials the service (plain text) at gvisorAddr(), waiting up to
// opts.dial_timeout for the connection, then asks for its health: a failed
// check or UNHEALTHY fails construction, DEGRADED is accepted with a
// warning line. A null logger writes to standard error.
Result<std::shared_ptr<GVisorProvider>> NewGVisorProvider(const Context& ctx, LineLogger logger = nullptr,
                                                          const GVisorOptions& opts = {});

}  // namespace tovarin::tools
