/*
 * Tests the remote browser client against a fake HTTP service on loopback. Each case sets a canned
 * reply, makes a call, then compares the result or the recorded request, down to the exact JSON
 * body. Clients are mostly built through environment variables, so the trimming of the base URL is
 * exercised along the way. Text turns a result into a string, "ok" for the successes in the tables
 * and the error message otherwise, which lets one table hold both outcomes.
 */
#include "browser/browserless.hpp"

#include <gtest/gtest.h>

#include "browser/url_guard.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "browser/testing.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::browser {
namespace {

using testing::Text;

// A public address literal: the URL guard passes it without a lookup, and
// the remote service (the fake) never contacts it.
constexpr const char* kTarget = "http://93.184.216.34/page";

// The lengths count the bytes after the escapes: 8 of signature and 5 of "-rest" make 13 here, 4
// and 5 make 9 below.
const std::string kPNG("\x89PNG\r\n\x1a\n-rest", 13);
const std::string kJPEG("\xff\xd8\xff\xe0-rest", 9);


TEST(BrowserlessEnv, ValuesThatMeanNoClientAndTrailingSlashes) {
  ScopedEnv env;
  // On the left, nullopt leaves the variable unset; on the right, it means that no client is made.
  // "00" shows that only the exact "0" switches the client off.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  OFF  ", std::nullopt},
      {"Disabled", std::nullopt},
      {"0", std::nullopt},
      {"00", "00"},
      {" http://h:3000/// ", "http://h:3000"},
      {"http://h:3000/base/", "http://h:3000/base"},
  };
  for (const auto& [value, want] : cases) {
    env.Set("X_URL", value);
    auto c = NewBrowserlessClientFromEnv("X_URL", "X_TOKEN");
    // An assertion, not an expectation: it stops the test before an empty want is dereferenced.
    ASSERT_EQ(c != nullptr, want.has_value()) << value.value_or("<unset>");
    if (c) {
      EXPECT_EQ(c->BaseURL(), *want);
    }
  }
  EXPECT_FALSE(BrowserlessClient::Available(nullptr));
  EXPECT_EQ(Text(tryBrowserlessFetch(Context(), nullptr, kTarget)), "browserless not configured");
  EXPECT_EQ(Text(tryBrowserlessScreenshot(Context(), nullptr, kTarget, true)), "browserless not configured");
  // Built directly, because the environment path returns null for an empty URL. The methods report
  // "client not configured", the free functions above just "not configured".
  BrowserlessClient empty("", "");
  EXPECT_EQ(Text(empty.Fetch(Context(), kTarget, {})), "browserless client not configured");
  EXPECT_EQ(Text(empty.Ping(Context())), "browserless client not configured");
}

class BrowserlessFake : public ::testing::Test {
 protected:
  std::shared_ptr<BrowserlessClient> Client(const std::string& token = "") {
    ScopedEnv env;
    // The extra slashes must be trimmed, or the request paths would not match the ones set on the
    // fake. The client holds its own strings, so it does not need env after the return.
    env.Set("X_URL", fake_.URL() + "//");
    env.Set("X_TOKEN", token);
    return NewBrowserlessClientFromEnv("X_URL", "X_TOKEN");
  }
  // GoogleTest builds a new fixture object for each test, so the list of recorded requests starts
  // empty.
  fixtures::FakeService fake_;
};

TEST_F(BrowserlessFake, FetchPostsTheTargetAndSendsTheTokenTwice) {
  fake_.On("POST", "/content", fixtures::TextReply(200, "<title> T </title><p>body</p>", "text/html"));
  // The temporary client lives until the end of this full expression, so the raw pointer is valid
  // for the whole call.
  auto html = tryBrowserlessFetch(Context(), Client("a&b c").get(), kTarget);
  ASSERT_TRUE(html) << Text(html);
  EXPECT_EQ(*html, "<title> T </title><p>body</p>");
  auto req = fake_.Last("POST", "/content");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->raw_query, "token=a%26b+c");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer a&b c");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req->body, R"({"url":"http://93.184.216.34/page","fullContent":true})");

  // The url given here must lose to the target argument. With no token and default options,
  // neither query nor Authorization is sent, and the body shrinks to the url alone.
  auto full = Client()->Fetch(Context(), kTarget, {.url = "http://ignored/"});
  ASSERT_TRUE(full) << Text(full);
  EXPECT_EQ(full->Title, "T");
  EXPECT_EQ(full->Text, "T body");
  EXPECT_EQ(full->URL, kTarget);
  req = fake_.Last("POST", "/content");
  EXPECT_EQ(req->raw_query, "");
  EXPECT_FALSE(req->header.Has("Authorization"));
  EXPECT_EQ(req->body, R"({"url":"http://93.184.216.34/page"})");
}

TEST_F(BrowserlessFake, ServiceErrorsCarryStatusAndAtMost500Bytes) {
  fake_.On("POST", "/content", fixtures::TextReply(500, std::string(2000, 'e')));
  auto r = tryBrowserlessFetch(Context(), Client().get(), kTarget);
  EXPECT_EQ(Text(r), "browserless fetch 失败: browserless 返回 500: " + std::string(500, 'e') + "...");
  fake_.On("POST", "/screenshot", fixtures::TextReply(503, "busy"));
  EXPECT_EQ(Text(Client()->Screenshot(Context(), kTarget, {})), "browserless screenshot 失败: browserless 返回 503: busy");
}

TEST_F(BrowserlessFake, ScreenshotDefaultsAndSignatureChecks) {
  auto c = Client();
  fake_.On("POST", "/screenshot", fixtures::TextReply(200, kPNG, "image/png"));
  auto img = tryBrowserlessScreenshot(Context(), c.get(), kTarget, true);
  ASSERT_TRUE(img) << Text(img);
  EXPECT_EQ(*img, kPNG);
  EXPECT_EQ(fake_.Last("POST", "/screenshot")->body,
            R"({"url":"http://93.184.216.34/page","fullPage":true,"width":1920,"height":1080,"format":"png"})");

  const struct {
    std::string format;
    std::string body;
    std::string want;
  } cases[] = {
      {"jpeg", kJPEG, "ok"},
      {"jpeg", kPNG, "browserless screenshot 返回非 JPEG 数据（前 2 字节: 89 50）"},
      {"JPEG", kJPEG, "browserless screenshot 返回非 PNG 数据（前 4 字节: ff d8 ff e0）"},
      {"webp", kPNG, "ok"},
      {"jpeg", "\xff", "browserless screenshot 返回非 JPEG 数据"},
      {"png", "\x89PN", "browserless screenshot 返回非 PNG 数据"},
      {"png", "", "browserless screenshot 返回空响应"},
  };
  // Wants are compared as prefixes, so the short ones can leave out the byte count that the
  // message goes on to give.
  for (const auto& tc : cases) {
    fake_.On("POST", "/screenshot", fixtures::TextReply(200, tc.body, "application/octet-stream"));
    auto got = c->Screenshot(Context(), kTarget, {.format = tc.format});
    EXPECT_TRUE(HasPrefix(Text(got), tc.want)) << tc.format << ": " << Text(got);
  }
}

TEST_F(BrowserlessFake, RefusedTargetsNeverReachTheService) {
  // Removes an override that would let private addresses through. The fake's own loopback address
  // then serves as a forbidden target.
  ScopedEnv env("TOVARIN_BROWSER_ALLOW_PRIVATE", std::nullopt);
  auto c = Client();
  auto fetch = c->Fetch(Context(), fake_.URL() + "/secret", {});
  ASSERT_FALSE(fetch);
  EXPECT_TRUE(IsError(fetch.error(), ErrURLLoopback()));
  EXPECT_EQ(fetch.error().message(), "URL 安全校验失败: URL points to loopback address");
  auto shot = c->Screenshot(Context(), "http://169.254.169.254/", {});
  ASSERT_FALSE(shot);
  EXPECT_TRUE(IsError(shot.error(), ErrURLCloudMetadata()));
  // An empty list proves that the guard ran before any HTTP call, not just that an error came
  // back.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(BrowserlessFake, PingCountsAnsweringStatusesAsReachable) {
  const std::pair<int, std::string> cases[] = {
      {200, "ok"}, {401, "ok"}, {404, "ok"}, {500, "browserless 返回状态码 500"}};
  for (const auto& [status, want] : cases) {
    fake_.On("GET", "/", fixtures::TextReply(status, "x"));
    EXPECT_EQ(Text(Client("tok")->Ping(Context())), want) << status;
  }
  auto req = fake_.Last("GET", "/");
  EXPECT_EQ(req->raw_query, "");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer tok");

  const std::string base = fake_.URL();
  fake_.Stop();
  BrowserlessClient gone(base, "");
  // Only the prefix is fixed; the rest is the network layer's own error text.
  EXPECT_TRUE(HasPrefix(Text(gone.Ping(Context())), "browserless 不可达 (" + base + "): ")) << Text(gone.Ping(Context()));
}

}  // namespace
}  // namespace tovarin::browser
