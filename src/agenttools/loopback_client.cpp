/*
 * Sends a JSON POST to a local backend route and turns the answer into the tools' JSON. PostJSON
 * wraps Exchange, which builds the request, sends it through the retrying transport and passes the
 * open response to a reader; decodeEnvelopeData then unpacks a 200 body. Exchange takes a full URL
 * and does not call Base itself, so the address has to be put together beforehand. Base remembers
 * the port under a lock once it is known.
 */
#include "agenttools/loopback_client.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "tools/retry_transport.hpp"

namespace tovarin::agenttools {

namespace {

net::ClientOptions clientOptions() {
  net::ClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoopbackExchangeLimit);
  return o;
}

// The conversation the call belongs to: the agent layer's key, else the
// model-call attribution's.
std::string conversationOf(const Context& ctx) {
  std::string id = llmctx::ConversationIDFromContext(ctx);
  return id.empty() ? llmctx::ConversationIDFromCtx(ctx) : id;
}

// The value of the member whose name equals key ignoring ASCII letter case,
// the last one when several do (as a decoder into a record reads them).
const Json* memberFold(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ASCIILower(it.key()) == key) found = &*it;
  }
  return found;
}

}  // namespace

loopbackClient::loopbackClient(loopbackClientConfig cfg) : cfg_(std::move(cfg)), client_(clientOptions()) {
  // Every exchange hands this clock to its transport, so an empty one is replaced here once.
  if (!cfg_.opts.clock) cfg_.opts.clock = SystemClock();
}

std::string loopbackClient::Base() {
  if (!cfg_.env_base.empty()) return cfg_.env_base;
  std::lock_guard lock(mu_);
  if (!base_.empty()) return base_;
  // Called with mu_ held: listen_port must not call Base on this client, or it would block on
  // itself.
  const int port = cfg_.opts.listen_port ? cfg_.opts.listen_port() : 0;
  if (port <= 0) return "http://127.0.0.1:" + std::to_string(kLoopbackDefaultPort);
  base_ = "http://127.0.0.1:" + std::to_string(port);
  return base_;
}

Result<Json> loopbackClient::Exchange(const Context& call_ctx, const std::string& url, std::string body,
                                      std::string_view build_label, const Reader& read) {
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return Fail(Errorf("{}: parse {}: {}", build_label, GoQuote(url), parsed.error().message()));
  }
  net::ClientRequest req{.method = "POST", .url = url};
  req.header.Set("Content-Type", "application/json");
  if (cfg_.opts.token) {
    // Asked once per exchange, before the first attempt, so the retries go out with the same
    // token.
    auto token = cfg_.opts.token(call_ctx);
    if (!token) return Fail(Wrap(token.error(), build_label));
    req.header.Set("Authorization", "Bearer " + *token);
  }
  if (cfg_.session_per_conversation) {
    if (std::string conv = conversationOf(call_ctx); !conv.empty()) req.header.Set("X-Session-Id", conv);
  }
  req.body = std::move(body);
  // The body is held as bytes: every retry sends it whole again.
  tools::ensureReplayable(req);

  auto [ctx, cancel] = WithTimeout(Context::Background(), kLoopbackExchangeLimit);
  // Stays in scope until read returns, because the context's limit covers the reading too.
  CancelGuard release(cancel);
  tools::retryTransport transport(client_, cfg_.max_retries, cfg_.opts.clock);
  auto resp = transport.RoundTrip(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), cfg_.label + " backend unavailable"));
  // The reader must take what it needs out of the response, as the stream is closed right after.
  auto result = read(**resp);
  (*resp)->Close();
  return result;
}

Result<Json> loopbackClient::PostJSON(const Context& call_ctx, const std::string& address, const SortedJson& body) {
  return Exchange(call_ctx, address, body.dump(), cfg_.label + " request build",
                  [&](net::ResponseStream& resp) -> Result<Json> {
                    auto text = resp.ReadAll(kLoopbackJSONLimit);
                    if (!text) return Fail(Wrap(text.error(), "read " + cfg_.label + " response"));
                    if (resp.Status() != 200) {
                      return Fail(Errorf("{} {} HTTP {}: {}", cfg_.label, address, resp.Status(), *text));
                    }
                    return decodeEnvelopeData(*text);
                  });
}

Error loopbackClient::ScreenshotStatusError(net::ResponseStream& resp) const {
  auto text = resp.ReadAll(kLoopbackErrorTextLimit);
  return Errorf("{} screenshot HTTP {}: {}", cfg_.label, resp.Status(), text.value_or(""));
}

Json decodeEnvelopeData(const std::string& body) {
  Json env = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Malformed text comes back as a discarded value instead of an exception; that, and arrays,
  // numbers or strings, give the body as text.
  if (env.is_discarded() || !(env.is_object() || env.is_null())) return Json(body);
  if (env.is_null()) return Json(body);
  // A request_id of another type marks the object as no envelope: {"request_id":7,"data":1} comes
  // back whole as text.
  if (const Json* rid = memberFold(env, "request_id"); rid != nullptr && !rid->is_string() && !rid->is_null()) {
    return Json(body);
  }
  const Json* data = memberFold(env, "data");
  if (data == nullptr) return Json(body);
  // A member that is present but null counts: {"Data":null} gives null, while {"code":0} gives the
  // body as text.
  return *data;
}

}  // namespace tovarin::agenttools
