// Web pages as the model reads them: the content types web_fetch accepts,
// HTML turned into plain Markdown-like text, and text cut at a readable
// boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tovarin::tools {

// text/html, application/xhtml+xml, text/plain, application/json or
// application/xml at the start of the trimmed header, letter case ignored
// (parameters such as a charset do not matter).
bool isHTMLContentType(std::string_view content_type);

// The page's title and its text with headings, paragraphs, lists, quotes,
// code, links and emphasis marked. Text pieces are trimmed and joined
// without separators; navigation, forms, scripts, styles, figures, headers
// and footers are left out. Deeply nested pages are walked without
// recursion.
std::pair<std::string, std::string> htmlToMarkdown(std::string_view html);

// Blanks at line ends removed, runs of blank lines cut to one, the whole
// trimmed.
std::string cleanWhitespace(std::string_view text);
// Tags replaced by one space each, the result trimmed.
std::string stripTagsSimple(std::string_view text);
// s when at most max bytes; else cut after a sentence end or line break
// among the last 200 bytes before max, else after a blank among the last
// 100, else at max stepped back to a character start; "..." is appended.
std::string truncateAtBoundary(std::string_view s, size_t max);

}  // namespace tovarin::tools
