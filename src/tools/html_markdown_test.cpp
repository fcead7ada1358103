/*
 * Pins the exact output of the HTML conversion, its whitespace and tag helpers, the content type
 * check and the truncation limits. Tables and loops feed many inputs through one assertion, and
 * expectations carry on after a mismatch, so one run reports every failing case. The truncation
 * inputs place a boundary just inside or outside the search windows.
 */
#include "tools/html_markdown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovarin::tools {
namespace {

TEST(HtmlToMarkdown, Documents) {
  struct Case {
    const char* name;
    std::string html;
    std::string title;
    std::string text;
  };
  // The expected texts fix the joining rule too: blanks around inline elements vanish, so "Hello
  // <b>world</b>" gives "Hello**world**".
  const Case cases[] = {
      {"title script paragraph",
       "<html><head><title>  A  </title></head><body><script>var x = 1;</script><p>B</p></body></html>", "A",
       "A\n\nB"},
      {"headings", "<h1>One</h1><h2>Two</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>Six</h6>", "",
       "# One\n\n## Two\n\n### 3\n\n#### 4\n\n##### 5\n\n###### Six"},
      {"lists", "<ul><li>a</li><li>b</li></ul>", "", "- a\n- b"},
      {"code inside pre is not marked", "<pre><code>x = 1</code></pre><p>use <code>f()</code></p>", "",
       "```\nx = 1\n```\n\nuse`f()`"},
      {"links", "<p><a href=\"https://x.test/\">X</a> and <a>Y</a> <a href=\"\">Z</a></p>", "",
       "[X](https://x.test/)and[Y][Z]"},
      {"text joined without spaces", "<p>Hello <b>world</b> <i>x</i><em>y</em><strong>z</strong></p>", "",
       "Hello**world***x**y***z**"},
      {"breaks, blocks and quotes", "<div>a<br>b</div><blockquote>q</blockquote><section>s</section>", "",
       "a\nb\n\n> qs"},
      {"first non-empty title", "<svg><title> </title></svg><title>Real</title>", "Real", "Real"},
  };
  for (const Case& c : cases) {
    auto [title, text] = htmlToMarkdown(c.html);
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// The paragraph after the element shows that the walk resumes once the subtree is dropped.
TEST(HtmlToMarkdown, SkippedElementsLeaveOutTheirWholeSubtree) {
  for (const char* el : {"nav", "svg", "form", "aside", "style", "button", "figure", "footer", "script", "select",
                         "header", "iframe", "noscript", "figcaption"}) {
    // HTML elements inside svg would end it, as HTML5 parsing says.
    const std::string inner = std::string_view(el) == "svg" ? "<text>inner</text>" : "<b>inner</b><option>o</option>";
    const std::string html = fmt::format("<body><p>a</p><{0}>{1}</{0}><p>kept</p></body>", el, inner);
    EXPECT_EQ(htmlToMarkdown(html).second, "a\n\nkept") << el;
  }
  // input is a void element with no content to wrap, so it is tested apart from the loop.
  EXPECT_EQ(htmlToMarkdown("<p>a<input value=x>b</p>").second, "ab");
}

TEST(HtmlToMarkdown, WhitespaceAndTagHelpers) {
  // The blank before b survives: only line ends and the outer edges are trimmed.
  EXPECT_EQ(cleanWhitespace("  a  \t\n\n\n\n b \n\n\n"), "a\n\n b");
  // Covers an unclosed tag at the end, whose text is dropped.
  EXPECT_EQ(stripTagsSimple("<b>x</b>y <i"), "x y");
}

TEST(IsHTMLContentType, AcceptedTypes) {
  for (const char* yes : {"text/html", " Text/HTML; charset=GBK", "application/xhtml+xml", "text/plain; charset=utf-8",
                          "application/json", "application/xml"}) {
    EXPECT_TRUE(isHTMLContentType(yes)) << yes;
  }
  // "xtext/html" shows that the match is tied to the start of the header.
  for (const char* no : {"", "image/png", "application/pdf", "text/css", "xtext/html"}) {
    EXPECT_FALSE(isHTMLContentType(no)) << no;
  }
}

TEST(TruncateAtBoundary, Cases) {
  // A length equal to the limit is still returned whole, without "...".
  EXPECT_EQ(truncateAtBoundary("short", 5), "short");

  std::string stop(6000, 'x');
  // Index 4949 means a cut at 4950, within the 4801 to 5000 searched for sentence ends.
  stop[4949] = '.';
  stop[4990] = ' ';  // a sentence end wins over a nearer blank
  EXPECT_EQ(truncateAtBoundary(stop, 5000), stop.substr(0, 4950) + "...");

  std::string blank(6000, 'x');
  blank[4700] = '!';  // more than 200 bytes back: not looked at
  // Gives a cut at 4941, inside the 4901 to 5000 searched for blanks.
  blank[4940] = ' ';
  EXPECT_EQ(truncateAtBoundary(blank, 5000), blank.substr(0, 4941) + "...");

  std::string line(6000, 'x');
  // The last byte before the limit is the first candidate looked at.
  line[4999] = '\n';
  EXPECT_EQ(truncateAtBoundary(line, 5000), line.substr(0, 5000) + "...");

  // No boundary: cut at the limit, stepped back to a character's start
  // (full-width punctuation is no boundary).
  std::string wide;
  // Each character takes three bytes, 6000 in all. 5000 is 3 * 1666 + 2, so the cut steps back two
  // bytes to 4998.
  for (int i = 0; i < 2000; ++i) wide += i % 10 == 9 ? "。" : "中";
  const std::string cut = truncateAtBoundary(wide, 5000);
  EXPECT_EQ(cut, wide.substr(0, 4998) + "...");
}

}  // namespace
}  // namespace tovarin::tools
