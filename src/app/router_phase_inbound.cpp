// Router phase 5: signed inbound events. The secret that signs them is
// resolved at start-up, so every later reader sees the same value; the log
// names its source and length only, never the secret. The one route lies
// outside the access token: its signature is its proof of origin.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "foundation/secrets/secrets.hpp"
#include "interop/vidadi/inbound.hpp"
#include "net/router.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseInbound(routerCtx& rc) {
  using logging::F;
  const auto secret = secrets::resolveInboundSecret();
  rc.logger.Info("TP83-B4: 入站事件密钥已解析",
                 {F("source", secret.source), F("length", static_cast<int64_t>(secret.secret.size()))});
  // The handler over the scheduler (absent until phase 4 builds it: valid
  // events then answer 503) and the secret as resolved.
  auto handler = interop::vidadi::NewInboundHandler(rc.liteEngine, rc.logger, secret.secret);
  if (!rc.engine) return;
  // The bare group: no access token, only the engine's global chain. The
  // handler bounds the body itself (after its secret and event-name checks)
  // and answers an oversized one in its own form.
  auto inbound = rc.engine->Group("/api/v1/inbound");
  inbound.POST("/events/:eventName", net::BodyLimitAnsweredByHandler(interop::vidadi::kInboundMaxBodyBytes),
               [handler](net::Request& c) { handler->HandleEvent(c); });
  rc.logger.Info("TP80: 入站事件端点已挂载（裸组 + HMAC 验签）", {F("path", "/api/v1/inbound/events/:eventName")});
}

}  // namespace tovarin::app
