/*
 * Checks how a browser session behaves in fallback mode, where pages are fetched over HTTP and
 * live-page actions are refused. The fixture fixes the environment before a session exists and
 * serves pages from a loopback fake, whose hit counts and recorded requests show which path a
 * navigation took. The tests cover the lifecycle, refusals, stored pages, placeholder screenshots,
 * the remote rendering service, redirect checks and cancellation while waiting for the operation
 * lock. Expected texts are compared literally, so rewording an error message breaks them.
 */
#include <thread>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "browser/session.hpp"
#include "browser/url_guard.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "browser/testing.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::browser {
namespace {

using testing::Text;
constexpr auto Html = testing::HtmlReply;


// The location goes into the header verbatim, so a test can pass a relative target such as
// "/inner" as well as a full URL.
fixtures::Reply RedirectTo(const std::string& location) {
  fixtures::Reply r = fixtures::TextReply(302, "");
  r.header.Set("Location", location);
  return r;
}

// Sessions forced into fallback mode, pages and the remote service served
// by loopback fakes.
class FallbackSession : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a value changed by one test is set again
  // before the next. The two nullopt entries keep a service URL or a private-address permission in
  // the developer's own environment from steering the results.
  FallbackSession() {
    env_.Set("TOVARIN_BROWSER_FORCE_FALLBACK", "1");
    env_.Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
    env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", std::nullopt);
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. The cast from the
  // interface gives the tests access to IsFallback.
  std::shared_ptr<cdpSession> Started() {
    auto s = std::dynamic_pointer_cast<cdpSession>(NewBrowserSession());
    EXPECT_TRUE(s->Start(Context()));
    EXPECT_TRUE(s->IsFallback());
    return s;
  }
  ScopedEnv env_;
  fixtures::FakeService pages_;
};

TEST_F(FallbackSession, OperationsBeforeStartAndAfterStopAreRefused) {
  // Built directly and not through Started(), since the state before Start is under test.
  auto s = NewBrowserSession();
  EXPECT_TRUE(s->Stop());  // a session never started stops quietly
  const Context ctx;
  // Runs once before Start and once after Stop. The context is live both times, so a refusal comes
  // from the session's state and not from cancellation.
  auto all_refused = [&](BrowserSession& b) {
    Json out;
    const std::vector<std::string> texts = {
        Text(b.Navigate(ctx, pages_.URL(), std::chrono::seconds(1))),
        Text(b.Screenshot(ctx, 90)),
        Text(b.Click(ctx, "a")),
        Text(b.TypeText(ctx, "a", "x")),
        Text(b.Extract(ctx, "a")),
        Text(b.EvaluateJS(ctx, "1", &out)),
        Text(b.SubmitForm(ctx, "a")),
        Text(b.Scroll(ctx, 0, 1)),
        Text(b.PageTitle(ctx)),
        Text(b.PageURL(ctx)),
        Text(b.DoubleClick(ctx, "a")),
        Text(b.RightClick(ctx, "a")),
    };
    for (const auto& t : texts) EXPECT_EQ(t, "browser session not started");
  };
  all_refused(*s);
  ASSERT_TRUE(s->Start(Context()));
  ASSERT_TRUE(s->Start(Context()));  // a second start changes nothing
  pages_.On("GET", "/p", Html(200, "<title>P</title>"));
  // A page is loaded before stopping, so the second round shows that even PageTitle and PageURL
  // refuse after Stop instead of answering from the page already fetched.
  ASSERT_TRUE(s->Navigate(ctx, pages_.URL() + "/p", std::chrono::seconds(1)));
  ASSERT_TRUE(s->Stop());
  all_refused(*s);
}

TEST_F(FallbackSession, LivePageOperationsAreRefusedByName) {
  auto s = Started();
  const Context ctx;
  Json out;
  const std::pair<std::string, std::string> cases[] = {
      {Text(s->Click(ctx, "a")), "Click"},
      {Text(s->TypeText(ctx, "a", "x")), "TypeText"},
      {Text(s->EvaluateJS(ctx, "1", &out)), "EvaluateJS"},
      {Text(s->SubmitForm(ctx, "a")), "SubmitForm"},
      {Text(s->Scroll(ctx, 0, 1)), "Scroll"},
      {Text(s->DoubleClick(ctx, "a")), "DoubleClick"},
      {Text(s->RightClick(ctx, "a")), "RightClick"},
  };
  for (const auto& [got, op] : cases) EXPECT_EQ(got, op + " not supported in fallback mode");
  // Extract is supported in this mode but needs a fetched page, so it fails with a different
  // message. The title and URL succeed with an empty string; the default "x" would reveal an
  // error.
  EXPECT_EQ(Text(s->Extract(ctx, "h1")), "fallback mode: 尚未 Navigate");
  EXPECT_EQ(s->PageTitle(ctx).value_or("x"), "");
  EXPECT_EQ(s->PageURL(ctx).value_or("x"), "");
}

TEST_F(FallbackSession, ErrorPagesAreStoredAndRead) {
  // The page tests several steps at once: a 404 still counts as a page, the entity in the title is
  // decoded, the spaces around the heading are trimmed, and "H1" finds the lower-case tag.
  pages_.On("GET", "/missing", Html(404, "<html><title>Not &amp; found</title><h1> Gone </h1></html>"));
  auto s = Started();
  const std::string url = pages_.URL() + "/missing";
  // A zero timeout must not mean an already expired one: this navigation has to succeed.
  ASSERT_TRUE(s->Navigate(Context(), url, std::chrono::nanoseconds(0)));
  EXPECT_EQ(s->PageURL(Context()).value_or(""), url);
  EXPECT_EQ(s->PageTitle(Context()).value_or(""), "Not & found");
  EXPECT_EQ(s->Extract(Context(), "H1").value_or(""), "Gone");
  EXPECT_EQ(pages_.Last("GET", "/missing")->header.Get("User-Agent"), "Tovarin-Browser-Fallback/1.0");

  // A failed fetch keeps the page fetched before.
  EXPECT_TRUE(HasPrefix(Text(s->Navigate(Context(), "http://127.0.0.1:1/", {})), "web_fetch 抓取失败: "));
  EXPECT_EQ(s->PageURL(Context()).value_or(""), url);
  EXPECT_TRUE(HasPrefix(Text(s->Navigate(Context(), "::not a url", {})), "parse "));
}

TEST_F(FallbackSession, PlaceholderIsOneTransparentPixel) {
  auto s = Started();
  auto a = s->Screenshot(Context(), 90);
  auto b = s->Screenshot(Context(), 100);
  ASSERT_TRUE(a && b);
  // The quality argument differs between the two calls but has no effect on the placeholder.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 67u);
  EXPECT_EQ(*a, placeholderPNG());
  int w = 0, h = 0, n = 0;
  // The last argument asks for four channels in the buffer, while n reports how many the file
  // itself has. Checking n == 4 therefore proves that the alpha channel is stored and not added by
  // the decoder.
  unsigned char* px =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(a->data()), static_cast<int>(a->size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(n, 4);
  // Byte 3 is the alpha of the single pixel; zero means fully transparent.
  EXPECT_EQ(px[3], 0);
  stbi_image_free(px);
}

TEST_F(FallbackSession, RemoteServiceFirstThenPlainFetch) {
  fixtures::FakeService remote;
  env_.Set("TOVARIN_BROWSERLESS_URL", remote.URL());
  env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", "1");  // the pages are on loopback
  // Eight signature bytes plus "remote" make 14. This is no decodable image, so getting it back
  // unchanged shows that the session passes the service's bytes through.
  const std::string png("\x89PNG\r\n\x1a\nremote", 14);
  remote.On("POST", "/content", Html(200, "<title>Rendered</title>"));
  remote.On("POST", "/screenshot", fixtures::TextReply(200, png, "image/png"));
  pages_.On("GET", "/p", Html(200, "<title>Plain</title>"));
  auto s = Started();
  const std::string url = pages_.URL() + "/p";
  ASSERT_TRUE(s->Navigate(Context(), url, {}));
  EXPECT_EQ(s->PageTitle(Context()).value_or(""), "Rendered");
  // No hit on the page server: the rendered content replaced the plain fetch and did not merely
  // follow it.
  EXPECT_EQ(pages_.Hits("GET", "/p"), 0);
  EXPECT_EQ(s->Screenshot(Context(), 90).value_or(""), png);
  EXPECT_EQ(remote.Last("POST", "/screenshot")->json->value("url", ""), url);

  // The service failing: the plain fetch runs, and screenshots fall back
  // to the placeholder.
  remote.On("POST", "/content", fixtures::TextReply(500, "down"));
  remote.On("POST", "/screenshot", fixtures::TextReply(500, "down"));
  // Both routes now answer 500, yet Navigate succeeds: a failing service is not an error for the
  // caller as long as the plain fetch works.
  ASSERT_TRUE(s->Navigate(Context(), url, {}));
  EXPECT_EQ(s->PageTitle(Context()).value_or(""), "Plain");
  EXPECT_EQ(pages_.Last("GET", "/p")->header.Get("User-Agent"), "Tovarin-Browser-Fallback/1.0");
  EXPECT_EQ(s->Screenshot(Context(), 90).value_or(""), placeholderPNG());
}

TEST_F(FallbackSession, RedirectsPassTheGuard) {
  const std::string port = std::to_string(pages_.Port());
  pages_.On("GET", "/to-other-loopback", RedirectTo("http://127.0.0.2:" + port + "/inner"));
  pages_.On("GET", "/to-metadata", RedirectTo("http://169.254.169.254/latest/meta-data/"));
  pages_.On("GET", "/to-localhost", RedirectTo("http://localhost:" + port + "/inner"));
  pages_.On("GET", "/relative", RedirectTo("/inner"));
  pages_.On("GET", "/inner", Html(200, "<title>Inner</title>"));
  auto s = Started();

  // The first address is on loopback too, and other tests open such pages under the same settings.
  // What is refused here is the redirect hop.
  auto refused = s->Navigate(Context(), pages_.URL() + "/to-other-loopback", {});
  ASSERT_FALSE(refused);
  // Two properties of one error: the guard's cause can still be found by IsError, and the message
  // carries the fetch prefix. Wrapping must keep both.
  EXPECT_TRUE(IsError(refused.error(), ErrURLLoopback())) << refused.error().message();
  EXPECT_TRUE(HasPrefix(refused.error().message(), "web_fetch 抓取失败: ")) << refused.error().message();
  EXPECT_TRUE(IsError(s->Navigate(Context(), pages_.URL() + "/to-localhost", {}).error(), ErrURLLoopback()));
  // A redirect on the same server is refused as well: the guard checks every hop.
  EXPECT_TRUE(IsError(s->Navigate(Context(), pages_.URL() + "/relative", {}).error(), ErrURLLoopback()));
  // The redirects to localhost and to the relative path lead back to this server, so zero hits
  // show that the guard refuses before the target is requested.
  EXPECT_EQ(pages_.Hits("GET", "/inner"), 0);
  EXPECT_EQ(s->PageURL(Context()).value_or("x"), "");

  // Changed after Start, and the same session obeys it: the permission is not fixed when the
  // session starts.
  env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", "1");
  ASSERT_TRUE(s->Navigate(Context(), pages_.URL() + "/to-localhost", {}));
  EXPECT_EQ(s->PageTitle(Context()).value_or(""), "Inner");
  ASSERT_TRUE(s->Navigate(Context(), pages_.URL() + "/relative", {}));
  // One hit came through the localhost redirect and one through the relative one. The metadata
  // address below stays refused even with private addresses allowed.
  EXPECT_EQ(pages_.Hits("GET", "/inner"), 2);
  EXPECT_TRUE(IsError(s->Navigate(Context(), pages_.URL() + "/to-metadata", {}).error(), ErrURLCloudMetadata()));
}

TEST_F(FallbackSession, QueuedOperationCancelledByItsCallerStopsAtOnce) {
  fixtures::Reply hold = Html(200, "");
  hold.chunks = {{"<title>slow</title>"}};
  // The reply sends its chunk and then stays open, which keeps the first Navigate busy until its
  // context is cancelled.
  hold.never_finish = true;
  pages_.On("GET", "/hold", hold);
  auto s = Started();
  auto [first_ctx, end_first] = WithCancel(Context());
  Status first;
  std::thread holder([&, c = first_ctx] { first = s->Navigate(c, pages_.URL() + "/hold", {}); });
  ASSERT_TRUE(pages_.WaitHits("GET", "/hold", 1));  // the first operation holds the lock

  auto [queued_ctx, end_queued] = WithCancel(Context());
  // Starts as a success, so the failure asserted below can only come from the waiter's assignment.
  Result<std::string> queued = std::string();
  std::thread waiter([&, c = queued_ctx] { queued = s->PageURL(c); });
  // The cancellation may come before or after the waiter reaches the lock; the result must be the
  // same in both orders.
  end_queued();
  waiter.join();  // returns although the lock is still held
  ASSERT_FALSE(queued);
  EXPECT_TRUE(IsError(queued.error(), ErrCanceled()));

  end_first();
  // Joining first makes the holder's write to first visible here and ends the operation that held
  // the lock.
  holder.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(s->PageURL(Context()));  // the next operation runs
}

}  // namespace
}  // namespace tovarin::browser
