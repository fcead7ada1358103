// Live connections to outside MCP servers reached over HTTP, one per server
// URL, up to a fixed number: the least recently used one is evicted when the
// pool is full, and connections idle for too long are closed by a reaper.
// Nothing in the running program builds a pool yet; it is ready for the
// tool executor's slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "interop/mcp/client.hpp"

namespace tovarin::interop::mcp {

// Supplies a bearer token for the servers of a pool.
class OAuthConfig {
 public:
  virtual ~OAuthConfig() = default;
  virtual Result<std::string> GetToken(const Context& ctx) = 0;
};

// A connection's short id: 8 hexadecimal digits of a new random UUID, or an
// error when no randomness is to be had.
using ConnectionIDSource = std::function<Result<std::string>()>;
ConnectionIDSource DefaultConnectionIDs();

inline constexpr size_t defaultMaxSize = 10;
inline constexpr std::chrono::nanoseconds defaultIdleTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(30);

struct ConnectOptions {
  std::shared_ptr<Clock> clock;      // nullptr: the system clock
  ConnectionIDSource new_id;         // empty: DefaultConnectionIDs()
  TaskGroup* tasks = nullptr;        // handed to the client
};

class MCPConnection {
 public:
  std::string ID;
  std::string ServerURL;
  TransportType Transport;

  // True when the client is connected and lists its tools within 2 s.
  bool IsAlive(const Context& ctx);
  Status Close();
  void Touch();
  MCPClient* Client() const;
  Time LastUsedAt() const;
  Time CreatedAt() const { return created_at_; }

 private:
  friend Result<std::shared_ptr<MCPConnection>> ConnectMCP(const Context&, const std::string&, const TransportType&,
                                                           std::shared_ptr<OAuthConfig>, const ConnectOptions&);
  std::unique_ptr<MCPClient> client_;
  std::shared_ptr<Clock> clock_;
  Time created_at_;
  Time last_used_at_;
  mutable std::mutex mu_;
};

Result<std::shared_ptr<MCPConnection>> ConnectMCP(const Context& ctx, const std::string& server_url,
                                                  const TransportType& transport, std::shared_ptr<OAuthConfig> oauth,
                                                  const ConnectOptions& opts = {});

struct SessionPoolOptions {
  size_t max_size = defaultMaxSize;
  std::chrono::nanoseconds idle_timeout = defaultIdleTimeout;
  std::shared_ptr<OAuthConfig> oauth;
  std::shared_ptr<Clock> clock;  // nullptr: the system clock
  ConnectionIDSource new_id;
  TaskGroup* tasks = nullptr;  // where the reaper runs (nullptr: the process group)
  logging::Logger logger;
  // Called after every pass of the idle reaper (tests wait on it).
  std::function<void()> after_reap;
};

class MCPSessionPool {
 public:
  explicit MCPSessionPool(SessionPoolOptions opts = {});
  ~MCPSessionPool();
  MCPSessionPool(const MCPSessionPool&) = delete;
  MCPSessionPool& operator=(const MCPSessionPool&) = delete;

  Result<std::shared_ptr<MCPConnection>> GetSession(const Context& ctx, const std::string& server_url);
  void Release(const std::shared_ptr<MCPConnection>& conn);
  // Reaps every half idle time (30 s when that is not positive) until ctx
  // or the task group ends.
  Status StartIdleReaper(const Context& ctx);
  Status Close();
  size_t Size() const;
  void SetLogger(logging::Logger logger);

 private:
  void evictOldestLocked();
  void reapIdle();
  void moveToFrontLocked(const std::string& server_url);
  void removeFromLRULocked(const std::string& server_url);
  // Closes the connection under url and takes it out of every index.
  void dropLocked(const std::string& server_url);

  struct Reaper {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    CancelFunc cancel;
  };

  SessionPoolOptions opts_;
  std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MCPConnection>> pool_;
  std::list<std::string> lru_list_;
  std::map<std::string, std::list<std::string>::iterator> lru_index_;
};

}  // namespace tovarin::interop::mcp
