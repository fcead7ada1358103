// The system's own MCP server: answers "ping", "initialize", "tools/list",
// "tools/call", "prompts/list" and "resources/list" over its own tool
// registry, a resource list and a prompt list; MCPLiteHandler serves it at
// POST /api/v1/mcp, one JSON-RPC request per HTTP request.
//
// With an executor set, "tools/call" of a registered tool runs through it,
// so the approval guard sees every call an outside client makes; the mode
// is "auto" because no person can be asked on this path. Calls run under
// the process's stop context, not the request's: a client that leaves does
// not cut a tool off half way, and the orderly stop still ends it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "fc/ports.hpp"
#include "foundation/logging/logging.hpp"
#include "interop/mcp/messages.hpp"
#include "net/request.hpp"

namespace tovarin::interop::mcp {

class ResourceProvider {
 public:
  void Register(ResourceDef def);
  std::vector<ResourceDef> List() const;
  // The two built-in resources, in order.
  void RegisterBuiltin();

 private:
  mutable std::shared_mutex mu_;
  std::vector<ResourceDef> resources_;
};

class PromptTemplateStore {
 public:
  void Register(PromptDef def);
  std::vector<PromptDef> List() const;
  // The three built-in prompts, in order.
  void RegisterBuiltin();

 private:
  mutable std::shared_mutex mu_;
  std::vector<PromptDef> prompts_;
};

std::shared_ptr<ResourceProvider> NewResourceProvider();
std::shared_ptr<PromptTemplateStore> NewPromptTemplateStore();

// A text value as it is; anything else as its compact JSON text.
std::string resultToText(const Json& value);

class MCPServer {
 public:
  MCPServer(std::shared_ptr<fc::mcp::ToolRegistry> tools, std::shared_ptr<ResourceProvider> resources,
            std::shared_ptr<PromptTemplateStore> prompts, logging::Logger log);

  const std::shared_ptr<fc::mcp::ToolRegistry>& Tools() const { return tools_; }
  const std::shared_ptr<ResourceProvider>& Resources() const { return resources_; }
  const std::shared_ptr<PromptTemplateStore>& Prompts() const { return prompts_; }

  // The guarded runner of "tools/call" (nullptr: the registry's own call).
  void SetExecutor(std::shared_ptr<fc::ToolRunner> executor);
  // The context tool calls run under (default: the process task group's,
  // cancelled at the orderly stop). Tests give their own.
  void SetCallContext(Context ctx);

  // values: a context whose values (request id, account) the tool call
  // keeps; its cancellation is never used.
  JSONRPCResponse HandleRequest(const JSONRPCRequest& req, const Context& values = Context()) const;

 private:
  std::expected<Json, RPCError> handleInitialize(const RawMessage& params) const;
  std::expected<Json, RPCError> handleToolsCall(const RawMessage& params, const Context& values) const;
  Json handleToolsList() const;
  Json handlePromptsList() const;
  Json handleResourcesList() const;

  std::shared_ptr<fc::mcp::ToolRegistry> tools_;
  std::shared_ptr<ResourceProvider> resources_;
  std::shared_ptr<PromptTemplateStore> prompts_;
  logging::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<fc::ToolRunner> executor_;
  std::optional<Context> call_ctx_;
};

// A server over a new, empty registry and empty resource and prompt lists.
std::shared_ptr<MCPServer> ProvideLiteMCPServer(logging::Logger log);

// The request as the endpoint decodes it: one JSON object, unknown members
// ignored; a `params` of JSON null is kept as "null" (then "missing tool
// name", not "missing params").
Result<JSONRPCRequest> DecodeJSONRPCRequest(const Json& body);

// The answer as the endpoint writes it: a result is written whenever there
// is no error, an empty object or list included.
Json EncodeJSONRPCResponse(const JSONRPCResponse& resp);

class MCPLiteHandler {
 public:
  MCPLiteHandler(std::shared_ptr<MCPServer> server, logging::Logger logger);
  // POST /api/v1/mcp: 200 with the JSON-RPC answer for every request that
  // decodes; 400 with a parse error, 500 without a server (both without `id`).
  void ServeMCP(net::Request& c) const;

 private:
  std::shared_ptr<MCPServer> server_;
  logging::Logger logger_;
};

std::shared_ptr<MCPLiteHandler> NewMCPLiteHandler(std::shared_ptr<MCPServer> server, logging::Logger logger);

}  // namespace tovarin::interop::mcp
