// The client of one outside MCP tool server: a child process spoken to over
// its standard streams ("stdio"), or an HTTP endpoint ("streamable_http",
// "sse"). It performs the initialize handshake, lists the server's tools and
// calls them.
//
// A stdio command line is checked before anything starts: only an absolute
// program or a known script runtime, without shell characters. The child
// never sees the backend's secrets: it gets the backend's environment
// without them, then the configured headers as variables.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "interop/mcp/messages.hpp"
#include "net/client.hpp"

namespace tovarin::interop::mcp {

using TransportType = std::string;
inline const TransportType kTransportStdio = "stdio";
inline const TransportType kTransportStreamableHTTP = "streamable_http";
inline const TransportType kTransportSSE = "sse";

// The process a stdio server runs as: program, arguments and environment
// ("NAME=value" entries).
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};
// Turns the server's command into the process actually started (an isolating
// sandbox, for instance). Empty: the command runs on the host as it is.
using StdioLauncher = std::function<Result<LaunchCommand>(const LaunchCommand&)>;

struct MCPClientConfig {
  std::string name;
  TransportType transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::nanoseconds timeout{0};  // 0: 300 s
  // Kept in memory only, never in a stored form.
  StdioLauncher launcher;
  // The group the stdio reader runs in (nullptr: the process group).
  TaskGroup* tasks = nullptr;
  // Kept in memory only: told the address every HTTP connection is about to
  // be made to; an error refuses it (empty: every address is allowed).
  std::function<Status(std::string_view ip, int port)> check_address;
};

inline constexpr size_t kMaxStdioLine = 1048576;

class MCPClient {
 public:
  explicit MCPClient(MCPClientConfig config);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  Status Connect(const Context& ctx);
  Result<std::vector<ToolDef>> DiscoverTools(const Context& ctx);
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& tool_name, const std::map<std::string, Json>& args);
  // Ends the connection; a stdio child is killed and reaped. Repeatable.
  Status Close();
  bool IsConnected() const;
  std::vector<ToolDef> Tools() const;
  std::chrono::nanoseconds Timeout() const { return config_.timeout; }
  mcp::ServerInfo ServerInfo() const;
  ServerCaps Capabilities() const;

  struct StdioConn;

 private:
  Status connectStdio(const Context& ctx);
  Status initialize(const Context& ctx);
  Result<Json> sendRequest(const Context& ctx, const std::string& method, const std::optional<Json>& params);
  Result<JSONRPCResponse> send(const Context& ctx, const JSONRPCRequest& req);
  void sendNotification(const Context& ctx, const JSONRPCRequest& req);
  Result<JSONRPCResponse> sendStdio(const Context& ctx, const JSONRPCRequest& req);
  Result<JSONRPCResponse> sendHTTP(const Context& ctx, const JSONRPCRequest& req);
  RawMessage nextRequestID();

  MCPClientConfig config_;
  mutable std::shared_mutex mu_;
  std::vector<ToolDef> tools_;
  bool connected_ = false;
  std::shared_ptr<StdioConn> stdio_;
  std::unique_ptr<net::Client> http_client_;
  int64_t next_id_ = 0;
  mcp::ServerInfo server_info_;
  ServerCaps server_caps_;
  std::string session_id_;  // Mcp-Session-Id of a streamable HTTP server
};

// The command checks, in order; the first failure is the answer.
Status validateStdioCommand(const MCPClientConfig& config);

}  // namespace tovarin::interop::mcp
