/*
 * Checks the query masking and the policy text directly, and the four request steps together
 * through an engine that installs them in their serving order. The fixture replaces three
 * process-wide outputs, the logger, the statistics and the crash reporter, with recording ones,
 * sends requests to small routes that succeed, throw, answer 304 or refuse, and then compares the
 * answer with what was recorded. Crash reports arrive on other tasks, so they are read under a
 * lock and waited for.
 */
#include "foundation/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "common/task_group.hpp"
#include "foundation/crashreport/crashreport.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/metrics/stats.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "net/testing.hpp"

namespace tovarin::middleware {
namespace {

// Expected strings show the whole result of parsing and encoding again: keys come out sorted,
// "Token" keeps its spelling although it is matched without regard to case, and "a" without a
// value gains an equals sign.
TEST(Middleware, MaskQueryString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"token=abc&page=2", "page=2&token=%2A%2A%2A"},
      {"Token=abc", "Token=%2A%2A%2A"},
      {"API_KEY=1&apikey=2&key=3&secret=4&password=5&passwd=6&authorization=7",
       "API_KEY=%2A%2A%2A&apikey=%2A%2A%2A&authorization=%2A%2A%2A&key=%2A%2A%2A&passwd=%2A%2A%2A&password=%2A%2A%2A&"
       "secret=%2A%2A%2A"},
      {"token=a&token=b", "token=%2A%2A%2A"},
      {"tok%65n=abc&b=1", "b=1&token=%2A%2A%2A"},  // the key is compared decoded
      {"a&b=", "a=&b="},
      {"monkey=1&tokens=2", "monkey=1&tokens=2"},  // whole keys only
      {"q=a+b&z=%E4%B8%AD", "q=a+b&z=%E4%B8%AD"},
      {"q=%zz&token=abc", "***"},
      {"a=1;b=2", "***"},
  };
  // The raw query is streamed so that a failing case can be told from the others.
  for (const auto& [raw, want] : cases) EXPECT_EQ(maskQueryString(raw), want) << raw;
}

TEST(Middleware, CspPolicy) {
  EXPECT_EQ(cspPolicy(),
            "default-src 'self'; img-src 'self' data: https://tovarin.app https://*.tovarin.app; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'");
}

// Each test gets a new engine, log capture and statistics object, so counts start from zero. The
// routes cover the ways a chain can end: a normal answer, an exception, a bare status and an
// abort.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::SetDefaultStats(stats);
    // The reports run on tasks of their own that may outlive this fixture
    // (a failing request of one test reports while the next one runs): they
    // share the record, not the fixture.
    crashreport::SetReporter([got = got](const std::string& rid, const std::string& failure, const std::string& stack) {
      // Reports may come from several tasks at once, and the failing-handler test reads the list
      // from its own thread, so both sides take this mutex.
      std::lock_guard lock(got->mu);
      got->reports.push_back({rid, failure, stack});
      got->cv.notify_all();
    });
    e.Use(RequestID, Logger, Recovery, SecurityHeaders);
    e.GET("/ok", [](net::Request& c) {
      c.JSON(200, response::SuccessResponse(Json{{"ok", true}}, GetRequestID(c)).ToJson());
    });
    e.GET("/boom", [](net::Request&) { throw std::runtime_error("handler exploded"); });
    e.GET("/cached", [](net::Request& c) { c.Status(304); });
    e.GET("/refused", [](net::Request& c) {
      c.AbortWithStatusJSON(429, response::ErrorResponse(42900, "请求过于频繁，请稍后重试", GetRequestID(c)).ToJson());
    });
  }
  void TearDown() override {
    // A crash report started by this test ends before its fixture does.
    EXPECT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // Replaced after the wait above, so that a report still under way can reach this fixture's
    // record first.
    crashreport::SetReporter(nullptr);
    metrics::SetDefaultStats(nullptr);
  }

  struct Report {
    std::string request_id, failure, stack;
  };
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Must stay below cap: members are initialised in declaration order, and this one is built from
  // cap. Destruction runs in reverse, so the logger is put away before the capture it writes to.
  logging::ScopedGlobalLogger scoped{logging::NewCaptureLogger(cap)};
  std::shared_ptr<metrics::RuntimeStats> stats = std::make_shared<metrics::RuntimeStats>();
  struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Report> reports;
  };
  std::shared_ptr<Reports> got = std::make_shared<Reports>();
  net::Engine e;

  net::testing::Answer Get(const std::string& target, net::Header header = {}) {
    return net::testing::Get(e, target, std::move(header));
  }
};

// Both sides of the length limit are tried, 64 and 65 characters. A refused id must be replaced,
// not shortened or cleaned up.
TEST_F(ChainTest, RequestIdIsTakenOnlyWhenPlain) {
  struct Case {
    std::string incoming;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {"req-1.2_3:4", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a b", false},
      {"<script>", false},
      {"中文", false},
  };
  for (const auto& c : cases) {
    net::Header h;
    // The empty case sends no header at all, so it stands for a client that gives no id.
    if (!c.incoming.empty()) h.Set("X-Request-ID", c.incoming);
    auto r = Get("/ok", h);
    const std::string id = r.header.Get("X-Request-ID");
    if (c.kept) {
      EXPECT_EQ(id, c.incoming);
    } else {
      // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
      EXPECT_EQ(id.size(), 36u) << c.incoming;
      EXPECT_NE(id, c.incoming);
    }
    // The handler takes its id from the request value, so this shows that body and header carry
    // the same one.
    EXPECT_EQ(r.JSON().value("request_id", ""), id) << c.incoming;
  }
}

// The paths include an exception, an abort and an unmatched route, where no handler sets anything
// itself. The headers must therefore come from the chain, set before the answer is written.
TEST_F(ChainTest, SecurityHeadersOnEveryAnswer) {
  for (const std::string path : {"/ok", "/boom", "/cached", "/refused", "/no/such/route"}) {
    auto r = Get(path);
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header.Get("Strict-Transport-Security"), "max-age=31536000") << path;
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), cspPolicy()) << path;
    EXPECT_FALSE(r.header.Get("X-Request-ID").empty()) << path;
  }
}

TEST_F(ChainTest, FailingHandlerAnswers500AndTheProcessLives) {
  net::Header h{{"X-Request-ID", "boom-1"}};
  auto r = Get("/boom", h);
  EXPECT_EQ(r.status, 500);
  const Json body = r.JSON();
  EXPECT_EQ(body.value("code", 0), 50001);
  EXPECT_EQ(body.value("message", ""), "内部服务错误，请稍后重试");
  EXPECT_EQ(body.value("request_id", ""), "boom-1");
  EXPECT_FALSE(body.contains("data"));

  EXPECT_EQ(cap->Find({"panic recovered", "boom-1", "handler exploded"}).size(), 1u);
  // The access line carries status 500 because Logger runs outside Recovery; in the opposite order
  // the exception would pass through Logger before it could write the line.
  EXPECT_EQ(cap->Find({"请求处理异常", "\"status\":500", "boom-1"}).size(), 1u);
  {
    std::unique_lock lock(got->mu);
    auto& reports = got->reports;
    // Reports run on their own tasks; one from an earlier test may land too.
    auto mine = [&] {
      // Searches anew on each call, since a report added during the wait can move the vector's
      // elements and invalidate an older iterator.
      return std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.request_id == "boom-1"; });
    };
    // The wait returns with the lock held again, so the two checks below read a list that cannot
    // change meanwhile.
    ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(10), [&] { return mine() != reports.end(); }));
    EXPECT_NE(mine()->failure.find("handler exploded"), std::string::npos);
    // The same bound as the cut Recovery makes before it logs and reports the stack.
    EXPECT_LE(mine()->stack.size(), 4096u);
  }
  // The server goes on serving.
  EXPECT_EQ(Get("/ok").status, 200);
}

TEST_F(ChainTest, AccessLineLevelsQueryAndStatistics) {
  // Forwarded headers from an untrusted peer do not change the address.
  Get("/ok?token=abc&page=2",
      {{"User-Agent", "edge-test"}, {"X-Request-ID", "q-1"}, {"X-Forwarded-For", "203.0.113.9"}});
  Get("/no/such/route", {{"X-Request-ID", "nf-1"}});
  Get("/cached", {{"X-Request-ID", "nm-1"}});
  Get("/ok?x=%zz", {{"X-Request-ID", "bad-1"}});

  auto ok = cap->Find({"请求处理完成", "q-1"});
  ASSERT_EQ(ok.size(), 1u);
  for (const char* part :
       {"INFO", "\"method\":\"GET\"", "\"path\":\"/ok\"", "\"status\":200", "\"client_ip\":\"127.0.0.1\"",
        "\"user_agent\":\"edge-test\"", "\"query\":\"page=2&token=%2A%2A%2A\"", "\"latency\":"}) {
    EXPECT_NE(ok[0].find(part), std::string::npos) << part << " in " << ok[0];
  }
  // Looks through the whole line, so the token's value must not turn up in any other field either.
  EXPECT_EQ(ok[0].find("abc"), std::string::npos);
  EXPECT_EQ(cap->Find({"请求处理失败", "WARN", "nf-1", "\"status\":404"}).size(), 1u);
  auto not_modified = cap->Find({"请求处理完成", "INFO", "nm-1", "\"status\":304"});
  ASSERT_EQ(not_modified.size(), 1u);
  EXPECT_EQ(not_modified[0].find("\"query\""), std::string::npos);  // no query, no field
  EXPECT_EQ(cap->Find({"bad-1", "\"query\":\"***\""}).size(), 1u);

  const auto snap = stats->Snapshot();
  // Four requests were sent above. The 404 is the single error; the 304 and both 200 answers,
  // including the one whose query does not parse, count as successes.
  EXPECT_EQ(snap.total_requests, 4);
  EXPECT_EQ(snap.total_errors, 1);
  EXPECT_EQ(snap.errors_by_status.at(404), 1);
}

}  // namespace
}  // namespace tovarin::middleware
