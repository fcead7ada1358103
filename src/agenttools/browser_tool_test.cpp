// The browser tool against a loopback stand-in of the backend's browser
// routes (envelopes, raw image bytes, refusals), one test with the real
// access-token check in front of a route, and the vision action through a
// recording media provider.
#include "agenttools/browser_tool.hpp"

#include <gtest/gtest.h>

#include "agenttools/media_testing.hpp"
#include "agenttools/media_tools.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "net/testing.hpp"
#include "tools/web_test_util.hpp"

namespace tovarin::agenttools {
namespace {

// The explicit length keeps the zero bytes, at the first of which a plain literal would end: 8
// signature bytes, 4 length bytes and the 4 letters IHDR make 16.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The service's usual wrapper. The client takes "data" out, so the tests compare results with the
// inner value alone.
Json Envelope(const Json& data) { return Json{{"code", 0}, {"request_id", "r1"}, {"data", data}}; }

// Each test starts with all four routes answering 200 and replaces the reply of a route where it
// needs another; a later On for the same path wins.
class BrowserToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.On("POST", "/api/v4/browser/read", fixtures::JsonReply(200, Envelope({{"title", "T"}, {"text", "hi"}})));
    fake_.On("POST", "/api/v4/browser/snapshot", fixtures::JsonReply(200, Envelope({{"count", 0}})));
    fake_.On("POST", "/api/v4/browser/act", fixtures::JsonReply(200, Envelope({{"ok", true}})));
    fixtures::Reply shot{.status = 200, .body = kPNG};
    shot.header.Set("Content-Type", "image/png");
    fake_.On("POST", "/api/v4/browser/screenshot", shot);
  }
  // The provider is set outside the fixture and would outlive the test; left in place, it would
  // change what a vision call without a provider returns.
  void TearDown() override { SetMediaProvider(nullptr); }

  // A handler built now, reading the base variable as registration does.
  fc::mcp::ToolHandler Handler(std::string base) {
    // The variable needs to hold only while newBrowserClient runs, because the client keeps the
    // base it read.
    ScopedEnv env("TOVARIN_BROWSER_API_BASE", std::move(base));
    return makeBrowserUnifiedHandler(newBrowserClient({.clock = clock_}));
  }
  // Builds a new handler and client for every call, so nothing held in a client carries over from
  // one call to the next.
  Result<Json> Call(const SortedJson& args) { return Handler(fake_.URL())(Context(), args); }
  Json LastBody(const char* path) { return fake_.Last("POST", path)->json.value(); }

  fixtures::FakeService fake_;
  std::shared_ptr<tools::testing::StepClock> clock_ = std::make_shared<tools::testing::StepClock>();
};

// A missing action and an empty one both read, and the empty selector of the second case leaves no
// trace in the body, so both cases expect the same request.
TEST_F(BrowserToolTest, MissingOrEmptyActionReads) {
  for (const SortedJson& args : {SortedJson{{"url", "https://a.example"}},
                                 SortedJson{{"action", ""}, {"url", "https://a.example"}, {"selector", ""}}}) {
    auto r = Call(args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"title", "T"}, {"text", "hi"}}));
    EXPECT_EQ(LastBody("/api/v4/browser/read"), (Json{{"url", "https://a.example"}}));
  }
  ASSERT_TRUE(Call(SortedJson{{"url", "u"}, {"selector", "#main"}}));
  EXPECT_EQ(LastBody("/api/v4/browser/read"), (Json{{"selector", "#main"}, {"url", "u"}}));
  const auto& last = fake_.Last("POST", "/api/v4/browser/read");
  EXPECT_EQ(last->header.Get("Content-Type"), "application/json");
  // The options carry no token source and the context no conversation, so neither header may
  // appear.
  EXPECT_FALSE(last->header.Has("Authorization"));
  EXPECT_FALSE(last->header.Has("X-Session-Id"));
}

// The number 5 as url counts as missing because only text is taken, and "Read" shows that action
// names are case-sensitive.
TEST_F(BrowserToolTest, MissingArgumentsFailBeforeAnyRequest) {
  const struct {
    SortedJson args;
    const char* want;
  } cases[] = {
      {SortedJson::object(), "read action requires url"},
      {{{"action", "screenshot"}}, "screenshot action requires url"},
      {{{"action", "snapshot"}, {"url", 5}}, "snapshot action requires url"},
      {{{"action", "act"}}, "sub_action required for act"},
      {{{"action", "act"}, {"sub_action", "type"}, {"url", "u"}}, "text required for type action"},
      {{{"action", "act"}, {"sub_action", "navigate"}}, "url required for navigate action"},
      {{{"action", "vision"}, {"url", "u"}}, "vision action requires question"},
      {{{"action", "Read"}, {"url", "u"}}, "unknown action: Read (supported: read, screenshot, snapshot, act, vision)"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Checked once after the loop: not one of the refused calls may have reached the service.
  EXPECT_TRUE(fake_.Requests().empty());
}

// Zero, negative, absent and text values all fall back to 100, even "250" in quotes; 250.9 is cut
// to 250.
TEST_F(BrowserToolTest, SnapshotMaxElementsDefaultsToOneHundred) {
  const struct {
    SortedJson max;
    int64_t sent;
  } cases[] = {{0, 100}, {-1, 100}, {nullptr, 100}, {"250", 100}, {250, 250}, {250.9, 250}};
  for (const auto& c : cases) {
    SortedJson args{{"action", "snapshot"}, {"url", "u"}};
    // A null row stands for an absent argument; the null itself is not sent.
    if (!c.max.is_null()) args["max_elements"] = c.max;
    ASSERT_TRUE(Call(args));
    EXPECT_EQ(LastBody("/api/v4/browser/snapshot"), (Json{{"max_elements", c.sent}, {"url", "u"}})) << c.max.dump();
  }
}

TEST_F(BrowserToolTest, ScreenshotRecordCarriesTheImageAndItsType) {
  // The text "true" is not a boolean, so full_page goes out as false; the second call below passes
  // a real true.
  auto r = Call(SortedJson{{"action", "screenshot"}, {"url", "u"}, {"full_page", "true"}, {"selector", "#a"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"image_base64", Base64Encode(kPNG)}, {"content_type", "image/png"}, {"size", 16}}));
  EXPECT_EQ(LastBody("/api/v4/browser/screenshot"), (Json{{"full_page", false}, {"selector", "#a"}, {"url", "u"}}));
  ASSERT_TRUE(Call(SortedJson{{"action", "screenshot"}, {"url", "u"}, {"full_page", true}}));
  EXPECT_EQ(LastBody("/api/v4/browser/screenshot"), (Json{{"full_page", true}, {"url", "u"}}));

  // Without a type the bytes decide.
  fixtures::Reply bare{.status = 200, .body = kPNG};
  // An empty type header is what makes the tool look at the bytes, here the PNG signature.
  bare.header.Set("Content-Type", "");
  fake_.On("POST", "/api/v4/browser/screenshot", bare);
  auto sniffed = Call(SortedJson{{"action", "screenshot"}, {"url", "u"}});
  ASSERT_TRUE(sniffed);
  EXPECT_EQ((*sniffed)["content_type"], "image/png");

  // A failed screenshot names the status and body but no address, unlike the failures of the JSON
  // routes.
  fake_.On("POST", "/api/v4/browser/screenshot", fixtures::JsonReply(503, {{"code", 50001}, {"message", "boom"}}));
  EXPECT_EQ(Call(SortedJson{{"action", "screenshot"}, {"url", "u"}}).error().message(),
            R"(browser screenshot HTTP 503: {"code":50001,"message":"boom"})");
}

TEST_F(BrowserToolTest, ActBodyLeavesOutEmptyMembersAndPassesSubActionsOn) {
  // ref 0 means no element and is dropped, while x and y of 0 still go out.
  ASSERT_TRUE(Call(SortedJson{{"action", "act"}, {"sub_action", "click"}, {"ref", 0}}));
  EXPECT_EQ(LastBody("/api/v4/browser/act"), (Json{{"action", "click"}, {"x", 0}, {"y", 0}}));
  // "double_click" is not among the sub-actions the schema names, yet it must reach the service as
  // it is. The fraction of x is dropped, so 3.8 becomes 3, and y keeps its sign.
  auto r = Call(SortedJson{{"action", "act"},
                           {"sub_action", "double_click"},
                           {"ref", 7},
                           {"x", 3.8},
                           {"y", -2},
                           {"url", "u"},
                           {"selector", "#b"},
                           {"text", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  EXPECT_EQ(LastBody("/api/v4/browser/act"), (Json{{"action", "double_click"},
                                                   {"ref", 7},
                                                   {"selector", "#b"},
                                                   {"text", "t"},
                                                   {"url", "u"},
                                                   {"x", 3},
                                                   {"y", -2}}));
}

// A body that is not JSON comes back as a JSON string, and so does text inside an envelope.
TEST_F(BrowserToolTest, AnswersOtherThanEnvelopesAndFailures) {
  const auto read = SortedJson{{"url", "u"}};
  fake_.On("POST", "/api/v4/browser/read", fixtures::TextReply(200, "plain page"));
  EXPECT_EQ(*Call(read), Json("plain page"));
  fake_.On("POST", "/api/v4/browser/read", fixtures::JsonReply(200, Envelope("just text")));
  EXPECT_EQ(*Call(read), Json("just text"));
  // Without a "data" member there is nothing to unwrap, so the result is the whole body as one
  // string, not an object.
  fake_.On("POST", "/api/v4/browser/read", fixtures::JsonReply(200, {{"code", 0}, {"request_id", "r"}}));
  EXPECT_EQ(*Call(read), Json(R"({"code":0,"request_id":"r"})"));

  const std::string unauthorized = R"({"code":40100,"message":"缺少 Authorization header 或 token 参数"})";
  fake_.On("POST", "/api/v4/browser/read", fixtures::TextReply(401, unauthorized, "application/json"));
  EXPECT_EQ(Call(read).error().message(), "browser " + fake_.URL() + "/api/v4/browser/read HTTP 401: " + unauthorized);
  // A 401 is final: no wait was recorded, so no second try was made, in contrast to the 503 of the
  // next test.
  EXPECT_TRUE(clock_->Waits().empty());
}

// One first try and kBrowserMaxRetries repeats give four hits with three waits between them; the
// last answer becomes the error.
TEST_F(BrowserToolTest, UnavailableServiceIsTriedFourTimesWithBackOff) {
  fake_.On("POST", "/api/v4/browser/read", fixtures::TextReply(503, "busy"));
  auto r = Call(SortedJson{{"url", "u"}});
  EXPECT_EQ(r.error().message(), "browser " + fake_.URL() + "/api/v4/browser/read HTTP 503: busy");
  EXPECT_EQ(fake_.Hits("POST", "/api/v4/browser/read"), 4);
  const auto waits = clock_->Waits();
  ASSERT_EQ(waits.size(), 3u);
  for (size_t i = 0; i < waits.size(); ++i) {
    // The base wait doubles from 300 ms to 600 and 1200, and up to half of it may be added on top.
    // The first wait thus lies from 300 up to, but not including, 451 ms, the extra millisecond
    // leaving room for rounding.
    const Duration base = std::chrono::milliseconds(300) * (int64_t{1} << i);
    EXPECT_GE(waits[i], base);
    EXPECT_LT(waits[i], base + base / 2 + std::chrono::milliseconds(1));
  }
}

// Base and path are joined as they stand, so a base with a final slash gives a path with two, and
// the fake route has to be registered that way.
TEST_F(BrowserToolTest, ABaseEndingInASlashIsKept) {
  fake_.On("POST", "//api/v4/browser/read", fixtures::JsonReply(200, Envelope({{"ok", 1}})));
  auto r = Handler(fake_.URL() + "/")(Context(), SortedJson{{"url", "u"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake_.Hits("POST", "//api/v4/browser/read"), 1);
}

TEST_F(BrowserToolTest, VisionTakesOneScreenshotAndAsksTheProvider) {
  // No provider is set yet: the call succeeds with an "error" member, and the one hit below shows
  // that the screenshot came first.
  auto without = Call(SortedJson{{"action", "vision"}, {"url", "u"}, {"question", "what?"}});
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, (Json{{"error", "vision requires MediaProvider (set DASHSCOPE_API_KEY or OPENAI_API_KEY)"}}));
  EXPECT_EQ(fake_.Hits("POST", "/api/v4/browser/screenshot"), 1);

  auto provider = std::make_shared<testing::RecordingMediaProvider>();
  SetMediaProvider(provider);
  // full_page is passed as true to show that vision ignores it; the body checked next says false.
  auto r = Call(SortedJson{{"action", "vision"}, {"url", "u"}, {"question", "what?"}, {"full_page", true}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LastBody("/api/v4/browser/screenshot"), (Json{{"full_page", false}, {"url", "u"}}));
  // The whole screenshot record is expected under "screenshot_url", not a link.
  const Json record{{"image_base64", Base64Encode(kPNG)}, {"content_type", "image/png"}, {"size", 16}};
  EXPECT_EQ(*r, (Json{{"action", "vision"}, {"description", "a cat"}, {"screenshot_url", record}}));
  ASSERT_EQ(provider->Calls().size(), 1u);
  EXPECT_EQ(provider->Calls()[0].a, Base64Encode(kPNG));  // bare Base64, no data URI
  EXPECT_EQ(provider->Calls()[0].b, "what?");
  EXPECT_EQ(provider->Calls()[0].c, "");

  // The provider now fails, and its message must arrive whole behind the prefix of the analysis
  // step.
  provider->analysis = Fail("dashscope analyze_image HTTP 400: bad");
  EXPECT_EQ(Call(SortedJson{{"action", "vision"}, {"url", "u"}, {"question", "q"}}).error().message(),
            "vision analysis failed: dashscope analyze_image HTTP 400: bad");

  // The service refuses a screenshot without an address.
  fake_.On("POST", "/api/v4/browser/screenshot",
           fixtures::JsonReply(400, {{"code", 40001}, {"message", "请求参数错误: url 必填"}}));
  // The refusal carries two prefixes, vision's own and that of the screenshot exchange. The body
  // checked after it shows that the empty address was sent, not stopped by the tool.
  EXPECT_EQ(
      Call(SortedJson{{"action", "vision"}, {"question", "q"}}).error().message(),
      R"(vision screenshot failed: browser screenshot HTTP 400: {"code":40001,"message":"请求参数错误: url 必填"})");
  EXPECT_EQ(LastBody("/api/v4/browser/screenshot"), (Json{{"full_page", false}, {"url", ""}}));
}

// The real token check in front of a browser route on the port the test
// server took, reached with the base variable unset.
TEST(BrowserToolAuth, MintedTokenPassesTheTokenCheckAndTheSessionFollowsTheConversation) {
  const auto jwt = auth::NewJWTService("browser-tool-test-secret-0123456789abcdef");
  auto engine = std::make_shared<net::Engine>();
  // Guards the pushes to sessions, since the route may run on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> sessions;
  engine->Group("/api/v4/browser", middleware::AuthRequired(jwt)).POST("/read", [&](net::Request& c) {
    std::lock_guard lock(mu);
    sessions.push_back(c.GetHeader("X-Session-Id"));
    c.JSON(200, Envelope({{"user", c.GetString("user_id")}}));
  });
  // Declared after mu and sessions, so it is destroyed before them; the route holds both by
  // reference.
  net::testing::LoopbackServer server(engine);
  ASSERT_TRUE(server.Start());

  // Stays unset to the end of the test, so all three clients below build their address from
  // listen_port.
  ScopedEnv unset("TOVARIN_BROWSER_API_BASE", std::nullopt);
  int minted = 0;
  std::string last_token;
  auto handler = makeBrowserUnifiedHandler(
      newBrowserClient({.token = [&](const Context&) -> Result<std::string> {
                          ++minted;
                          auto t = jwt->GenerateAccessToken("local", "default", "user", "", std::chrono::minutes(5));
                          // Kept for the refused case below, which spoils this token and then
                          // looks for it in the error.
                          if (t) last_token = *t;
                          return t;
                        },
                        .listen_port = [&] { return server.Port(); }}));

  // The conversation ID in the context is what the client sends as X-Session-Id; the second call,
  // with a bare context, must leave the header empty.
  const Context conv = llmctx::WithAgentConversationID(Context(), "conv-42");
  auto r = handler(conv, SortedJson{{"url", "https://a.example"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"user", "local"}}));
  ASSERT_TRUE(handler(Context(), SortedJson{{"url", "https://a.example"}}));
  // A token is asked for on each call, though the first would still be valid for five minutes.
  EXPECT_EQ(minted, 2);
  EXPECT_EQ(sessions, (std::vector<std::string>{"conv-42", ""}));

  // A token the check refuses: the refusal reaches the model, the token does not.
  auto bad = makeBrowserUnifiedHandler(
      newBrowserClient({.token = [&](const Context&) -> Result<std::string> { return last_token + "x"; },
                        .listen_port = [&] { return server.Port(); }}));
  auto refused = bad(conv, SortedJson{{"url", "https://a.example"}});
  ASSERT_FALSE(refused);
  // Only the start is compared, as the rest is the answer of the token check itself.
  EXPECT_TRUE(HasPrefix(refused.error().message(), "browser " + server.URL("/api/v4/browser/read") + " HTTP 401: "))
      << refused.error().message();
  // The refused token is last_token with an "x" added, so a search for last_token would find it as
  // well.
  EXPECT_FALSE(Contains(refused.error().message(), last_token));

  // When the token source fails, the call ends while the request is being built, and the source's
  // message is passed on.
  auto failing = makeBrowserUnifiedHandler(newBrowserClient(
      {.token = [](const Context&) -> Result<std::string> { return Fail("access token service unavailable"); },
       .listen_port = [&] { return server.Port(); }}));
  EXPECT_EQ(failing(conv, SortedJson{{"url", "u"}}).error().message(),
            "browser request build: access token service unavailable");
}

}  // namespace
}  // namespace tovarin::agenttools
