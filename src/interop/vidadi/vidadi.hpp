// The service channel: a small surface under "/api/v1/vidadi" through which
// a peer service holding the shared key (VIDADI_API_KEY, read at every
// request) reaches a plain model call, placeholder tools in the MCP server's
// registry, and webhook registrations, which are only stored. While the key
// is set, a user with an access token may use the same routes; without it
// the channel refuses everyone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "interop/mcp/server.hpp"
#include "llm/router.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::interop::vidadi {

// The request value set when a request carried the right service key.
inline constexpr std::string_view kServiceCallKey = "vidadi.service_call";
inline constexpr std::string_view kAPIKeyEnv = "VIDADI_API_KEY";
inline constexpr std::string_view kAPIKeyHeader = "X-Vidadi-API-Key";

// Equal length and equal bytes, every byte examined.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The group middleware: the service key when it matches, else the fallback
// (the access-token check) when there is one. No configured key refuses
// every request, the fallback unasked.
net::Handler ServiceKeyAuth(net::Handler fallback, logging::Logger logger = logging::Logger());

struct ChatMessage {
  static constexpr std::string_view kRecordName = "ChatMessage";
  std::string role;
  std::string content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
  }
};

struct ChatRequest {
  static constexpr std::string_view kRecordName = "ChatRequest";
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;      // accepted and ignored
  std::vector<Json> tools;  // accepted and ignored
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages);
    v("Stream", "stream", r.stream);
    v("Tools", "tools,omitempty", r.tools);
  }
};

struct MCPRegisterRequest {
  static constexpr std::string_view kRecordName = "MCPRegisterRequest";
  std::string name;
  std::string description;
  std::map<std::string, SortedJson> input_schema;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name, "required,min=1");
    v("Description", "description", r.description);
    v("InputSchema", "input_schema,omitempty", r.input_schema);
  }
};

struct WebhookRegisterRequest {
  static constexpr std::string_view kRecordName = "WebhookRegisterRequest";
  std::string url;
  std::optional<std::vector<std::string>> events;
  std::string secret;
  std::string description;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url, "required");
    v("Events", "events", r.events);
    v("Secret", "secret", r.secret);
    v("Description", "description", r.description);
  }
};

struct WebhookRegistration {
  static constexpr std::string_view kRecordName = "WebhookRegistration";
  std::string id;
  std::string url;
  std::optional<std::vector<std::string>> events;
  std::string secret;  // never serialised, never logged
  std::string description;
  Time created_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("URL", "url", r.url);
    v("Events", "events", r.events);
    v("Secret", "-", r.secret);
    v("Description", "description", r.description);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// Registrations live as long as the router; nothing reads them back yet.
class WebhookRegistry {
 public:
  // The new id: the local date as eight digits, "-", and a process-wide
  // counter from 1 that never restarts.
  std::string Register(const std::string& url, std::optional<std::vector<std::string>> events,
                       const std::string& secret, const std::string& description);
  std::optional<WebhookRegistration> Get(const std::string& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, WebhookRegistration> registrations_;
  int64_t next_id_ = 0;
};

// The address ranges a webhook may not point into.
const std::vector<std::string>& privateCIDRs();
// http or https (exactly so written), a host that is neither empty nor
// localhost, and, for an IP literal, outside privateCIDRs. Names are not
// resolved.
bool isValidURL(std::string_view raw);

class ChatHandler {
 public:
  ChatHandler(logging::Logger logger, std::shared_ptr<llm::ModelRouter> router);
  // POST /api/v1/vidadi/chat: one model call (never streamed) under the
  // route label "hub".
  void Chat(net::Request& c) const;

 private:
  logging::Logger logger_;
  std::shared_ptr<llm::ModelRouter> llm_router_;
};

class MCPHandler {
 public:
  MCPHandler(std::shared_ptr<mcp::MCPServer> server, logging::Logger logger);
  // POST /api/v1/vidadi/mcp/register: a placeholder tool, replacing any of
  // that name.
  void Register(net::Request& c) const;
  // DELETE /api/v1/vidadi/mcp/:name
  void Unregister(net::Request& c) const;

 private:
  std::shared_ptr<mcp::MCPServer> server_;
  logging::Logger logger_;
};

class WebhookHandler {
 public:
  WebhookHandler(std::shared_ptr<WebhookRegistry> registry, logging::Logger logger);
  // POST /api/v1/vidadi/webhook/register
  void Register(net::Request& c) const;

 private:
  std::shared_ptr<WebhookRegistry> registry_;
  logging::Logger logger_;
};

class Router {
 public:
  Router(std::shared_ptr<ChatHandler> chat, std::shared_ptr<MCPHandler> mcp, std::shared_ptr<WebhookHandler> webhook,
         std::shared_ptr<WebhookRegistry> webhooks, logging::Logger logger);

  // The group "/api/v1/vidadi" behind ServiceKeyAuth with the fallback.
  void RegisterRoutes(net::Engine& engine, net::Handler fallback) const;
  const std::shared_ptr<WebhookRegistry>& Webhooks() const { return webhooks_; }

 private:
  std::shared_ptr<ChatHandler> chat_;
  std::shared_ptr<MCPHandler> mcp_h_;
  std::shared_ptr<WebhookHandler> webhook_;
  std::shared_ptr<WebhookRegistry> webhooks_;
  logging::Logger logger_;
};

// The MCP server and the model router may be absent: their routes then
// answer 503.
std::shared_ptr<Router> NewRouter(std::shared_ptr<mcp::MCPServer> server, std::shared_ptr<llm::ModelRouter> llm_router,
                                  logging::Logger logger);

}  // namespace tovarin::interop::vidadi
