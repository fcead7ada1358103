// Title and text of a page held only as HTML (a page fetched without a
// browser, or rendered by the remote service), taken out with regular
// expressions. None of these fail: no match gives empty text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarin::browser {

// The plain-text cut of extractText, in bytes.
inline constexpr size_t kExtractTextMaxBytes = 10000;

// Replaces &nbsp; &amp; &lt; &gt; &quot; &#39; &apos; in one left-to-right
// pass: what a replacement produces is not scanned again.
std::string decodeEntities(std::string_view text);
// The first <title> element's text, decoded and trimmed; "" when none.
std::string extractTitle(std::string_view html);
// The page's text without scripts, styles and tags, decoded, white space
// folded to single blanks; cut at kExtractTextMaxBytes (backed off to a
// character boundary) with "...[truncated]" appended.
std::string extractText(std::string_view html);
// The first element of the tag that selector names (trimmed, lower-cased),
// its inner tags removed, decoded and trimmed. An empty selector gives
// extractText; anything other than a tag name matches nothing.
std::string extractBySelector(std::string_view html, std::string_view selector);

}  // namespace tovarin::browser
