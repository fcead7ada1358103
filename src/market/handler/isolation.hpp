// How a connector named by the remote catalogue is started and reached. Its
// program was chosen by the catalogue (typically a package runner that
// downloads code at start) and nothing vouches for it, so a standard-input
// server runs only inside bubblewrap: the system's programs read-only, its
// own writable home and working folder under the sandbox root, the network
// shared (it fetches its package and reaches its service), and none of the
// backend's data folder, instance home or the user's home folder. Its
// environment is the scrubbed child environment plus the connector's own
// values. An HTTP server is reached only over http or https at a public
// address, checked again on every connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "foundation/security/security.hpp"
#include "interop/mcp/client.hpp"
#include "tools/bwrap_provider.hpp"

namespace tovarin::market::handler {

// Yields the launcher of one connector's standard-input server.
using ConnectorLauncherFactory = std::function<interop::mcp::StdioLauncher(const std::string& connector_name)>;

// Runs the server of connector_name under bubblewrap (cfg names the bwrap
// program). Fails with "连接器隔离不可用: <reason>" where the sandbox cannot run;
// there is no fallback to the host.
interop::mcp::StdioLauncher NewIsolatedLauncher(std::string connector_name, tools::BubblewrapConfig cfg = {});
ConnectorLauncherFactory IsolatedLauncherFactory(tools::BubblewrapConfig cfg = {});

// Prepares a configuration derived from the catalogue: a standard-input
// server gets the isolating launcher; an HTTP server must use http or https
// and a host that resolves to public addresses only, and every connection is
// checked again. Other transports pass unchanged (the pool refuses them).
Status ConfineCatalogueConnector(interop::mcp::MCPClientConfig& cfg, const ConnectorLauncherFactory& launchers,
                                 const security::SSRFGuard& guard);

}  // namespace tovarin::market::handler
