// Bookkeeping of sub-agents: a tree of spawned sub-agents with a nesting and
// sibling limit (SubagentRegistry), a table of sub-agent sessions with an
// age limit and a periodic clean-up (SessionManager), and the binding of
// expert names to their persistent session ids (SessionRegistry).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "storage/agent/expert_template.hpp"

namespace tovarin::agent {

inline constexpr int DefaultMaxSubagentDepth = 3;
inline constexpr int DefaultMaxSiblings = 8;
inline constexpr int DefaultSubagentTimeoutSec = 300;

// "subagent max depth exceeded"
const Error& ErrMaxDepthExceeded();
// "subagent too many siblings"
const Error& ErrTooManySiblings();

struct SubagentNode {
  std::string SessionID;
  std::string AgentRole;
  std::string ParentID;
  std::vector<std::string> Children;  // spawn order
  SubagentStatus Status = SubagentRunning;
  Time StartTime;
  int MaxDepth = DefaultMaxSubagentDepth;
};

// Nodes and results are kept for the registry's whole life. Readers get
// copies taken under the lock.
class SubagentRegistry {
 public:
  explicit SubagentRegistry(int max_depth = DefaultMaxSubagentDepth);

  Result<SubagentNode> Spawn(const Context& ctx, const std::string& parentID, const std::string& role,
                             const std::string& task);
  // No result: success. Unknown ids are ignored.
  void Complete(const std::string& sessionID, const std::optional<SubagentResult>& result);
  // The root, then each child's subtree depth first, in Children order.
  std::vector<SubagentNode> GetTree(const std::string& rootID) const;
  // Pending or running nodes under parentID ("" : the roots).
  std::vector<SubagentNode> GetActive(const std::string& parentID) const;
  std::optional<SubagentNode> GetNode(const std::string& sessionID) const;
  std::optional<SubagentResult> GetResult(const std::string& sessionID) const;
  size_t Count() const;
  // Pending or running nodes of the subtree become failed.
  void AbortTree(const Context& ctx, const std::string& rootID);
  int MaxDepth() const;
  // Ignored unless above 0.
  void SetMaxDepth(int depth);

 private:
  void abortLocked(const std::string& id);
  void treeLocked(const std::string& id, std::vector<SubagentNode>& out) const;

  mutable std::shared_mutex treeLock_;
  std::map<std::string, SubagentNode> nodes_;
  std::map<std::string, SubagentResult> results_;
  int maxDepth_;
};

// ---- sessions ---------------------------------------------------------------------------

using SubagentSessionStatus = std::string;  // "done", "failed" and "expired" are final

struct SubagentSession {
  std::string SessionID;
  std::string ParentID;
  std::string Role;
  std::string Task;
  SubagentSessionStatus Status;
  Time CreatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  SubagentResult Result;
};

// Hold it in a shared_ptr: the clean-up task keeps it alive while it runs.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // clock null: the system clock; tasks null: ProcessTasks().
  SessionManager(Duration maxAge, std::shared_ptr<Clock> clock = nullptr, TaskGroup* tasks = nullptr);

  void SetRegistry(std::shared_ptr<SubagentRegistry> registry);
  void SetExecutor(std::shared_ptr<SubagentExecutor> executor);
  void Put(SubagentSession session);
  size_t Size() const;
  // Removes final sessions completed more than maxAge ago; answers how many.
  int CleanupExpired();
  // One task that cleans up at every tick until ctx ends; nothing for interval <= 0.
  Status StartCleanupGoroutine(const Context& ctx, Duration interval);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SubagentSession> sessions_;
  Duration maxAge_;
  std::shared_ptr<SubagentRegistry> registry_;
  std::shared_ptr<SubagentExecutor> executor_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
};

// The expert name -> session id bindings of the expert templates.
class SessionRegistry {
 public:
  explicit SessionRegistry(std::shared_ptr<storage::agent::ExpertAgentTemplateStore> store)
      : store_(std::move(store)) {}

  // Binds every usable template that has a session id; keeps earlier bindings.
  Status Restore(const Context& ctx);
  // Drops the binding and clears the template's session id.
  Status Unregister(const Context& ctx, const std::string& name);
  std::optional<std::string> Lookup(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;
  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> store_;
};

// "sa-YYYYMMDDhhmmss-xxxxxx-nnnnnn": local time, random suffix, sequence in base 36.
std::string generateSessionID();
// n characters of [a-z0-9] from a time-seeded linear congruential sequence.
std::string randomSuffix(int n);

}  // namespace tovarin::agent
