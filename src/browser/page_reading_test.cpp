// What the browser reads and marks on a page: readable text, numbered
// elements and acts by number, set-of-marks images. The pure parts run
// everywhere; the page parts with Debian's chromium against loopback pages.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "browser/session.hpp"
#include "browser/som.hpp"
#include "common/env.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "browser/testing.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::browser {
namespace {

using testing::kChromium;
using testing::Text;



// n counts units, not bytes: ten times "é" is ten characters but twenty bytes, which is what the
// limit tests rely on.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ReadableLimit, MaxCharsSetting) {
  ScopedEnv env;
  // Unset and empty give the default of 8000. A value that is no number, not positive or above
  // 100000 gives the hard limit instead, not the default.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 8000}, {"", 8000},     {" 500 ", 500},      {"abc", 100000},
      {"0", 100000},        {"-5", 100000}, {"200000", 100000}, {"100000", 100000},
  };
  for (const auto& [value, want] : cases) {
    env.Set("TOVARIN_BROWSER_MAX_CHARS", value);
    EXPECT_EQ(getMaxChars(), want) << value.value_or("<unset>");
  }
}

TEST(ReadableLimit, CutsInCharactersWithTheMarker) {
  // Twenty bytes but ten characters, so the text just fits a limit of 10 and stays unmarked.
  const ReadableResult exact = limitReadable("t", Repeat("é", 10), 10);
  EXPECT_EQ(exact.Text, Repeat("é", 10));
  EXPECT_FALSE(exact.Truncated);
  EXPECT_EQ(exact.OriginalLength, 10);
  const ReadableResult over = limitReadable("t", Repeat("é", 11), 10);
  EXPECT_EQ(over.Text, Repeat("é", 10) + "\n\n...[内容已截断，原文 11 字符]");
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.OriginalLength, 11);

  ScopedEnv env("TOVARIN_BROWSER_MAX_CHARS", std::nullopt);
  // Three bytes per character in UTF-8: a limit counted in bytes would keep far fewer than 8000 of
  // them.
  const ReadableResult zh = limitReadable("", Repeat("汉", 9000), getMaxChars());
  EXPECT_EQ(zh.Text, Repeat("汉", 8000) + "\n\n...[内容已截断，原文 9000 字符]");
  EXPECT_EQ(zh.OriginalLength, 9000);
  EXPECT_TRUE(zh.Truncated);
  // The first eight bytes of the JSON pin title as the leading key.
  EXPECT_EQ(Dump(ToJson(zh)).substr(0, 8), R"({"title")");
}

TEST(ReadableLimit, FallbackFormFromStoredHtml) {
  // The blanks around 12 are trimmed before parsing, so both extractions below run with a limit of
  // 12 characters.
  ScopedEnv env("TOVARIN_BROWSER_MAX_CHARS", " 12 ");
  cdpSession s{logging::Logger()};
  const std::string html = "<title>T &amp; U</title><h2>Sub <i>head</i></h2><p>abcdefghijklmnopqrstuvwxyz</p>";
  const ReadableResult whole = s.ExtractReadableForFallback(html, "");
  EXPECT_EQ(whole.Title, "T & U");
  // Adjacent tags leave no blank between their texts.
  EXPECT_EQ(whole.OriginalLength, RuneCount("T & USub headabcdefghijklmnopqrstuvwxyz"));
  // The title's 5 characters, 8 from the heading and 26 letters make 39. The first 12 are "T & U"
  // and "Sub hea"; the marker comes on top of the limit.
  EXPECT_EQ(whole.Text, "T & USub hea\n\n...[内容已截断，原文 39 字符]");
  // With a selector only the heading's text counts: 8 characters, below the limit of 12.
  const ReadableResult part = s.ExtractReadableForFallback(html, "h2");
  EXPECT_EQ(part.Text, "Sub head");
  EXPECT_FALSE(part.Truncated);
}

TEST(SnapshotRecord, EmptyKeysAreLeftOut) {
  InteractiveElement e;
  e.Ref = 1;
  e.Tag = "a";
  // The text key and the bounds are written even when empty or zero; role, name, selector and type
  // are the ones left out.
  e.Text = "";
  EXPECT_EQ(Dump(ToJson(e)), R"({"ref":1,"tag":"a","text":"","bounds":{"x":0,"y":0,"width":0,"height":0}})");
  // The fields are set in another order than they are printed, which shows that the key order
  // comes from the record and not from the assignments.
  e.Role = "link";
  e.Name = "n";
  e.Selector = "#x";
  e.Type = "t";
  EXPECT_EQ(Dump(ToJson(e)),
            R"({"ref":1,"tag":"a","role":"link","text":"","name":"n","selector":"#x","type":"t",)"
            R"("bounds":{"x":0,"y":0,"width":0,"height":0}})");
}

TEST(ActByRefRefusals, NumberBelowOneNeverTouchesThePage) {
  // Forced fallback lets the session start without a browser, so these refusals can be tested on
  // any machine.
  ScopedEnv env("TOVARIN_BROWSER_FORCE_FALLBACK", "1");
  auto s = NewBrowserSession();
  // An unstarted session is reported ahead of the bad number, so that check comes first.
  EXPECT_EQ(Text(s->ActByRef(Context(), "click", 0, "")), "browser session not started");
  ASSERT_TRUE(s->Start(Context()));
  // Refused before the fallback mode is even looked at.
  EXPECT_EQ(Text(s->ActByRef(Context(), "click", 0, "")), "invalid ref: 0 (must be >= 1)");
  EXPECT_EQ(Text(s->ActByRef(Context(), "click", 1, "")), "ActByRef not supported in fallback mode");
  EXPECT_EQ(Text(s->Snapshot(Context(), 10)), "Snapshot not supported in fallback mode");
  EXPECT_EQ(Text(s->ExtractReadable(Context())), "ExtractReadable not supported in fallback mode");
}

// ---- pages in a real browser --------------------------------------------------

fixtures::Reply Document(std::string body) {
  // The body lands inside the open head element, so callers pass their own head content, then
  // close the head and write the body element themselves.
  return fixtures::TextReply(200, "<!doctype html><html><head><meta charset=utf-8>" + std::move(body) + "</html>",
                             "text/html; charset=utf-8");
}

// Shares one browser session and one loopback page server among the tests of the suite, because
// starting a browser is slow. The state is static since gtest builds a new fixture object for each
// test. Tests therefore inherit the tab as the previous one left it and must call Open before
// reading anything.
class PageReading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without chromium the pointers stay null; SetUp then skips the test and TearDownTestSuite
    // copes with the nulls.
    if (!std::filesystem::exists(kChromium)) return;
    env_ = new ScopedEnv();
    env_->Set("TOVARIN_BROWSER_PATH", kChromium);
    // These are unset so that values from the developer's own environment cannot force the
    // fallback, pick the remote service or change the text limit.
    env_->Set("TOVARIN_BROWSER_FORCE_FALLBACK", std::nullopt);
    env_->Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
    env_->Set("TOVARIN_BROWSER_MAX_CHARS", std::nullopt);
    pages_ = new fixtures::FakeService();
    const std::string filler(260, 'w');
    // The article's 150 characters are below the readability script's threshold of 200, so the
    // whole body is chosen, filler included.
    pages_->On("GET", "/article-short",
               Document("<title>A</title></head><body><article>" + std::string(150, 'a') + "</article><p>" + filler +
                    "</p></body>"));
    // At 250 characters the article passes the threshold, and the paragraph outside it must vanish
    // from the result.
    pages_->On("GET", "/article-long",
               Document("<title>A</title></head><body><p>outside</p><article>" + std::string(250, 'b') +
                    "</article></body>"));
    pages_->On("GET", "/plain", Document("<title>Plain</title></head><body><div>just   the\t\tbody</div></body>"));
    // Clutter words are looked for as substrings of the lower-cased class or id: "downloads"
    // contains "ads" and "user-comments" contains "comment", so both blocks are dropped.
    pages_->On("GET", "/clutter",
               Document("<title>C</title></head><body><div class=\"Downloads\">DL</div><div id=\"user-comments\">CM</div>"
                    "<nav>NAV</nav><p>Keep this</p><script>var x = 1;</script></body>"));
    pages_->On("GET", "/og",
               Document("<title>Document title</title><meta property=\"og:title\" content=\"Shared title\"></head>"
                    "<body><h1>Heading</h1><p>text</p></body>"));
    // More buttons than the snapshot maximum of 1000, and each click records its own number, so a
    // test can tell which one was hit.
    std::string buttons;
    for (int i = 1; i <= 1200; ++i) buttons += "<button onclick=\"window.hit=" + std::to_string(i) + "\">b</button>";
    pages_->On("GET", "/buttons", Document("</head><body>" + buttons + "</body>"));
    // Eight elements, of which three are invisible in different ways: zero size, display none and
    // visibility hidden. The other five differ in what their selector and name can be built from.
    pages_->On("GET", "/forms",
               Document("</head><body>"
                    "<button style=\"width:0;height:0;padding:0;border:0;overflow:hidden\">zero</button>"
                    "<button id=\"a b\">first</button>"
                    "<button style=\"display:none\">none</button>"
                    "<a href=\"#x\" style=\"visibility:hidden\">hidden</a>"
                    "<button aria-label=\"Save\" title=\"t\">S</button>"
                    "<input name=\"q\" type=\"search\" placeholder=\"Find\">"
                    "<a href=\"#y\">" + std::string(150, 'L') + "</a>"
                    "<div role=\"link\">role link</div>"
                    "</body>"));
    pages_->On("GET", "/two",
               Document("</head><body><button onclick=\"window.pressed='first'\">A</button>"
                    "<button onclick=\"window.pressed='second'\">B</button>"
                    "<input id=\"in\" type=\"text\"></body>"));
  }
  // The session is stopped while its pages and settings still exist. session_ only borrows the
  // object that the holder owns, so it is cleared along with it.
  static void TearDownTestSuite() {
    if (session_) (void)session_->Stop();
    delete session_holder_;
    session_holder_ = nullptr;
    session_ = nullptr;
    delete pages_;
    pages_ = nullptr;
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    SetBrowserStartWaitForTests(std::chrono::seconds(60));  // many browsers start at once
    // The first test that gets here starts the browser; later ones reuse it.
    if (!session_) {
      session_holder_ = new std::shared_ptr<cdpSession>(std::dynamic_pointer_cast<cdpSession>(NewBrowserSession()));
      session_ = session_holder_->get();
      ASSERT_TRUE(session_->Start(Context()));
    }
    // A session in fallback mode refuses snapshots and readable text, so going on would only give
    // misleading failures.
    ASSERT_FALSE(session_->IsFallback()) << "the browser did not start";
  }
  cdpSession& S() { return *session_; }
  // Returns void because ASSERT_TRUE requires it; a failure ends this helper, not the calling
  // test.
  void Open(const std::string& path) { ASSERT_TRUE(S().Navigate(Context(), pages_->URL() + path, std::chrono::seconds(30))); }
  // Returns a value, so it can only use EXPECT_TRUE, which records the failure and carries on.
  Json Eval(const std::string& expr) {
    Json out;
    EXPECT_TRUE(S().EvaluateJS(Context(), expr, &out));
    return out;
  }

  static ScopedEnv* env_;
  static fixtures::FakeService* pages_;
  // A pointer to the shared_ptr, so that the session's lifetime is ended explicitly in
  // TearDownTestSuite and not during static destruction.
  static std::shared_ptr<cdpSession>* session_holder_;
  static cdpSession* session_;
};
ScopedEnv* PageReading::env_ = nullptr;
fixtures::FakeService* PageReading::pages_ = nullptr;
std::shared_ptr<cdpSession>* PageReading::session_holder_ = nullptr;
cdpSession* PageReading::session_ = nullptr;

TEST_F(PageReading, ReadableTextPicksTheMainContent) {
  const struct {
    std::string path, title, text;
  } cases[] = {
      {"/article-short", "A", std::string(150, 'a') + std::string(260, 'w')},  // a short article loses to the body
      {"/article-long", "A", std::string(250, 'b')},
      {"/plain", "Plain", "just the body"},
      {"/clutter", "C", "NAV"},  // replaced below: clutter and navigation go
      {"/og", "Shared title", "Heading"},
  };
  for (const auto& c : cases) {
    Open(c.path);
    auto r = S().ExtractReadable(Context());
    ASSERT_TRUE(r) << c.path << ": " << Text(r);
    EXPECT_EQ(r->Title, c.title) << c.path;
    if (c.path == "/clutter") {
      EXPECT_EQ(r->Text, "Keep this");
    } else if (c.path == "/og") {
      EXPECT_TRUE(HasPrefix(r->Text, "Heading")) << r->Text;
    } else {
      // Only the character counts are compared, with line breaks removed, so the browser's block
      // layout does not matter. For /article-short that is 150 + 260 = 410.
      EXPECT_EQ(RuneCount(TrimSpace(ReplaceAll(r->Text, "\n", ""))), RuneCount(c.text)) << c.path << ": " << r->Text;
    }
    EXPECT_FALSE(r->Truncated);
  }
  // The page itself is left as it was.
  Open("/clutter");
  ASSERT_TRUE(S().ExtractReadable(Context()));
  // One script, one nav and one .Downloads element are still in the live document after the
  // extraction removed them from its copy.
  EXPECT_EQ(Eval("document.querySelectorAll('script, nav, .Downloads').length"), 3);
}

TEST_F(PageReading, SnapshotLimits) {
  Open("/buttons");
  // Zero and negative values mean the default of 100, and 5000 is capped at 1000.
  const std::pair<int, size_t> cases[] = {{0, 100}, {3, 3}, {5000, 1000}, {-1, 100}, {1000, 1000}};
  for (const auto& [max, want] : cases) {
    auto els = S().Snapshot(Context(), max);
    ASSERT_TRUE(els) << Text(els);
    EXPECT_EQ(els->size(), want) << max;
    // The last number equals the size, as numbering starts at 1 and has no gaps.
    EXPECT_EQ(els->back().Ref, static_cast<int64_t>(want));
  }
  // The page does have a 1001st button, but it lies beyond the largest listing and so cannot be
  // reached by number.
  EXPECT_EQ(Text(S().ActByRef(Context(), "click", 1001, "")),
            "element ref=1001 not found (page may have changed, retry Snapshot)");
  // Upper case shows that the action name is matched without regard to case.
  ASSERT_TRUE(S().ActByRef(Context(), "CLICK", 1000, ""));
  EXPECT_EQ(Eval("window.hit"), 1000);
}

TEST_F(PageReading, SnapshotSkipsHiddenAndBuildsSelectors) {
  Open("/forms");
  auto els = S().Snapshot(Context(), 0);
  ASSERT_TRUE(els) << Text(els);
  ASSERT_EQ(els->size(), 5u) << Dump(ToJson(*els));
  // Hidden elements use up no number: the first visible button gets 1 although a zero-size one
  // precedes it.
  for (size_t i = 0; i < els->size(); ++i) EXPECT_EQ((*els)[i].Ref, static_cast<int64_t>(i + 1));
  const auto& first = (*els)[0];
  EXPECT_EQ(first.Tag, "button");
  EXPECT_EQ(first.Text, "first");
  // The id "a b" holds a blank, which must be escaped to remain one id in CSS.
  EXPECT_EQ(first.Selector, "#a\\ b");
  EXPECT_GT(first.Bounds.Width, 0);
  // The aria-label wins over the title "t" and the text "S", both for the name and for the
  // selector.
  EXPECT_EQ((*els)[1].Selector, "[aria-label=\"Save\"]");
  EXPECT_EQ((*els)[1].Name, "Save");
  // The selector uses the name attribute, while the element's Name is taken from the placeholder.
  EXPECT_EQ((*els)[2].Selector, "input[name=\"q\"]");
  EXPECT_EQ((*els)[2].Name, "Find");
  EXPECT_EQ((*els)[2].Type, "search");
  // The link's 150 letters are cut to 100.
  EXPECT_EQ((*els)[3].Text, std::string(100, 'L'));
  // With no id, label or name to build on, the selector is the bare tag, which need not be unique.
  EXPECT_EQ((*els)[3].Selector, "a");
  EXPECT_EQ((*els)[4].Tag, "div");
  EXPECT_EQ((*els)[4].Role, "link");
  const Json link = ToJson((*els)[3]);
  EXPECT_FALSE(link.contains("role"));
  EXPECT_FALSE(link.contains("name"));
  EXPECT_FALSE(link.contains("type"));
}

TEST_F(PageReading, ActByRefActsOnTheNumberedElement) {
  Open("/two");
  // Both buttons have the selector "button"; the number still picks the second.
  EXPECT_EQ(S().selectorByRef(Context(), 2).value_or(""), "button");
  ASSERT_TRUE(S().ActByRef(Context(), "click", 2, ""));
  EXPECT_EQ(Eval("window.pressed"), "second");
  // The input follows the two buttons in the document, so it is number 3; numbering runs across
  // tags.
  ASSERT_TRUE(S().ActByRef(Context(), "type", 3, "abc"));
  EXPECT_EQ(Eval("document.querySelector('#in').value"), "abc");
  // The page is listed before the action is judged.
  EXPECT_EQ(Text(S().ActByRef(Context(), "hover", 1, "")),
            "unsupported ActByRef action: hover (click/double_click/right_click/type/submit)");
  EXPECT_EQ(Text(S().ActByRef(Context(), "hover", 9, "")),
            "element ref=9 not found (page may have changed, retry Snapshot)");
}

TEST_F(PageReading, SetOfMarksOfARealPage) {
  Open("/forms");
  // Both calls look at the same unchanged page, so the element bounds fit the picture they are
  // drawn on.
  auto shot = S().Screenshot(Context(), 90);
  auto els = S().Snapshot(Context(), 0);
  ASSERT_TRUE(shot && els);
  auto png = RenderSOM(*shot, *els);
  ASSERT_TRUE(png) << Text(png);
  int w = 0, h = 0, n = 0, sw = 0, sh = 0;
  // Reads the size from the image header without decoding pixels. n receives the channel count and
  // is not compared.
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(png->data()), static_cast<int>(png->size()),
                                    &w, &h, &n));
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(shot->data()),
                                    static_cast<int>(shot->size()), &sw, &sh, &n));
  // Drawing the marks must keep the screenshot's dimensions.
  EXPECT_EQ(w, sw);
  EXPECT_EQ(h, sh);
  // Left in the test's working folder for a person to look at.
  const auto out = std::filesystem::current_path() / "browser_som_forms_page.png";
  std::ofstream(out, std::ios::binary) << *png;
  RecordProperty("som_image", out.string());
}

}  // namespace
}  // namespace tovarin::browser
