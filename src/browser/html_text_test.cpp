/*
 * Checks the HTML text helpers on small literal pages, with no browser involved. Tables of input
 * and expected output cover entity decoding and selectors, and longer generated strings cover the
 * byte limit of the page text. A table row prints its input when it fails.
 */
#include "browser/html_text.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::browser {
namespace {

TEST(HtmlText, DecodesEntitiesInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"&amp;lt;", "&lt;"},  // what a replacement made is not decoded again
      {"a&nbsp;b&lt;c&gt;", "a b<c>"},
      {"&quot;x&apos;&#39;", "\"x''"},
      {"&#60; &copy; &unknown;", "&#60; &copy; &unknown;"},
      {"&&amp;&", "&&&"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeEntities(in), want) << in;
}

TEST(HtmlText, TitleIsTheFirstTitleElementDecodedAndTrimmed) {
  EXPECT_EQ(extractTitle("<html><TITLE lang=x>\n A &amp; B </TITLE><title>2</title>"), "A & B");
  EXPECT_EQ(extractTitle("<html><body>no title</body>"), "");
}

TEST(HtmlText, TextDropsScriptsStylesAndTagsAndFoldsBlanks) {
  const std::string html =
      "<head><style>p{color:red}</style><SCRIPT type=x>var a = '<p>';\n</SCRIPT></head>"
      "<body>\n  <p>Hello&nbsp;&amp;\t<b>world</b></p>\n<script>evil()</script>  end </body>";
  EXPECT_EQ(extractText(html), "Hello & world end");
}

TEST(HtmlText, LongTextIsCutOnACharacterBoundary) {
  const std::string ascii(12000, 'x');
  EXPECT_EQ(extractText("<p>" + ascii + "</p>"), std::string(10000, 'x') + "...[truncated]");

  // One ASCII byte, then two-byte characters: byte 10000 falls inside one.
  std::string mixed = "a";
  // Characters start at the odd offsets 1, 3 and so on, so the one at 9999 would straddle the cut
  // and is dropped whole: 1 + 4999 * 2 = 9999 bytes remain.
  for (int i = 0; i < 6000; ++i) mixed += "é";
  const std::string got = extractText(mixed);
  ASSERT_TRUE(HasSuffix(got, "...[truncated]"));
  const std::string body = got.substr(0, got.size() - std::string("...[truncated]").size());
  EXPECT_EQ(body.size(), 9999u);
  EXPECT_TRUE(ValidUTF8(got));
}

TEST(HtmlText, SelectorNamesATag) {
  const std::string html = "<div>d</div><H1 class=t>Hi <b>there</b> &amp; you</H1><h1>second</h1><p>x</p>";
  // Names are trimmed and lower-cased; div( and a[ are matched literally instead of breaking the
  // pattern.
  const std::pair<std::string, std::string> cases[] = {
      {"  H1 ", "Hi there & you"},
      {"p", "x"},
      {"div(", ""},
      {"a[", ""},
      {".content", ""},
      {"span", ""},
  };
  for (const auto& [sel, want] : cases) EXPECT_EQ(extractBySelector(html, sel), want) << sel;
  // A blank selector takes the whole-page path, which folds inner white space; the tag path only
  // trims the ends.
  EXPECT_EQ(extractBySelector("<p> a \n b </p>", " "), "a b");
}

}  // namespace
}  // namespace tovarin::browser
