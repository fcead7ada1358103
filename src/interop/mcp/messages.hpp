// The MCP wire: JSON-RPC 2.0 envelopes and the records of the methods both
// sides speak (protocol version "2024-11-05"). Tool definitions and
// "tools/call" parameters are the tool registry's own records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::interop::mcp {

using fc::mcp::ToolCallRequest;
using fc::mcp::ToolDef;

// The handshake records hold the version as a plain string, so a peer's other version still
// decodes; comparing it is up to the code that uses the record.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// A JSON value kept as its undecoded text ("" when absent). As an omitted-
// when-empty member it is left out when empty; a value of null, 0, "", [] or
// {} counts as empty there too.
struct RawMessage {
  // Quotes belong to the text: the string id abc is kept as five bytes with its quotes, the number
  // 7 as one byte.
  std::string text;
  // True only without any text. The text null is not empty here, although an omitted-when-empty
  // member leaves it out.
  bool empty() const { return text.empty(); }
  // The value, or null when empty or not JSON.
  Json Value() const;
  // Compares text and not values, so 1 and 1.0 are different.
  bool operator==(const RawMessage&) const = default;
};
// Gives the value itself and not a quoted string, so params kept as text appear as an object
// inside the envelope.
Json ToJsonValue(const RawMessage& raw);
// Cannot fail. The value is dumped anew, so the spacing of the received text is lost, and a null
// is stored as the text null.
Status FromJsonValue(const Json& j, RawMessage& raw);
// The compact text of a value.
RawMessage RawOf(const Json& j);

// Also serves as a notification: leave id empty and the key is not written.
struct JSONRPCRequest {
  static constexpr std::string_view kRecordName = "JSONRPCRequest";
  std::string jsonrpc = "2.0";
  RawMessage id;
  std::string method;
  RawMessage params;
  // Names each member once for the record code: a name, the JSON key with its options, and the
  // member. The order of the calls is the order of the keys in the encoded text, which the tests
  // compare literally.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JSONRPC", "jsonrpc", r.jsonrpc);
    v("ID", "id,omitempty", r.id);
    v("Method", "method", r.method);
    // Without parameters the key is missing altogether, as in the client's tools/list.
    v("Params", "params,omitempty", r.params);
  }
};

struct RPCError {
  static constexpr std::string_view kRecordName = "RPCError";
  int64_t code = 0;
  std::string message;
  // Null by default, and then left out of the encoded error.
  Json data;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // A code of another type, such as "x", makes decoding fail and does not turn into 0.
    v("Code", "code", r.code);
    v("Message", "message", r.message);
    v("Data", "data,omitempty", r.data);
  }
};

// The codes JSON-RPC 2.0 itself defines. Servers may send others, like the -32000 in the stdio
// test, so a decoded code need not be one of these.
inline constexpr int64_t ErrCodeParseError = -32700;
inline constexpr int64_t ErrCodeInvalidRequest = -32600;
inline constexpr int64_t ErrCodeMethodNotFound = -32601;
inline constexpr int64_t ErrCodeInvalidParams = -32602;
inline constexpr int64_t ErrCodeInternalError = -32603;

// Nothing here enforces that exactly one of result and error is present; a record with both or
// neither can be built and decoded.
struct JSONRPCResponse {
  static constexpr std::string_view kRecordName = "JSONRPCResponse";
  std::string jsonrpc = "2.0";
  RawMessage id;  // null when the request had none
  // Stays undecoded because its shape depends on the method; the caller decodes it into the
  // matching record, such as ToolsListResult.
  Json result;
  std::optional<RPCError> error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JSONRPC", "jsonrpc", r.jsonrpc);
    // Unlike in the request there is no omitempty: an empty id is written as null.
    v("ID", "id", r.id);
    v("Result", "result,omitempty", r.result);
    v("Error", "error,omitempty", r.error);
  }
};

struct ClientInfo {
  static constexpr std::string_view kRecordName = "ClientInfo";
  std::string name;
  std::string version;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Version", "version", r.version);
  }
};

struct InitializeRequest {
  static constexpr std::string_view kRecordName = "InitializeRequest";
  std::string protocol_version;
  // An empty map is still written, as {}, because the key has no omitempty.
  std::map<std::string, Json> capabilities;
  std::optional<ClientInfo> client_info;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ProtocolVersion", "protocolVersion", r.protocol_version);
    v("Capabilities", "capabilities", r.capabilities);
    v("ClientInfo", "clientInfo", r.client_info);
  }
};

struct ServerInfo {
  static constexpr std::string_view kRecordName = "ServerInfo";
  std::string name;
  std::string version;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Version", "version", r.version);
  }
};

struct ToolsCaps {
  static constexpr std::string_view kRecordName = "ToolsCaps";
  bool list_changed = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ListChanged", "listChanged", r.list_changed);
  }
};

struct ResourcesCaps {
  static constexpr std::string_view kRecordName = "ResourcesCaps";
  bool list_changed = false;
  bool subscribe = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ListChanged", "listChanged", r.list_changed);
    v("Subscribe", "subscribe", r.subscribe);
  }
};

struct PromptsCaps {
  static constexpr std::string_view kRecordName = "PromptsCaps";
  bool list_changed = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ListChanged", "listChanged", r.list_changed);
  }
};

// Presence is what announces a capability. A member that is set with its flags false is written,
// as "tools":{"listChanged":false}; one that is not set leaves out its key, and with none set the
// record is {}.
struct ServerCaps {
  static constexpr std::string_view kRecordName = "ServerCaps";
  std::optional<ToolsCaps> tools;
  std::optional<ResourcesCaps> resources;
  std::optional<PromptsCaps> prompts;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Tools", "tools,omitempty", r.tools);
    v("Resources", "resources,omitempty", r.resources);
    v("Prompts", "prompts,omitempty", r.prompts);
  }
};

struct InitializeResult {
  static constexpr std::string_view kRecordName = "InitializeResult";
  std::string protocol_version;
  ServerCaps capabilities;
  ServerInfo server_info;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ProtocolVersion", "protocolVersion", r.protocol_version);
    v("Capabilities", "capabilities", r.capabilities);
    v("ServerInfo", "serverInfo", r.server_info);
  }
};

// Other members of a block are lost on decoding, so a result that is decoded and encoded again no
// longer carries an image's data.
struct ContentBlock {
  static constexpr std::string_view kRecordName = "ContentBlock";
  std::string type;
  std::string text;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Text", "text", r.text);
  }
};

// Both keys are written even for a default record: {"content":[],"isError":false}. Decoding null
// gives that same empty record.
struct ToolCallResult {
  static constexpr std::string_view kRecordName = "ToolCallResult";
  std::vector<ContentBlock> content;
  // The tool's own failure, reported inside a successful response; a failed request comes as
  // RPCError.
  bool is_error = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("IsError", "isError", r.is_error);
  }
};

// Four strings in a row, filled by position in the tests: swapping two members would still compile
// and mix up the values.
struct ResourceDef {
  static constexpr std::string_view kRecordName = "ResourceDef";
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URI", "uri", r.uri);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("MimeType", "mimeType", r.mime_type);
  }
};

struct PromptArg {
  static constexpr std::string_view kRecordName = "PromptArg";
  std::string name;
  std::string description;
  bool required = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Required", "required", r.required);
  }
};

struct PromptDef {
  static constexpr std::string_view kRecordName = "PromptDef";
  std::string name;
  std::string description;
  std::vector<PromptArg> arguments;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    // No arguments are written as [], not left out.
    v("Arguments", "arguments", r.arguments);
  }
};

// The result object of "tools/list": the client reads only `tools`.
struct ToolsListResult {
  static constexpr std::string_view kRecordName = "ToolsListResult";
  std::vector<ToolDef> tools;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Tools", "tools", r.tools);
  }
};

}  // namespace tovarin::interop::mcp
