// How a catalogue MCP server becomes the client configuration the pool starts
// or reaches it with, the stored form of that configuration (header values
// sealed with the stored-key encryption, names readable), and the pool key
// read back from a stored row.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/crypto/crypto.hpp"
#include "interop/mcp/client.hpp"
#include "market/modelscope/cache_store.hpp"
#include "market/modelscope/client.hpp"

namespace tovarin::market::handler {

using interop::mcp::MCPClientConfig;
using EnvMap = std::map<std::string, std::string>;

// From the structured server configuration when it names a command or a URL,
// else from the first usable json snippet of the README; nullopt when neither
// gives a command or a URL. An unnamed result takes the detail's name.
std::optional<MCPClientConfig> resolveClientConfig(const modelscope::MCPDetail& detail, const EnvMap& env);

// The first object entry of "mcpServers" (in document order), named by its
// key; else the object itself, unnamed.
MCPClientConfig ServerConfigToClientConfig(const Json& server_config, const EnvMap& env);

// Reads "command", "args", "url", "transport"/"type" and "env" of one server's
// object; user values replace the catalogue's "env" values of the same name.
void fillClientConfig(MCPClientConfig& cfg, const Json& server, const EnvMap& env);

// The first server configuration found in a json-labelled fenced block.
std::optional<Json> extractMCPConfigFromReadme(std::string_view readme);

// The name the connector of row runs under in the pool.
std::string connectorPoolKey(const modelscope::InstalledConnector& row);

// The stored form: {Name, Transport, Command, Args, URL, Headers, Timeout(ns)}
// with every header value sealed. Without a cipher the values are stored
// empty: a secret is never written in clear.
Result<std::string> EncodeStoredConfig(const MCPClientConfig& cfg, const crypto::APIKeyCrypto* cipher);
// The stored form read back, header values opened with cipher (kept as
// stored without one).
Result<MCPClientConfig> DecodeStoredConfig(std::string_view text, const crypto::APIKeyCrypto* cipher);

}  // namespace tovarin::market::handler
