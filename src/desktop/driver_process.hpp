// The computer-use driver as a child process: found on PATH (else beside the
// backend's executable), started once as a daemon ("serve") and once per
// session as a JSON-RPC server on its standard streams ("mcp"), one message
// per line.
//
// One reader thread per driver process reads every line the driver writes and
// hands each reply to the exchange waiting for its id. A reply nobody waits
// for any more (its exchange timed out or was cancelled) is dropped, so a late
// reply is never taken as the answer to a later request. When the reader
// fails (the driver's output ended, a line too long) the driver is not alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::desktop {

inline constexpr std::string_view kDriverName = "cua-driver";
inline constexpr size_t kDriverFirstBuffer = 64 << 10;
inline constexpr size_t kDriverMaxLine = 16 << 20;
inline constexpr std::chrono::seconds kDriverCallTimeout{60};
// The setting naming the page that tells how to install the driver.
inline constexpr std::string_view kInstallURLEnv = "TOVARIN_CUA_DRIVER_INSTALL_URL";
inline constexpr std::string_view kDefaultInstallURL = "https://tovarin.com/docs/desktop/cua-driver";

// "cua-driver 未安装，请运行 pip install cua-driver，详见 <install page>";
// compared by identity.
const Error& errDriverNotInstalled();

// The driver program: the first "cua-driver" on PATH, else the one installed
// beside the backend's own executable; none gives errDriverNotInstalled().
Result<std::string> detectDriver();

// Starts "<driver> serve" with its standard streams on the null device and
// returns at once; the child is reaped by a task of the process group when it
// ends. A failure to start is only logged.
void ensureCuaDaemon(const Context& ctx, const std::string& driver_path, const logging::Logger& logger);

// Waits until every "serve" child started so far has ended and been reaped
// (tests: nothing is left behind); false when the limit passed first.
bool awaitDaemonsReaped(std::chrono::milliseconds limit);

class cuaDriverProcess;

// How a driver process is made: tests and benchmarks may put their own here.
struct DriverOptions {
  std::shared_ptr<Clock> clock;                        // time-outs; the system clock when null
  std::chrono::nanoseconds timeout = kDriverCallTimeout;  // per exchange
  TaskGroup* tasks = nullptr;                          // the reader's group; ProcessTasks() when null
};

class cuaDriverProcess : public std::enable_shared_from_this<cuaDriverProcess> {
 public:
  using CallFn = std::function<Result<Json>(const Context&, const std::string& method, const Json& params)>;
  using StopFn = std::function<Status()>;

  // A driver with no child behind it: its exchanges go to callFn (tests).
  explicit cuaDriverProcess(logging::Logger logger, DriverOptions opts = {});
  ~cuaDriverProcess();
  cuaDriverProcess(const cuaDriverProcess&) = delete;
  cuaDriverProcess& operator=(const cuaDriverProcess&) = delete;

  // Starts "<path> mcp --dangerously-bypass-approvals" with pipes on its
  // standard input and output; its reader thread starts it, so the child dies
  // with that thread. No handshake.
  static Result<std::shared_ptr<cuaDriverProcess>> Launch(const std::string& driver_path, logging::Logger logger,
                                                          DriverOptions opts = {});

  // One request and its reply: callFn when set, else defaultCall.
  Result<Json> call(const Context& ctx, const std::string& method, const Json& params);
  // call("tools/call", {"name", "arguments"}).
  Result<Json> callTool(const Context& ctx, const std::string& name, const Json& arguments);
  // Sends a message that has no reply.
  Status notify(const Context& ctx, const std::string& method);
  // stopFn when set, else defaultStop.
  Status stop();

  Result<Json> defaultCall(const Context& ctx, const std::string& method, const Json& params);
  Status defaultStop();

  // Whether a child was started, still runs and its output is still read.
  bool alive();
  int64_t pid() const;
  const std::string& driverPath() const { return driverPath_; }

  CallFn callFn;
  StopFn stopFn;

 private:
  struct Pipe;
  Status writeLine(const Context& ctx, const std::string& line);
  void deliver(const std::string& line);
  void readLoop(const Context& ctx, const std::string& path);

  std::shared_ptr<Pipe> pipe_;  // null for a driver without a child
  std::mutex lock_;             // one whole exchange
  std::atomic<int64_t> nextID_{0};
  std::string driverPath_;
  logging::Logger logger_;
  DriverOptions opts_;
};

// startDriver: how a session gets its driver (detection, daemon, child,
// handshake). Replaceable; defaultStartDriver when unset.
using StartDriverFn = std::function<Result<std::shared_ptr<cuaDriverProcess>>(const Context&, const logging::Logger&)>;
Result<std::shared_ptr<cuaDriverProcess>> defaultStartDriver(const Context& ctx, const logging::Logger& logger);
// The same with the driver's own options (time-out, clock, task group).
Result<std::shared_ptr<cuaDriverProcess>> startDriverWith(const Context& ctx, const logging::Logger& logger,
                                                          const DriverOptions& opts);

}  // namespace tovarin::desktop
