// Router phase 5: the secret that signs inbound events is resolved at
// start-up, so every later reader sees the same value. The log names its
// source and length only, never the secret.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "foundation/secrets/secrets.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseInbound(routerCtx& rc) {
  using logging::F;
  const auto secret = secrets::resolveInboundSecret();
  rc.logger.Info("TP83-B4: 入站事件密钥已解析",
                 {F("source", secret.source), F("length", static_cast<int64_t>(secret.secret.size()))});
  // The inbound handler and its bare group ("/api/v1/inbound") join this
  // phase with the peer channels.
}

}  // namespace tovarin::app
