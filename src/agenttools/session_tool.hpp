// The merged tool "session": the user's conversations, one conversation's
// messages, and a message sent to an outside instant-messaging channel.
// Every store call runs on a fresh context that carries only the record's
// tenant, user and (read anew each time) cloud account, for at most 10 s.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/ports/messages.hpp"
#include "foundation/ws/channel_adapters.hpp"
#include "storage/session_repository.hpp"

namespace tovarin::agenttools {

// Every member may be absent.
struct SessionToolDeps {
  std::shared_ptr<storage::SessionStore> session_repo;
  std::shared_ptr<ports::MessageRepository> message_repo;
  std::string user_id;    // whose conversations are listed; the sender of sent messages
  std::string tenant_id;  // the context's tenant; the list's fallback owner
  std::shared_ptr<ws::ChannelAdapterManager> channel_mgr;
  std::string account_id;                    // used when no account function is given
  std::function<std::string()> account_id_fn;  // when present, asked at every call
};

inline constexpr Duration kSessionStoreLimit = std::chrono::seconds(10);
inline constexpr Duration kSessionSendLimit = std::chrono::seconds(15);

// A fresh background context with the record's identity (each value only
// when not empty), without a limit of its own.
Context sessionCtx(const SessionToolDeps& deps);

SortedJson sessionUnifiedSchema();
fc::mcp::ToolHandler makeSessionTool(SessionToolDeps deps);
// Registers "session" under the toolset "session".
void RegisterSessionTools(fc::mcp::ToolRegistry& reg, const SessionToolDeps& deps);

}  // namespace tovarin::agenttools
