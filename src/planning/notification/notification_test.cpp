/*
 * Tests notifications from the HTTP route down to storage and out again through the hub. In most
 * tests a signed request runs through an in-process engine to the handler and the service, which
 * stores the record and broadcasts an event. A shared fixture holds those parts with a fake clock
 * and a log capture, so a test moves time by hand and finds warnings afterwards. Except in the
 * WebSocket test nothing runs the hub's loop, so events wait there until DrainBroadcast takes
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/record.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/ws/hub_serve.hpp"
#include "net/http.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"
#include "planning/notification/handler.hpp"
#include "storage/notification_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::notification {
namespace {

using namespace std::chrono_literals;

class NotificationTest : public storage::testing::DBFixture {
 protected:
  // The base goes first because the repository is built on its db_, and the table must exist
  // before a test stores anything. A failed ASSERT here keeps the test body from running. The
  // repository gets no clock, so only times the service sets follow the fake one.
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewNotificationRepository(db_, logging::Logger());
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    hub = ws::NewHub(logging::Logger());
    service = NewService(repo, hub, logging::NewCaptureLogger(cap), clock);
    engine.Use(middleware::RequestID);
    auto v4 = engine.Group("/api/v4", middleware::AuthRequired(jwt));
    MountNotificationRoutes(v4, NewNotificationHandler(service, logging::NewCaptureLogger(cap)));
  }

  // Signs with the same jwt the routes check against; tenant and account are the claims the tests
  // vary.
  std::string Bearer(const std::string& tenant, const std::string& account) {
    return "Bearer " + jwt->GenerateTokenPairForAccount("u1", tenant, "user", account).value().access_token;
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& tenant = "default", const std::string& account = "") {
    return net::testing::Serve(engine, {.method = method,
                                        .target = target,
                                        .header = {{"Authorization", Bearer(tenant, account)},
                                                   {"Content-Type", "application/json"}},
                                        .body = body});
  }
  // Takes the params by value so the missing ids can be filled in on a copy. A failure is recorded
  // but does not stop the test: the caller then gets an empty record.
  Notification MustCreate(CreateParams p) {
    if (p.tenant_id.empty()) p.tenant_id = "default";
    if (p.actor_user_id.empty()) p.actor_user_id = "default";
    auto n = service->Create(Context(), p);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : Notification{};
  }
  // The empty tenant does not narrow the list: records of "default" are counted too. The limit
  // caps the answer at 200, and a failed list counts as 0.
  size_t StoredCount() {
    auto all = repo->List(Context(), {.tenant_id = "", .limit = 200});
    return all ? all->size() : 0;
  }

  // One capture behind the service's and the handler's logger, so Find sees the lines of both.
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Starts at the real time and then moves only by Advance. The service takes created_at and the
  // reach of a dedup window from it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::Now());
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("notification-test-secret-0123456789");
  std::shared_ptr<storage::NotificationRepository> repo;
  std::shared_ptr<ws::Hub> hub;
  std::shared_ptr<Service> service;
  net::Engine engine;
};

TEST_F(NotificationTest, CreateChecksIdsFillsDefaultsAndEncodesThePayload) {
  for (const auto& [tenant, actor] : {std::pair{"", "default"}, std::pair{"default", ""}}) {
    auto n = service->Create(Context(), {.tenant_id = tenant, .actor_user_id = actor, .title = "t"});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "notification: tenant_id and actor_user_id required");
  }
  EXPECT_EQ(StoredCount(), 0u);
  EXPECT_TRUE(hub->DrainBroadcast().empty());

  const Notification plain = MustCreate({.title = "plain"});
  EXPECT_EQ(plain.type, "system");
  EXPECT_EQ(plain.severity, "info");
  EXPECT_EQ(plain.payload, "{}");
  const Notification with_object = MustCreate({.title = "obj", .payload = Json{{"task", "t1"}, {"n", 2}}});
  EXPECT_EQ(with_object.payload, R"({"task":"t1","n":2})");
  // Text that is not UTF-8 cannot be encoded: the empty object and a warning.
  const Notification bad = MustCreate({.title = "bad", .payload = Json{{"x", std::string("\xff\xfe")}}});
  EXPECT_EQ(bad.payload, "{}");
  EXPECT_FALSE(cap->Find({"notification: payload marshal failed"}).empty());

  // The stored record, as the routes show it: the payload as a string, no
  // read_at while unread, never the deletion mark.
  auto stored = repo->Get(Context(), with_object.id);
  ASSERT_TRUE(stored);
  const Json j = ToJson(*stored);
  EXPECT_EQ(j["payload"], R"({"task":"t1","n":2})");
  EXPECT_FALSE(j.contains("read_at"));
  EXPECT_FALSE(j.contains("deleted_at"));
  EXPECT_EQ(hub->DrainBroadcast().size(), 3u);
}

TEST_F(NotificationTest, RepeatsAreSuppressedOnlyWithAKeyAndAPositiveWindow) {
  struct Case {
    std::string key;
    Duration window;
    bool suppressed;
  };
  // Zero, a negative window and an empty key each switch suppression off. No difference of two
  // times exceeds Duration::max(), so the last case is sure to take the branch without a lower
  // bound.
  const Case cases[] = {
      {"k", 0s, false}, {"k", -5s, false}, {"", 1h, false}, {"k", 1h, true}, {"k", Duration::max(), true}};
  int i = 0;
  for (const auto& c : cases) {
    // Gives each keyed case its own key, so no case finds a record left by another: the four run
    // as k0, k1, k2 and k3, while the empty key stays empty.
    const std::string key = c.key.empty() ? "" : c.key + std::to_string(i++);
    const auto first = MustCreate({.title = "a", .dedup_key = key, .dedup_window = c.window});
    // Drops the first record's event, so the count below covers the second call alone.
    hub->DrainBroadcast();
    const auto second = MustCreate({.title = "a", .dedup_key = key, .dedup_window = c.window});
    EXPECT_EQ(second.id == first.id, c.suppressed) << key << " " << c.window.count();
    EXPECT_EQ(hub->DrainBroadcast().size(), c.suppressed ? 0u : 1u) << key;
  }

  // Read or not, the earlier one answers inside the window; after it, a new one.
  const auto first = MustCreate({.type = "scheduler.completed", .title = "x", .dedup_key = "job", .dedup_window = 1h});
  ASSERT_TRUE(repo->MarkRead(Context(), first.id));
  clock->Advance(59min);
  EXPECT_EQ(MustCreate({.type = "scheduler.completed", .title = "x", .dedup_key = "job", .dedup_window = 1h}).id,
            first.id);
  // Another type under the same key is not a repeat.
  EXPECT_NE(MustCreate({.type = "scheduler.failed", .title = "x", .dedup_key = "job", .dedup_window = 1h}).id,
            first.id);
  // 59 and 2 minutes make 61, so the look-up now begins one minute after the first record was
  // created. The suppressed call stored nothing and so did not lengthen the window.
  clock->Advance(2min);
  EXPECT_NE(MustCreate({.type = "scheduler.completed", .title = "x", .dedup_key = "job", .dedup_window = 1h}).id,
            first.id);
}

TEST_F(NotificationTest, CreateRouteValidatesAndSuppressesRepeatsForAnHour) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"title":"t"})", 400, "参数错误: "},
      {R"({"type":"system","title":""})", 400, "参数错误: "},
      {R"({"type":"nope","title":"t"})", 400, "未知通知类型: nope"},
      {"{", 400, "参数错误: "},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/api/v4/notifications", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.JSON()["code"], 40001) << c.body;
    // rfind with position 0 can match only at the start, so this is a prefix test: the parameter
    // errors may go on with detail that is not pinned here.
    EXPECT_EQ(a.JSON()["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body;
  }
  EXPECT_EQ(StoredCount(), 0u);

  const std::string body =
      R"({"type":"share.completed","severity":"whatever","title":"t","dedup_key":"k","dedup_window_seconds":3600})";
  auto first = Call("POST", "/api/v4/notifications", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json n = first.JSON()["data"]["notification"];
  // Unlike the type, the severity is not held to a list; and the actor is "default", not the
  // token's user u1.
  EXPECT_EQ(n["severity"], "whatever");
  EXPECT_EQ(n["actor_user_id"], "default");
  EXPECT_EQ(n["payload"], "{}");
  clock->Advance(3599s);
  EXPECT_EQ(Call("POST", "/api/v4/notifications", body).JSON()["data"]["notification"]["id"], n["id"]);
  // 3599 seconds still fall inside the window of 3600; two more make 3601 and a new record.
  clock->Advance(2s);
  EXPECT_NE(Call("POST", "/api/v4/notifications", body).JSON()["data"]["notification"]["id"], n["id"]);

  // A window beyond any duration saturates instead of wrapping round.
  const std::string forever =
      R"({"type":"system","title":"t","dedup_key":"f","dedup_window_seconds":9223372036854775807})";
  const Json kept = Call("POST", "/api/v4/notifications", forever).JSON()["data"]["notification"];
  // A year on, the first record still answers: had the huge number wrapped to a negative window,
  // the repeat would have been stored.
  clock->Advance(24h * 365);
  EXPECT_EQ(Call("POST", "/api/v4/notifications", forever).JSON()["data"]["notification"]["id"], kept["id"]);
}

// The in-memory MarkRead keeps the first time when called again an hour later. Marking through the
// route differs: there a second call moves read_at, as ReadCountDeleteAndClear checks.
TEST(NotificationRecord, MarkReadSetsReadAtOnce) {
  Notification n;
  const Time first = Time::FromUnix(1700000000);
  MarkRead(n, first);
  EXPECT_TRUE(n.read);
  ASSERT_TRUE(n.read_at);
  MarkRead(n, first.Add(std::chrono::hours(1)));
  EXPECT_EQ(*n.read_at, first);
}

TEST_F(NotificationTest, ListLimitsAndBeforeBound) {
  // 205 records are more than the largest page of 200, so a full page proves the cut. One second
  // between them gives each its own created_at, which fixes the order and the paging bound.
  for (int i = 0; i < 205; ++i) {
    MustCreate({.title = "n" + std::to_string(i)});
    clock->Advance(1s);
  }
  struct Case {
    std::string query;
    size_t count;
  };
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 201 gives 50, not 200. A before
  // that holds only a date does not bound the list: the records are newer than it, yet three come
  // back.
  const Case cases[] = {{"", 50},          {"?limit=0", 50},  {"?limit=-1", 50}, {"?limit=201", 50},
                        {"?limit=200", 200}, {"?limit=3", 3}, {"?limit=3&before=2024-01-01", 3}};
  for (const auto& c : cases) {
    auto a = Call("GET", "/api/v4/notifications" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(a.JSON()["data"]["notifications"].size(), c.count) << c.query;
    EXPECT_EQ(a.JSON()["data"]["count"], c.count) << c.query;
  }
  // Newest first; the next page starts below the last created_at held.
  auto page = Call("GET", "/api/v4/notifications?limit=2").JSON()["data"]["notifications"];
  EXPECT_EQ(page[0]["title"], "n204");
  EXPECT_EQ(page[1]["title"], "n203");
  // The time carries its zone's offset: "+" must be escaped in a query.
  auto next = Call("GET", "/api/v4/notifications?limit=2&before=" +
                              net::QueryEscape(page[1]["created_at"].get<std::string>()));
  EXPECT_EQ(next.JSON()["data"]["notifications"][0]["title"], "n202") << next.body;

  // Text that does not parse is an error, while a number out of range, such as -1 above, quietly
  // gives the default.
  for (const std::string q : {"?limit=x", "?unread_only=maybe"}) {
    auto a = Call("GET", "/api/v4/notifications" + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.JSON()["message"].get<std::string>().rfind("参数错误: ", 0), 0u) << a.body;
  }
}

TEST_F(NotificationTest, ReadCountDeleteAndClear) {
  const auto a = MustCreate({.title = "a"});
  MustCreate({.type = "dag.completed", .title = "b"});
  EXPECT_EQ(Call("GET", "/api/v4/notifications/unread-count").JSON()["data"]["unread_count"], 2);

  ASSERT_EQ(Call("POST", "/api/v4/notifications/" + a.id + "/read").JSON()["data"]["message"], "已标记为已读");
  auto first = repo->Get(Context(), a.id);
  ASSERT_TRUE(first && first->read && first->read_at);
  ASSERT_EQ(Call("POST", "/api/v4/notifications/" + a.id + "/read").status, 200);
  auto second = repo->Get(Context(), a.id);
  ASSERT_TRUE(second && second->read_at);
  // Marking a read record again succeeds and moves read_at forward. The fake clock has not moved
  // in this test, so the time comes from storage and not from the service's clock.
  EXPECT_TRUE(second->read_at->After(*first->read_at));

  auto unread = Call("GET", "/api/v4/notifications?unread_only=true&type=dag.completed").JSON()["data"];
  EXPECT_EQ(unread["count"], 1);
  EXPECT_EQ(Call("GET", "/api/v4/notifications?unread_only=true&type=system").JSON()["data"]["count"], 0);

  // Unknown ids are no error.
  EXPECT_EQ(Call("POST", "/api/v4/notifications/no-such-id/read").status, 200);
  auto del = Call("DELETE", "/api/v4/notifications/no-such-id");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.JSON()["data"]["message"], "已删除");

  EXPECT_EQ(Call("POST", "/api/v4/notifications/read-all").JSON()["data"]["message"], "全部已读");
  EXPECT_EQ(Call("GET", "/api/v4/notifications/unread-count").JSON()["data"]["unread_count"], 0);
  EXPECT_EQ(Call("POST", "/api/v4/notifications/clear-dismissed").JSON()["data"]["message"], "已清空已关闭通知");
  EXPECT_EQ(StoredCount(), 2u);  // nothing this system writes is dismissed

  ASSERT_EQ(Call("DELETE", "/api/v4/notifications/" + a.id).status, 200);
  EXPECT_EQ(Call("GET", "/api/v4/notifications").JSON()["data"]["count"], 1);

  // A caller without a tenant.
  for (const auto& [method, path] : {std::pair{"POST", "/api/v4/notifications"}, std::pair{"GET", "/api/v4/notifications"},
                                     std::pair{"GET", "/api/v4/notifications/unread-count"},
                                     std::pair{"POST", "/api/v4/notifications/read-all"},
                                     std::pair{"POST", "/api/v4/notifications/clear-dismissed"}}) {
    // The empty tenant goes into a properly signed token, so the answer is 403 for the missing
    // tenant and not a failed login.
    auto r = Call(method, path, R"({"type":"system","title":"t"})", "");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.JSON()["message"], "租户 ID 缺失") << path;
  }
}

TEST_F(NotificationTest, StorageFailuresAnswer500WithTheirText) {
  // Dropping the table makes the repository calls below fail while the routes, the service and the
  // login go on working, so each error starts in storage.
  ASSERT_TRUE(db_->Exec(Context(), "DROP TABLE notifications", {}));
  struct Case {
    std::string method, path, prefix, log;
  };
  const Case cases[] = {
      {"POST", "/api/v4/notifications", "创建失败: ", "notification create failed"},
      {"GET", "/api/v4/notifications", "查询失败: ", "notification list failed"},
      {"GET", "/api/v4/notifications/unread-count", "查询失败: ", "notification count unread failed"},
      {"POST", "/api/v4/notifications/x/read", "标记失败: ", "notification mark read failed"},
      {"POST", "/api/v4/notifications/read-all", "标记失败: ", "notification mark all read failed"},
      {"DELETE", "/api/v4/notifications/x", "删除失败: ", "notification delete failed"},
      {"POST", "/api/v4/notifications/clear-dismissed", "清空失败: ", "notification clear dismissed failed"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, R"({"type":"system","title":"t"})");
    EXPECT_EQ(a.status, 500) << c.path;
    EXPECT_EQ(a.JSON()["code"], 50000) << c.path;
    EXPECT_EQ(a.JSON()["message"].get<std::string>().rfind(c.prefix, 0), 0u) << a.body;
    // Longer than the prefix means some error text follows it; the wording is left open because it
    // comes from storage.
    EXPECT_GT(a.JSON()["message"].get<std::string>().size(), c.prefix.size()) << a.body;
    EXPECT_FALSE(cap->Find({c.log}).empty()) << c.log;
  }
  // The service writes its own line with the actor, apart from the one looked up in the loop; the
  // colon after "notification" tells them apart.
  EXPECT_FALSE(cap->Find({"notification: create failed", "\"actor\":\"default\""}).empty());
  EXPECT_TRUE(hub->DrainBroadcast().empty());
}

// The routes can be mounted without a service and then answer 503. The fixture always has one, so
// this test builds its own engine; its token is valid, so the requests get past the login to the
// handler.
TEST(NotificationNoService, EveryRouteAnswers503) {
  auto jwt = auth::NewJWTService("notification-test-secret-0123456789");
  net::Engine engine;
  engine.Use(middleware::RequestID);
  auto v4 = engine.Group("/api/v4", middleware::AuthRequired(jwt));
  MountNotificationRoutes(v4, NewNotificationHandler(nullptr, logging::Logger()));
  const std::string bearer =
      "Bearer " + jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
  for (const auto& [method, path] :
       {std::pair{"POST", "/api/v4/notifications"}, std::pair{"GET", "/api/v4/notifications"},
        std::pair{"GET", "/api/v4/notifications/unread-count"}, std::pair{"POST", "/api/v4/notifications/x/read"},
        std::pair{"POST", "/api/v4/notifications/read-all"}, std::pair{"DELETE", "/api/v4/notifications/x"},
        std::pair{"POST", "/api/v4/notifications/clear-dismissed"}}) {
    auto a = net::testing::Serve(engine, {.method = method,
                                          .target = path,
                                          .header = {{"Authorization", bearer}},
                                          .body = R"({"type":"system","title":"t"})"});
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50300) << path;
    EXPECT_EQ(a.JSON()["message"], "通知服务未注入") << path;
  }
  auto none = Service(nullptr, nullptr, logging::Logger()).Create(Context(), {.tenant_id = "t", .actor_user_id = "a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "notification: service not initialized");
}

// The event over real WebSocket connections: a caller with an account
// reaches only that account's pages; a background notice (no account)
// reaches every page of the tenant, and every account sees it listed.
TEST_F(NotificationTest, EventsReachTheAccountOrTheWholeTenant) {
  // Here the loop does run, on a thread of its own, and takes the events to the sockets;
  // cancelling loop_ctx ends it.
  auto [loop_ctx, stop_loop] = WithCancel(Context::Background());
  std::thread loop([h = hub, c = loop_ctx] { h->Run(c); });
  net::testing::LoopbackServer srv;
  srv.engine->Use(middleware::RequestID);
  // The token arrives only in the query, so AuthRequired must run before stripWSQueryToken.
  srv.engine->GET("/ws", middleware::AuthRequired(jwt), ws::stripWSQueryToken, ws::ServeWSHandler(hub));
  auto v4 = srv.engine->Group("/api/v4", middleware::AuthRequired(jwt));
  MountNotificationRoutes(v4, NewNotificationHandler(service, logging::Logger()));
  ASSERT_TRUE(srv.Start());

  auto dial = [&](const std::string& account) {
    net::DialOptions opts;
    opts.header.Set("Origin", "http://localhost:5173");
    const std::string token = jwt->GenerateTokenPairForAccount("u-" + account, "default", "user", account)
                                  .value()
                                  .access_token;
    auto ws = net::Dial(Context::Background(), srv.WSURL("/ws?token=" + token), opts);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? *ws : nullptr;
  };
  // The deadline turns an event that never comes into an error after 10 seconds instead of a hang.
  auto read = [](const std::shared_ptr<net::WebSocket>& ws) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto m = ws->ReadMessage();
    return m ? Json::parse(m->data) : Json("<" + m.error().message() + ">");
  };
  auto a = dial("acc-a");
  auto b = dial("acc-b");
  ASSERT_TRUE(a && b);
  // A dial may return before the hub has registered the connection. Without this wait an event
  // could be broadcast too early and reach no one.
  ASSERT_TRUE(hub->AwaitConnCount(2, 10s));

  // Call posts to the fixture's in-process engine, not to srv. The event still reaches the sockets
  // because both engines share one service and hub.
  auto posted = Call("POST", "/api/v4/notifications", R"({"type":"system","title":"mine"})", "default", "acc-a");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.JSON()["data"]["notification"]["account_id"], "acc-a");
  // A bare Context carries no account, so the record is stored without one and goes to the whole
  // tenant.
  const auto background = MustCreate({.type = "scheduler.completed", .title = "job done"});
  EXPECT_EQ(background.account_id, "");

  const Json to_a = read(a);
  EXPECT_EQ(to_a["type"], "notification.created");
  EXPECT_EQ(to_a["data"]["title"], "mine");
  EXPECT_EQ(to_a["data"]["payload"], "{}");
  EXPECT_EQ(read(a)["data"]["title"], "job done");
  EXPECT_EQ(read(b)["data"]["title"], "job done");  // b's first frame: it never saw "mine"

  // Account b lists the tenant-wide notice but not a's own.
  auto listed = Call("GET", "/api/v4/notifications", "", "default", "acc-b").JSON()["data"]["notifications"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "job done");

  a->Close();
  b->Close();
  srv.Stop();
  // The loop must be cancelled before the join, which would otherwise wait forever, and the join
  // must come before loop is destroyed, since destroying a joinable std::thread ends the program.
  stop_loop();
  loop.join();
}

}  // namespace
}  // namespace tovarin::planning::notification
