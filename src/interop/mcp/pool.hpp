// One connected client per outside MCP server, keyed by the server's name,
// and the registration of their tools as tools of the system.
//
// The pool lists every server's tools under "ext:mcp/<server>/<tool>" and
// routes a call made under such a name to its server. Through
// DiscoveredToolSource it becomes a tool source: RegisterDiscoveredTools puts
// every listed tool into a registry with a handler that forwards the call,
// UnregisterDiscoveredTools takes them out again (call it before Remove: the
// names come from the source's current list).
//
// The waits the pool makes on its own (the connect of Add, the 10 s listing
// of a registration, the 60 s forward) do not belong to any caller: they end
// at their time-out or at the orderly stop of the process, never when a
// request that happened to start them goes away.
//
//   auto pool = NewMCPClientPool();
//   if (auto st = pool->Add(cfg); !st) log.Warn(...);
//   auto n = RegisterDiscoveredTools(registry.get(), pool->AsDiscoveredToolSource());
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "interop/mcp/client.hpp"
#include "interop/mcp/messages.hpp"

namespace tovarin::interop::mcp {

using fc::mcp::ToolRegistry;

// Where the pool's own waits come from: the clock that times them and the
// context they end with (unset: the process task group's, cancelled at the
// orderly stop).
struct OwnWaits {
  std::shared_ptr<Clock> clock;    // nullptr: the system clock
  std::optional<Context> parent;  // nullopt: ProcessTasks().context()

  std::pair<Context, CancelFunc> Start(std::chrono::nanoseconds d) const;
};

inline constexpr std::chrono::nanoseconds kDiscoveryListTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kForwardTimeout = std::chrono::seconds(60);

class DiscoveredToolSource {
 public:
  virtual ~DiscoveredToolSource() = default;
  virtual Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name,
                                          const std::map<std::string, Json>& args) = 0;
  virtual Result<std::vector<ToolDef>> ListTools(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
};

class MCPClientPool : public std::enable_shared_from_this<MCPClientPool> {
 public:
  explicit MCPClientPool(OwnWaits waits = {});
  MCPClientPool(const MCPClientPool&) = delete;
  MCPClientPool& operator=(const MCPClientPool&) = delete;

  // Connects the server and lists its tools, then stores the client under
  // its name (closing an older one only then). A failure stores nothing.
  Status Add(MCPClientConfig config);
  // Closes and forgets the named client; "server %s not found" else.
  Status Remove(const std::string& name);
  // nullptr when no client has that name.
  std::shared_ptr<MCPClient> Get(const std::string& name) const;
  // Server names, in no fixed order.
  std::vector<std::string> List() const;
  // Each server's tool list of its last discovery; no server is asked.
  Result<std::map<std::string, std::vector<ToolDef>>> GetAllTools(const Context& ctx) const;
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& server, const std::string& tool,
                                  const std::map<std::string, Json>& args) const;
  // Every server's tools under their prefixed names and "[server] " descriptions.
  Result<std::vector<ToolDef>> ListTools(const Context& ctx) const;
  Result<ToolCallResult> CallToolByPrefixedName(const Context& ctx, const std::string& prefixed,
                                                const std::map<std::string, Json>& args) const;
  // Closes every client (stdio children are killed and reaped) and empties the pool.
  Status CloseAll();
  std::string Name() const { return "mcp"; }
  // The pool as a tool source named "mcp". The pool must be owned by a shared_ptr.
  std::shared_ptr<DiscoveredToolSource> AsDiscoveredToolSource();

 private:
  OwnWaits waits_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MCPClient>> clients_;
};

std::shared_ptr<MCPClientPool> NewMCPClientPool(OwnWaits waits = {});

// "ext:mcp/<server>/<tool>" into server and tool. The first 8 bytes are
// taken as the prefix without being compared; a tool name may hold "/".
Result<std::pair<std::string, std::string>> parsePrefixedToolName(const std::string& name);

// Registers every tool the source lists (empty names skipped) with a handler
// forwarding to it; returns how many. The handler's value is the source's
// ToolCallResult as JSON, isError or not. Writes "[dynamic_registry]
// registered N tools from source S" to standard error.
Result<int64_t> RegisterDiscoveredTools(ToolRegistry* registry, std::shared_ptr<DiscoveredToolSource> source,
                                        const OwnWaits& waits = {});
// Unregisters every name the source lists now; nothing without a registry or source.
Status UnregisterDiscoveredTools(ToolRegistry* registry, const std::shared_ptr<DiscoveredToolSource>& source,
                                 const OwnWaits& waits = {});

}  // namespace tovarin::interop::mcp
