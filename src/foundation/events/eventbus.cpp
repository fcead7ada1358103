#include "foundation/events/eventbus.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/env.hpp"
#include "common/metrics.hpp"
#include "common/start_safe.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::events {

namespace {
struct Subscription {
  uint64_t id;
  std::string pattern;
  EventHandler handler;
  std::string queue;
  int max_deliver;
};

struct BusMetrics {
  CounterFamily& publish;
  CounterFamily& subscribe;
};
BusMetrics& Metrics() {
  static BusMetrics m = [] {
    auto& r = MetricsRegistry::Default();
    BusMetrics out{
        r.NewCounter("tovarin_events_publish_total", "Total number of events published by subject", {"subject"}),
        r.NewCounter("tovarin_events_subscribe_total", "Total number of subscriptions by subject", {"subject"})};
    // Kept for the broker this bus stands in for; nothing changes them.
    r.NewCounter("tovarin_events_bridge_dispatch_total",
                 "Total number of events dispatched to temporal activities by subject", {"subject"});
    r.NewGauge("tovarin_events_stream_count", "Current number of JetStream streams");
    r.NewGauge("tovarin_events_consumer_count", "Current number of JetStream consumers");
    return out;
  }();
  return m;
}
[[maybe_unused]] const bool kRegistered = (Metrics(), true);
void PublishCounter(const std::string& subject) { Metrics().publish.With({subject}).Inc(); }
void SubscribeCounter(const std::string& pattern) { Metrics().subscribe.With({pattern}).Inc(); }
}  // namespace

uint64_t PublishTotal(const std::string& subject) {
  return static_cast<uint64_t>(Metrics().publish.With({subject}).Value());
}

struct JetStreamEventBus::State {
  mutable std::shared_mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subscribers;
  std::map<std::string, Time> msg_id_cache;
  JetStreamConfig cfg;
  std::shared_ptr<Clock> clock;
  logging::Logger log;
  bool closed = false;
  uint64_t next_id = 0;
};

bool loadJetStreamFlag() {
  const std::string v = Getenv("TOVARIN_NATS_JETSTREAM");
  return !(v == "false" || v == "0" || v == "no");
}

JetStreamConfig DefaultJetStreamConfig() {
  JetStreamConfig c;
  c.EnableJetStream = loadJetStreamFlag();
  return c;
}

PublishOption WithMsgID(std::string id) {
  return [id = std::move(id)](PublishConfig& c) { c.MsgID = id; };
}
PublishOption WithHeaders(std::map<std::string, std::string> headers) {
  return [h = std::move(headers)](PublishConfig& c) { c.Headers = h; };
}
PublishOption WithTenantID(std::string tenant_id) {
  return [t = std::move(tenant_id)](PublishConfig& c) { c.TenantID = t; };
}
PublishOption WithReply(std::string reply_subject) {
  return [r = std::move(reply_subject)](PublishConfig& c) { c.Reply = r; };
}
SubscribeOption WithQueue(std::string queue) {
  return [q = std::move(queue)](SubscribeConfig& c) { c.Queue = q; };
}
SubscribeOption WithAckWait(Duration d) {
  return [d](SubscribeConfig& c) { c.AckWait = d; };
}
SubscribeOption WithMaxDeliver(int n) {
  return [n](SubscribeConfig& c) { c.MaxDeliver = n; };
}

bool subjectMatches(const std::string& pattern, const std::string& subject) {
  if (pattern == subject) return true;
  const auto p = Split(pattern, ".");
  const auto s = Split(subject, ".");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return i == p.size() - 1 && s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

JetStreamEventBus::JetStreamEventBus(JetStreamConfig cfg, logging::Logger log, std::shared_ptr<Clock> clock)
    : s_(std::make_shared<State>()) {
  if (cfg.MaxMsgIDCache <= 0) cfg.MaxMsgIDCache = 10000;
  s_->cfg = cfg;
  s_->log = std::move(log);
  s_->clock = clock ? std::move(clock) : SystemClock();
}

JetStreamEventBus::~JetStreamEventBus() = default;

std::shared_ptr<JetStreamEventBus> NewJetStreamEventBus(JetStreamConfig cfg, logging::Logger log,
                                                        std::shared_ptr<Clock> clock) {
  return std::make_shared<JetStreamEventBus>(cfg, std::move(log), std::move(clock));
}

bool JetStreamEventBus::isDuplicate(const std::string& msg_id) {
  std::unique_lock lock(s_->mu);
  auto [it, fresh] = s_->msg_id_cache.try_emplace(msg_id, s_->clock->Now());
  if (!fresh) return true;
  const size_t max = static_cast<size_t>(s_->cfg.MaxMsgIDCache);
  if (s_->msg_id_cache.size() > max) {
    // Ids are dropped in bulk, half the cache size at a time; which ones is
    // not specified, so the oldest-keyed are simply taken first.
    size_t to_remove = max / 2;
    for (auto i = s_->msg_id_cache.begin(); i != s_->msg_id_cache.end() && to_remove > 0; --to_remove) {
      i = s_->msg_id_cache.erase(i);
    }
  }
  return false;
}

size_t JetStreamEventBus::MsgIDCacheSize() const {
  std::shared_lock lock(s_->mu);
  return s_->msg_id_cache.size();
}

Status JetStreamEventBus::Publish(const Context& ctx, const std::string& subject, std::string payload,
                                  const std::vector<PublishOption>& options) {
  {
    std::shared_lock lock(s_->mu);
    if (s_->closed) return Fail("eventbus closed");
  }
  PublishConfig cfg;
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  if (!cfg.MsgID.empty() && isDuplicate(cfg.MsgID)) {
    s_->log.Debug("duplicate msgid skipped", {logging::F("subject", subject), logging::F("msgid", cfg.MsgID)});
    return Ok();
  }
  Event ev{subject, cfg.MsgID, std::move(payload), std::move(cfg.Headers), s_->clock->Now(), cfg.TenantID, cfg.Reply};

  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [pattern, subs] : s_->subscribers) {
      if (subjectMatches(pattern, subject)) targets.insert(targets.end(), subs.begin(), subs.end());
    }
  }
  // No lock is held while handlers run: they may publish and subscribe.
  for (const auto& sub : targets) {
    const int attempts = sub->max_deliver < 1 ? 1 : sub->max_deliver;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      Status st;
      try {
        st = sub->handler(ctx, ev);
      } catch (...) {
        st = Fail(DescribeException(std::current_exception()));
      }
      if (st) break;
      s_->log.Warn("handler failed", {logging::F("subject", subject), logging::F("attempt", attempt),
                                      logging::F("max_deliver", attempts), logging::Err(st.error())});
      if (attempt == attempts) {
        s_->log.Error("handler exhausted retries", {logging::F("subject", subject), logging::F("msgid", ev.MsgID)});
      }
    }
  }
  PublishCounter(subject);
  return Ok();
}

Result<UnsubscribeFunc> JetStreamEventBus::Subscribe(const Context&, const std::string& pattern, EventHandler handler,
                                                     const std::vector<SubscribeOption>& options) {
  SubscribeConfig cfg;
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  uint64_t id = 0;
  {
    std::unique_lock lock(s_->mu);
    if (s_->closed) return Fail("eventbus closed");
    id = ++s_->next_id;
    s_->subscribers[pattern].push_back(
        std::make_shared<Subscription>(Subscription{id, pattern, std::move(handler), cfg.Queue, cfg.MaxDeliver}));
  }
  SubscribeCounter(pattern);
  std::weak_ptr<State> weak = s_;
  UnsubscribeFunc unsubscribe = [weak, pattern, id]() -> Status {
    auto s = weak.lock();
    if (!s) return Ok();
    std::unique_lock lock(s->mu);
    auto it = s->subscribers.find(pattern);
    if (it == s->subscribers.end()) return Ok();
    std::erase_if(it->second, [id](const auto& sub) { return sub->id == id; });
    if (it->second.empty()) s->subscribers.erase(it);
    return Ok();
  };
  return unsubscribe;
}

Result<std::string> JetStreamEventBus::Request(const Context& ctx, const std::string& subject, std::string payload,
                                               Duration timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> reply;
    bool done = false;  // context ended
  };
  auto slot = std::make_shared<Slot>();
  const std::string reply_subject = "_INBOX." + NewUUID();
  auto unsub = Subscribe(ctx, reply_subject, [slot](const Context&, const Event& ev) -> Status {
    std::lock_guard lock(slot->mu);
    if (!slot->reply) slot->reply = ev.Payload;  // the first answer wins
    slot->cv.notify_all();
    return Ok();
  });
  if (!unsub) return Fail(Wrap(unsub.error(), "subscribe reply subject failed"));
  struct Unsub {
    UnsubscribeFunc f;
    ~Unsub() { (void)f(); }
  } guard{*unsub};

  if (auto st = Publish(ctx, subject, std::move(payload), {WithReply(reply_subject)}); !st) {
    return Fail(Wrap(st.error(), "publish request failed"));
  }
  auto reg = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->done = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A reply queued by a synchronous responder is taken even when the
    // context has ended meanwhile: both are ready, and either may win.
    if (slot->reply) return *slot->reply;
    if (slot->done || ctx.Done()) return Fail(ctx.Err());
    if (slot->cv.wait_until(lock, deadline) == std::cv_status::timeout && !slot->reply && !slot->done) {
      return Fail("request timeout");
    }
  }
}

Status JetStreamEventBus::HealthCheck(const Context&) const {
  std::shared_lock lock(s_->mu);
  if (s_->closed) return Fail("eventbus closed");
  return Ok();
}

Status JetStreamEventBus::Close() {
  std::unique_lock lock(s_->mu);
  if (s_->closed) return Ok();
  s_->closed = true;
  s_->subscribers.clear();
  s_->msg_id_cache.clear();
  return Ok();
}

}  // namespace tovarin::events
