// The tool runner every tool call ends in (the main chat agent's
// "spawn_worker" aside): for each call, in this order, the worker-level write
// boundary, the approval guard, the tool itself, the files it produced as
// artifacts, and the value as a bounded text for the model. Refusals and
// failures are not errors of the call: they come back as a short text with
// success false that tells the model what happened and whether to retry.
//
// The setters are meant for start-up, before calls run; calls read a
// consistent copy of the collaborators, so a late setter is still safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/mcp/artifacts.hpp"
#include "fc/mcp/guard_ports.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::fc::mcp {

// The MCP client's session pool, carried for it; the executor never uses it.
class MCPSessionPool {
 public:
  virtual ~MCPSessionPool() = default;
};

// The cap of a successful result text, and of a refusal or failure text.
inline constexpr size_t MaxToolOutputBytes = 10240;
inline constexpr size_t MaxToolErrorBytes = 500;

// Unchanged up to max_bytes; else the first max_bytes bytes (a character at
// the cut may be split) and "\n[输出已截断，原长度: N 字符]" with the whole
// length in bytes.
std::string truncateString(std::string_view text, size_t max_bytes);

struct ExecutorOptions {
  // Refuse every call until an approval guard is set, instead of running
  // unguarded: the executors of the chat and the supervisor.
  bool require_approval_guard = false;
};

class MCPToolExecutor : public ToolRunner, public ToolDetailLister {
 public:
  explicit MCPToolExecutor(std::shared_ptr<ToolRegistry> registry, ExecutorOptions options = {});

  // (text, true, ok) when the tool ran and succeeded; (message, false, ok)
  // for every refusal and failure; an error only without a registry.
  ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;

  // The tools a model may be offered: the registry's listing (sorted by
  // name; hidden tools and those outside the profile absent).
  std::vector<ToolInfo> ListToolDetails() override;
  std::vector<std::string> ListToolNames();
  // nullopt without a registry.
  std::optional<std::map<std::string, std::string>> GetToolsetMap();
  // Every allowlisted toolset but "*" at 0.1, then every blocklisted one at
  // -0.5; nullopt without a registry or a profile.
  std::optional<std::map<std::string, double>> GetToolsetWeights();

  void SetSessionPool(std::shared_ptr<MCPSessionPool> pool);
  std::shared_ptr<MCPSessionPool> SessionPool();
  // An empty notifier switches artifact reporting off.
  void SetArtifactNotifier(ArtifactNotifierFunc notifier);
  void SetApprovalGuard(std::shared_ptr<ApprovalGuard> guard);
  // An empty check lets every call through to the guard.
  void SetWriteBoundary(WriteBoundaryFunc check);
  // The clock of the script snapshots' deadline (tests).
  void SetClock(std::shared_ptr<Clock> clock);

  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }

  // Reports one file the tool named, when it is a non-temporary whitelisted
  // file inside the sandbox. Never fails and never throws: problems are
  // logged and the artifact skipped.
  void notifyArtifactByPath(const Context& ctx, const std::string& path);
  // Reports every candidate file that is new or changed since before.
  void notifyScriptArtifacts(const Context& ctx, const std::optional<artifactScan>& before);

 private:
  struct Collaborators {
    ArtifactNotifierFunc notifier;
    std::shared_ptr<ApprovalGuard> guard;
    WriteBoundaryFunc boundary;
    std::shared_ptr<Clock> clock;
  };
  Collaborators snapshot() const;
  void notifyArtifactByPath(const Context& ctx, const std::string& path, const ArtifactNotifierFunc& notifier);
  void notifyScriptArtifacts(const Context& ctx, const std::optional<artifactScan>& before,
                             const ArtifactNotifierFunc& notifier, Clock* clock);

  const std::shared_ptr<ToolRegistry> registry_;
  const ExecutorOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<MCPSessionPool> session_pool_;
  Collaborators collab_;
};

// An executor with only the registry (and the options) set.
std::shared_ptr<MCPToolExecutor> NewMCPToolExecutor(std::shared_ptr<ToolRegistry> registry,
                                                    ExecutorOptions options = {});

}  // namespace tovarin::fc::mcp
