// The browser API end to end with Debian's chromium: real access tokens
// and tickets over a loopback server, pages from a loopback fixture site.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <thread>

#include "browser/handler.hpp"
#include "browser/testing.hpp"
#include "common/env.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"

namespace tovarin::browser {
namespace {

using testing::kChromium;

// The article feeds the read test. There is exactly one button, so the snapshot test can pick its
// number by tag alone; a second one would make that choice depend on element order.
const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title></head><body>"
    "<article><h1>Fixture page</h1><p>" "The quick brown fox jumps over the lazy dog. "
    "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.</p></article>"
    "<button id=\"go\" onclick=\"document.getElementById('out').textContent='clicked'\">Go</button>"
    "<div id=\"out\">waiting</div></body></html>";

// Waits for a condition the server side reaches on its own threads.
template <class F>
bool Eventually(F f) {
  // 1000 tries of 10 ms give the condition about 10 s of real time; the fake clock does not move.
  // The last look after the loop catches a change made during the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// The size check comes first so that bytes[0] exists. The first byte tells JPEG from PNG, which
// starts with 0x89, and stb_image then has to find a header with a real size.
bool IsJPEG(const std::string& bytes) {
  int w = 0, h = 0, n = 0;
  return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
         stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                               &h, &n) == 1 &&
         w > 0 && h > 0;
}

// SetUp gives the middleware the same jwt_ and tickets_ that the helpers use, so the bearer token
// of Post and the tickets of View are accepted. Idle times run on clock_, which moves only when a
// test advances it.
class BrowserAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once with router_ and server_ still null. GoogleTest calls TearDown
    // all the same, hence the null checks there.
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    SetBrowserStartWaitForTests(std::chrono::seconds(60));  // many browsers start at once
    env_.Set("TOVARIN_BROWSER_PATH", kChromium);
    // The fixture site is on loopback, which the URL guard otherwise refuses. The two variables
    // below are unset so that the machine's environment cannot steer the tests away from the local
    // browser.
    env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", "1");
    env_.Set("TOVARIN_BROWSER_FORCE_FALLBACK", std::nullopt);
    env_.Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
    HandlerOptions opts;
    opts.clock = clock_;
    router_ = NewRouter({}, opts);
    auto engine = std::make_shared<net::Engine>();
    engine->Use(middleware::RequestID);
    engine->GET("/page", [](net::Request& c) { c.Data(200, "text/html; charset=utf-8", kPage); });
    router_->RegisterRoutes(*engine, middleware::AuthRequired(jwt_), middleware::WSTicketAuthFor(tickets_));
    server_ = std::make_unique<net::testing::LoopbackServer>(engine);
    ASSERT_TRUE(server_->Start());
    auto pair = jwt_->GenerateTokenPairForAccount("u1", "default", "user", "");
    ASSERT_TRUE(pair);
    token_ = pair->access_token;
  }
  void TearDown() override {
    if (router_) {
      EXPECT_TRUE(H().Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    if (server_) server_->Stop();
  }
  Handler& H() { return *router_->handler(); }

  struct Reply {
    int status = 0;
    std::string type;
    std::string body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, so the tests
    // assert the status before they index into it.
    Json JSON() const { return Json::parse(body, nullptr, false); }
  };
  Reply Post(const std::string& path, const Json& body, const std::string& key = "k") {
    net::Client client;
    net::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL("/api/v4/browser" + path);
    req.header.Set("Authorization", "Bearer " + token_);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-Session-Id", key);
    req.body = body.dump();
    req.timeout = std::chrono::seconds(60);
    auto resp = client.Do(Context(), req);
    // A transport failure is reported here and yields status 0, so the caller's own status check
    // fails too.
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    return {resp->status, resp->header.Get("Content-Type"), resp->body};
  }
  std::shared_ptr<net::WebSocket> View(const std::string& key) {
    net::DialOptions opts;
    opts.header.Set("Origin", server_->URL(""));
    auto [ticket, exp] = tickets_->Issue();
    auto ws = net::Dial(Context(), server_->WSURL("/api/v4/browser/cast?ticket=" + ticket + "&session_id=" + key), opts);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return ws ? *ws : nullptr;
  }
  std::string Page() { return server_->URL("/page"); }

  // Declared first and so destroyed last: the overrides outlive the router and the server.
  ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<auth::JWTService> jwt_ = auth::NewJWTService("0123456789abcdef0123456789abcdef");
  std::shared_ptr<middleware::WSTicketStore> tickets_ = middleware::NewWSTicketStore();
  std::shared_ptr<Router> router_;
  std::unique_ptr<net::testing::LoopbackServer> server_;
  std::string token_;
};

TEST_F(BrowserAPI, ReadSnapshotActByNumberAndMarkedScreenshot) {
  auto read = Post("/read", {{"url", Page()}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.JSON()["data"]["title"], "Fixture");
  EXPECT_NE(read.JSON()["data"]["text"].get<std::string>().find("quick brown fox"), std::string::npos);

  auto snap = Post("/snapshot", {{"url", Page()}});
  ASSERT_EQ(snap.status, 200) << snap.body;
  auto data = snap.JSON()["data"];
  ASSERT_TRUE(data.contains("element_token"));
  // Stays 0 when no button is listed, and the assertion after the loop then ends the test before
  // any click.
  int64_t ref = 0;
  for (const auto& e : data["elements"]) {
    if (e["tag"] == "button") ref = e["ref"];
  }
  ASSERT_GT(ref, 0) << data.dump();
  auto act = Post("/act", {{"action", "click"}, {"ref", ref}, {"element_token", data["element_token"]}});
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(Post("/act", {{"action", "scroll"}, {"y", 10}}).status, 200);

  // A newer snapshot makes the first token stale.
  clock_->Advance(std::chrono::seconds(1));
  auto snap2 = Post("/snapshot", {});
  ASSERT_EQ(snap2.status, 200);
  auto stale = Post("/act", {{"action", "click"}, {"ref", ref}, {"element_token", data["element_token"]}});
  EXPECT_EQ(stale.status, 409);

  auto shot = Post("/screenshot", {{"url", Page()}, {"som", true}});
  ASSERT_EQ(shot.status, 200);
  EXPECT_EQ(shot.type, "image/png");
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(shot.body.data()), static_cast<int>(shot.body.size()),
                                  &w, &h, &n),
            1);
  EXPECT_EQ(w, kWindowWidth);
  auto plain = Post("/screenshot", {{"url", Page()}});
  EXPECT_EQ(plain.type, "image/jpeg");
}

TEST_F(BrowserAPI, ScreencastFramesViewersAndIdleStop) {
  ASSERT_EQ(Post("/read", {{"url", Page()}}, "a").status, 200);
  auto v1 = View("a");
  ASSERT_TRUE(v1);
  for (int i = 0; i < 3; ++i) {
    auto m = v1->ReadMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->binary);
    EXPECT_TRUE(IsJPEG(m->data));
  }
  EXPECT_TRUE(H().caster()->IsActive());
  // Messages from a viewer are ignored.
  ASSERT_TRUE(v1->WriteText("hello"));
  // A second viewer with another key sees the same cast; no session is made for it.
  auto v2 = View("b");
  ASSERT_TRUE(v2);
  auto m2 = v2->ReadMessage();
  ASSERT_TRUE(m2);
  EXPECT_TRUE(IsJPEG(m2->data));
  EXPECT_EQ(H().PoolSize(), 1u);
  EXPECT_TRUE(v1->ReadMessage());

  // While a cast runs, idle sessions are kept.
  clock_->Advance(std::chrono::seconds(301));
  EXPECT_EQ(H().PoolSize(), 1u);

  v1->Close();
  v2->Close();
  // The server handles the closes on its own threads, and Unsubscribe removes the viewer before it
  // arms the countdown. Advancing fake time between those two steps would start the 10 s too late,
  // so the test waits for both.
  ASSERT_TRUE(Eventually([&] { return H().caster()->Subscribers() == 0 && H().caster()->IdleCountdownArmed(); }));
  clock_->Advance(std::chrono::seconds(5));
  auto v3 = View("a");  // arrives 5 s after the last one left
  ASSERT_TRUE(v3);
  // Subscribe cancels the countdown before it adds the viewer, so a count of 1 proves the old
  // timer is gone. Fake time then reaches 15 s after the departure, past the old 10 s limit, and
  // the cast must still run.
  ASSERT_TRUE(Eventually([&] { return H().caster()->Subscribers() == 1; }));
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(H().caster()->IsActive());
  EXPECT_TRUE(v3->ReadMessage());
  v3->Close();
  ASSERT_TRUE(Eventually([&] { return H().caster()->Subscribers() == 0 && H().caster()->IdleCountdownArmed(); }));
  // Both sides of the limit: active at 9 s, stopped at 10 s. No wait follows the second step, so
  // the timer callback must have run by the time Advance returns.
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_TRUE(H().caster()->IsActive());
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(H().caster()->IsActive());

  // A restart on the same tab adds no second listener.
  auto v4 = View("a");
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v4->ReadMessage());
  EXPECT_TRUE(H().caster()->IsActive());
  // StopScreencast leaves castListenCtx_ set, so the restart finds the same tab there and skips
  // AddListener.
  EXPECT_EQ(H().caster()->ListenersRegistered(), 1);
  v4->Close();
}

TEST_F(BrowserAPI, FallbackViewerIsClosedAndNoCastStarts) {
  // Set after SetUp but before the first request, so the session for this key is made under it.
  env_.Set("TOVARIN_BROWSER_FORCE_FALLBACK", "1");
  auto v = View("fb");
  ASSERT_TRUE(v);
  // The dial itself succeeds; the refusal shows only as a failed first read.
  auto m = v->ReadMessage();
  EXPECT_FALSE(m);
  EXPECT_FALSE(H().caster()->IsActive());
}

}  // namespace
}  // namespace tovarin::browser
