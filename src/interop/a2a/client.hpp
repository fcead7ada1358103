// The sending side of agent-to-agent tasks: the registry of known remote
// agents, one client per agent posting tasks to its send route, and the
// tool "a2a_task_send" that hands a text to an agent by name and returns the
// text of the artifacts it answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "interop/a2a/types.hpp"
#include "net/client.hpp"

namespace tovarin::interop::a2a {

// The longest message text the tool sends, in bytes; a longer one is cut
// and marked.
inline constexpr size_t maxA2AMessageBytes = 65536;
// The marker behind a cut message (48 bytes).
inline constexpr std::string_view kTruncatedMarker = "\n...[truncated by tovarin: message exceeds 64KB]";
// The deadline of one tool call.
inline constexpr std::chrono::seconds defaultA2ATimeout{60};
// The time-out of a client's HTTP client.
inline constexpr std::chrono::seconds defaultHTTPTimeout{30};
// The longest encoded request body one send posts.
inline constexpr size_t kMaxSendBodyBytes = 131072;

// One remote agent: its card and the base address its routes hang off.
class A2AClient {
 public:
  // http: the client every send of this agent shares (a new one with
  // defaultHTTPTimeout when null).
  A2AClient(AgentCard card, std::string base_url, std::shared_ptr<net::Client> http = nullptr);

  const AgentCard& Card() const { return card_; }
  const std::string& BaseURL() const { return base_url_; }

  // Posts the message to base address + "/a2a/tasks/send" and returns the
  // peer's task. No access token is sent.
  Result<Task> SendTask(const Context& ctx, const Message& message) const;

 private:
  AgentCard card_;
  std::string base_url_;
  std::shared_ptr<net::Client> client_;
};

class A2AAgentRegistry {
 public:
  // Reads the agent's card from base_url + "/.well-known/agent.json" and
  // keeps a client for it under name (replacing one of that name).
  Status Register(const Context& ctx, const std::string& name, const std::string& base_url);
  // Copies of every known agent's card, in no fixed order.
  std::vector<AgentCard> List() const;
  // nullptr for an unknown name.
  std::shared_ptr<const A2AClient> Get(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const A2AClient>> agents_;
};

// Registers "a2a_task_send" over agents into tools; nothing when either is
// absent. Each call sends under a 60 s deadline of its own, derived from
// the process's stop context, not the caller's.
void RegisterA2ATool(fc::mcp::ToolRegistry* tools, std::shared_ptr<A2AAgentRegistry> agents);

}  // namespace tovarin::interop::a2a
