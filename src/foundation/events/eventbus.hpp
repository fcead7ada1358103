// In-process publish/subscribe bus. Subjects are dot-separated names;
// subscriptions take patterns where "*" matches one token and a final ">"
// one or more. Delivery is synchronous: Publish runs the matching handlers
// on the publisher's thread, retrying a failing handler a bounded number of
// times. Message ids de-duplicate publishes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::events {

// Broker settings kept for configuration compatibility; only MaxMsgIDCache
// affects this bus.
struct JetStreamConfig {
  Duration ConnectTimeout = std::chrono::seconds(10);
  Duration ReconnectWait = std::chrono::seconds(2);
  int MaxReconnects = 10;
  int MaxMsgIDCache = 10000;
  bool EnableJetStream = true;
};

// False when TOVARIN_NATS_JETSTREAM is exactly "false", "0" or "no".
bool loadJetStreamFlag();
JetStreamConfig DefaultJetStreamConfig();

struct Event {
  std::string Subject;
  std::string MsgID;
  std::string Payload;
  std::map<std::string, std::string> Headers;
  Time Timestamp;
  std::string TenantID;
  std::string Reply;  // where an answer should be published; "" when none
};

struct PublishConfig {
  std::string MsgID;
  std::map<std::string, std::string> Headers;
  std::string TenantID;
  std::string Reply;
};

struct SubscribeConfig {
  std::string Queue;                            // stored, no effect: every subscription gets every event
  Duration AckWait = std::chrono::seconds(30);  // stored, no effect
  int MaxDeliver = 3;
};

using PublishOption = std::function<void(PublishConfig&)>;
using SubscribeOption = std::function<void(SubscribeConfig&)>;

PublishOption WithMsgID(std::string id);
PublishOption WithHeaders(std::map<std::string, std::string> headers);
PublishOption WithTenantID(std::string tenant_id);
PublishOption WithReply(std::string reply_subject);
SubscribeOption WithQueue(std::string queue);
SubscribeOption WithAckWait(Duration d);
SubscribeOption WithMaxDeliver(int n);

using EventHandler = std::function<Status(const Context&, const Event&)>;
using UnsubscribeFunc = std::function<Status()>;

// Whether a subject pattern matches a subject.
bool subjectMatches(const std::string& pattern, const std::string& subject);

class JetStreamEventBus {
 public:
  // A default (discarding) logger logs nothing.
  JetStreamEventBus(JetStreamConfig cfg, logging::Logger log, std::shared_ptr<Clock> clock = nullptr);
  ~JetStreamEventBus();
  JetStreamEventBus(const JetStreamEventBus&) = delete;
  JetStreamEventBus& operator=(const JetStreamEventBus&) = delete;

  Status Publish(const Context& ctx, const std::string& subject, std::string payload,
                 const std::vector<PublishOption>& options = {});
  Result<UnsubscribeFunc> Subscribe(const Context& ctx, const std::string& pattern, EventHandler handler,
                                    const std::vector<SubscribeOption>& options = {});
  // Publishes with a fresh "_INBOX." reply subject and waits for the first
  // answer, the time-out ("request timeout") or the context's end.
  Result<std::string> Request(const Context& ctx, const std::string& subject, std::string payload, Duration timeout);
  Status HealthCheck(const Context& ctx) const;
  Status Close();

  // Remembered message ids (for tests and diagnostics).
  size_t MsgIDCacheSize() const;

 private:
  struct State;
  bool isDuplicate(const std::string& msg_id);
  std::shared_ptr<State> s_;
};

std::shared_ptr<JetStreamEventBus> NewJetStreamEventBus(JetStreamConfig cfg, logging::Logger log,
                                                        std::shared_ptr<Clock> clock = nullptr);

// "tovarin_events_publish_total" for one subject.
uint64_t PublishTotal(const std::string& subject);

}  // namespace tovarin::events
