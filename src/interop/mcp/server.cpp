/*
 * Answers JSON-RPC requests for tools, prompts and resources. ServeMCP decodes an HTTP body,
 * HandleRequest picks a handler by method name, and the handler's value or RPCError becomes the
 * response, which is encoded again on the way out. Failures take one of two forms: a protocol
 * error when the request itself cannot be served, or a normal result flagged as an error when a
 * tool ran and failed. The executor and the call context can be replaced while requests run, so
 * they are read under a mutex; the resource and prompt lists have locks of their own.
 */
#include "interop/mcp/server.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/logging/json_field.hpp"

namespace tovarin::interop::mcp {

using logging::F;

// ---- resources and prompts ---------------------------------------------------

void ResourceProvider::Register(ResourceDef def) {
  std::unique_lock lk(mu_);
  resources_.push_back(std::move(def));
}

// Returns a copy made under the shared lock, so the caller can walk it without a lock while others
// register.
std::vector<ResourceDef> ResourceProvider::List() const {
  std::shared_lock lk(mu_);
  return resources_;
}

// Register takes the lock for each entry, so mu_ must not be held here: a shared_mutex cannot be
// locked twice by one thread. Entries are not compared, so a second call would list both again.
void ResourceProvider::RegisterBuiltin() {
  Register({"tovarin://server/info", "Server Info", "Tovarin MCP Server 运行信息", "application/json"});
  Register({"tovarin://tools/list", "Tools Catalog", "已注册工具目录", "application/json"});
}

void PromptTemplateStore::Register(PromptDef def) {
  std::unique_lock lk(mu_);
  prompts_.push_back(std::move(def));
}

// A copy here too: a later Register does not change a list already handed out.
std::vector<PromptDef> PromptTemplateStore::List() const {
  std::shared_lock lk(mu_);
  return prompts_;
}

void PromptTemplateStore::RegisterBuiltin() {
  Register({"summarize",
            "对给定文本生成摘要",
            {{"text", "待摘要的文本", true}, {"max_words", "摘要最大字数（默认 100）", false}}});
  Register({"translate",
            "将文本翻译为目标语言",
            {{"text", "待翻译文本", true}, {"target_lang", "目标语言代码（如 en/zh/ja）", true}}});
  Register({"explain_code", "解释给定代码片段的功能", {{"code", "代码片段", true}, {"language", "编程语言", false}}});
}

std::shared_ptr<ResourceProvider> NewResourceProvider() { return std::make_shared<ResourceProvider>(); }
std::shared_ptr<PromptTemplateStore> NewPromptTemplateStore() { return std::make_shared<PromptTemplateStore>(); }

// ---- server --------------------------------------------------------------------

std::string resultToText(const Json& value) {
  // Dumping a string would add JSON quotes and escapes: the value "hi" must come out as hi, while
  // an object such as {"a":1} becomes its JSON text.
  if (value.is_string()) return value.get<std::string>();
  return Dump(value);
}

MCPServer::MCPServer(std::shared_ptr<fc::mcp::ToolRegistry> tools, std::shared_ptr<ResourceProvider> resources,
                     std::shared_ptr<PromptTemplateStore> prompts, logging::Logger log)
    : tools_(std::move(tools)), resources_(std::move(resources)), prompts_(std::move(prompts)), log_(std::move(log)) {}

// No executor is set, so tool calls go straight to the registry until SetExecutor is called.
std::shared_ptr<MCPServer> ProvideLiteMCPServer(logging::Logger log) {
  return std::make_shared<MCPServer>(std::make_shared<fc::mcp::ToolRegistry>(), NewResourceProvider(),
                                     NewPromptTemplateStore(), std::move(log));
}

// A call already under way keeps the runner it copied; the new one applies from the next call on.
void MCPServer::SetExecutor(std::shared_ptr<fc::ToolRunner> executor) {
  std::lock_guard lk(mu_);
  executor_ = std::move(executor);
}

void MCPServer::SetCallContext(Context ctx) {
  std::lock_guard lk(mu_);
  call_ctx_ = std::move(ctx);
}

namespace {

// The request's id is sent back unchanged, because the client matches answers to its requests by
// it.
JSONRPCResponse ErrorReply(const RawMessage& id, int64_t code, std::string message) {
  JSONRPCResponse resp;
  resp.id = id;
  resp.error = RPCError{code, std::move(message), nullptr};
  return resp;
}

}  // namespace

JSONRPCResponse MCPServer::HandleRequest(const JSONRPCRequest& req, const Context& values) const {
  // Checked before the method, so a request with a wrong version gets this error even if its
  // method is unknown too.
  if (req.jsonrpc != "2.0") return ErrorReply(req.id, ErrCodeInvalidRequest, "invalid jsonrpc version");
  // Handlers that cannot fail return plain Json and the others an expected; both fit here, so one
  // block below builds the response.
  std::expected<Json, RPCError> out;
  const std::string& m = req.method;
  if (m == "ping") {
    // MCP clients expect an empty object; nothing of ours reads the answer.
    out = Json::object();
  } else if (m == "initialize") {
    out = handleInitialize(req.params);
  } else if (m == "tools/list") {
    out = handleToolsList();
  } else if (m == "tools/call") {
    out = handleToolsCall(req.params, values);
  } else if (m == "prompts/list") {
    out = handlePromptsList();
  } else if (m == "resources/list") {
    out = handleResourcesList();
  } else {
    return ErrorReply(req.id, ErrCodeMethodNotFound, fmt::format("method {} not found", GoQuote(m)));
  }
  JSONRPCResponse resp;
  resp.id = req.id;
  if (out) {
    resp.result = std::move(*out);
  } else {
    resp.error = std::move(out.error());
  }
  return resp;
}

// The params serve the debug log alone. A decoding failure is ignored on purpose, and the reply is
// the same whatever the client sent, its protocol version included.
std::expected<Json, RPCError> MCPServer::handleInitialize(const RawMessage& params) const {
  if (!params.empty()) {
    InitializeRequest init;
    (void)FromJson(params.Value(), init);
    log_.Debug("MCP initialize",
               {F("client_protocol", init.protocol_version),
                F("client_info", init.client_info ? ToJson(*init.client_info) : Json(nullptr))});
  }
  InitializeResult result{std::string(kProtocolVersion), ServerCaps{ToolsCaps{}, ResourcesCaps{}, PromptsCaps{}},
                          ServerInfo{"tovarin-mcp", "2.0"}};
  return ToJson(result);
}

Json MCPServer::handleToolsList() const {
  Json tools = Json::array();
  for (const auto& def : tools_->ListTools()) {
    Json t = ToJson(def);
    // MCP clients refuse the whole list over one tool whose schema is not
    // an object schema: give them one, leaving the registry as it is.
    Json& schema = t["inputSchema"];
    // A null schema is replaced whole. An object without "type" gets one and keeps its members:
    // {"properties":{}} becomes "type":"object" plus "properties":{}. A schema that has a type, or
    // is not an object, passes unchanged.
    if (schema.is_null()) {
      schema = Json{{"type", "object"}};
    } else if (schema.is_object() && !schema.contains("type")) {
      Json fixed = Json{{"type", "object"}};
      for (auto it = schema.begin(); it != schema.end(); ++it) fixed[it.key()] = it.value();
      schema = std::move(fixed);
    }
    tools.push_back(std::move(t));
  }
  return Json{{"tools", std::move(tools)}};
}

Json MCPServer::handlePromptsList() const {
  Json list = Json::array();
  for (const auto& p : prompts_->List()) list.push_back(ToJson(p));
  return Json{{"prompts", std::move(list)}};
}

Json MCPServer::handleResourcesList() const {
  Json list = Json::array();
  for (const auto& r : resources_->List()) list.push_back(ToJson(r));
  return Json{{"resources", std::move(list)}};
}

// Problems with the request (no params, bad JSON, no name, unknown tool) return an RPCError. Once
// a registered tool has been called, its failure returns as text with the error flag, which the
// client can show or act on.
std::expected<Json, RPCError> MCPServer::handleToolsCall(const RawMessage& params, const Context& values) const {
  if (params.empty()) return std::unexpected(RPCError{ErrCodeInvalidParams, "missing params", nullptr});
  auto parsed = ParseJson(params.text);
  // A syntax error and a wrong shape end up in the same Result, so one check below reports both as
  // "invalid params".
  Result<ToolCallRequest> call =
      parsed ? FromJson<ToolCallRequest>(*parsed) : Result<ToolCallRequest>(Fail(parsed.error()));
  if (!call) {
    return std::unexpected(RPCError{ErrCodeInvalidParams, "invalid params: " + call.error().message(), nullptr});
  }
  if (call->name.empty()) return std::unexpected(RPCError{ErrCodeInvalidParams, "missing tool name", nullptr});
  const SortedJson args = call->ResolveArgs();

  std::shared_ptr<fc::ToolRunner> executor;
  Context cancel_source;
  {
    // Both are copied and the lock is released before the tool runs. Holding it would make other
    // calls and the setters wait for a slow tool.
    std::lock_guard lk(mu_);
    executor = executor_;
    cancel_source = call_ctx_ ? *call_ctx_ : ProcessTasks().context();
  }
  // No deadline and not tied to the request: the process's stop ends it.
  const Context ctx = Context::Merge(cancel_source, values);

  auto text_result = [](std::string text, bool is_error) {
    return ToJson(ToolCallResult{{ContentBlock{"text", std::move(text)}}, is_error});
  };
  if (executor) {
    // Asked before running, because whatever the executor returns becomes a text result; an
    // unknown tool would then look like a tool that failed.
    if (!tools_->Has(call->name)) {
      return std::unexpected(
          RPCError{ErrCodeMethodNotFound, fmt::format("tool {} not found", GoQuote(call->name)), nullptr});
    }
    const Context guarded = fc::approval::WithApprovalMode(ctx, std::string(fc::approval::kApprovalModeAuto));
    fc::ToolExecResult r = executor->Execute(guarded, call->name, args);
    // Two kinds of failure: err means that the run did not produce a result, so its message is the
    // text; otherwise the result is the text, flagged when success is false.
    if (!r.err.ok()) return text_result(r.err.message(), true);
    return text_result(std::move(r.result), !r.success);
  }
  auto value = tools_->CallTool(ctx, call->name, args);
  if (!value) {
    // Asked after the call, to tell the two causes of an error apart: for a registered tool that
    // fails with "it broke" the text is "it broke" with the flag set, while an unregistered name
    // gives a method-not-found error.
    if (!tools_->Has(call->name)) {
      return std::unexpected(RPCError{ErrCodeMethodNotFound, value.error().message(), nullptr});
    }
    return text_result(value.error().message(), true);
  }
  return text_result(resultToText(*value), false);
}

// ---- endpoint --------------------------------------------------------------------

Json EncodeJSONRPCResponse(const JSONRPCResponse& resp) {
  // Error answers and null results stay as ToJson wrote them; the step below adds back a result
  // that was left out for being empty.
  Json j = ToJson(resp);
  // An empty object is still a result ("ping" answers one).
  if (!resp.error && !resp.result.is_null() && !j.contains("result")) j["result"] = resp.result;
  return j;
}

Result<JSONRPCRequest> DecodeJSONRPCRequest(const Json& body) {
  // The macro returns the decoding error to the caller at once, so the code after it has a
  // complete request.
  TOVARIN_ASSIGN_OR_RETURN(JSONRPCRequest req, FromJson<JSONRPCRequest>(body));
  // A raw member keeps a JSON null as its text.
  if (body.is_object()) {
    if (auto it = body.find("params"); it != body.end() && it->is_null()) req.params.text = "null";
  }
  return req;
}

MCPLiteHandler::MCPLiteHandler(std::shared_ptr<MCPServer> server, logging::Logger logger)
    : server_(std::move(server)), logger_(std::move(logger)) {}

std::shared_ptr<MCPLiteHandler> NewMCPLiteHandler(std::shared_ptr<MCPServer> server, logging::Logger logger) {
  return std::make_shared<MCPLiteHandler>(std::move(server), std::move(logger));
}

void MCPLiteHandler::ServeMCP(net::Request& c) const {
  if (!server_) {
    c.JSON(500, Json{{"jsonrpc", "2.0"}, {"error", {{"code", ErrCodeInternalError}, {"message", "mcp server not initialized"}}}});
    return;
  }
  auto body = c.ShouldBindJSON();
  // An unreadable body and a body that is not a valid request share one path, so both are logged
  // and answered as a parse error.
  Result<JSONRPCRequest> req = body ? DecodeJSONRPCRequest(*body) : Result<JSONRPCRequest>(Fail(body.error()));
  if (!req) {
    logger_.Warn("mcp request bind failed", {F("error", req.error())});
    c.JSON(400, Json{{"jsonrpc", "2.0"},
                     {"error", {{"code", ErrCodeParseError}, {"message", "parse error: " + req.error().message()}}}});
    return;
  }
  // JSON-RPC errors travel inside a 200: an unknown method is no HTTP failure. The request's
  // context lends its values but does not cancel the tool.
  c.JSON(200, EncodeJSONRPCResponse(server_->HandleRequest(*req, c.Context())));
}

}  // namespace tovarin::interop::mcp
