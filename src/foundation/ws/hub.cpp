/*
 * Delivers tenant events to live WebSocket connections through one event loop, and decides which
 * page origins may connect. Other threads append to queues guarded by q_mu_; Run takes the items
 * out one by one and updates the tenant, account and connection maps guarded by mu_. Each
 * connection has its own Send queue, filled by dispatch or SendMessage and emptied by WritePump,
 * while ReadPump notices the end of the connection. Where both locks are held, mu_ is taken before
 * q_mu_.
 */
#include "foundation/ws/hub.hpp"

#include "common/env.hpp"
#include "common/metrics.hpp"
#include "common/start_safe.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::ws {

using logging::F;

namespace {

Counter& EventsDropped() {
  static Counter& c =
      MetricsRegistry::Default()
          .NewCounter("tovarin_ws_events_dropped_total",
                      "Total number of WS events dropped due to backpressure (full Send or broadcast channel).")
          .Get();
  return c;
}

Counter& RegistrationsDropped() {
  static Counter& c = MetricsRegistry::Default()
                          .NewCounter("tovarin_ws_registrations_dropped_total",
                                      "Total number of WS register/unregister operations dropped due to full queues.")
                          .Get();
  return c;
}

// Registered when the program starts, as the counters' help texts are.
[[maybe_unused]] const bool kRegistered = (EventsDropped(), RegistrationsDropped(), true);

}  // namespace

uint64_t EventsDroppedTotal() { return static_cast<uint64_t>(EventsDropped().Value()); }
uint64_t RegistrationsDroppedTotal() { return static_cast<uint64_t>(RegistrationsDropped().Value()); }

// ---------------------------------------------------------------------------
// Connection

WSConnection::WSConnection(const std::shared_ptr<Hub>& hub, std::shared_ptr<WSSocket> socket, std::string tenant_id,
                           std::string user_id, std::string account_id)
    : ID(NewUUID()),
      TenantID(std::move(tenant_id)),
      UserID(std::move(user_id)),
      AccountID(std::move(account_id)),
      Conn(std::move(socket)),
      hub_(hub),
      timings_(hub ? hub->timings() : Timings{}) {}

// A connection has to be owned by a shared_ptr, because Close and ReadPump call shared_from_this
// to hand it to the hub.
std::shared_ptr<WSConnection> NewWSConnection(const std::shared_ptr<Hub>& hub, std::shared_ptr<WSSocket> socket,
                                              std::string tenant_id, std::string user_id, std::string account_id) {
  return std::make_shared<WSConnection>(hub, std::move(socket), std::move(tenant_id), std::move(user_id),
                                        std::move(account_id));
}

// Waits up to send_timeout for room in the Send queue, so it can block its caller, unlike
// dispatch, which uses TrySend.
Status WSConnection::SendMessage(std::string msg) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timings_.send_timeout);
  CancelGuard guard(cancel);
  if (Send.Send(ctx, std::make_shared<const std::string>(std::move(msg)))) {
    slow_count_.store(0);
    return Ok();
  }
  if (Send.Closed()) return Fail(fmt::format("ws send on closed connection (client={}, tenant={})", ID, TenantID));
  return Fail(fmt::format("ws send timeout (client={}, tenant={})", ID, TenantID));
}

void WSConnection::Close() {
  if (auto hub = hub_.lock()) hub->Unregister(shared_from_this());
  if (Conn) Conn->Close();
}

// Messages and pings are written from one loop: ReceiveUntil waits for the queue, and reaching
// next_ping without a message yields kTimeout. Each way out of the loop ends in closing the
// socket.
void WSConnection::WritePump(const Context& ctx) {
  logging::Logger log;
  if (auto hub = hub_.lock()) log = hub->logger();
  const auto period = timings_.ping_period;
  auto next_ping = std::chrono::steady_clock::now() + period;
  while (true) {
    std::shared_ptr<const std::string> msg;
    const RecvStatus st = Send.ReceiveUntil(ctx, next_ping, msg);
    if (st == RecvStatus::kValue) {
      Conn->SetWriteDeadline(std::chrono::steady_clock::now() + timings_.write_wait);
      if (auto w = Conn->WriteText(*msg); !w) {
        log.Warn("ws write message failed, closing connection", {F("conn_id", ID), logging::Err(w.error())});
        break;
      }
    } else if (st == RecvStatus::kClosed) {
      // UnregisterConn closes the Send queue, which leads here; the peer gets a close frame before
      // the socket goes.
      Conn->SetWriteDeadline(std::chrono::steady_clock::now() + timings_.write_wait);
      (void)Conn->WriteClose();
      break;
    } else if (st == RecvStatus::kTimeout) {
      Conn->SetWriteDeadline(std::chrono::steady_clock::now() + timings_.write_wait);
      if (auto w = Conn->WritePing(); !w) {
        log.Warn("ws write ping failed, closing connection", {F("conn_id", ID), logging::Err(w.error())});
        break;
      }
      // A ticker: the next tick one period on; ticks missed while a write
      // blocked are lost, not made up.
      next_ping += period;
      const auto now = std::chrono::steady_clock::now();
      // With a period of 10 s, a ping due at 100 s whose write returns at 125 s gives 110 s,
      // already past, so the next one is set to 135 s.
      if (next_ping <= now) next_ping = now + period;
    } else {  // the context ended
      break;
    }
  }
  Conn->Close();
}

void WSConnection::ReadPump() {
  const auto pong_wait = timings_.pong_wait;
  Conn->SetReadLimit(kReadLimitBytes);
  Conn->SetReadDeadline(std::chrono::steady_clock::now() + pong_wait);
  // The handler is handed to the socket itself, so it holds a weak reference; a shared one could
  // keep the socket alive through its own handler.
  std::weak_ptr<WSSocket> weak = Conn;
  Conn->SetPongHandler([weak, pong_wait] {
    if (auto s = weak.lock()) s->SetReadDeadline(std::chrono::steady_clock::now() + pong_wait);
  });
  while (Conn->ReadMessage()) {
  }
  if (auto hub = hub_.lock()) hub->Unregister(shared_from_this());
  Conn->Close();
}

// ---------------------------------------------------------------------------
// Hub

Hub::Hub(logging::Logger logger, int32_t max_conns) : logger_(std::move(logger)), max_conns_(max_conns) {}

std::shared_ptr<Hub> NewHub(logging::Logger logger) {
  int32_t cap = defaultWSMaxConns;
  // Zero, a negative value or text that is no number keeps the default cap. Values too large for
  // the cast are clamped: 3000000000 becomes 2147483647.
  if (auto n = ParseInt(Getenv("TOVARIN_WS_MAX_CONNS")); n && *n > 0) {
    cap = static_cast<int32_t>(std::min<int64_t>(*n, INT32_MAX));
  }
  return std::make_shared<Hub>(std::move(logger), cap);
}

void Hub::SetTimings(Timings t) {
  std::lock_guard lock(timings_mu_);
  timings_ = t;
}

Timings Hub::timings() const {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

// Moving empties the source's hub_, and an empty hub_ tells the destructor that there is no
// reservation to give back.
Admission::Admission(Admission&& o) noexcept : hub_(std::move(o.hub_)), refusal_(o.refusal_) {}

Admission& Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    if (hub_) hub_->release(*this);
    hub_ = std::move(o.hub_);
    refusal_ = o.refusal_;
  }
  return *this;
}

Admission::~Admission() {
  if (hub_) hub_->release(*this);
}

void Hub::release(Admission& a) {
  {
    std::lock_guard lock(q_mu_);
    --pending_registers_;
    slots_.fetch_sub(1);
  }
  // Reset outside the lock: this may be the last reference, and the hub must not be destroyed
  // while q_mu_ is held.
  a.hub_.reset();
}

// Reserves queue room and a place under the cap in one step. Check and increment share q_mu_, so
// two callers cannot both take the last place: with a cap of 2 and one slot used, the first makes
// it 2 and the second gets kFull.
Admission Hub::Admit() {
  {
    std::lock_guard lock(q_mu_);
    if (max_conns_ > 0 && slots_.load() >= max_conns_) return Admission(Admission::Refusal::kFull);
    if (pending_registers_ < kRegisterQueueSize) {
      ++pending_registers_;
      slots_.fetch_add(1);
      Admission a;
      a.hub_ = shared_from_this();
      return a;
    }
  }
  RegistrationsDropped().Inc();
  return Admission(Admission::Refusal::kQueueFull);
}

// An admission that is not ok goes through the plain Register instead, which checks queue room but
// not the cap.
void Hub::Register(const std::shared_ptr<WSConnection>& conn, Admission admission) {
  if (!admission.ok()) {
    (void)Register(conn);
    return;
  }
  {
    std::lock_guard lock(q_mu_);
    // The admission's room in the queue and place under the cap pass to
    // the connection.
    conn->holds_slot_ = true;
    ops_.push_back({OpKind::kRegister, conn});
    // Otherwise the Admission's destructor would give back the slot the connection now holds and
    // lower pending_registers_, which Run lowers too.
    admission.hub_.reset();
  }
  q_cv_.notify_one();
}

// Takes queue room only; the slot is counted later, in registerConn. On false the connection was
// not queued, and nothing here closes it.
bool Hub::Register(const std::shared_ptr<WSConnection>& conn) {
  {
    std::lock_guard lock(q_mu_);
    if (pending_registers_ < kRegisterQueueSize) {
      ++pending_registers_;
      ops_.push_back({OpKind::kRegister, conn});
      q_cv_.notify_one();
      return true;
    }
  }
  RegistrationsDropped().Inc();
  logger_.Warn("ws register queue full, connection registration dropped",
               {F("conn_id", conn->ID), F("tenant_id", conn->TenantID)});
  return false;
}

// Removals have no queue limit, as a dropped one would leave its connection in the maps. The flag
// is not cleared again, so Close and ReadPump together queue one removal per connection.
void Hub::Unregister(const std::shared_ptr<WSConnection>& conn) {
  if (conn->unregister_queued_.exchange(true)) return;  // already on its way
  {
    std::lock_guard lock(q_mu_);
    ops_.push_back({OpKind::kUnregister, conn});
  }
  q_cv_.notify_one();
}

void Hub::Broadcast(TenantEvent event) {
  std::unique_lock lock(q_mu_);
  if (broadcast_.size() < kBroadcastQueueSize) {
    broadcast_.push_back(std::move(event));
    lock.unlock();
    q_cv_.notify_one();
    return;
  }
  lock.unlock();
  EventsDropped().Inc();
  // event is still intact here, because only the branch that queued it moved from it.
  logger_.Warn("ws broadcast queue full, event dropped", {F("tenant_id", event.TenantID), F("event_type", event.Type)});
}

std::vector<TenantEvent> Hub::DrainBroadcast() {
  std::lock_guard lock(q_mu_);
  std::vector<TenantEvent> out(std::make_move_iterator(broadcast_.begin()), std::make_move_iterator(broadcast_.end()));
  broadcast_.clear();
  return out;
}

// Waits for exactly n registered connections and returns false on timeout. Places reserved by
// Admit do not count until registerConn has run.
bool Hub::AwaitConnCount(int32_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(count_mu_);
  return count_cv_.wait_for(lock, timeout, [&] { return cur_conns_.load() == n; });
}

bool Hub::CanAcceptConnection() const { return max_conns_ <= 0 || slots_.load() < max_conns_; }

bool Hub::HasTenant(const std::string& tenant_id) const {
  std::shared_lock lock(mu_);
  return tenants_.contains(tenant_id);
}

bool Hub::HasAccount(const std::string& tenant_id, const std::string& account_id) const {
  std::shared_lock lock(mu_);
  auto t = tenants_.find(tenant_id);
  return t != tenants_.end() && t->second.contains(account_id);
}

void Hub::Run(const Context& ctx) {
  // The wait below tests ctx.Done under q_mu_. Taking the lock before notifying keeps the signal
  // from falling between that test and the sleep, where it would be lost.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(q_mu_); }
    q_cv_.notify_all();
  });
  while (true) {
    std::optional<Op> op;
    std::optional<TenantEvent> event;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return ctx.Done() || !ops_.empty() || !broadcast_.empty(); });
      // An ended context wins over queued work: whatever is still in the queues stays there.
      if (ctx.Done()) break;
      // Registrations go first: an event sent after a page connected should
      // reach it, and the queues of these are short.
      if (!ops_.empty()) {
        op = std::move(ops_.front());
        ops_.pop_front();
        if (op->kind == OpKind::kRegister) --pending_registers_;
      } else {
        event = std::move(broadcast_.front());
        broadcast_.pop_front();
      }
    }
    try {
      if (op) {
        if (op->kind == OpKind::kRegister) registerConn(op->conn);
        else UnregisterConn(op->conn);
      } else if (event) {
        dispatch(*event);
      }
    } catch (...) {
      // One bad item must not stop every page's live events.
      logger_.Error("ws hub item failed", {F("error", DescribeException(std::current_exception()))});
    }
  }
  logger_.Info("hub event loop stopped");
}

void Hub::registerConn(const std::shared_ptr<WSConnection>& conn) {
  {
    std::unique_lock lock(mu_);
    auto [it, fresh] = tenants_[conn->TenantID][conn->AccountID].try_emplace(conn->ID, conn);
    if (!fresh) return;  // registered twice: counted once
    cur_conns_.fetch_add(1);
    std::lock_guard q(q_mu_);
    // An admitted connection had its slot counted in Admit; one from the plain Register gets it
    // here, with no look at the cap.
    if (!conn->holds_slot_) {
      conn->holds_slot_ = true;
      slots_.fetch_add(1);
    }
  }
  {
    // cur_conns_ changed outside count_mu_, so taking it before notifying makes sure that a waiter
    // either sees the new value or is already asleep and gets woken.
    std::lock_guard lock(count_mu_);
    count_cv_.notify_all();
  }
  logger_.Info("ws connection registered", {F("conn_id", conn->ID), F("tenant_id", conn->TenantID),
                                            F("account_id", conn->AccountID), F("user_id", conn->UserID)});
}

void Hub::UnregisterConn(const std::shared_ptr<WSConnection>& conn) {
  {
    std::unique_lock lock(mu_);
    auto t = tenants_.find(conn->TenantID);
    if (t == tenants_.end()) return;
    auto a = t->second.find(conn->AccountID);
    if (a == t->second.end()) return;
    auto c = a->second.find(conn->ID);
    if (c == a->second.end()) return;
    a->second.erase(c);
    // Ends WritePump through kClosed and makes later SendMessage calls fail; the socket itself is
    // closed elsewhere.
    conn->Send.Close();
    cur_conns_.fetch_sub(1);
    std::lock_guard q(q_mu_);
    if (conn->holds_slot_) {
      conn->holds_slot_ = false;
      slots_.fetch_sub(1);
    }
    // The inner entry goes first, since erasing t destroys the map that a points into. Emptied
    // levels must go because HasTenant and HasAccount only test for presence.
    if (a->second.empty()) t->second.erase(a);
    if (t->second.empty()) tenants_.erase(t);
  }
  {
    std::lock_guard lock(count_mu_);
    count_cv_.notify_all();
  }
  logger_.Info("ws connection unregistered",
               {F("conn_id", conn->ID), F("tenant_id", conn->TenantID), F("account_id", conn->AccountID)});
}

// Collects the receivers under the shared lock and sends after releasing it; the shared_ptr copies
// keep a connection alive if it is removed meanwhile.
void Hub::dispatch(const TenantEvent& event) {
  std::vector<std::shared_ptr<WSConnection>> targets;
  {
    std::shared_lock lock(mu_);
    auto t = tenants_.find(event.TenantID);
    if (t == tenants_.end()) return;
    auto add = [&](const auto& conns) {
      for (const auto& [id, conn] : conns) targets.push_back(conn);
    };
    if (!event.AccountID.empty()) {
      auto a = t->second.find(event.AccountID);
      if (a == t->second.end()) return;
      add(a->second);
    } else {
      for (const auto& [account, conns] : t->second) add(conns);
    }
  }
  if (targets.empty()) return;

  Json frame = Json::object();
  frame["type"] = event.Type;
  frame["data"] = event.Data;
  // Encoded once and shared by every receiving connection.
  const auto msg = std::make_shared<const std::string>(DumpEscaped(frame));

  for (const auto& conn : targets) {
    if (conn->Send.Size() > kCongestionMark) {
      // A successful TrySend below sets the count back to zero, so it climbs only while congested
      // events also fail to get in. A count equal to SlowConsumerThreshold still tries to send;
      // one more closes the connection.
      const int64_t slow = conn->slow_count_.fetch_add(1) + 1;
      if (slow > SlowConsumerThreshold) {
        logger_.Warn("slow consumer detected, closing connection",
                     {F("conn_id", conn->ID), F("tenant_id", conn->TenantID), F("account_id", conn->AccountID),
                      F("slow_count", slow)});
        EventsDropped().Inc();
        if (!conn->closing_.exchange(true)) {
          // When no task could run the close, the next congested event
          // tries again instead of leaving the connection open for good.
          StartSafe(
              "ws-slow-consumer-close",
              [conn](const std::string&, const std::string&, const std::string&) { conn->closing_.store(false); },
              [conn] { conn->Close(); });
        }
        continue;
      }
    }
    // TrySend does not wait, so one full connection cannot hold up the others. Events for an
    // already closed queue are not counted as dropped.
    if (conn->Send.TrySend(msg)) {
      conn->slow_count_.store(0);
    } else if (!conn->Send.Closed()) {
      EventsDropped().Inc();
      logger_.Warn("event dropped due to backpressure",
                   {F("conn_id", conn->ID), F("tenant_id", conn->TenantID), F("account_id", conn->AccountID),
                    F("event_type", event.Type)});
    }
  }
}

// ---------------------------------------------------------------------------
// Origin policy

std::vector<std::string> LoadAllowedOrigins() {
  std::vector<std::string> out = {"http://localhost:8000", "http://localhost:5173", "http://localhost:3000"};
  std::string extra = Getenv("TOVARIN_WS_ALLOWED_ORIGINS");
  // The second name is read only when the first gives nothing; the two are never merged. " a, ,b"
  // adds "a" and "b".
  if (extra.empty()) extra = Getenv("WS_ALLOWED_ORIGINS");
  if (!extra.empty()) {
    for (const auto& item : Split(extra, ",")) {
      std::string o = TrimSpace(item);
      if (!o.empty()) out.push_back(std::move(o));
    }
  }
  return out;
}

// Read once at first use, so later changes of the environment have no effect; wsAllowEmptyOrigin
// reads its variable on each call.
const std::vector<std::string>& AllowedOrigins() {
  static const std::vector<std::string> origins = LoadAllowedOrigins();
  return origins;
}

bool wsAllowEmptyOrigin() { return TrimSpace(Getenv("TOVARIN_WS_ALLOW_EMPTY_ORIGIN")) == "1"; }

namespace {

// The host name of an origin ("scheme://[userinfo@]host[:port][/…]"),
// brackets and port removed; nullopt when it does not parse.
std::optional<std::string> OriginHostname(std::string_view origin) {
  for (char ch : origin) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ' ') return std::nullopt;
  }
  const size_t scheme_end = origin.find("://");
  // Without a scheme the result is an empty name, not nullopt; an unlisted "null" ends here and is
  // then refused by CheckOrigin.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string();
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // An IPv6 literal has colons of its own, so brackets are handled before the port: "[::1]:8080"
  // gives "::1" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

bool CheckOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return wsAllowEmptyOrigin();
  for (const auto& a : allowed) {
    if (origin == a) return true;
  }
  auto host = OriginHostname(origin);
  if (!host) return false;
  return *host == "localhost" || *host == "127.0.0.1";
}

}  // namespace tovarin::ws
