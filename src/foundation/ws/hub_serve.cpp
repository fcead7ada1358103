#include "foundation/ws/hub_serve.hpp"

#include <system_error>
#include <thread>

#include "common/start_safe.hpp"
#include "foundation/middleware/reqctx.hpp"

namespace tovarin::ws {

using logging::F;

namespace {

class NetSocket : public WSSocket {
 public:
  explicit NetSocket(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  Status WriteText(std::string_view data) override { return ws_->WriteText(data); }
  Status WritePing() override { return ws_->WritePing(); }
  Status WriteClose() override { return ws_->WriteClose(0); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override { ws_->SetWriteDeadline(t); }
  Status ReadMessage() override {
    TOVARIN_TRY(ws_->ReadMessage());
    return Ok();
  }
  void SetReadDeadline(std::optional<SteadyTime> t) override { ws_->SetReadDeadline(t); }
  void SetPongHandler(std::function<void()> fn) override {
    ws_->SetPongHandler([fn = std::move(fn)](std::string_view) { fn(); });
  }
  void SetReadLimit(int64_t bytes) override { ws_->SetReadLimit(bytes); }
  void Close() override { ws_->Abort(); }

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

}  // namespace

std::shared_ptr<WSSocket> AdaptWebSocket(std::shared_ptr<net::WebSocket> socket) {
  return std::make_shared<NetSocket>(std::move(socket));
}

void ServeWS(const std::shared_ptr<Hub>& hub, net::Request& c) {
  const logging::Logger& log = hub->logger();
  std::string tenant = middleware::GetTenantID(c);
  if (tenant.empty()) tenant = "default";
  std::string user = middleware::GetUserID(c);
  if (user.empty()) user = "lite-user";
  std::string account = middleware::GetAccountID(c);
  if (account.empty()) account = "lite-admin";

  // The place under the cap is taken before the upgrade, in the same step
  // as the check, and the registration cannot be dropped afterwards.
  Admission admission = hub->Admit();
  if (!admission.ok()) {
    if (admission.refusal() == Admission::Refusal::kFull) {
      log.Warn("ws max connections reached, upgrade rejected", {F("remote", c.ClientIP())});
    } else {
      log.Warn("ws register queue full, connection registration dropped",
               {F("conn_id", ""), F("tenant_id", tenant), F("remote", c.ClientIP())});
    }
    c.AbortWithStatus(503);
    return;
  }
  net::UpgradeOptions opts;
  opts.check_origin = [](const net::Request& r) { return CheckOrigin(r.GetHeader("Origin"), AllowedOrigins()); };
  opts.read_limit = kReadLimitBytes;
  auto upgraded = net::Upgrade(c, opts);
  if (!upgraded) {
    log.Error("ws upgrade failed", {logging::Err(upgraded.error())});
    return;  // the admission is given back
  }
  // Every frame, pongs and close replies included, is bounded in time: a
  // client that stops reading cannot hold the connection's threads.
  (*upgraded)->SetDefaultWriteWait(hub->timings().write_wait);

  auto conn = NewWSConnection(hub, AdaptWebSocket(*upgraded), tenant, user, account);
  hub->Register(conn, std::move(admission));

  auto [ctx, cancel] = WithCancel(c.Context());
  // The writer is joined before the handler returns, so nothing touches
  // the socket once the server considers the request finished.
  std::thread writer;
  try {
    writer = std::thread([conn, ctx = ctx] { Recover("ws-write-pump", nullptr, [&] { conn->WritePump(ctx); }); });
  } catch (const std::system_error& e) {
    // Out of threads: the registration must not outlive the connection,
    // or it would hold a place under the cap for good.
    log.Error("ws writer start failed", {F("conn_id", conn->ID), F("error", e.what())});
    cancel();
    hub->Unregister(conn);
    conn->Conn->Close();
    return;
  }
  // ReadPump unregisters on its way out; a failure inside it must too.
  if (!Recover("ws-read-pump", nullptr, [&] { conn->ReadPump(); })) hub->Unregister(conn);
  cancel();
  conn->Conn->Close();
  writer.join();
}

net::Handler ServeWSHandler(std::shared_ptr<Hub> hub) {
  return [hub = std::move(hub)](net::Request& c) { ServeWS(hub, c); };
}

void stripWSQueryToken(net::Request& c) {
  if (!c.RawQuery().empty()) {
    net::Values q = net::ParseQueryLenient(c.RawQuery());
    if (q.erase("token") > 0) c.SetRawQuery(net::EncodeQuery(q));
  }
  c.Next();
}

}  // namespace tovarin::ws
