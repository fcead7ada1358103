/*
 * Runs the web_fetch handler against HTTP services on loopback, with a stepped clock and a
 * dead-source table owned by each fixture. One fixture sets the variable that lets private
 * addresses through and covers arguments, page text, redirects, retries, size limits and the
 * failure count. The other removes it, answers names from a table and supplies its own connection
 * check, to cover refusals. The fixture tests script replies, fetch, then compare the answer or
 * error text with what the service, the log, the clock or the table recorded.
 */
#include "tools/web_fetch.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/agent_context.hpp"
#include "tools/web_test_util.hpp"

namespace tovarin::tools {
namespace {

constexpr const char* kAllowVar = "TOVARIN_TEST_ALLOW_PRIVATE_IP";

// A success comes back as "OK " and its JSON, so a test that expects an error text fails with the
// unwanted answer in view.
std::string Err(const Result<Json>& r) { return r ? "OK " + r->dump() : r.error().message(); }

fixtures::Reply Html(int status, std::string body) {
  return fixtures::TextReply(status, std::move(body), "text/html; charset=utf-8");
}
// The location is sent as given; callers pass full URLs, which is how one service can point at
// another's port.
fixtures::Reply Redirect(const std::string& location) {
  fixtures::Reply r = fixtures::TextReply(302, "");
  r.header.Set("Location", location);
  return r;
}

// Failures are counted per session and host, so two ids that fetch the same host have separate
// counts.
Context Session(const std::string& id) { return Context::Background().WithValue(ports::kWorkerSessionIDKey, id); }

// The fake service listens on loopback, so these fetches need the allowance in env_. It is
// declared first and so is set before the other members exist and restored after they are gone.
class WebFetchLoopback : public ::testing::Test {
 protected:
  // Keeps the default guard and connection check but replaces the clock and the table, so failures
  // stay out of the process's table. A new handler is built on each call: what lasts from one
  // fetch to the next within a test is in table_ and clock_.
  Result<Json> Fetch(SortedJson args, const Context& ctx = Context::Background()) {
    WebFetchDeps deps = DefaultWebFetchDeps();
    deps.clock = clock_;
    deps.dead_sources = &table_;
    return NewWebFetchTool(deps)(ctx, args);
  }
  std::string URL(const std::string& path) const { return fake_.URL() + path; }

  ScopedEnv env_{kAllowVar, "1"};
  std::shared_ptr<testing::StepClock> clock_ = std::make_shared<testing::StepClock>();
  deadSourceTable table_;
  fixtures::FakeService fake_;
};

TEST_F(WebFetchLoopback, ArgumentErrorsComeBeforeAnyTraffic) {
  // The '@' stands in the query, not before the host, and is refused all the same.
  const std::pair<SortedJson, std::string> cases[] = {
      {SortedJson::object(), "url is required"},
      {{{"url", ""}}, "url is required"},
      {{{"url", "ftp://127.0.0.1/x"}}, "only http/https URLs are supported"},
      {{{"url", URL("/x?mail=a@b.test")}}, "URL must not contain '@' character"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Err(Fetch(args)), want) << args.dump();
  // Only the prefix is compared, as the rest is the URL parser's own wording.
  EXPECT_TRUE(HasPrefix(Err(Fetch({{"url", "http://[::1"}})), "invalid URL: "));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(WebFetchLoopback, ReadsThePageAsText) {
  fake_.On("GET", "/page", Html(200, "<html><head><title> A </title></head><body><script>x()</script><p>B</p>"));
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger logger(logging::NewCaptureLogger(capture));
  // The address is passed as "link" here, a second name the handler accepts for "url".
  auto r = Fetch({{"link", URL("/page")}});
  ASSERT_TRUE(r) << r.error().message();
  // The title is trimmed and leads the text, the script is dropped, and a blank line parts title
  // and paragraph: A, two newlines and B make the textLen=4 logged below.
  EXPECT_EQ(*r, (Json{{"title", "A"}, {"url", URL("/page")}, {"text", "A\n\nB"}, {"truncated", false}}));
  auto sent = fake_.Last("GET", "/page");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.Get("User-Agent"), "TovarinBot/1.0");
  EXPECT_EQ(sent->header.Get("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(capture->Find({"[web_fetch] url=" + URL("/page"), "status=200 title=\"A\" bodyLen=", "textLen=4",
                           "truncated=false"})
                .size(),
            1u);
  // The scheme in capitals is accepted.
  EXPECT_TRUE(Fetch({{"url", "HTTP://" + URL("/page").substr(7)}}));
}

TEST_F(WebFetchLoopback, MaxChars) {
  // One character more than the largest max_chars below, so the page is cut in every case.
  fake_.On("GET", "/long", fixtures::TextReply(200, std::string(600001, 'a')));
  // Zero, a negative, a value above 500000, a string and null all give the default 5000. The bound
  // 500000 itself is accepted, and 1.9 is cut to 1.
  const std::pair<SortedJson, size_t> cases[] = {
      {0, 5000}, {-5, 5000}, {600000, 5000}, {"8000", 5000}, {500000, 500000}, {1.9, 1}, {SortedJson(), 5000},
  };
  for (const auto& [max_chars, want] : cases) {
    auto r = Fetch({{"url", URL("/long")}, {"max_chars", max_chars}});
    ASSERT_TRUE(r) << r.error().message();
    // The dots come on top of the limit: a limit of 5000 gives 5003 characters.
    EXPECT_EQ((*r)["text"].get<std::string>(), std::string(want, 'a') + "...") << max_chars.dump();
    EXPECT_TRUE((*r)["truncated"].get<bool>());
  }
}

TEST_F(WebFetchLoopback, Redirects) {
  // Serves /hop/N?end=M: N is what follows the five characters of "/hop/", and each hop redirects
  // to N+1 until N reaches M. So end=2 costs two redirects and end=3 costs three.
  fake_.OnFunc("GET", "/hop/*", [this](const fixtures::Captured& req) {
    const int n = static_cast<int>(ParseInt(req.path.substr(5)).value_or(0));
    const int end = static_cast<int>(ParseInt(req.query.at("end").front()).value_or(0));
    if (n >= end) return Html(200, "<p>arrived</p>");
    return Redirect(URL("/hop/" + std::to_string(n + 1) + "?end=" + std::to_string(end)));
  });
  auto two = Fetch({{"url", URL("/hop/0?end=2")}});
  ASSERT_TRUE(two) << two.error().message();
  // The answer names the page finally read, not the one asked for.
  EXPECT_EQ((*two)["url"], URL("/hop/2?end=2"));

  const auto three = Fetch({{"url", URL("/hop/0?end=3")}}, Session("worker:c:lite"));
  ASSERT_FALSE(three);
  EXPECT_TRUE(HasPrefix(three.error().message(), "failed to fetch URL: ")) << three.error().message();
  EXPECT_TRUE(Contains(three.error().message(), "stopped after 3 redirects")) << three.error().message();
  // A chain that is too long says nothing about whether the host can be reached, so it must not
  // start a count for it.
  EXPECT_FALSE(isNetworkLayerFailure(three.error()));
  EXPECT_FALSE(table_.Entry(deadSourceKey(Session("worker:c:lite"), fake_.URL().substr(7))));
}

TEST_F(WebFetchLoopback, BusyAnswersAreRetried) {
  fake_.OnSequence("GET", "/flaky", {Html(503, ""), Html(503, ""), Html(200, "<p>fine</p>")});
  auto r = Fetch({{"url", URL("/flaky")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["text"], "fine");
  // Two busy answers and the good one; fewer hits would mean a 503 was taken as final.
  EXPECT_EQ(fake_.Hits("GET", "/flaky"), 3);
}

TEST_F(WebFetchLoopback, ContentTypesAndStatuses) {
  // Read as UTF-8 these four bytes give three marks: c4 lacks its second byte, e3 ba is the start
  // of a three-byte character and counts once, and c3 is cut off by the tag.
  fake_.On("GET", "/gbk", fixtures::TextReply(200, "<p>\xc4\xe3\xba\xc3</p>", "text/html; charset=GBK"));
  auto gbk = Fetch({{"url", URL("/gbk")}});
  ASSERT_TRUE(gbk) << gbk.error().message();
  // No conversion from the declared charset: the bytes are read as UTF-8,
  // and the ones that are not stand as replacement characters.
  EXPECT_EQ((*gbk)["text"].get<std::string>(), "\uFFFD\uFFFD\uFFFD");

  fixtures::Reply untyped;  // an empty body: the server names no type
  fake_.On("GET", "/untyped", untyped);
  // Both the status and the type are wrong here, and the type error is the one expected: the type
  // is checked before the status.
  fake_.On("GET", "/png", fixtures::TextReply(404, "x", "image/png"));
  fake_.On("GET", "/missing", Html(404, "<p>gone</p>"));
  fake_.On("GET", "/empty", Html(204, ""));
  const std::pair<std::string, std::string> cases[] = {
      {"/png", "content type 'image/png' is not supported (only text/html and text/plain)"},
      {"/missing", "HTTP 404: 404 Not Found"},
      {"/empty", "HTTP 204: 204 No Content"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Err(Fetch({{"url", URL(path)}})), want) << path;
  EXPECT_EQ(Err(Fetch({{"url", URL("/untyped")}})),
            "content type '' is not supported (only text/html and text/plain)");
}

TEST_F(WebFetchLoopback, BodiesAreCutAtTenMebibytes) {
  // 12 << 20 is 12582912 bytes, above the kWebFetchMaxBody limit of 10485760.
  fake_.On("GET", "/huge", fixtures::TextReply(200, std::string(12 << 20, 'z')));
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger logger(logging::NewCaptureLogger(capture));
  ASSERT_TRUE(Fetch({{"url", URL("/huge")}}));
  // The space after the number keeps a longer number from matching.
  EXPECT_EQ(capture->Find({"bodyLen=10485760 "}).size(), 1u);
}

// Three network failures in one worker session make the host dead there for
// five minutes; other sessions still go out, and an answer resets the count.
TEST_F(WebFetchLoopback, DeadSourceMemory) {
  fixtures::FakeService gone;
  const std::string url = gone.URL() + "/x";
  const std::string host = gone.URL().substr(7);
  // Stopped only after its URL was read, which leaves a port where nothing answers.
  gone.Stop();
  const Context a = Session("worker:conv:lite");
  // Each fetch adds one failure whatever it retries inside; if retries counted too, the host would
  // be dead before the third fetch.
  for (int i = 0; i < 3; ++i) {
    const std::string err = Err(Fetch({{"url", url}}, a));
    EXPECT_TRUE(HasPrefix(err, "failed to fetch URL: ")) << err;
  }
  const std::string dead = Err(Fetch({{"url", url}}, a));
  EXPECT_EQ(dead, "该域名（" + host + "）近期不可达（网络层连续失败 3 次），已跳过。请改用其他来源或基于已有信息作答，约 5分0秒 后自动恢复。");
  EXPECT_EQ(table_.Entry(deadSourceKey(a, host))->fails, 3) << "the refusal sent nothing";

  EXPECT_TRUE(HasPrefix(Err(Fetch({{"url", url}}, Session("worker:other:lite"))), "failed to fetch URL: "));

  // With little time left the refusal says how much.
  auto [short_ctx, cancel] = WithTimeout(a, std::chrono::minutes(4));
  CancelGuard guard(cancel);
  const std::string hinted = Err(Fetch({{"url", url}}, short_ctx));
  EXPECT_TRUE(HasPrefix(hinted, dead)) << hinted;
  // The last digit is left open because part of the four minutes has already passed.
  EXPECT_TRUE(Contains(hinted, "（当前预算剩余约 3分5")) << hinted;

  clock_->Advance(std::chrono::minutes(5));
  EXPECT_TRUE(HasPrefix(Err(Fetch({{"url", url}}, a)), "failed to fetch URL: ")) << "tried again";
  // Once the five minutes are over the count starts at 1 again instead of going on to 4, so one
  // more failure does not block the host at once.
  EXPECT_EQ(table_.Entry(deadSourceKey(a, host))->fails, 1) << "a new count";

  // Any answer sets the count back.
  fake_.On("GET", "/ok", Html(500, ""));
  const std::string live = fake_.URL().substr(7);
  // Two failures are put in by hand, one short of the three that block a host.
  table_.RecordFailure(deadSourceKey(a, live), clock_->Now());
  table_.RecordFailure(deadSourceKey(a, live), clock_->Now());
  // A 500 is an error to the caller but still an answer from the host, so it clears the count.
  EXPECT_EQ(Err(Fetch({{"url", URL("/ok")}}, a)), "HTTP 500: 500 Internal Server Error");
  EXPECT_EQ(table_.Entry(deadSourceKey(a, live))->fails, 0);
}

TEST(DeadSourceHelpers, DurationsAndHints) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Negative time shows as zero, minutes appear only from 60 seconds on, and fractions are
  // dropped: 299.7 s becomes 299, which is 4 minutes 59.
  const std::pair<Duration, const char*> cases[] = {
      {seconds(-3), "0秒"}, {seconds(59), "59秒"}, {seconds(90), "1分30秒"}, {milliseconds(299700), "4分59秒"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(fmtDurationCNShort(d), want);
  EXPECT_EQ(webFetchDeadlineHint(Context::Background()), "");
  auto [far, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(11));
  CancelGuard guard(cancel);
  EXPECT_EQ(webFetchDeadlineHint(far), "");
  // The error carries nothing but text, so it is recognised by its wording.
  EXPECT_TRUE(isNetworkLayerFailure(Errorf("dial tcp: lookup x: no such host")));
  EXPECT_FALSE(isNetworkLayerFailure(Errorf("HTTP 404: 404 Not Found")));
}

// ---- address checks on ------------------------------------------------------

// One loopback service stands for a public server: its name resolves to a
// public address for the name check, and connections to its port pass. A
// second one stands for the user's machine and must never be reached.
class WebFetchGuarded : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0x075800 is 7.88.0, one byte for each part. The tests need libcurl to take *.localhost to
    // loopback by itself.
    if (curl_version_info(CURLVERSION_NOW)->version_num < 0x075800) {
      GTEST_SKIP() << "this libcurl may send *.localhost to a name server";
    }
    // These addresses are seen by the guard's name check alone; the connection still goes to
    // loopback, where check_address decides.
    resolver_->table["public.localhost"] = {*security::IPAddr::Parse("93.184.216.34")};
    resolver_->table["rebind.localhost"] = {*security::IPAddr::Parse("93.184.216.35")};
    resolver_->table["internal.example"] = {*security::IPAddr::Parse("10.0.0.5")};
    // Answers any GET, so a request that got through would succeed and be recorded.
    private_.On("GET", "*", Html(200, "<p>private data</p>"));
  }
  std::string PublicURL(const std::string& path) const {
    return "http://public.localhost:" + std::to_string(public_.Port()) + path;
  }
  Result<Json> Fetch(const std::string& url) {
    WebFetchDeps deps;
    deps.guard = security::NewSSRFGuardWithResolver(resolver_);
    deps.check_address = [port = public_.Port()](std::string_view ip, int p) -> Status {
      if (ip == "127.0.0.1" && p == port) return Ok();
      return security::CheckConnectAddress(ip, p);
    };
    deps.clock = clock_;
    deps.dead_sources = &table_;
    return NewWebFetchTool(deps)(Context::Background(), SortedJson{{"url", url}});
  }

  ScopedEnv env_{kAllowVar, std::nullopt};
  std::shared_ptr<testing::TableResolver> resolver_ = std::make_shared<testing::TableResolver>();
  std::shared_ptr<testing::StepClock> clock_ = std::make_shared<testing::StepClock>();
  deadSourceTable table_;
  fixtures::FakeService public_;
  fixtures::FakeService private_;
};

TEST_F(WebFetchGuarded, PrivateAddressesAreNeverReached) {
  public_.On("GET", "/page", Html(200, "<p>public</p>"));
  // Shows first that the set-up lets a public page through; without this the refusals below could
  // come from a broken fixture.
  auto ok = Fetch(PublicURL("/page"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["text"], "public");

  const std::string port = std::to_string(private_.Port());
  // The name check sees a public address, while the connection goes to loopback at the private
  // port, so only the connection check can refuse it.
  const std::string rebind = "http://rebind.localhost:" + port + "/secret";
  public_.On("GET", "/to-private", Redirect(private_.URL() + "/secret"));
  public_.On("GET", "/to-rebind", Redirect(rebind));
  const std::string refused[] = {
      "http://localhost:" + port + "/",
      private_.URL() + "/",
      "http://10.1.2.3/",
      "http://[::1]:" + port + "/",
      "http://internal.example/",
      PublicURL("/to-private"),
      rebind,
      PublicURL("/to-rebind"),
  };
  for (const std::string& url : refused) {
    const std::string err = Err(Fetch(url));
    // The prefix is the same whether the name check or the connection check refused, on the first
    // request or after a redirect.
    EXPECT_TRUE(HasPrefix(err, "SSRF protection: ")) << url << " -> " << err;
  }
  EXPECT_TRUE(private_.Requests().empty());
  EXPECT_TRUE(clock_->Waits().empty()) << "refusals are not retried";
  // The part before the bar is the session, and the background context has none.
  EXPECT_FALSE(table_.Entry("|rebind.localhost:" + port)) << "refusals do not count against the source";
}

}  // namespace
}  // namespace tovarin::tools
