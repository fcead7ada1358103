/*
 * Exercises the inbound endpoint from the signature function up to full requests served by an
 * in-process engine. The fixture wires a handler to a fake scheduler, a fake clock and a log
 * capture, so a test can set the task list, move time and read back what was started or logged.
 * Most tests sign their requests with a separate HMAC helper and then check the status, the body
 * and the order in which refusals apply. The timestamp test depends on the sequence of its
 * requests, because the handler remembers the digests it has accepted.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/response/response.hpp"
#include "interop/vidadi/inbound.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::interop::vidadi {
namespace {

using fc::handler::EngineTask;

// The scheduler's port as the handler uses it: a fixed list, starts
// recorded, some refused.
class FakeScheduleEngine : public fc::handler::ScheduleEngine {
 public:
  // Records the tenant before it fails, so a test can see that the listing was asked for even when
  // list_fails is set.
  Result<std::vector<EngineTask>> List(const Context&, const std::string& tenant_id) override {
    std::lock_guard lk(mu);
    list_tenants.push_back(tenant_id);
    if (list_fails) return Fail("db gone");
    return tasks;
  }
  Status ExecuteNow(const Context&, const std::string& tenant_id, const std::string& id) override {
    std::lock_guard lk(mu);
    // The handler acts for no particular tenant, so the empty id is expected on starts as it is on
    // the listing.
    EXPECT_EQ(tenant_id, "");
    // A refused id is not added to started, which therefore holds just the starts that succeeded,
    // in call order.
    if (refuse.contains(id)) return Fail("scheduler: concurrency limit reached, skip execute-now for " + id);
    started.push_back(id);
    return Ok();
  }
  // The handler calls nothing but List and ExecuteNow. The remaining overrides exist to make the
  // class concrete, and they fail so that a new dependency on them would show.
  Result<std::string> Create(const Context&, const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    return Fail("unused");
  }
  Status Update(const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&) override {
    return Fail("unused");
  }
  Status Delete(const Context&, const std::string&, const std::string&) override { return Fail("unused"); }
  Status Pause(const Context&, const std::string&, const std::string&) override { return Fail("unused"); }
  Status Resume(const Context&, const std::string&, const std::string&) override { return Fail("unused"); }

  std::mutex mu;
  std::vector<EngineTask> tasks;
  std::set<std::string> refuse;
  bool list_fails = false;
  std::vector<std::string> started;
  std::vector<std::string> list_tenants;
};

// Sets the id and the three fields the handler filters on; the other fields keep their defaults.
EngineTask Task(std::string id, std::string type, std::string expr, std::string status) {
  EngineTask t;
  t.id = std::move(id);
  t.schedule_type = std::move(type);
  t.cron_expr = std::move(expr);
  t.status = std::move(status);
  return t;
}

// Computes the expected digest here instead of through the handler's code, so that a mistake there
// cannot cancel itself out. The upper flag changes the hex digits alone; callers add the "sha256="
// prefix themselves.
std::string HexHMAC(std::string_view key, std::string_view data, bool upper = false) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += upper ? fmt::format("{:02X}", mac[i]) : fmt::format("{:02x}", mac[i]);
  return out;
}

constexpr std::string_view kSecret = "inbound-test-secret-0123456789abcdef";

// Holds the fakes for one test. gtest builds a new fixture for each test, and the member
// initialisers run before SetUp, so clock, fake and cap exist when Mount uses them.
class InboundTest : public ::testing::Test {
 protected:
  // May be called again within a test: it replaces the handler and the engine, and with them the
  // remembered digests, while the clock, the fake's state and the captured log lines carry over.
  void Mount(std::shared_ptr<fc::handler::ScheduleEngine> scheduler, std::string secret = std::string(kSecret)) {
    handler = NewInboundHandler(std::move(scheduler), logging::NewCaptureLogger(cap), std::move(secret), clock);
    engine = std::make_unique<net::Engine>();
    // The edge's own answer to a declared body over its limit, as the
    // running program installs it; the inbound route answers for itself.
    engine->BodyTooLarge(response::AnswerBodyTooLarge);
    auto group = engine->Group("/api/v1/inbound");
    group.POST("/events/:eventName", net::BodyLimitAnsweredByHandler(kInboundMaxBodyBytes),
               [h = handler](net::Request& c) { h->HandleEvent(c); });
  }
  void SetUp() override { Mount(fake); }

  // The event goes into the target as it stands, so a caller must percent-encode what a path
  // cannot hold, such as "%20" for a space.
  net::testing::Answer Post(const std::string& event, const std::string& body, net::Header h) {
    return net::testing::Serve(*engine, {.method = "POST", .target = "/api/v1/inbound/events/" + event,
                                         .header = std::move(h), .body = body});
  }
  // Uses the body-only form, which keeps no digest, so tests may send the same event repeatedly.
  net::testing::Answer Signed(const std::string& event, const std::string& body) {
    return Post(event, body, {{"X-Tovarin-Signature", "sha256=" + HexHMAC(kSecret, body)}});
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeScheduleEngine> fake = std::make_shared<FakeScheduleEngine>();
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<InboundHandler> handler;
  std::unique_ptr<net::Engine> engine;
};

TEST(InboundSignature, Verification) {
  const std::string body = R"({"a":1})";
  // 64 hex characters. Dropping one leaves 63, which cannot be paired; dropping two leaves 62,
  // which decode to 31 bytes and fail the length check instead.
  const std::string good = HexHMAC(kSecret, body);
  struct Case {
    std::string body;
    std::string header;
    bool ok;
  };
  const std::vector<Case> cases = {
      {body, "sha256=" + good, true},
      {body, "sha256=" + HexHMAC(kSecret, body, /*upper=*/true), true},
      {body, "SHA256=" + good, false},
      {body + "\n", "sha256=" + good, false},
      {body, "sha256=", false},
      {body, "sha256", false},
      {body, "", false},
      {body, "sha256=" + good.substr(1), false},           // odd length
      {body, "sha256=" + good.substr(2), false},           // one byte short
      {body, "sha256=zz" + good.substr(2), false},         // not hex
      {body, "sha256=" + HexHMAC("other", body), false},   // another key
      {"", "sha256=" + HexHMAC(kSecret, ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyInboundSignature(kSecret, c.body, c.header), c.ok) << c.header;
}

TEST_F(InboundTest, AnEventStartsTheActiveEventTasksOfThatName) {
  // Three of the six match "deploy": t1, t5 and t6. t2 is paused, t3 is a cron task whose
  // expression merely looks like the event, and t4 differs in letter case.
  fake->tasks = {Task("t1", "event", "deploy", "active"), Task("t2", "event", "deploy", "paused"),
                 Task("t3", "cron", "deploy", "active"),  Task("t4", "event", "Deploy", "active"),
                 Task("t5", "event", "deploy", "active"), Task("t6", "event", "deploy", "active")};
  // The refused task sits between two that start, so t6 in the result shows that the loop goes on
  // after a failure.
  fake->refuse = {"t5"};
  const auto a = Signed("deploy", R"({"x":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"event":"deploy","matched":3,"triggered":["t1","t6"],"failed":[{"id":"t5","error":)"
            R"("scheduler: concurrency limit reached, skip execute-now for t5"}]})");
  EXPECT_EQ(fake->started, (std::vector<std::string>{"t1", "t6"}));
  // One entry means one listing per request, however many tasks match.
  EXPECT_EQ(fake->list_tenants, std::vector<std::string>{""});
  EXPECT_TRUE(cap->Contains("inbound: 触发任务失败"));
  EXPECT_EQ(cap->Find({"inbound: 入站事件已处理", "\"matched\":3"}).size(), 1u) << cap->Lines().back();

  // An event nobody waits for is no error, and the two lists are written as empty arrays rather
  // than null.
  const auto none = Signed("nothing", "");
  EXPECT_EQ(none.body, R"({"event":"nothing","matched":0,"triggered":[],"failed":[]})");
}

// Each request is wrong in a chosen place while later checks would pass or fail differently, so
// the status tells which check answered first.
TEST_F(InboundTest, RefusalsInTheirOrder) {
  const std::string body = "{}";
  const std::string sig = "sha256=" + HexHMAC(kSecret, body);
  struct Case {
    std::string name;
    std::string event;
    net::Header header;
    int status;
    std::string error;
  };
  // "%20" decodes to a blank name and is sent with a valid signature, so the 400 comes from the
  // name check. An empty error text marks the case that is accepted.
  const std::vector<Case> cases = {
      {"blank event", "%20", {{"X-Tovarin-Signature", sig}}, 400, "事件名缺失"},
      {"no signature", "e", {}, 401, "invalid signature"},
      {"prefix in capitals", "e", {{"X-Tovarin-Signature", "SHA256=" + HexHMAC(kSecret, body)}}, 401,
       "invalid signature"},
      {"upper-case digest", "e", {{"X-Tovarin-Signature", "sha256=" + HexHMAC(kSecret, body, true)}}, 200, ""},
  };
  for (const auto& c : cases) {
    const auto a = Post(c.event, body, c.header);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.JSON()["error"], c.error) << c.name;
    }
  }
  EXPECT_TRUE(cap->Contains("inbound: HMAC 验签失败"));

  // No secret: 503 whatever the request, the signature unread.
  Mount(fake, "  \t");
  // Signed with the blank secret itself, so the signature would hold if it were checked; the 503
  // shows that the secret is tested first.
  const auto closed = Post("e", body, {{"X-Tovarin-Signature", "sha256=" + HexHMAC("  \t", body)}});
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.JSON()["error"], "inbound events disabled: secret not configured");

  // No scheduler: a valid event answers 503, a forged one still 401.
  Mount(nullptr);
  EXPECT_EQ(Signed("e", body).status, 503);
  EXPECT_EQ(Signed("e", body).JSON()["error"], "scheduler engine not available");
  // "00" decodes to one byte, so it fails the length check; the 401 instead of 503 shows that the
  // signature is judged before the missing scheduler is reported.
  EXPECT_EQ(Post("e", body, {{"X-Tovarin-Signature", "sha256=00"}}).status, 401);

  // A fresh handler is needed because the previous one holds a null engine.
  Mount(fake);
  fake->list_fails = true;
  const auto failed = Signed("e", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["error"], "list tasks failed");
  // Covers the lines of all handlers mounted above, since the capture is shared between them.
  for (const auto& line : cap->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// The body is 2 MiB, twice the bound, and its signature is correct, so the 413 can come from the
// size alone.
TEST_F(InboundTest, ABodyOverOneMiBIs413WithTheRestUnread) {
  const std::string big(2 << 20, 'x');
  const std::string sig = "sha256=" + HexHMAC(kSecret, big);
  // Runs once with a declared length and once chunked: in the second case the size is not known
  // until the body has been read past the bound.
  for (bool declared : {true, false}) {
    net::Header h{{"X-Tovarin-Signature", sig}};
    if (!declared) h.Set("Transfer-Encoding", "chunked");
    const auto a = Post("e", big, h);
    EXPECT_EQ(a.status, 413) << declared;
    EXPECT_EQ(a.body, R"({"error":"request body too large"})");
    EXPECT_FALSE(a.keep_alive);
  }
  // Exactly the bound is read and checked.
  const std::string full(kInboundMaxBodyBytes, 'y');
  // The bound is inclusive: 1048576 bytes pass, and the 200 shows that the whole body reached the
  // HMAC.
  EXPECT_EQ(Signed("e", full).status, 200);
}

TEST_F(InboundTest, ATimestampedEventIsTakenOnceWithinItsWindow) {
  const std::string body = R"({"n":1})";
  // The timestamp sent and the text signed are separate arguments, so a request can carry a
  // timestamp that its signature does not cover.
  auto stamped = [&](int64_t ts, const std::string& signed_over) {
    return Post("e", body,
                {{"X-Tovarin-Timestamp", std::to_string(ts)},
                 {"X-Tovarin-Signature", "sha256=" + HexHMAC(kSecret, signed_over)}});
  };
  // The fake clock stands still until Advance, so the one-second edges below do not depend on how
  // fast the test runs.
  const int64_t now = clock->Now().Unix();
  const std::string payload = std::to_string(now) + "." + body;
  EXPECT_EQ(stamped(now, payload).status, 200);
  // Byte for byte the first request. It passes the window and the signature and is stopped by the
  // remembered digest, hence 409 and not 401.
  const auto replay = stamped(now, payload);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.JSON()["error"], "duplicate event");
  EXPECT_TRUE(cap->Contains("replayed signature"));

  // The body-only signature does not hold under a timestamp.
  EXPECT_EQ(stamped(now + 1, body).status, 401);
  // Outside the window either way.
  for (int64_t ts : {now - 301, now + 301}) {
    // One second beyond the 300 s window, and signed correctly over its own timestamp, so nothing
    // but the window can refuse it.
    const auto stale = stamped(ts, std::to_string(ts) + "." + body);
    EXPECT_EQ(stale.status, 401) << ts;
    EXPECT_EQ(stale.JSON()["error"], "invalid signature");
  }
  EXPECT_TRUE(cap->Contains("timestamp outside window"));
  // The signature would hold for the body-only form; the mere presence of the timestamp header
  // rules that form out.
  EXPECT_EQ(Post("e", body, {{"X-Tovarin-Timestamp", "12x"}, {"X-Tovarin-Signature", "sha256=" + HexHMAC(kSecret, body)}})
                .status,
            401);
  // Within the window from either side.
  EXPECT_EQ(stamped(now - 300, std::to_string(now - 300) + "." + body).status, 200);
  // Once the clock has moved on, the old request is stale rather than new.
  clock->Advance(std::chrono::seconds(400));
  // The stamp is now 400 s old. The window is checked before the remembered digests, so the answer
  // is 401 where the earlier repeat got 409.
  EXPECT_EQ(stamped(now, payload).status, 401);
  // Senders without a timestamp keep working, repeats included.
  EXPECT_EQ(Signed("e", body).status, 200);
  // The same bytes again: without a timestamp no digest is recorded, so a repeat is accepted.
  EXPECT_EQ(Signed("e", body).status, 200);
}

}  // namespace
}  // namespace tovarin::interop::vidadi
