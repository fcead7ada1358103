/*
 * Serves a service-to-service API under /api/v1/vidadi: chat through the model router,
 * registration of placeholder MCP tools, and webhook registration. A request first meets
 * ServiceKeyAuth, which accepts the key from the environment or hands over to a fallback handler,
 * and then one of three handlers. The handlers check their dependency or input, bind the JSON body
 * and answer in the common response envelope with the request id. Webhooks are kept in memory
 * behind a shared mutex, and their URLs pass a literal address check before they are stored.
 * NewRouter builds the handlers and RegisterRoutes must then be called to mount them.
 */
#include "interop/vidadi/vidadi.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/json_field.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/security/security.hpp"
#include "net/url.hpp"

namespace tovarin::interop::vidadi {

namespace {

using logging::F;

constexpr std::string_view kNotConfigured = "VIDADI 服务间通道未配置，已拒绝访问";
// The log line names the variable to set; the answer to the caller uses the text above, which does
// not.
constexpr std::string_view kNotConfiguredLog = "VIDADI_API_KEY 未配置，服务间通道已禁用";
constexpr std::string_view kNoMCPServer = "MCP Server 未初始化";
constexpr std::string_view kURLRefused =
    "URL 校验失败：必须为 http/https 且不可指向内网/保留地址（127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, "
    "192.168.0.0/16, 169.254.0.0/16, ::1）";

// Answers with the envelope and stops the chain.
void abortWith(net::Request& c, int status, int code, std::string_view message) {
  c.AbortWithStatusJSON(status,
                        response::ErrorResponse(code, std::string(message), middleware::GetRequestID(c)).ToJson());
}

// Free maps are written with their keys in byte order.
void answerData(net::Request& c, int status, const SortedJson& data) {
  c.JSON(status, response::SuccessResponse(ToOrdered(data), middleware::GetRequestID(c)).ToJson());
}

// A parsed range: the network address and how many of its leading bits must match.
struct Cidr {
  security::IPAddr net;
  int bits;
};

// Compares byte by byte until the prefix is used up. For a /12 the first byte is compared whole,
// then 4 bits remain and the mask is 0xf0: with 16 as the network's second byte, 31 & 0xf0 = 16
// matches and 32 & 0xf0 = 32 does not. Addresses of different lengths, IPv4 against IPv6, do not
// match.
bool inCidr(const security::IPAddr& ip, const Cidr& cidr) {
  if (ip.size() != cidr.net.size()) return false;
  int bits = cidr.bits;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes()[i] & mask) != (cidr.net.bytes()[i] & mask)) return false;
  }
  return true;
}

// Parsed on first use and kept for the life of the process; initialising a local static is
// thread-safe. An entry that does not parse is left out, so a range added to privateCIDRs must be
// valid address/bits text.
const std::vector<Cidr>& parsedCIDRs() {
  static const std::vector<Cidr> parsed = [] {
    std::vector<Cidr> out;
    for (const auto& text : privateCIDRs()) {
      const auto slash = text.find('/');
      auto ip = security::IPAddr::Parse(std::string_view(text).substr(0, slash));
      auto bits = ParseInt(std::string_view(text).substr(slash + 1));
      if (ip && bits) out.push_back(Cidr{*ip, static_cast<int>(*bits)});
    }
    return out;
  }();
  return parsed;
}

// The handler of every placeholder tool: a fixed notice, no work.
fc::mcp::ToolHandler placeholderHandler(std::string name) {
  return [name = std::move(name)](const Context&, const SortedJson& args) -> Result<Json> {
    // Echoes the call back with its name and arguments; null arguments become an empty object, so
    // "args" is an object for a tool called without any.
    SortedJson out = {{"status", "stub"},
                      {"message", "VIDADI 卫星节点工具，请通过 Webhook 回调执行"},
                      {"name", name},
                      {"args", args.is_null() ? SortedJson::object() : args}};
    return ToOrdered(out);
  };
}

}  // namespace

// The time taken does not depend on where two texts of equal length differ; unequal lengths return
// at once. Two empty texts count as equal, so a caller must rule out an empty key first, as both
// callers here do.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key is read from the environment on each request, not captured when the routes are mounted.
// Without a key the request is refused before the fallback is tried, so a user's token does not
// open the routes on a server that has no service key.
net::Handler ServiceKeyAuth(net::Handler fallback, logging::Logger logger) {
  return [fallback = std::move(fallback), logger = std::move(logger)](net::Request& c) {
    const std::string key = Getenv(kAPIKeyEnv);
    if (key.empty()) {
      logger.Error(kNotConfiguredLog, {F("request_id", middleware::GetRequestID(c))});
      return abortWith(c, 401, response::ErrCodeUnauthorized, kNotConfigured);
    }
    if (ConstantTimeEqual(c.GetHeader(kAPIKeyHeader), key)) {
      // Marks the request as a service call; ChatHandler::Chat reads this flag in place of a user
      // id.
      c.Set(std::string(kServiceCallKey), true);
      return;
    }
    // A missing or wrong key is not yet a refusal: the fallback decides and writes its own answer.
    // The 401 below is for a router mounted without one.
    if (fallback) return fallback(c);
    abortWith(c, 401, response::ErrCodeUnauthorized, "VIDADI 认证失败：服务 key 不匹配且无有效 JWT");
  };
}

// ---- webhooks ---------------------------------------------------------------

std::string WebhookRegistry::Register(const std::string& url, std::optional<std::vector<std::string>> events,
                                      const std::string& secret, const std::string& description) {
  const Time now = Time::Now();
  const auto day = now.Civil();
  // Held to the end, so that the counter and the map change together and two concurrent
  // registrations cannot get the same id.
  std::unique_lock lk(mu_);
  ++next_id_;
  WebhookRegistration reg;
  // Eight digits of calendar day, then the counter. The counter does not restart with the day, so
  // the seventh registration ends in "-7" whichever day it falls on.
  reg.id = fmt::format("{:04d}{:02d}{:02d}-{}", day.year, day.month, day.day, next_id_);
  reg.url = url;
  reg.events = std::move(events);
  reg.secret = secret;
  reg.description = description;
  reg.created_at = now;
  registrations_[reg.id] = reg;
  return reg.id;
}

// Returns a copy made under the shared lock, so the caller can keep using it while other
// registrations go on.
std::optional<WebhookRegistration> WebhookRegistry::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = registrations_.find(id);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

// The ranges isValidURL refuses, as text; parsedCIDRs turns them into comparable form once.
const std::vector<std::string>& privateCIDRs() {
  static const std::vector<std::string> ranges = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                  "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10"};
  return ranges;
}

// Judges the text of the URL without any network access: the scheme prefix, then a host that is
// neither empty nor "localhost" in any letter case, then, if the host is a literal address, the
// refused ranges.
bool isValidURL(std::string_view raw) {
  if (!HasPrefix(raw, "http://") && !HasPrefix(raw, "https://")) return false;
  const auto parts = net::ParseURL(raw);
  if (!parts) return false;
  const std::string& host = parts->host;
  if (host.empty() || ASCIILower(host) == "localhost") return false;
  const auto ip = security::IPAddr::Parse(host);
  if (!ip) return true;  // a name: not resolved here
  // An IPv4 address written in IPv6-mapped form is reduced to its four bytes first; at sixteen
  // bytes inCidr would find no IPv4 range of the same length.
  const security::IPAddr plain = ip->Unmap();
  for (const auto& cidr : parsedCIDRs()) {
    if (inCidr(plain, cidr)) return false;
  }
  return true;
}

// ---- handlers ---------------------------------------------------------------

ChatHandler::ChatHandler(logging::Logger logger, std::shared_ptr<llm::ModelRouter> router)
    : logger_(std::move(logger)), llm_router_(std::move(router)) {}

void ChatHandler::Chat(net::Request& c) const {
  // Behind the group's middleware one of the two holds; checked again so
  // that the handler never serves an unauthenticated call wherever it is
  // mounted.
  if (!c.GetBool(kServiceCallKey) && middleware::GetUserID(c).empty()) {
    const std::string key = Getenv(kAPIKeyEnv);
    // Tested before the comparison because ConstantTimeEqual takes two empty texts as equal: with
    // no key set, a request without the header would otherwise pass.
    if (key.empty()) {
      logger_.Error(kNotConfiguredLog, {F("request_id", middleware::GetRequestID(c))});
      return response::ErrorResponse(c, 401, response::ErrCodeUnauthorized, std::string(kNotConfigured));
    }
    if (!ConstantTimeEqual(c.GetHeader(kAPIKeyHeader), key)) {
      logger_.Warn("VIDADI chat 认证失败（API key 不匹配）", {F("path", c.Path())});
      return response::ErrorResponse(c, 401, response::ErrCodeUnauthorized, "VIDADI API key 不匹配");
    }
  }
  // Answered before the body is read, since no request could be served without a router.
  if (!llm_router_) {
    return response::ErrorResponse(c, 503, response::ErrCodeInternalError, "VIDADI chat 引擎未配置（LLM Router 为 nil）");
  }
  ChatRequest req;
  auto body = c.ReadBody(c.BodyLimit());
  // A failed read and a failed bind end up in the same Status, so both give the 400 below;
  // BindBody runs only when there is a body to bind.
  Status bound = body ? response::BindBody(*body, req) : Status(Fail(body.error()));
  if (!bound) {
    return response::ErrorResponse(c, 400, response::ErrCodeBadRequest,
                                   "请求参数错误: " + response::TranslateBindingError(bound.error()));
  }
  if (req.messages.empty()) {
    return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "messages 不能为空");
  }
  // Just the model, and the role and content of each message, are passed on, with the messages in
  // their original order.
  llm::ChatRequest call;
  call.model = req.model;
  for (const auto& m : req.messages) {
    llm::ChatMessage msg;
    msg.role = m.role;
    msg.content = m.content;
    call.messages.push_back(std::move(msg));
  }
  // The route label "hub" travels in the context, derived from the request's own, so the call
  // stays tied to the request.
  auto answer = llm_router_->Chat(llmctx::WithRoute(c.Context(), "hub"), call);
  if (!answer) {
    logger_.Error("VIDADI chat 调用失败", {logging::Err(answer.error())});
    return response::ErrorResponse(c, 500, response::ErrCodeInternalError, "LLM 调用失败: " + answer.error().message());
  }
  // The total is added up here from the two counts: 12 input and 30 output tokens give 42.
  answerData(c, 200,
             SortedJson{{"content", answer->content},
                        {"model", answer->model},
                        {"provider", answer->provider},
                        {"input_tokens", answer->input_tokens},
                        {"output_tokens", answer->output_tokens},
                        {"total_tokens", answer->input_tokens + answer->output_tokens}});
}

MCPHandler::MCPHandler(std::shared_ptr<mcp::MCPServer> server, logging::Logger logger)
    : server_(std::move(server)), logger_(std::move(logger)) {}

// Registers the tool by name with a placeholder handler, so calling it later returns a fixed
// notice; nothing in the request supplies code to run.
void MCPHandler::Register(net::Request& c) const {
  if (!server_) return response::ErrorResponse(c, 503, response::ErrCodeInternalError, std::string(kNoMCPServer));
  MCPRegisterRequest req;
  auto body = c.ReadBody(c.BodyLimit());
  Status bound = body ? response::BindBody(*body, req) : Status(Fail(body.error()));
  if (!bound) {
    return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数错误: " + bound.error().message());
  }
  // Stays null when the request gives no schema fields, so the registry receives null rather than
  // an empty object in that case.
  SortedJson schema = nullptr;
  if (!req.input_schema.empty()) {
    schema = SortedJson::object();
    for (const auto& [k, v] : req.input_schema) schema[k] = v;
  }
  server_->Tools()->RegisterTool(req.name, req.description, placeholderHandler(req.name), std::move(schema));
  logger_.Info("VIDADI MCP 工具已注册", {F("tool_name", req.name), F("description", req.description)});
  answerData(c, 201, SortedJson{{"name", req.name}, {"status", "registered"}});
}

// The outcome of the removal is not examined: the answer is 200 with the name from the path.
void MCPHandler::Unregister(net::Request& c) const {
  const std::string name = c.Param("name");
  if (!server_) return response::ErrorResponse(c, 503, response::ErrCodeInternalError, std::string(kNoMCPServer));
  server_->Tools()->Unregister(name);
  logger_.Info("VIDADI MCP 工具已注销", {F("tool_name", name)});
  answerData(c, 200, SortedJson{{"name", name}, {"status", "unregistered"}});
}

WebhookHandler::WebhookHandler(std::shared_ptr<WebhookRegistry> registry, logging::Logger logger)
    : registry_(std::move(registry)), logger_(std::move(logger)) {}

// The URL is checked here because WebhookRegistry::Register stores what it is given without
// checking. A new caller of the registry has to run isValidURL itself.
void WebhookHandler::Register(net::Request& c) const {
  WebhookRegisterRequest req;
  auto body = c.ReadBody(c.BodyLimit());
  Status bound = body ? response::BindBody(*body, req) : Status(Fail(body.error()));
  if (!bound) {
    return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数错误: " + bound.error().message());
  }
  if (!isValidURL(req.url)) {
    return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, std::string(kURLRefused));
  }
  // Built once for both the log line and the answer. The registry gets the optional itself, so an
  // absent list stays distinct from an empty one there.
  const Json events = StringList(req.events);
  const std::string id = registry_->Register(req.url, req.events, req.secret, req.description);
  // The webhook's secret is stored but left out of both the log line and the answer; keep it out
  // when adding fields.
  logger_.Info("VIDADI Webhook 已注册", {F("id", id), F("url", req.url), F("events", events)});
  answerData(c, 201, SortedJson{{"id", id}, {"url", req.url}, {"status", "registered"}, {"events", ToSorted(events)}});
}

// ---- the router ---------------------------------------------------------------

Router::Router(std::shared_ptr<ChatHandler> chat, std::shared_ptr<MCPHandler> mcp,
               std::shared_ptr<WebhookHandler> webhook, std::shared_ptr<WebhookRegistry> webhooks,
               logging::Logger logger)
    : chat_(std::move(chat)),
      mcp_h_(std::move(mcp)),
      webhook_(std::move(webhook)),
      webhooks_(std::move(webhooks)),
      logger_(std::move(logger)) {}

// The webhook handler and the router share one registry, created here, so what the handler stores
// is visible through the router. A second router gets its own, and registrations do not outlive
// the process.
std::shared_ptr<Router> NewRouter(std::shared_ptr<mcp::MCPServer> server, std::shared_ptr<llm::ModelRouter> llm_router,
                                  logging::Logger logger) {
  auto webhooks = std::make_shared<WebhookRegistry>();
  return std::make_shared<Router>(std::make_shared<ChatHandler>(logger, std::move(llm_router)),
                                  std::make_shared<MCPHandler>(std::move(server), logger),
                                  std::make_shared<WebhookHandler>(webhooks, logger), webhooks, logger);
}

void Router::RegisterRoutes(net::Engine& engine, net::Handler fallback) const {
  // Must be read before the move on the next line, which can leave fallback empty. It records
  // whether a fallback handler was given, not whether the service key is set.
  const bool auth_enabled = static_cast<bool>(fallback);
  auto group = engine.Group("/api/v1/vidadi", ServiceKeyAuth(std::move(fallback), logger_));
  // The route closures hold shared pointers to the handlers, so the mounted routes keep working
  // after the Router itself is gone.
  group.POST("/chat", [h = chat_](net::Request& c) { h->Chat(c); });
  group.POST("/mcp/register", [h = mcp_h_](net::Request& c) { h->Register(c); });
  group.DELETE("/mcp/:name", [h = mcp_h_](net::Request& c) { h->Unregister(c); });
  group.POST("/webhook/register", [h = webhook_](net::Request& c) { h->Register(c); });
  logger_.Info("VIDADI 路由已挂载", {F("prefix", "/api/v1/vidadi"),
                                    F("endpoints", "chat, mcp(register/unregister), webhook(register)"),
                                    F("auth_enabled", auth_enabled)});
}

}  // namespace tovarin::interop::vidadi
