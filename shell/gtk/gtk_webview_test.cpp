// The GTK window application on a real (virtual) display: run under Xvfb
// with a session bus (see shell/CMakeLists.txt).
#include "shell/gtk/gtk_webview.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "fixtures/fake_service.hpp"
#include "shell/gtk/testing_display.hpp"
#include "shell/pages.hpp"

namespace tovarin::shell::gtk {
namespace {

using testing::Pump;
using testing::ScreenshotOf;
using testing::Shot;
using testing::ToplevelNamed;

// Drives the window application end to end on a real display. One test judges the loading page by
// pixels read from the X root window; the other serves pages from a local fake service and follows
// commands, events, links, navigation and closing. Those pages send what they saw as requests to
// /report, and the test reads the answers from the service's request log. Both tests share one
// application, and their windows only make progress while Pump steps the main loop.
class GtkWebviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Recording the URL here takes the place of GIO's default handler, so a clicked link starts no
    // real browser.
    auto made = make_gtk_webview({.url_opener = [](std::string_view url) {
      std::lock_guard lk(opened_mu);
      opened.emplace_back(url);
      return Status(Ok());
    }});
    ASSERT_TRUE(made) << made.error().message();
    app = *made;
  }
  // Without this the static pointer would hold the application until the program's static
  // destructors run.
  static void TearDownTestSuite() { app.reset(); }

  static inline std::shared_ptr<Webview> app;
  static inline std::mutex opened_mu;
  static inline std::vector<std::string> opened;
};

TEST_F(GtkWebviewTest, TheLoadingPageShowsOnTheDisplay) {
  auto w = app->create_window({.label = "loading", .title = "loading-window", .width = 800, .height = 600,
                               .url = loading_page_url()},
                              {}, {});
  ASSERT_TRUE(w) << w.error().message();
  // The lookup goes by title and the last match wins, so each window here needs a title of its
  // own.
  GtkWidget* widget = ToplevelNamed("loading-window");
  ASSERT_NE(widget, nullptr);

  // Wait until the page is drawn: the heading's dark pixels in the middle.
  std::unique_ptr<Shot> shot;
  // The predicate writes to the outer shot, so the last screenshot survives a timeout and can
  // still be saved. The PNG is written before drawn is asserted, which leaves a picture of the
  // failure.
  bool drawn = Pump([&] {
    shot = ScreenshotOf(widget);
    return shot && testing::ShowsLoadingPage(*shot);
  });
  ASSERT_TRUE(shot);
  const std::string png = std::string(TOVARIN_TEST_OUTPUT_DIR) + "/gtk-loading-page.png";
  gdk_pixbuf_save(shot->pb, png.c_str(), "png", nullptr, nullptr);
  ASSERT_TRUE(drawn) << "the heading never appeared; see " << png;

  const int W = gdk_pixbuf_get_width(shot->pb), H = gdk_pixbuf_get_height(shot->pb);
  long background = 0, total = 0;
  uint32_t first = shot->At(0, 0);
  // A blank window filled with the background colour would pass the share check below on its own;
  // a second colour rules that out.
  bool several_colours = false;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint32_t c = shot->At(x, y);
      background += c == 0xf5f7fa;
      several_colours |= c != first;
      ++total;
    }
  }
  EXPECT_TRUE(several_colours);
  // Integer form of "more than 70 %": a shot of 800 x 600 has 480000 pixels, so more than 336000
  // must be background.
  EXPECT_GT(background * 10, total * 7) << "background pixels " << background << " of " << total;
  ASSERT_TRUE((*w)->request_close());
}

TEST_F(GtkWebviewTest, ThePageBridgeAnswersOnlyTheLocalBackendsTopFrame) {
  fixtures::FakeService site;
  const std::string good = site.URL() + "/good";
  const std::string port = std::to_string(site.Port());
  // The value travels as URI-encoded JSON, so strings, objects and null all survive the query and
  // Json::parse restores them.
  const std::string report = "function report(kind, v) { fetch('http://127.0.0.1:" + port +
                             "/report?kind=' + kind + '&v=' + encodeURIComponent(JSON.stringify(v))); }";
  site.On("GET", "/report", fixtures::TextReply(204, ""));
  // 'listening' is reported only once listen() has resolved, so the test knows when an emitted
  // event can be received. The iframe uses the same port under another host name, which makes it a
  // different origin.
  site.On("GET", "/good", fixtures::TextReply(200, R"(<html><body><h1>good</h1>
<a id="ext" href="https://example.com/help" target="_blank">help</a>
<a id="file" href="file:///etc/passwd" target="_blank">file</a>
<iframe src="http://localhost:)" + port + R"(/frame"></iframe>
<script>)" + report + R"(
const api = window.tovarinShell;
api.invoke('pick_folder', {a: 1}).then(r => report('result', r), e => report('error', e));
api.invoke('shell/execute', {program: 'sh'}).then(r => report('shell', r), e => report('shell', e));
api.listen('test:ping', ev => report('event', ev.payload)).then(() => report('listening', null));
document.getElementById('ext').click();
document.getElementById('file').click();
</script></body></html>)",
                                              "text/html"));
  // The frame posts to WebKit's handler directly, with a made-up token, so the refusal is tested
  // even where the page API is absent. Resolved or rejected, the answer arrives as 'frame'.
  site.On("GET", "/frame", fixtures::TextReply(200, R"(<html><body><script>)" + report + R"(
report('frame-api', typeof window.tovarinShell);
window.webkit.messageHandlers.tovarin.postMessage(JSON.stringify({token: 'guess', key: 'pick_folder', args: {frame: true}}))
  .then(t => report('frame', t), e => report('frame', String(e)));
</script></body></html>)",
                                                   "text/html"));
  site.On("GET", "/bad", fixtures::TextReply(200, R"(<html><body><script>)" + report + R"(
window.tovarinShell.invoke('pick_folder', {bad: true}).then(r => report('bad', r), e => report('bad', e));
</script></body></html>)",
                                                 "text/html"));

  std::mutex mu;
  std::vector<Json> calls;
  app->register_command("pick_folder", [&](const CommandCall& c) -> Result<Json> {
    std::lock_guard lk(mu);
    calls.push_back(c.args);
    return Json{{"echo", c.args}};
  });
  // nullopt means no such report yet; a report without a value gives an empty string. The first
  // match wins.
  auto reported = [&](std::string_view kind) -> std::optional<std::string> {
    for (const auto& r : site.Requests()) {
      auto k = r.query.find("kind");
      auto v = r.query.find("v");
      if (r.path == "/report" && k != r.query.end() && !k->second.empty() && k->second[0] == kind) {
        return v != r.query.end() && !v->second.empty() ? v->second[0] : std::string();
      }
    }
    return std::nullopt;
  };

  bool hidden_on_close = false;
  // The close callback captures this by reference and dereferences it, so it must be assigned
  // before any close request is made.
  std::shared_ptr<WebviewWindow> main;
  auto w = app->create_window(
      {.label = "main", .title = "main-window", .width = 900, .height = 700, .url = good},
      [](std::string_view url) { return url.find("/forbidden") == std::string_view::npos; },
      [&] {
        hidden_on_close = true;
        (void)main->hide();
        return true;
      });
  ASSERT_TRUE(w) << w.error().message();
  main = *w;

  ASSERT_TRUE(Pump([&] { return reported("result") && reported("listening") && reported("shell") && reported("frame"); }))
      << "reports: " << site.Requests().size();
  EXPECT_EQ(Json::parse(*reported("result")), (Json{{"echo", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(*reported("shell")), "Command shell/execute not allowed by ACL");
  // This report is not among those waited for; "null" stands in if it is missing, so the
  // comparison fails instead of an empty optional being read.
  EXPECT_EQ(Json::parse(reported("frame-api").value_or("null")), "undefined");
  // A substring search, because String(e) may put an error name before the message.
  EXPECT_NE(reported("frame")->find("Command pick_folder not allowed by ACL"), std::string::npos) << *reported("frame");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 1u);  // the frame never reached the handler
    EXPECT_EQ(calls[0], (Json{{"a", 1}}));
  }

  // An event reaches the page's listener.
  app->emit("test:ping", Json{{"n", 7}});
  ASSERT_TRUE(Pump([&] { return reported("event").has_value(); }));
  EXPECT_EQ(Json::parse(*reported("event")), (Json{{"n", 7}}));

  // The web link went to the system's handler; the file link did not.
  ASSERT_TRUE(Pump([&] {
    std::lock_guard lk(opened_mu);
    return !opened.empty();
  }));
  {
    std::lock_guard lk(opened_mu);
    // Comparing the whole list also catches a second entry, and relies on no earlier test having
    // opened a link.
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/help"});
  }

  // A navigation the decider refuses does not happen.
  ASSERT_TRUE(main->navigate(site.URL() + "/forbidden"));
  // A refused navigation sends the test no signal, so the loop runs for a full second to give a
  // wrong one time to show.
  Pump([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(main->url(), good);

  // The same page through "localhost" is refused.
  ASSERT_TRUE(main->navigate("http://localhost:" + port + "/bad"));
  ASSERT_TRUE(Pump([&] { return reported("bad").has_value(); }));
  EXPECT_EQ(Json::parse(*reported("bad")), "Command pick_folder not allowed by ACL");
  {
    std::lock_guard lk(mu);
    // Still the single call from the good page.
    EXPECT_EQ(calls.size(), 1u);
  }

  // A close request the callback turns down leaves the window, hidden.
  gtk_window_close(GTK_WINDOW(ToplevelNamed("main-window")));
  // GTK delivers the close request from the main loop, so the callback has not run when
  // gtk_window_close returns.
  ASSERT_TRUE(Pump([&] { return hidden_on_close; }));
  auto visible = main->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  EXPECT_TRUE(app->get_webview_window("main"));
}

}  // namespace
}  // namespace tovarin::shell::gtk
