// computer_use: the assistant drives the desktop through the backend's own
// desktop routes over loopback: capture the screen with numbered elements,
// click, type, scroll, drag, press keys, move, wait, take a screenshot, list
// and focus applications, set a field's value and stop the driver. The
// desktop service owns sessions, approvals and element tokens; an acting
// action without approval comes back as the service's 403 answer, whose text
// names the approval id.
#pragma once

#include <string>

#include "agenttools/loopback_client.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::agenttools {

SortedJson computerUseSchema();

// The dispatcher over one client.
fc::mcp::ToolHandler makeComputerUse(std::shared_ptr<loopbackClient> client);

// The client of TOVARIN_DESKTOP_API_BASE (read now), without retries.
std::shared_ptr<loopbackClient> newDesktopClient(LoopbackToolOptions opts);

// Registers "computer_use" in the toolset "browser".
void RegisterComputerUseTool(fc::mcp::ToolRegistry& reg, LoopbackToolOptions opts = {});

// The JSON exchange of every action but screenshot.
Result<Json> postDesktop(loopbackClient& client, const Context& ctx, const std::string& address,
                         const SortedJson& body);

}  // namespace tovarin::agenttools
