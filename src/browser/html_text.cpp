/*
 * Turns stored HTML into plain text with regular expressions instead of a parser. The extractors
 * cut out the wanted part, strip tags where they do so, and decode entities after that, so an
 * escaped &lt;b&gt; ends up as visible text and is not taken for a tag. The fixed patterns are
 * function-local statics, compiled on first use and shared by later calls.
 */
#include "browser/html_text.hpp"

#include <array>
#include <utility>

#include "common/re.hpp"
#include "common/text.hpp"

namespace tovarin::browser {

namespace {

const Regex& TitleRegexp() {
  static const Regex re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}
const Regex& ScriptRegexp() {
  static const Regex re("(?is)<script[^>]*>.*?</script>");
  return re;
}
const Regex& StyleRegexp() {
  static const Regex re("(?is)<style[^>]*>.*?</style>");
  return re;
}
// Needs at least one character between the brackets, so a bare <> stays in the text.
const Regex& TagRegexp() {
  static const Regex re("<[^>]+>");
  return re;
}

}  // namespace

std::string decodeEntities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities{{
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
  }};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::string_view rest = text.substr(amp);
    bool replaced = false;
    for (const auto& [entity, value] : kEntities) {
      if (rest.starts_with(entity)) {
        out.append(value);
        i = amp + entity.size();
        replaced = true;
        break;
      }
    }
    // An unknown entity or a lone ampersand is kept and the scan moves on one byte: &&amp;& gives
    // &&&.
    if (!replaced) {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

std::string extractTitle(std::string_view html) {
  auto m = TitleRegexp().FindSubmatch(html);
  if (m.size() < 2) return "";
  return TrimSpace(decodeEntities(m[1]));
}

std::string extractText(std::string_view html) {
  // Whole script and style elements go before the general tag pass, which would remove only their
  // tags and leave the code as text.
  std::string text = ScriptRegexp().ReplaceAllLiteral(html, "");
  text = StyleRegexp().ReplaceAllLiteral(text, "");
  text = TagRegexp().ReplaceAllLiteral(text, "");
  text = Join(Fields(decodeEntities(text)), " ");
  if (text.size() > kExtractTextMaxBytes) {
    // The text is encoded as JSON afterwards: never cut inside a character.
    text = CutBytes(text, kExtractTextMaxBytes) + "...[truncated]";
  }
  return text;
}

std::string extractBySelector(std::string_view html, std::string_view selector) {
  const std::string trimmed = TrimSpace(selector);
  if (trimmed.empty()) return extractText(html);
  // Quoting makes a selector such as div( a literal, so it cannot change the pattern.
  const std::string tag = QuoteMeta(ToLower(trimmed));
  auto re = Regex::Compile("(?is)<" + tag + "[^>]*>(.*?)</" + tag + ">");
  if (!re) return "";
  auto m = re->FindSubmatch(html);
  if (m.size() < 2) return "";
  return TrimSpace(decodeEntities(TagRegexp().ReplaceAllLiteral(m[1], "")));
}

}  // namespace tovarin::browser
