// Sessions with Debian's chromium, for real, against pages served on
// loopback. Skipped where /usr/bin/chromium is not installed.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "browser/session.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "browser/testing.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::browser {
namespace {

using testing::kChromium;
using testing::Text;




// Pixel dimensions of an image; 0 x 0 stands for bytes that could not be read as one.
struct Size {
  int w = 0;
  int h = 0;
};
// Reads the dimensions from the image header without decoding any pixels. On failure it returns a
// fresh 0 x 0 rather than s, so a size comparison in a test fails instead of using half-filled
// values.
Size ImageSize(const std::string& img) {
  Size s;
  int n = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(img.data()), static_cast<int>(img.size()), &s.w,
                             &s.h, &n)) {
    return {};
  }
  return s;
}

// Target of EvaluateInto: the lower-case names in Fields must match the keys of the object that
// the page script returns.
struct PageSize {
  static constexpr std::string_view kRecordName = "PageSize";
  int64_t width = 0;
  int64_t height = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Width", "width", r.width);
    v("Height", "height", r.height);
  }
};

// With no body margin, the block alone sets the document height to 2400, more than the 1080 of the
// window, so a full-page capture and a visible-part capture differ in size.
const char* kTallPage = R"(<!doctype html><html><head><title>Tall page</title>
<style>body{margin:0} #block{width:600px;height:2400px;background:#3a6}</style></head>
<body><div id="block"></div></body></html>)";

// The handlers record what reached them in window properties, which the tests read back through
// Eval. The filler makes the page long enough to scroll.
const char* kFormPage = R"(<!doctype html><html><head><title>Form</title>
<style>body{margin:0} .filler{height:3000px}</style></head><body>
<button id="btn" onclick="window.clicked=(window.clicked||0)+1">Click</button>
<input id="name" type="text">
<input id="file" type="file">
<form id="f" onsubmit="event.preventDefault(); window.submitted=true;"><button id="go" type="submit">Go</button></form>
<div id="visible">Hello <b>there</b></div>
<div id="hidden" style="display:none">Secret</div>
<span data-k='a"b\c' ondblclick="window.dbl=this.dataset.k" oncontextmenu="window.ctx=[event.button, event.clientX > 0]">odd</span>
<div class="filler"></div>
</body></html>)";

// Serves the two pages on loopback and points the session at the real browser. The environment is
// set in SetUp because NewBrowserSession and Start come later, in the test bodies.
class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    SetBrowserStartWaitForTests(std::chrono::seconds(60));  // many browsers start at once
    env_.Set("TOVARIN_BROWSER_PATH", kChromium);
    env_.Set("TOVARIN_BROWSER_FORCE_FALLBACK", "true");  // only "1" forces the fallback
    env_.Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
    pages_.On("GET", "/tall", testing::HtmlReply(200, kTallPage));
    pages_.On("GET", "/form", testing::HtmlReply(200, kFormPage));
  }
  // A function that returns a value cannot use ASSERT, so a fallback is only recorded here and
  // each caller has to check IsFallback and return.
  std::shared_ptr<cdpSession> Started() {
    auto s = std::dynamic_pointer_cast<cdpSession>(NewBrowserSession());
    EXPECT_TRUE(s->Start(Context()));
    EXPECT_FALSE(s->IsFallback()) << "the browser did not start";
    return s;
  }
  Json Eval(BrowserSession& s, const std::string& expr) {
    Json out;
    auto st = s.EvaluateJS(Context(), expr, &out);
    EXPECT_TRUE(st) << Text(st);
    return out;
  }
  ScopedEnv env_;
  fixtures::FakeService pages_;
};

TEST_F(RealBrowser, NavigatesCapturesEvaluatesAndLeavesNothingBehind) {
  auto s = Started();
  if (s->IsFallback()) return;
  // Both are read while the browser runs: without one they would be -1 and "", and the checks
  // after Stop would have nothing to look for.
  const int64_t pid = s->BrowserPid();
  const std::string profile = s->ProfileDir();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::exists(profile));

  const std::string url = pages_.URL() + "/tall";
  ASSERT_TRUE(s->Navigate(Context(), url, std::chrono::seconds(30))) << "navigate";
  EXPECT_EQ(s->PageTitle(Context()).value_or(""), "Tall page");
  EXPECT_EQ(s->PageURL(Context()).value_or(""), url);

  PageSize page;
  // The parentheses make the script an object expression; a bare brace would open a block.
  ASSERT_TRUE(EvaluateInto(*s, Context(),
                           "({width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight})",
                           page));
  EXPECT_EQ(page.height, 2400);
  // Each quality is paired with the first bytes expected: PNG for 100, JPEG for 90 and also for 0.
  const std::pair<int, std::string> shots[] = {{100, "\x89PNG"}, {90, "\xff\xd8"}, {0, "\xff\xd8"}};
  for (const auto& [quality, magic] : shots) {
    auto img = s->Screenshot(Context(), quality);
    ASSERT_TRUE(img) << Text(img);
    EXPECT_TRUE(HasPrefix(*img, magic)) << quality;
    const Size got = ImageSize(*img);
    EXPECT_EQ(got.w, page.width) << quality;
    EXPECT_EQ(got.h, page.height) << quality;
  }

  // The tab itself captures the visible part, as the screencast does.
  auto frame = s->Tab()->Capture(Context(), 80);
  ASSERT_TRUE(frame) << Text(frame);
  EXPECT_EQ(ImageSize(*frame).w, 1920);
  EXPECT_EQ(ImageSize(*frame).h, 1080);

  Json out;
  auto thrown = s->EvaluateJS(Context(), "(() => { throw new Error('boom at line'); })()", &out);
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(Contains(thrown.error().message(), "boom at line")) << thrown.error().message();

  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(Text(s->PageTitle(Context())), "browser session not started");
  EXPECT_EQ(Text(s->Screenshot(Context(), 90)), "browser session not started");
  // Signal 0 only asks whether the process exists. A dead child that nobody waited for would still
  // count, so this also requires Stop to have reaped it.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // reaped: no such process
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(RealBrowser, ActionsChangeThePage) {
  auto s = Started();
  if (s->IsFallback()) return;
  ASSERT_TRUE(s->Navigate(Context(), pages_.URL() + "/form", std::chrono::seconds(30)));
  const Context ctx;

  ASSERT_TRUE(s->Click(ctx, "#btn"));
  // The handler counts, so a click delivered twice would give 2.
  EXPECT_EQ(Eval(*s, "window.clicked"), 1);

  ASSERT_TRUE(s->TypeText(ctx, "#name", "héllo 世界"));
  EXPECT_EQ(Eval(*s, "document.querySelector('#name').value"), "héllo 世界");

  // For a file input the text is a path, so a real file is needed; the page sees just its base
  // name.
  const std::string upload = (std::filesystem::temp_directory_path() / "tovarin-upload-test.txt").string();
  std::ofstream(upload) << "data";
  ASSERT_TRUE(s->TypeText(ctx, "#file", upload));
  EXPECT_EQ(Eval(*s, "document.querySelector('#file').files[0].name"), "tovarin-upload-test.txt");
  std::filesystem::remove(upload);

  // The selector names the button, not the form. The page's handler cancels the real submission,
  // so window.submitted is not lost to a page load.
  ASSERT_TRUE(s->SubmitForm(ctx, "#go"));
  EXPECT_EQ(Eval(*s, "window.submitted"), true);

  ASSERT_TRUE(s->Scroll(ctx, 0, 500));
  EXPECT_EQ(Eval(*s, "window.scrollY"), 500);

  EXPECT_EQ(s->Extract(ctx, "#visible").value_or("x"), "Hello there");
  // Hidden text gives an empty success; a failed call would show up as "x".
  EXPECT_EQ(s->Extract(ctx, "#hidden").value_or("x"), "");

  // The selector holds a double quote and backslashes, and reaches the page intact.
  const std::string odd = R"([data-k='a"b\\c'])";
  ASSERT_TRUE(s->DoubleClick(ctx, odd)) << Text(s->DoubleClick(ctx, odd));
  // In the CSS string two backslashes mean one, so the selector matches the attribute a"b\c, with
  // a single backslash.
  EXPECT_EQ(Eval(*s, "window.dbl"), "a\"b\\c");
  ASSERT_TRUE(s->RightClick(ctx, odd));
  // Button 2 is the right one, and a positive clientX shows that the event carried a position.
  EXPECT_EQ(Eval(*s, "window.ctx"), Json::parse("[2, true]"));

  // A missing element fails at once, without waiting for it to appear.
  auto [quick, end_quick] = WithTimeout(ctx, std::chrono::seconds(25));
  EXPECT_EQ(Text(s->DoubleClick(quick, "#missing")), "double click failed: element not found");
  EXPECT_EQ(Text(s->RightClick(quick, "#missing")), "right click failed: element not found");
  EXPECT_FALSE(quick.Done());
  end_quick();
}

TEST_F(RealBrowser, CallerCancellationEndsAWaitingOperation) {
  auto s = Started();
  if (s->IsFallback()) return;
  ASSERT_TRUE(s->Navigate(Context(), pages_.URL() + "/form", std::chrono::seconds(30)));
  auto [c, cancel] = WithCancel(Context());
  Status waited;
  // The init-capture copies c, as a structured binding cannot be captured portably before C++20.
  // Cancelling may come before or during the wait, and both must end in the cancelled error; join
  // orders the write of waited before its read.
  std::thread t([&, c = c] { waited = s->Click(c, "#appears-never"); });
  cancel();
  t.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), ErrCanceled())) << waited.error().message();
  // The cancelled click must have released the operation lock and left the tab usable.
  EXPECT_TRUE(s->PageTitle(Context()));
}

TEST_F(RealBrowser, MissingExecutableFallsBack) {
  // Replaces the path from SetUp before the session is made. A set path is used as it stands, so
  // no installed browser is picked instead.
  env_.Set("TOVARIN_BROWSER_PATH", "/nonexistent/chromium");
  auto s = std::dynamic_pointer_cast<cdpSession>(NewBrowserSession());
  // Start reports success even though no browser came up; only IsFallback tells the difference.
  ASSERT_TRUE(s->Start(Context()));
  EXPECT_TRUE(s->IsFallback());
  EXPECT_EQ(s->BrowserPid(), -1);
  EXPECT_EQ(Text(s->Click(Context(), "a")), "Click not supported in fallback mode");
}

}  // namespace
}  // namespace tovarin::browser
