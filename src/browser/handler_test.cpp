// The pool and the JSON endpoints through the in-process request helper,
// over sessions from a counting factory and an injected clock.
#include "browser/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "browser/testing.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"

namespace tovarin::browser {
namespace {

using net::testing::Call;
using net::testing::Serve;

// Only the four signature bytes are real, so the type check reports JPEG while decoding the
// picture fails. The screenshot test depends on both.
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + "not really a picture";

// What the fake sessions answer; shared by every session of a factory.
struct Script {
  // The sessions hold this script by pointer and read it at call time, so a test can change an
  // answer midway and sessions already in the pool give the new one.
  Status start;
  Status navigate;
  Status act;
  Result<std::vector<InteractiveElement>> snapshot = std::vector<InteractiveElement>{};
  // The 13 is the length of "readable text". The text and the title "R" differ from what Extract
  // and PageTitle return, so an answer shows which extraction path produced it.
  Result<ReadableResult> readable = ReadableResult{"R", "readable text", 13, false};
  Result<std::string> screenshot = kJPEG;
  Result<std::vector<SelfTestResult>> selftest = std::vector<SelfTestResult>{};
};

// A session without a browser: it writes page operations into an ordered log and answers from the
// shared Script. Start, Stop, PageTitle, PageURL and EvaluateJS are not logged, so the call lists
// expected by the tests leave them out. The counters and flags are atomic because stops can happen
// on a background task while the test thread reads them.
class fakeSession : public BrowserSession {
 public:
  fakeSession(std::shared_ptr<Script> s, int n) : script(std::move(s)), num(n) {}
  std::shared_ptr<Script> script;
  int num;
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> ended{false};
  std::atomic<int> stops{0};
  std::atomic<int> snapshotMax{-999};

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so the caller can compare it while requests on other
  // threads keep logging.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The quotes around the text keep an empty one visible in the log: a double click on ref 2 reads
  // "ActByRef double_click 2 ''".
  Status ActByRef(const Context&, const std::string& a, int64_t ref, const std::string& text) override {
    note(fmt::format("ActByRef {} {} '{}'", a, ref, text));
    return script->act;
  }
  Status Click(const Context&, const std::string& s) override { return noteAct("Click " + s); }
  Status DoubleClick(const Context&, const std::string& s) override { return noteAct("DoubleClick " + s); }
  Status EvaluateJS(const Context&, const std::string&, Json*) override { return Ok(); }
  Result<std::string> Extract(const Context&, const std::string& sel) override {
    note("Extract '" + sel + "'");
    return std::string("plain text");
  }
  Result<ReadableResult> ExtractReadable(const Context&) override {
    note("ExtractReadable");
    return script->readable;
  }
  Status Navigate(const Context&, const std::string& url, std::chrono::nanoseconds) override {
    note("Navigate " + url);
    return script->navigate;
  }
  Result<std::string> PageTitle(const Context&) override { return std::string("T"); }
  Result<std::string> PageURL(const Context&) override { return std::string(); }
  Status RightClick(const Context&, const std::string& s) override { return noteAct("RightClick " + s); }
  Result<std::vector<SelfTestResult>> RunSelfTest(const Context&, const std::string& base,
                                                  const std::vector<SelfTestPage>& pages, SelfTestProgress) override {
    note(fmt::format("RunSelfTest {} {}", base, pages.size()));
    return script->selftest;
  }
  Result<std::string> Screenshot(const Context&, int q) override {
    note(fmt::format("Screenshot {}", q));
    return script->screenshot;
  }
  Status Scroll(const Context&, int64_t x, int64_t y) override { return noteAct(fmt::format("Scroll {} {}", x, y)); }
  // Logs the user name but not the password, and reports a login that did not succeed rather than
  // an error.
  Result<bool> SelfTestLogin(const Context&, const std::string&, const std::string& u, const std::string&) override {
    note("SelfTestLogin " + u);
    return false;
  }
  // Logs the limit it was given but does not apply it; the scripted list comes back whole. The
  // truncation test needs this to choose the limit and the returned count separately.
  Result<std::vector<InteractiveElement>> Snapshot(const Context&, int max) override {
    note(fmt::format("Snapshot {}", max));
    return script->snapshot;
  }
  Status Start(const Context&) override { return script->start; }
  // Counted instead of logged, so tests can tell one stop from a repeated one.
  Status Stop() override {
    stops++;
    return Ok();
  }
  Status SubmitForm(const Context&, const std::string& s) override { return noteAct("SubmitForm " + s); }
  Status TypeText(const Context&, const std::string& s, const std::string& t) override {
    return noteAct("TypeText " + s + " '" + t + "'");
  }
  bool BrowserEnded() override { return ended; }

 private:
  // Logs before answering, so an action scripted to fail still leaves its entry.
  Status noteAct(std::string c) {
    note(std::move(c));
    return script->act;
  }
};

// A handler over counting fake sessions, its routes on an engine with the
// request-id step (no token check unless asked).
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Guards made, which the factory fills on request threads. Both are declared before router, so
  // they are destroyed after it and the factory's captured pointer stays good while the router
  // goes away.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<fakeSession>> made;
  std::shared_ptr<Router> router;
  net::Engine engine;

  explicit Fixture(net::Handler auth = {}, net::Handler ticket = {}) {
    HandlerOptions opts;
    opts.clock = clock;
    // Runs once per session the handler creates, possibly from several requests at once, hence the
    // lock. A session's num equals its index in made. The lambda captures this, so the Fixture
    // must stay where it was built.
    opts.sessionFactory = [this](logging::Logger) {
      std::lock_guard lock(mu);
      auto s = std::make_shared<fakeSession>(script, static_cast<int>(made.size()));
      made.push_back(s);
      return s;
    };
    router = NewRouter({}, opts);
    // Supplies the request id that a request without a session key is pooled under.
    engine.Use(middleware::RequestID);
    router->RegisterRoutes(engine, std::move(auth), std::move(ticket));
  }
  Handler& h() { return *router->handler(); }
  // Counts sessions ever created, including evicted ones and those whose start failed, so it can
  // exceed PoolSize().
  size_t Made() {
    std::lock_guard lock(mu);
    return made.size();
  }
  // Indexes by creation order, not by key. An index that was never created throws
  // std::out_of_range.
  std::shared_ptr<fakeSession> Session(size_t i) {
    std::lock_guard lock(mu);
    return made.at(i);
  }
  // Takes the header by value, so adding the content type leaves the caller's copy alone.
  net::testing::Answer Post(const std::string& path, const std::string& body, net::Header header = {}) {
    header.Set("Content-Type", "application/json");
    return Serve(engine, Call{.method = "POST", .target = "/api/v4/browser" + path, .header = header, .body = body});
  }
  net::testing::Answer PostKey(const std::string& path, const std::string& body, const std::string& key) {
    net::Header hd;
    hd.Set("X-Session-Id", key);
    return Post(path, body, hd);
  }
};

// Waits for a background stop (an evicted or replaced session).
bool AwaitStops(const std::shared_ptr<fakeSession>& s, int n) {
  // Polls in real time, for up to 500 × 10 ms = 5 s, because advancing the fake clock does not
  // wait for a background task. The count is read once more after the loop to decide the result.
  for (int i = 0; i < 500 && s->stops < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s->stops >= n;
}

const std::string kReadBody = R"({"url":"http://127.0.0.1:9/p"})";

class HandlerTest : public ::testing::Test {
 protected:
  // The request URLs here use the loopback address, and the tests expect them to pass the URL
  // check. gtest builds a new fixture object for each test, so the variable is set before the body
  // runs.
  ScopedEnv env_{"TOVARIN_BROWSER_ALLOW_PRIVATE", "1"};
};

TEST_F(HandlerTest, SessionKeysPickThePooledSession) {
  Fixture f;
  EXPECT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  EXPECT_EQ(f.PostKey("/read", kReadBody, "b").status, 200);
  EXPECT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  // Two keys gave two sessions; the second request for "a" reused the first.
  EXPECT_EQ(f.Made(), 2u);
  // No key: a session of its own per request id.
  EXPECT_EQ(f.Post("/read", kReadBody).status, 200);
  EXPECT_EQ(f.Post("/read", kReadBody).status, 200);
  // Two from the keys and one for each keyless request, since each of those has its own request
  // id.
  EXPECT_EQ(f.Made(), 4u);
  EXPECT_EQ(f.h().PoolSize(), 4u);
  // The query parameter beats the header.
  net::Header hd;
  hd.Set("X-Session-Id", "b");
  hd.Set("Content-Type", "application/json");
  auto a = Serve(f.engine, Call{.method = "POST", .target = "/api/v4/browser/read?session_id=a", .header = hd,
                                .body = kReadBody});
  EXPECT_EQ(a.status, 200);
  // Still four: the header said "b" and the query said "a", and both already exist. The call
  // counts below show which one was used.
  EXPECT_EQ(f.Made(), 4u);
  // Three reads of a (navigate and read each) against one of b.
  EXPECT_EQ(f.Session(0)->Calls().size(), 6u);
  // One navigation and one extraction. Had the header won, this would be 4 and the count for "a"
  // would also be 4.
  EXPECT_EQ(f.Session(1)->Calls().size(), 2u);
}

TEST_F(HandlerTest, FullPoolEvictsTheEarliestCreatedEvenIfJustUsed) {
  Fixture f;
  // Fills the pool to defaultSessionMaxSize. The one-second steps give each session a distinct
  // creation time, and their total of 50 s stays below the 300 s idle limit, so no session expires
  // during the test.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(f.PostKey("/read", kReadBody, fmt::format("k{}", i)).status, 200);
    f.clock->Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(f.PostKey("/read", kReadBody, "k0").status, 200);  // just used
  // The 51st key forces an eviction. k0 was created first and goes, although it was used a moment
  // ago.
  ASSERT_EQ(f.PostKey("/read", kReadBody, "k50").status, 200);
  EXPECT_TRUE(AwaitStops(f.Session(0), 1));
  // By last use k1 would be the oldest at this point, so its survival shows that creation time
  // decides.
  EXPECT_EQ(f.Session(1)->stops, 0);
  EXPECT_EQ(f.h().PoolSize(), 50u);
  // k0 comes back as a new session, evicting k1.
  ASSERT_EQ(f.PostKey("/read", kReadBody, "k0").status, 200);
  // The first 50, then k50, then the second session for k0.
  EXPECT_EQ(f.Made(), 52u);
  EXPECT_TRUE(AwaitStops(f.Session(1), 1));
  EXPECT_EQ(f.h().PoolSize(), 50u);
}

TEST_F(HandlerTest, IdleSessionsStopAfterTheirTTLCountedFromLastUse) {
  Fixture f;
  ASSERT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  f.clock->Advance(std::chrono::seconds(200));
  ASSERT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);  // re-armed
  // Now 499 s after creation but 299 s after the last use, so the session must still be there. One
  // more second reaches the 300 s limit.
  f.clock->Advance(std::chrono::seconds(299));
  EXPECT_EQ(f.Session(0)->stops, 0);
  EXPECT_EQ(f.h().PoolSize(), 1u);
  f.clock->Advance(std::chrono::seconds(1));
  // Checked without AwaitStops: the idle stop is expected to be complete when Advance returns.
  EXPECT_EQ(f.Session(0)->stops, 1);
  EXPECT_EQ(f.h().PoolSize(), 0u);
}

TEST_F(HandlerTest, SimultaneousFirstRequestsOfOneKeyStartOneSession) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(f.PostKey("/read", kReadBody, "same").status, 200); });
  for (auto& t : threads) t.join();
  // Made counts factory calls, so a duplicate session that was created and then dropped would fail
  // this too, not just one left in the pool.
  EXPECT_EQ(f.Made(), 1u);
}

TEST_F(HandlerTest, FailedStartStoresNothingAndTheNextRequestTriesAgain) {
  Fixture f;
  f.script->start = Fail("no browser");
  auto a = f.PostKey("/read", kReadBody, "a");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["code"], 50001);
  EXPECT_EQ(a.JSON()["message"], "浏览器会话不可用: no browser");
  EXPECT_EQ(f.h().PoolSize(), 0u);
  f.script->start = Ok();
  EXPECT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  // The failed attempt also went through the factory, which is why two were made while only one is
  // pooled.
  EXPECT_EQ(f.Made(), 2u);
  EXPECT_EQ(f.h().PoolSize(), 1u);
}

TEST_F(HandlerTest, SessionWhoseBrowserEndedIsReplaced) {
  Fixture f;
  ASSERT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  // Simulates a browser that died while its session was pooled. The next request for the key has
  // to notice this through BrowserEnded.
  f.Session(0)->ended = true;
  ASSERT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  EXPECT_EQ(f.Made(), 2u);
  EXPECT_TRUE(AwaitStops(f.Session(0), 1));
  EXPECT_EQ(f.h().PoolSize(), 1u);
  EXPECT_EQ(f.Session(1)->Calls().front(), "Navigate http://127.0.0.1:9/p");
  // The old entry's idle timer no longer touches the new session.
  f.clock->Advance(std::chrono::seconds(300));
  // This stop comes from the new session's own timer. The clock did not move between the two
  // requests, so the old and the new deadline both fall on the 300 s mark, and exactly one stop
  // each shows that neither session was stopped twice.
  EXPECT_EQ(f.Session(1)->stops, 1);
  EXPECT_EQ(f.Session(0)->stops, 1);
}

TEST_F(HandlerTest, ShutdownStopsEveryPooledSession) {
  Fixture f;
  ASSERT_EQ(f.PostKey("/read", kReadBody, "a").status, 200);
  ASSERT_EQ(f.PostKey("/read", kReadBody, "b").status, 200);
  // The deadline is on the real steady clock, not the fake one, because Shutdown waits for actual
  // tasks.
  ASSERT_TRUE(f.h().Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // No polling needed: Shutdown stops the pooled sessions and waits for its tasks before it
  // returns.
  EXPECT_EQ(f.Session(0)->stops, 1);
  EXPECT_EQ(f.Session(1)->stops, 1);
  // After shutdown a new key is refused before the factory is called, so the count below stays at
  // 2.
  EXPECT_EQ(f.PostKey("/read", kReadBody, "c").status, 503);
  EXPECT_EQ(f.Made(), 2u);
}

// Pins down how an action and its target become session calls. Action names match in any letter
// case, a nonzero ref wins over a selector, and ref 0 counts as absent. Scroll ignores the ref and
// takes a missing x as 0. A url is opened before the action runs, so the unknown "Hover" is
// refused only after its navigation. Navigate itself opens the page once and ignores the element
// token.
TEST_F(HandlerTest, ActDispatchTable) {
  struct Case {
    std::string body;
    int status;
    std::string message;              // of a refusal
    std::vector<std::string> calls;   // of the session, in order
  };
  // The tail shared by the missing-target refusals; each row puts its action name in front.
  const std::string sel_refused = " 操作需要 selector 或 ref 参数";
  const std::vector<Case> cases = {
      {R"({"action":"CLICK","selector":"#b"})", 200, "", {"Click #b"}},
      {R"({"action":"Double_Click","ref":2})", 200, "", {"ActByRef double_click 2 ''"}},
      {R"({"action":"right_click","selector":"#b"})", 200, "", {"RightClick #b"}},
      {R"({"action":"type","ref":3,"selector":"#s","text":"hi"})", 200, "", {"ActByRef type 3 'hi'"}},
      {R"({"action":"type","selector":"#s"})", 200, "", {"TypeText #s ''"}},
      {R"({"action":"submit","selector":"form"})", 200, "", {"SubmitForm form"}},
      {R"({"action":"click","ref":0})", 400, "click" + sel_refused, {}},
      {R"({"action":"double_click"})", 400, "double_click" + sel_refused, {}},
      {R"({"action":"right_click"})", 400, "right_click" + sel_refused, {}},
      {R"({"action":"type","text":"x"})", 400, "type" + sel_refused, {}},
      {R"({"action":"submit"})", 400, "submit" + sel_refused, {}},
      {R"({"action":"scroll","ref":3,"y":400})", 200, "", {"Scroll 0 400"}},
      {R"({"action":"navigate"})", 400, "navigate 操作需要 url 参数", {}},
      {R"({"action":"navigate","url":"http://127.0.0.1:9/n","element_token":"stale"})", 200, "",
       {"Navigate http://127.0.0.1:9/n"}},
      {R"({"action":"click","url":"http://127.0.0.1:9/n","ref":4})", 200, "",
       {"Navigate http://127.0.0.1:9/n", "ActByRef click 4 ''"}},
      {R"({"action":"Hover","url":"http://127.0.0.1:9/n"})", 400,
       "不支持的 action: Hover（支持: click/double_click/right_click/type/scroll/navigate/submit）",
       {"Navigate http://127.0.0.1:9/n"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    // A new pool per row, so session 0's log holds the calls of that row alone.
    Fixture f;
    auto a = f.PostKey("/act", c.body, "k");
    EXPECT_EQ(a.status, c.status);
    auto j = a.JSON();
    if (c.status == 200) {
      EXPECT_EQ(j["code"], 0);
      EXPECT_FALSE(j.contains("message"));
      auto sent = Json::parse(c.body);
      // The answer echoes the action as it was sent, such as "CLICK", even though the dispatch
      // lowers its case.
      EXPECT_EQ(j["data"]["action"], sent["action"]);
      // Fields missing from the body are echoed with their defaults, 0 for the ref and an empty
      // selector.
      EXPECT_EQ(j["data"]["ref"], sent.value("ref", 0));
      EXPECT_EQ(j["data"]["selector"], sent.value("selector", ""));
      EXPECT_EQ(j["data"]["ok"], true);
    } else {
      EXPECT_EQ(j["code"], 40001);
      EXPECT_EQ(j["message"], c.message);
      EXPECT_FALSE(j.contains("data"));
    }
    // Rows refused for a missing target or url never create a session. Session(0) would throw
    // there, so an empty list stands in for the log.
    EXPECT_EQ(f.Made() ? f.Session(0)->Calls() : std::vector<std::string>{}, c.calls);
  }
}

TEST_F(HandlerTest, ActFailuresNameTheActionAndTheTarget) {
  Fixture f;
  f.script->act = Fail("gone");
  // The message uses the lower-case action name and adds "by ref" only when the target was a ref.
  EXPECT_EQ(f.PostKey("/act", R"({"action":"Click","ref":1})", "k").JSON()["message"], "click by ref 失败: gone");
  EXPECT_EQ(f.PostKey("/act", R"({"action":"type","selector":"i"})", "k").JSON()["message"], "type 失败: gone");
  // Scroll needs no target or distance, so this request reaches the session and fails there with
  // 503 instead of being refused with 400.
  auto a = f.PostKey("/act", R"({"action":"scroll"})", "k");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["message"], "scroll 失败: gone");
  // The action is still scripted to fail as well, so getting the navigation message shows that a
  // failed navigation ends the request before the action.
  f.script->navigate = Fail("dns");
  EXPECT_EQ(f.PostKey("/act", R"({"action":"scroll","url":"http://127.0.0.1:9/"})", "k").JSON()["message"],
            "导航失败: dns");
}

TEST_F(HandlerTest, ElementTokenChecks) {
  Fixture f;
  // Generated with "other" while the requests use the session key "k". The rows that expect 200
  // show that this difference does not matter to the check.
  const std::string valid = f.h().stale()->GenerateToken("other", 3, "fp");
  struct Case {
    std::string body_token, header_token;
    int status;
  };
  const std::vector<Case> cases = {
      {"bogus", valid, 409},  // the body token decides; the header is not read
      {valid, "bogus", 200},
      {"", "bogus", 409},     // an empty body token checks the header
      {"", valid, 200},
      {"", "", 200},          // neither: no check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_token + "/" + c.header_token);
    net::Header hd;
    hd.Set("X-Session-Id", "k");
    // Left out entirely when empty, so the last row sends no header at all. The body field is
    // always sent, even when empty.
    if (!c.header_token.empty()) hd.Set("X-Element-Token", c.header_token);
    // The rows share one pool, so the count is taken before each request: a refused row must leave
    // it unchanged, whether it was 0 or 1.
    size_t made = f.Made();
    auto a = f.Post("/act", Json{{"action", "click"}, {"ref", 1}, {"element_token", c.body_token}}.dump(), hd);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 409) {
      auto j = a.JSON();
      // The stale answer carries the HTTP status as its code, with stale, retry_hint and
      // request_id beside the message rather than inside data.
      EXPECT_EQ(j["code"], 409);
      EXPECT_EQ(j["stale"], true);
      EXPECT_EQ(j["message"], "元素已过期，请重新 Snapshot（element_token 无效或已过期）");
      EXPECT_EQ(j["retry_hint"], "请重新调用 snapshot 获取最新的 element_token");
      EXPECT_FALSE(j["request_id"].get<std::string>().empty());
      EXPECT_EQ(f.Made(), made);  // refused before any session is touched
    }
  }
}

// Refs start at 1 because 0 means no ref in an act request. With n = 0 the list is empty, which is
// the case where no element token is issued.
std::vector<InteractiveElement> Elements(int n) {
  std::vector<InteractiveElement> v(n);
  for (int i = 0; i < n; ++i) {
    v[i].Ref = i + 1;
    v[i].Tag = "a";
    v[i].Bounds = {1.0 * i, 2, 10, 10};
  }
  return v;
}

TEST_F(HandlerTest, SnapshotTruncationAndToken) {
  struct Case {
    int64_t max;
    int returned;
    bool truncated;
  };
  // The answer is marked truncated when the returned count reaches the effective limit. A max of 0
  // means 100, so 100 elements are truncated and 99 are not; 500 is used as given, so 120 are not;
  // 5000 is capped to 1000, so 1000 are; and 7 of 7 are. A negative max with nothing returned is
  // not truncated.
  for (const auto& c : std::vector<Case>{{0, 100, true}, {0, 99, false}, {500, 120, false},
                                         {5000, 1000, true}, {7, 7, true}, {-3, 0, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.max, c.returned));
    Fixture f;
    f.script->snapshot = Elements(c.returned);
    auto a = f.PostKey("/snapshot", Json{{"max_elements", c.max}}.dump(), "k");
    ASSERT_EQ(a.status, 200);
    auto d = a.JSON()["data"];
    EXPECT_EQ(d["truncated"], c.truncated);
    EXPECT_EQ(d["count"], c.returned);
    // This is the number of elements returned, not the number on the page, so it equals count even
    // when the list was cut.
    EXPECT_EQ(d["total_elements"], c.returned);
    EXPECT_EQ(d["elements"].size(), static_cast<size_t>(c.returned));
    // An empty snapshot has nothing to act on and comes without a token.
    EXPECT_EQ(d.contains("element_token"), c.returned > 0);
    // The session receives the max exactly as requested, 0, 5000 or -3 included. The default and
    // the cap affect only the truncated flag checked here.
    EXPECT_EQ(f.Session(0)->Calls(), std::vector<std::string>{fmt::format("Snapshot {}", c.max)});
    if (c.returned > 0) {
      EXPECT_TRUE(f.h().stale()->ValidateToken(d["element_token"]));
    }
  }
}

// An explicit readability value decides the extraction path. When it is absent, a request without
// a selector gets the readable form and one with a selector gets plain text. So "main" together
// with true ignores the selector, and false without a selector extracts with an empty one.
TEST_F(HandlerTest, ReadPaths) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;
    bool readable;  // the answer has the readable keys
  };
  const std::string nav = "Navigate http://127.0.0.1:9/p";
  const std::vector<Case> cases = {
      {R"({"url":"http://127.0.0.1:9/p"})", {nav, "ExtractReadable"}, true},
      {R"({"url":"http://127.0.0.1:9/p","selector":"main"})", {nav, "Extract 'main'"}, false},
      {R"({"url":"http://127.0.0.1:9/p","selector":"main","readability":true})", {nav, "ExtractReadable"}, true},
      {R"({"url":"http://127.0.0.1:9/p","readability":false})", {nav, "Extract ''"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    auto a = f.PostKey("/read", c.body, "k");
    ASSERT_EQ(a.status, 200);
    auto d = a.JSON()["data"];
    EXPECT_EQ(d["url"], "http://127.0.0.1:9/p");
    EXPECT_EQ(d.contains("original_length"), c.readable);
    EXPECT_EQ(d["text"], c.readable ? "readable text" : "plain text");
    EXPECT_EQ(f.Session(0)->Calls(), c.calls);
  }
  // A failed readable extraction falls back to the plain one.
  Fixture f;
  f.script->readable = Fail("no article");
  auto a = f.PostKey("/read", kReadBody, "k");
  ASSERT_EQ(a.status, 200);
  // Comparing the whole object also proves that no readable keys, such as original_length, are
  // left in the fallback answer.
  EXPECT_EQ(a.JSON()["data"], Json({{"title", "T"}, {"text", "plain text"}, {"url", "http://127.0.0.1:9/p"}}));
}

TEST_F(HandlerTest, ScreenshotSniffsAndFallsBackToThePlainImage) {
  Fixture f;
  f.script->snapshot = Fail("snapshot broke");
  auto a = f.PostKey("/screenshot", R"({"url":"http://127.0.0.1:9/p","som":true,"full_page":false})", "k");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.body, kJPEG);
  // The plain image is taken before the snapshot, so it is already in hand when the snapshot
  // fails, and the request still answers 200.
  EXPECT_EQ(f.Session(0)->Calls(),
            (std::vector<std::string>{"Navigate http://127.0.0.1:9/p", "Screenshot 90", "Snapshot 0"}));
  // A picture that cannot be decoded: the marks fail, the plain image stays.
  f.script->snapshot = Elements(2);
  // With elements present the snapshot now succeeds, so the failure moves on to decoding the JPEG
  // stub.
  a = f.PostKey("/screenshot", R"({"url":"http://127.0.0.1:9/p","som":true})", "k");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kJPEG);
  // A decodable one gets its marks as PNG.
  f.script->screenshot = placeholderPNG();
  a = f.PostKey("/screenshot", R"({"url":"http://127.0.0.1:9/p","som":true})", "k");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/png");
  // Unlike a failed marking step, a failed capture leaves no image to fall back to, so the request
  // answers 503.
  f.script->screenshot = Fail("tab crashed");
  a = f.PostKey("/screenshot", R"({"url":"http://127.0.0.1:9/p"})", "k");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["message"], "浏览器截图失败: tab crashed");
}

TEST_F(HandlerTest, SelfTestSummaryAndResultItems) {
  Fixture f;
  SelfTestResult shot{1, "首页", "http://h/", "pass", "JPEGBYTES", ""};
  // One result per status. "panic" is none of pass, fail or skip, and the summary counts it under
  // error.
  f.script->selftest = std::vector<SelfTestResult>{
      shot, {2, "b", "http://h/b", "fail", "", "missing"}, {3, "c", "u", "skip", "", ""}, {4, "d", "u", "panic", "", "x"}};
  auto a = f.PostKey("/self-test", R"({"base_url":"http://h","username":"u"})", "k");
  ASSERT_EQ(a.status, 200);
  auto d = a.JSON()["data"];
  EXPECT_EQ(d["summary"], Json({{"pass", 1}, {"fail", 1}, {"skip", 1}, {"error", 1}, {"total", 4}}));
  // The data URL is labelled PNG whatever the bytes are; here they are plain text. The empty error
  // string is left out of the item.
  EXPECT_EQ(d["results"][0], Json({{"num", 1},
                                   {"name", "首页"},
                                   {"url", "http://h/"},
                                   {"status", "pass"},
                                   {"screenshot", "data:image/png;base64," + Base64Encode("JPEGBYTES")}}));
  EXPECT_EQ(d["results"][1]["error"], "missing");
  // Empty error and screenshot strings are omitted rather than sent as empty values.
  EXPECT_FALSE(d["results"][2].contains("error"));
  EXPECT_FALSE(d["results"][2].contains("screenshot"));
  // A username without a password logs in nowhere.
  EXPECT_EQ(f.Session(0)->Calls(), std::vector<std::string>{fmt::format("RunSelfTest http://h {}", DefaultSelfTestPages().size())});
  f.PostKey("/self-test", R"({"base_url":"http://h","username":"u","password":"p"})", "k");
  // The key is the same, so the log continues from the first request: index 0 is that run and
  // index 1 is the login, made only now that both name and password are given.
  EXPECT_EQ(f.Session(0)->Calls()[1], "SelfTestLogin u");
  f.script->selftest = Fail("boom");
  EXPECT_EQ(f.PostKey("/self-test", R"({"base_url":"http://h"})", "k").JSON()["message"], "自测试执行失败: boom");
}

TEST_F(HandlerTest, BindingAndGuardFailures) {
  Fixture f;
  struct Case {
    std::string path, body;
  };
  // Covers an empty body, broken JSON, required fields that are empty or missing, and values of
  // the wrong type, such as a ref sent as a string.
  for (const auto& c : std::vector<Case>{{"/read", ""},
                                         {"/read", "{"},
                                         {"/read", R"({"url":""})"},
                                         {"/screenshot", R"({"selector":"x"})"},
                                         {"/act", R"({"action":"click","ref":"3"})"},
                                         {"/snapshot", R"({"max_elements":"many"})"},
                                         {"/self-test", R"({"base_url":""})"},
                                         {"/read", R"({"url":"http://127.0.0.1:9","readability":"yes"})"}}) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto a = f.PostKey(c.path, c.body, "k");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.JSON()["code"], 40001);
    // Only the prefix is compared, since the rest of the message depends on what went wrong in the
    // row.
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
  }
  // Well-formed input that binds correctly but fails the URL check, which has its own message
  // prefix.
  auto a = f.PostKey("/read", R"({"url":"file:///etc/passwd"})", "k");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["message"], "URL 安全校验失败: URL scheme must be http or https");
  // Covers the table rows as well as the last request: neither kind of refusal reaches the session
  // factory.
  EXPECT_EQ(f.Made(), 0u);
}

TEST_F(HandlerTest, PostRoutesNeedAnAccessTokenEvenFromLoopback) {
  auto jwt = auth::NewJWTService("0123456789abcdef0123456789abcdef");
  Fixture f(middleware::AuthRequired(jwt));
  auto a = f.PostKey("/read", kReadBody, "a");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(f.Made(), 0u);
  auto pair = jwt->GenerateTokenPairForAccount("u1", "t", "user", "");
  ASSERT_TRUE(pair);
  net::Header hd;
  // The scheme is in lower case on purpose: the request must pass with "bearer" as well.
  hd.Set("Authorization", "bearer " + pair->access_token);
  hd.Set("X-Session-Id", "a");
  EXPECT_EQ(f.Post("/read", kReadBody, hd).status, 200);
  EXPECT_EQ(f.Made(), 1u);
}

TEST_F(HandlerTest, CastNeedsAOneTimeTicket) {
  auto store = middleware::NewWSTicketStore();
  // The auth argument is empty, so the refusals below come from the ticket check on the cast route
  // alone.
  Fixture f({}, middleware::WSTicketAuthFor(store));
  auto a = net::testing::Get(f.engine, "/api/v4/browser/cast");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.JSON()["code"], 40100);
  EXPECT_NE(a.JSON()["message"].get<std::string>().find("POST /api/v4/auth/ws-ticket"), std::string::npos);
  auto [ticket, exp] = store->Issue();
  // The first use succeeds and spends the ticket, so the request below presents one that was valid
  // but is already used.
  EXPECT_TRUE(store->Consume(ticket));  // spent once already
  a = net::testing::Get(f.engine, "/api/v4/browser/cast?ticket=" + ticket);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.JSON()["message"], "WS 票据无效、已过期或已被使用（票据一次性，用完即焚）");
  EXPECT_EQ(f.Made(), 0u);
}

TEST(SniffImage, KnownSignatures) {
  EXPECT_EQ(sniffImageContentType(placeholderPNG()), "image/png");
  EXPECT_EQ(sniffImageContentType(kJPEG), "image/jpeg");
  EXPECT_EQ(sniffImageContentType("GIF89a..."), "image/gif");
  // The explicit length is needed because the size field contains NUL bytes. Built from the bare
  // literal, the view would end after "RIFF\x10", 5 bytes, and never reach "WEBP" at offset 8. The
  // 16 are 4 bytes each for RIFF, the size, WEBP and "VP8 ".
  EXPECT_EQ(sniffImageContentType(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniffImageContentType("<html>"), "application/octet-stream");
}

}  // namespace
}  // namespace tovarin::browser
