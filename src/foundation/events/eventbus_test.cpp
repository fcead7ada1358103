/*
 * Exercises the event bus through its public calls, from pattern matching to closing. Delivery is
 * synchronous, so handlers change plain locals by reference and the tests read them as soon as
 * Publish returns, with no lock or wait. What the bus did with a duplicate or a failing handler is
 * read from the log lines of a LogCapture handed to NewBus.
 */
#include "foundation/events/eventbus.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"

namespace tovarin::events {
namespace {

using namespace std::chrono_literals;

// A max_ids of 0 keeps the default limit on remembered message ids, and a null cap gives the bus a
// discarding logger.
std::shared_ptr<JetStreamEventBus> NewBus(std::shared_ptr<logging::LogCapture> cap = nullptr, int max_ids = 0) {
  JetStreamConfig cfg = DefaultJetStreamConfig();
  if (max_ids) cfg.MaxMsgIDCache = max_ids;
  return NewJetStreamEventBus(cfg, cap ? logging::NewCaptureLogger(cap) : logging::Logger());
}

TEST(EventBus, SubjectMatching) {
  struct Case {
    std::string pattern, subject;
    bool match;
  };
  // "orders.*" takes exactly two tokens and "orders.>" needs at least one after "orders". In
  // "orders.>.eu" the ">" is not last, so it does not work as a wildcard.
  const std::vector<Case> cases = {
      {"orders.*", "orders.created", true},
      {"orders.*", "orders", false},
      {"orders.*", "orders.created.eu", false},
      {"orders.>", "orders.created", true},
      {"orders.>", "orders.created.eu", true},
      {"orders.>", "orders", false},
      {">", "orders", true},
      {">", "a.b.c", true},
      {"orders.>.eu", "orders.created.eu", false},
      {"*.created", "orders.created", true},
      {"orders.created", "orders.created", true},
      {"orders.created", "orders.deleted", false},
      {"orders", "orders.created", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subjectMatches(c.pattern, c.subject), c.match) << c.pattern << " ~ " << c.subject;
  }
}

TEST(EventBus, DeliversToEveryMatchingSubscriptionUntilUnsubscribed) {
  auto bus = NewBus();
  std::vector<std::string> got;
  auto a = bus->Subscribe({}, "orders.*", [&](const Context&, const Event& e) {
    got.push_back("a:" + e.Subject + ":" + e.Payload + ":" + e.TenantID);
    return Ok();
  });
  auto b = bus->Subscribe({}, "orders.created",
                          [&](const Context&, const Event& e) {
                            got.push_back("b:" + e.Subject);
                            return Ok();
                          },
                          {WithQueue("workers")});
  ASSERT_TRUE(a && b);
  // The counter belongs to the subject and not to this bus, so other tests may already have raised
  // it; only the difference of one is checked.
  const uint64_t before = PublishTotal("orders.created");
  ASSERT_TRUE(bus->Publish({}, "orders.created", "p1", {WithTenantID("t1")}));
  // Sorting keeps the check independent of which subscription ran first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:orders.created:p1:t1", "b:orders.created"}));
  EXPECT_EQ(PublishTotal("orders.created"), before + 1);

  got.clear();
  ASSERT_TRUE((*a)());
  ASSERT_TRUE((*a)());  // a second call changes nothing
  ASSERT_TRUE(bus->Publish({}, "orders.created", "p2"));
  EXPECT_EQ(got, (std::vector<std::string>{"b:orders.created"}));

  // Nobody listening is still a counted success.
  ASSERT_TRUE(bus->Publish({}, "nobody.listens", ""));
  EXPECT_GE(PublishTotal("nobody.listens"), 1u);
}

// A repeated id is a success for the publisher and only the handler call is dropped: m1, m1, m2
// give three good publishes and two calls.
TEST(EventBus, DuplicateMessageIdDeliversOnce) {
  auto cap = std::make_shared<logging::LogCapture>();
  auto bus = NewBus(cap);
  int calls = 0;
  ASSERT_TRUE(bus->Subscribe({}, "x", [&](const Context&, const Event&) {
    ++calls;
    return Ok();
  }));
  EXPECT_TRUE(bus->Publish({}, "x", "", {WithMsgID("m1")}));
  EXPECT_TRUE(bus->Publish({}, "x", "", {WithMsgID("m1")}));
  EXPECT_TRUE(bus->Publish({}, "x", "", {WithMsgID("m2")}));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cap->Contains("duplicate msgid skipped"));
}

// The limit is the default 10000, so the 10001st distinct id overflows it; the 5001 left show that
// about half are dropped, not all.
TEST(EventBus, MessageIdCacheIsHalvedWhenFull) {
  auto bus = NewBus();
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(bus->Publish({}, "x", "", {WithMsgID("id-" + std::to_string(i))}));
  EXPECT_EQ(bus->MsgIDCacheSize(), 5001u);
}

// MaxDeliver counts every attempt, the first included, and values below 1 still give one. With a
// limit of 5 and two failures the third call succeeds and the retries stop there.
TEST(EventBus, FailingHandlerIsRetriedUpToMaxDeliver) {
  auto cap = std::make_shared<logging::LogCapture>();
  auto bus = NewBus(cap);
  struct Case {
    std::vector<SubscribeOption> opts;
    int fail_first;  // the handler fails this many times, then succeeds
    int want_calls;
    bool exhausted;
  };
  const std::vector<Case> cases = {
      {{}, 100, 3, true},
      {{WithMaxDeliver(0)}, 100, 1, true},
      {{WithMaxDeliver(-2)}, 100, 1, true},
      {{WithMaxDeliver(5)}, 2, 3, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    cap->Clear();
    int calls = 0;
    // Earlier subscriptions stay on the bus and refer to locals of finished loop turns, so each
    // case needs its own subject to keep those handlers from running.
    const std::string subject = "retry." + std::to_string(i);
    auto unsub = bus->Subscribe(
        {}, subject,
        [&](const Context&, const Event&) -> Status {
          if (++calls <= c.fail_first) return Fail("boom");
          return Ok();
        },
        c.opts);
    ASSERT_TRUE(unsub);
    EXPECT_TRUE(bus->Publish({}, subject, "")) << i;  // failures never reach the publisher
    EXPECT_EQ(calls, c.want_calls) << i;
    EXPECT_EQ(cap->Contains("handler exhausted retries"), c.exhausted) << i;
    // One line is expected per failed attempt: min(100, 3) = 3 in the first case, min(2, 3) = 2 in
    // the last.
    EXPECT_EQ(cap->Find({"handler failed", "boom"}).size(), static_cast<size_t>(std::min(c.fail_first, c.want_calls)))
        << i;
  }
}

// The handler runs inside Publish, so this ends only if the bus then holds no lock that a nested
// Subscribe or Publish must wait for. The inner subscription also outlives its dropped unsubscribe
// function.
TEST(EventBus, HandlersMayPublishAndSubscribe) {
  auto bus = NewBus();
  int inner = 0;
  ASSERT_TRUE(bus->Subscribe({}, "outer", [&](const Context& ctx, const Event&) -> Status {
    TOVARIN_TRY(bus->Subscribe(ctx, "inner", [&](const Context&, const Event&) {
      ++inner;
      return Ok();
    }));
    return bus->Publish(ctx, "inner", "");
  }));
  ASSERT_TRUE(bus->Publish({}, "outer", ""));
  EXPECT_EQ(inner, 1);
}

TEST(EventBus, RequestReply) {
  auto bus = NewBus();
  ASSERT_TRUE(bus->Subscribe({}, "svc.echo", [&](const Context& ctx, const Event& e) -> Status {
    TOVARIN_TRY(bus->Publish(ctx, e.Reply, "re:" + e.Payload));
    return bus->Publish(ctx, e.Reply, "second answer is discarded");
  }));
  auto r = bus->Request({}, "svc.echo", "hi", 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "re:hi");

  auto none = bus->Request({}, "svc.nobody", "hi", 20ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "request timeout");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the request starts, so the result must be the cancel error and
  // not the 5 s time-out.
  cancel();
  auto canceled = bus->Request(ctx, "svc.nobody", "hi", 5s);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsError(canceled.error(), ErrCanceled()));

  // The reply subscription is gone after each way out.
  int inbox = 0;
  ASSERT_TRUE(bus->Subscribe({}, "_INBOX.>", [&](const Context&, const Event&) {
    ++inbox;
    return Ok();
  }));
  ASSERT_TRUE(bus->Request({}, "svc.echo", "again", 5s));
  EXPECT_EQ(inbox, 2);  // only the catch-all saw the two answers
}

TEST(EventBus, CloseStopsEverything) {
  auto bus = NewBus();
  EXPECT_TRUE(bus->HealthCheck({}));
  ASSERT_TRUE(bus->Close());
  ASSERT_TRUE(bus->Close());
  for (const auto& err : {bus->Publish({}, "x", "").error().message(),
                          bus->Subscribe({}, "x", [](const Context&, const Event&) { return Ok(); }).error().message(),
                          bus->HealthCheck({}).error().message()}) {
    EXPECT_EQ(err, "eventbus closed");
  }
}

TEST(EventBus, JetStreamFlag) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"false", false}, {"0", false}, {"no", false}, {"FALSE", true}, {"", true}, {"1", true}};
  for (const auto& [value, want] : cases) {
    // The configuration reads the variable on each call, so every turn sees its own value.
    ScopedEnv env("TOVARIN_NATS_JETSTREAM", value);
    EXPECT_EQ(DefaultJetStreamConfig().EnableJetStream, want) << value.value_or("<unset>");
  }
  EXPECT_EQ(DefaultJetStreamConfig().MaxMsgIDCache, 10000);
}

}  // namespace
}  // namespace tovarin::events
