/*
 * Checks the HTTP request tool, its address checks and retries, and the review brief. One group of
 * tests runs with private addresses allowed, so that a loopback service can play the remote side
 * and retries, headers and bodies can be observed. Another runs with the checks on, using a
 * resolver table for the guard and an exemption for a single loopback port. A recording clock
 * replaces the retry waits, so tests assert the waits' lengths without spending the time.
 */
#include "tools/request_tools.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/logging/logging.hpp"
#include "tools/retry_transport.hpp"
#include "tools/web_test_util.hpp"

namespace tovarin::tools {
namespace {

// Each test that depends on this switch sets or clears it itself, so the environment the tests are
// started from does not decide the outcome.
constexpr const char* kAllowVar = "TOVARIN_TEST_ALLOW_PRIVATE_IP";

// Retry waits pass at once and are recorded; optionally the first wait ends
// the request's context instead, as a time-out would.
class RecordingClock : public Clock {
 public:
  Time Now() override { return SystemClock()->Now(); }
  SteadyTime SteadyNow() override { return SystemClock()->SteadyNow(); }
  // Returns whether the context has ended, which tells the transport to stop instead of trying
  // again. The length is recorded even when this wait is the one that cancels.
  bool Sleep(const Context& ctx, Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    // The function is taken out before it is called, so the first wait cancels and later ones do
    // not.
    if (cancel_) std::exchange(cancel_, nullptr)();
    return ctx.Done();
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Takes no lock, so it has to be called before the clock is handed to running code.
  void CancelOnSleep(CancelFunc cancel) { cancel_ = std::move(cancel); }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> waits_;
  CancelFunc cancel_;
};

using testing::TableResolver;

// Dereferences without a check, so it is meant for valid literals.
security::IPAddr IP(const char* text) { return *security::IPAddr::Parse(text); }

// Folds success and failure into one string, which lets a table hold either outcome. The "ERR: "
// mark keeps an error from passing as an answer.
std::string Answer(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message(); }

// ---- checks before any traffic ----------------------------------------------

TEST(APIRequest, ArgumentErrorsComeBeforeAnyTraffic) {
  // With the switch on the guard stays silent, so the loopback addresses below get as far as the
  // method check.
  ScopedEnv env(kAllowVar, "1");
  // An empty or non-text url is treated like a missing one. The lower-case "options" comes back in
  // capitals because the method is converted before it is compared.
  const std::pair<SortedJson, const char*> cases[] = {
      {SortedJson::object(), "ERR: url required"},
      {SortedJson{{"url", ""}}, "ERR: url required"},
      {SortedJson{{"url", 5}}, "ERR: url required"},
      {SortedJson{{"url", "HTTP://example.com/"}}, "ERR: url must start with http:// or https://"},
      {SortedJson{{"url", "ftp://example.com/"}}, "ERR: url must start with http:// or https://"},
      {SortedJson{{"url", "http://127.0.0.1:1/"}, {"method", "HEAD"}},
       "ERR: unsupported method: HEAD (use GET/POST/PUT/DELETE/PATCH)"},
      {SortedJson{{"url", "http://127.0.0.1:1/"}, {"method", "options"}},
       "ERR: unsupported method: OPTIONS (use GET/POST/PUT/DELETE/PATCH)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Answer(toolAPIRequest(Context::Background(), args)), want) << args;
}

TEST(APIRequest, TimeoutDefaultsAndCap) {
  // A number given as text falls back to the default, whereas a fraction is cut: "60" gives 30 and
  // 12.7 gives 12.
  const std::pair<SortedJson, int64_t> cases[] = {
      {SortedJson::object(), 30},          {SortedJson{{"timeout", 0}}, 30},      {SortedJson{{"timeout", -1}}, 30},
      {SortedJson{{"timeout", "60"}}, 30}, {SortedJson{{"timeout", 12.7}}, 12},   {SortedJson{{"timeout", 45}}, 45},
      {SortedJson{{"timeout", 300}}, 300}, {SortedJson{{"timeout", 86400}}, 300},  // a day would hold the turn for a
                                                                                   // day
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(apiRequestTimeout(args).count(), want) << args;
}

TEST(CheckSSRF, RefusesLocalAndPrivateAddressesUnlessTestingAllowsThem) {
  ScopedEnv env(kAllowVar, std::nullopt);
  // localhost is refused by its name, also when written LocalHost, and the others by their
  // address. The last address has no host, which is an error of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost/", "SSRF blocked: localhost is not allowed"},
      {"http://LocalHost:8080/x", "SSRF blocked: localhost is not allowed"},
      {"http://127.0.0.1/", "SSRF blocked: target IP 127.0.0.1 is in private range"},
      {"http://10.1.2.3/a?b", "SSRF blocked: target IP 10.1.2.3 is in private range"},
      {"http://[::1]:80/", "SSRF blocked: target IP ::1 is in private range"},
      {"http://169.254.169.254/latest", "SSRF blocked: target IP 169.254.169.254 is in private range"},
      {"http:///path", "URL missing hostname"},
  };
  for (const auto& [url, want] : cases) {
    auto st = checkSSRF(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message(), want) << url;
  }

  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger logger(logging::NewCaptureLogger(capture));
  // The warning is given once per process, and earlier tests may already have used it up. Without
  // the reset the count below could be 0.
  testing::ResetPrivateIPWarning();
  env.Set(kAllowVar, "1");
  EXPECT_TRUE(checkSSRF("http://localhost/"));
  EXPECT_TRUE(checkSSRF("http://10.1.2.3/"));
  // Two checks were let through above, but they must leave a single warning.
  EXPECT_EQ(capture->Find({kAllowVar}).size(), 1u) << "warned once";
  env.Set(kAllowVar, "true");
  EXPECT_FALSE(checkSSRF("http://localhost/")) << "only \"1\" switches the check off";
}

// ---- against a loopback service, with private addresses allowed ------------

class APIRequestLoopback : public ::testing::Test {
 protected:
  APIRequestLoopback() : env_(kAllowVar, "1") {}

  // Uses the default dependencies apart from the clock, so the real guard and connection check are
  // in place and pass because of the switch.
  std::string Call(SortedJson args) {
    APIRequestDeps deps = DefaultAPIRequestDeps();
    deps.clock = clock_;
    return Answer(NewAPIRequestTool(deps)(Context::Background(), args));
  }

  ScopedEnv env_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  fixtures::FakeService fake_;
};

TEST_F(APIRequestLoopback, RetriesTransientStatusesThenAnswers) {
  // Three failures use up the three retries and the fourth attempt succeeds, which makes four
  // requests and three waits.
  fake_.OnSequence("GET", "/flaky",
                   {fixtures::TextReply(503, "busy"), fixtures::TextReply(503, "busy"),
                    fixtures::TextReply(503, "busy"), fixtures::TextReply(200, "fine")});
  EXPECT_EQ(Call({{"url", fake_.URL() + "/flaky"}}), "HTTP 200\nfine");
  EXPECT_EQ(fake_.Hits("GET", "/flaky"), 4);
  const auto waits = clock_->Waits();
  ASSERT_EQ(waits.size(), 3u);
  for (size_t i = 0; i < waits.size(); ++i) {
    // The wait doubles from 300 ms and may be up to half as long again: 300 to 450, 600 to 900 and
    // 1200 to 1800 ms, the upper end excluded.
    const Duration base = std::chrono::milliseconds(300 << i);
    EXPECT_GE(waits[i], base) << i;
    EXPECT_LT(waits[i], base * 3 / 2) << i;
  }
}

TEST_F(APIRequestLoopback, LastAnswerStandsAfterTheLastRetry) {
  // The statuses 503, 500 and 502 each lead to another attempt. Once the retries are spent, the
  // fourth reply is returned as an ordinary answer, not as an error.
  fake_.OnSequence("POST", "/down",
                   {fixtures::TextReply(503, "one"), fixtures::TextReply(500, "two"), fixtures::TextReply(502, "three"),
                    fixtures::TextReply(503, "four")});
  EXPECT_EQ(Call({{"url", fake_.URL() + "/down"}, {"method", "post"}, {"body", "{}"}}), "HTTP 503\nfour");
  EXPECT_EQ(fake_.Hits("POST", "/down"), 4);
  for (const auto& req : fake_.Requests()) EXPECT_EQ(req.body, "{}") << "the body is sent again on each attempt";
}

TEST_F(APIRequestLoopback, ErrorStatusesAreAnswersAndRetryAfterIsHonoured) {
  // The first wait follows the header's 2 s, while the 120 s of the second reply is held to 5 s.
  // The 404 ends the exchange, as it is not retried.
  fixtures::Reply limited = fixtures::TextReply(429, "slow down");
  limited.header.Set("Retry-After", "2");
  fixtures::Reply long_wait = fixtures::TextReply(503, "later");
  long_wait.header.Set("Retry-After", "120");
  fake_.OnSequence("GET", "/limited", {limited, long_wait, fixtures::TextReply(404, "no such thing")});
  EXPECT_EQ(Call({{"url", fake_.URL() + "/limited"}}), "HTTP 404\nno such thing");
  EXPECT_EQ(clock_->Waits(), (std::vector<Duration>{std::chrono::seconds(2), std::chrono::seconds(5)}));
}

TEST_F(APIRequestLoopback, HeadersAndBodies) {
  fake_.On("GET", "/get", fixtures::TextReply(200, "got"));
  // A body given with a GET is dropped, and without a body no content type is set.
  EXPECT_EQ(Call({{"url", fake_.URL() + "/get?q=1"}, {"body", "ignored"}}), "HTTP 200\ngot");
  auto get = fake_.Last("GET", "/get");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "");
  EXPECT_FALSE(get->header.Has("Content-Type")) << "a GET carries no body and no content type";
  EXPECT_EQ(get->raw_query, "q=1");

  fake_.On("POST", "/post", fixtures::TextReply(201, "made"));
  EXPECT_EQ(Call({{"url", fake_.URL() + "/post"}, {"method", "post"}, {"body", R"({"a":1})"}}), "HTTP 201\nmade");
  auto post = fake_.Last("POST", "/post");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, R"({"a":1})");
  EXPECT_EQ(post->header.Get("Content-Type"), "application/json");

  fake_.On("PUT", "/put", fixtures::TextReply(200, ""));
  // The lower-case content-type has to replace the JSON default, leaving exactly one value. X-Num
  // is a number and must not be sent.
  EXPECT_EQ(Call({{"url", fake_.URL() + "/put"},
                  {"method", "PUT"},
                  {"body", "plain words"},
                  {"headers", {{"content-type", "text/plain"}, {"x-request-ID", "7"}, {"X-Num", 5}}}}),
            "HTTP 200\n");
  auto put = fake_.Last("PUT", "/put");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->header.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  bool canonical = false;
  // Compares the stored names letter by letter, so "x-request-ID" must have become "X-Request-Id".
  for (const auto& [name, value] : put->header) canonical = canonical || (name == "X-Request-Id" && value == "7");
  EXPECT_TRUE(canonical) << "header names go out in canonical form";
  EXPECT_FALSE(put->header.Has("X-Num")) << "only text values are used";
}

TEST_F(APIRequestLoopback, LongBodiesAreCutSilently) {
  // 11 << 20 is 11534336 bytes, above the limit of 10485760, so the body has to be cut.
  fake_.On("GET", "/big", fixtures::TextReply(200, std::string(11 << 20, 'x')));
  const std::string answer = Call({{"url", fake_.URL() + "/big"}});
  ASSERT_TRUE(HasPrefix(answer, "HTTP 200\n")) << answer.substr(0, 80);
  // The 9 is the length of "HTTP 200" and its line break, so what remains is the body alone.
  EXPECT_EQ(answer.size() - 9, static_cast<size_t>(kAPIRequestMaxBody));
}

TEST_F(APIRequestLoopback, RedirectsAreFollowedWhenPrivateAddressesAreAllowed) {
  // The target is a second service on another port, so the redirect needs a new connection.
  fixtures::FakeService other;
  other.On("GET", "/landed", fixtures::TextReply(200, "landed"));
  fixtures::Reply moved = fixtures::TextReply(302, "");
  moved.header.Set("Location", other.URL() + "/landed");
  fake_.On("GET", "/moved", moved);
  EXPECT_EQ(Call({{"url", fake_.URL() + "/moved"}}), "HTTP 200\nlanded");
}

TEST_F(APIRequestLoopback, RefusedConnectionsAreNotRetried) {
  // The address is taken while the service still runs; after Stop nothing answers there. The empty
  // list of waits shows that the transport gave up after one attempt.
  const std::string url = fake_.URL() + "/gone";
  fake_.Stop();
  const std::string answer = Call({{"url", url}});
  EXPECT_TRUE(HasPrefix(answer, "ERR: request failed: ")) << answer;
  EXPECT_TRUE(Contains(answer, "connection refused")) << answer;
  EXPECT_TRUE(clock_->Waits().empty());
}

TEST(RetryTransport, AWaitEndedByTheContextEndsTheCall) {
  fixtures::FakeService fake;
  fake.On("GET", "/busy", fixtures::TextReply(503, "busy"));
  auto clock = std::make_shared<RecordingClock>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelGuard guard(cancel);
  // The context is cancelled during the wait after the first 503. The call must then end with the
  // cancellation rather than with that 503, and no second request may reach the service.
  clock->CancelOnSleep(cancel);
  net::Client client;
  retryTransport transport(client, 3, clock);
  auto resp = transport.RoundTrip(ctx, net::ClientRequest{.url = fake.URL() + "/busy"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsError(resp.error(), ErrCanceled())) << resp.error().message();
  EXPECT_EQ(fake.Hits("GET", "/busy"), 1);
}

TEST(RetryTransport, Backoff) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The doubling stops at 5 s. Attempt 4 has a base of 4800 ms, so it must fall between 4.8 and 5
  // s; attempt 5 would start at 9600 ms, so from there on the wait is exactly 5 s.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const Duration base = milliseconds(300) * (int64_t{1} << attempt);
    const Duration got = retryTransport::Backoff(attempt, "");
    EXPECT_GE(got, std::min<Duration>(base, seconds(5))) << attempt;
    EXPECT_LE(got, std::min<Duration>(base * 3 / 2, seconds(5))) << attempt;
  }
  // A header of whole seconds replaces the computed wait, with spaces around it allowed and the
  // same limit of 5 s.
  const std::pair<const char*, Duration> retry_after[] = {
      {"1", seconds(1)},
      {" 3 ", seconds(3)},
      {"5", seconds(5)},
      {"3600", seconds(5)},
  };
  for (const auto& [header, want] : retry_after) EXPECT_EQ(retryTransport::Backoff(0, header), want) << header;
  // Zero, negative, fractional and date values are ignored, which leaves the normal first wait of
  // less than 450 ms.
  for (const char* ignored : {"0", "-2", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    EXPECT_LT(retryTransport::Backoff(0, ignored), milliseconds(450)) << ignored;
  }
}

// ---- address checks with the checks on ---------------------------------------

// A loopback service stands in for a public server: its name resolves to a
// public address for the guard, and connections to its own port pass. A
// second loopback service stands for the user's machine and must never be
// reached.
class APIRequestGuarded : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names that connect in these tests end in .localhost and must lead to loopback without a
    // name server. A skip in SetUp also keeps the test's body from running.
    if (curl_version_info(CURLVERSION_NOW)->version_num < 0x075800) {
      GTEST_SKIP() << "this libcurl may send *.localhost to a name server";
    }
    // The guard alone reads this table; the client resolves names by itself. That is how
    // rebind.localhost can be public at the check and loopback at the connection. mixed.example
    // has one public and one private address.
    resolver_->table["public.localhost"] = {IP("93.184.216.34")};
    resolver_->table["rebind.localhost"] = {IP("93.184.216.35")};
    resolver_->table["internal.example"] = {IP("10.0.0.5")};
    resolver_->table["mixed.example"] = {IP("93.184.216.36"), IP("192.168.1.20")};
    // Answers any GET path, so a request that slipped through would show up both in the answer and
    // in the recorded requests.
    private_.On("GET", "*", fixtures::TextReply(200, "private data"));
    // Cutting five characters removes "/hop/" and leaves the number: /hop/3?end=10 redirects to
    // /hop/4?end=10. The end value is repeated in each target because the next hop reads it again.
    public_.OnFunc("GET", "/hop/*", [this](const fixtures::Captured& req) {
      // /hop/N?end=M redirects to /hop/N+1 until N is M.
      const int n = static_cast<int>(ParseInt(req.path.substr(5)).value_or(0));
      const int end = static_cast<int>(ParseInt(req.query.at("end").front()).value_or(0));
      if (n >= end) return fixtures::TextReply(200, "arrived at " + std::to_string(n));
      return Redirect(PublicURL("/hop/" + std::to_string(n + 1) + "?end=" + std::to_string(end)));
    });
  }

  std::string PublicURL(const std::string& path) const {
    return "http://public.localhost:" + std::to_string(public_.Port()) + path;
  }
  static fixtures::Reply Redirect(const std::string& location) {
    fixtures::Reply r = fixtures::TextReply(302, "");
    r.header.Set("Location", location);
    return r;
  }

  std::string Call(const std::string& url) {
    APIRequestDeps deps;
    deps.guard = security::NewSSRFGuardWithResolver(resolver_);
    deps.check_address = [port = public_.Port()](std::string_view ip, int p) -> Status {
      if (ip == "127.0.0.1" && p == port) return Ok();
      return security::CheckConnectAddress(ip, p);
    };
    deps.clock = clock_;
    return Answer(NewAPIRequestTool(deps)(Context::Background(), SortedJson{{"url", url}}));
  }

  // The switch has to be off here, since it would bypass both the guard and the connection check.
  ScopedEnv env_{kAllowVar, std::nullopt};
  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  fixtures::FakeService public_;
  fixtures::FakeService private_;
};

// Shows that the fixture lets a permitted request through. Without it, the refusals below could
// come from a broken setup.
TEST_F(APIRequestGuarded, PublicAddressesAreRequested) {
  public_.On("GET", "/hello", fixtures::TextReply(200, "hello"));
  EXPECT_EQ(Call(PublicURL("/hello")), "HTTP 200\nhello");
}

TEST_F(APIRequestGuarded, NamesOfPrivateAddressesAreRefused) {
  // One private address among several is enough to refuse a name, as mixed.example shows. A name
  // that does not resolve is refused as well, since it cannot be judged.
  const std::pair<std::string, const char*> cases[] = {
      {"http://localhost:" + std::to_string(private_.Port()) + "/", "ERR: SSRF blocked: localhost is not allowed"},
      {private_.URL() + "/", "ERR: SSRF blocked: target IP 127.0.0.1 is in private range"},
      {"http://10.1.2.3/", "ERR: SSRF blocked: target IP 10.1.2.3 is in private range"},
      {"http://internal.example/", "ERR: SSRF blocked: internal.example resolves to private IP 10.0.0.5"},
      {"http://mixed.example/", "ERR: SSRF blocked: mixed.example resolves to private IP 192.168.1.20"},
      {"http://nowhere.example/", "ERR: DNS lookup failed for nowhere.example: lookup nowhere.example: no such host"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(Call(url), want) << url;
  EXPECT_TRUE(private_.Requests().empty());
}

// The name is public when checked and loopback when connected to: the
// connection itself is refused, on the first request and on a redirect hop,
// and nothing is retried.
TEST_F(APIRequestGuarded, ANameThatTurnsPrivateAtConnectionIsRefused) {
  // Points at the private service's real port, so that a connection let through would reach a
  // listener and be recorded.
  const std::string rebind = "http://rebind.localhost:" + std::to_string(private_.Port()) + "/secret";
  public_.On("GET", "/to-rebind", Redirect(rebind));
  for (const std::string& url : {rebind, PublicURL("/to-rebind")}) {
    const std::string answer = Call(url);
    EXPECT_TRUE(HasPrefix(answer, "ERR: request failed: ")) << answer;
    EXPECT_TRUE(Contains(answer, "SSRF blocked: target IP ")) << answer;
  }
  EXPECT_TRUE(private_.Requests().empty());
  // A refused connection must not count as a passing fault, or the transport would wait and try
  // again.
  EXPECT_TRUE(clock_->Waits().empty());
}

TEST_F(APIRequestGuarded, RedirectsToPrivateAddressesAreRefused) {
  const std::string port = std::to_string(private_.Port());
  // The first request is allowed in each case, and the guard then refuses the redirect's target.
  // The error has to name that target, not the address the call began with.
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.1.2.3/x", "SSRF blocked: target IP 10.1.2.3 is in private range"},
      {"http://127.0.0.1:" + port + "/", "SSRF blocked: target IP 127.0.0.1 is in private range"},
      {"http://localhost:" + port + "/", "SSRF blocked: localhost is not allowed"},
      {"http://internal.example/", "SSRF blocked: internal.example resolves to private IP 10.0.0.5"},
  };
  for (const auto& [target, refusal] : cases) {
    public_.On("GET", "/away", Redirect(target));
    EXPECT_EQ(Call(PublicURL("/away")), "ERR: request failed: Get " + GoQuote(target) + ": " + refusal) << target;
  }
  EXPECT_TRUE(private_.Requests().empty());
}

TEST_F(APIRequestGuarded, AtMostTenRedirects) {
  // Reaching hop 10 takes exactly ten redirects and so eleven requests. With end=11, hops 0 to 10
  // are still requested and the eleventh redirect is refused, which is again eleven requests.
  EXPECT_EQ(Call(PublicURL("/hop/0?end=10")), "HTTP 200\narrived at 10");
  const std::string answer = Call(PublicURL("/hop/0?end=11"));
  EXPECT_TRUE(HasPrefix(answer, "ERR: request failed: ")) << answer;
  EXPECT_TRUE(Contains(answer, "stopped after 10 redirects")) << answer;
  EXPECT_EQ(public_.Hits("GET", "/hop/*"), 11 + 11);
}

// ---- code_review -------------------------------------------------------------

TEST(CodeReview, WrapsTheCodeInTheBrief) {
  // Five characters that take 15 bytes in UTF-8, so a count of bytes would fail here.
  auto r = toolCodeReview(Context::Background(), SortedJson{{"code", "你好世界啊"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "code_review 工具已接收代码（语言: auto，长度: 5 字符）。请作为代码审查员，从以下维度分析：\n"
            "\n"
            "1. **潜在 Bug**：逻辑错误、边界条件、空指针、资源泄漏\n"
            "2. **安全漏洞**：注入攻击、权限绕过、敏感信息泄露\n"
            "3. **性能问题**：不必要的循环/分配、N+1 查询、锁竞争\n"
            "4. **代码质量**：命名规范、错误处理、可读性、可维护性\n"
            "5. **改进建议**：重构方向、最佳实践\n"
            "\n"
            "待审查代码：\n"
            "```auto\n"
            "你好世界啊\n"
            "```");

  auto go = toolCodeReview(Context::Background(), SortedJson{{"code", "x := 1\n"}, {"language", "go"}});
  ASSERT_TRUE(go);
  EXPECT_TRUE(Contains(*go, "（语言: go，长度: 7 字符）")) << *go;
  // The code's own line break is kept and the brief adds another, which leaves an empty line
  // before the closing fence.
  EXPECT_TRUE(HasSuffix(*go, "```go\nx := 1\n\n```")) << *go;

  // Missing, empty and non-text code all give the same error.
  for (const SortedJson& args : {SortedJson::object(), SortedJson{{"code", ""}}, SortedJson{{"code", 42}}}) {
    EXPECT_EQ(Answer(toolCodeReview(Context::Background(), args)), "ERR: code required") << args;
  }
}

}  // namespace
}  // namespace tovarin::tools
