/*
 * Turns a JSON theme object into a descriptor, or refuses it with the message of the first broken
 * rule. Validate first collects the known keys, then searches the values for injection patterns,
 * then holds the free-text ones to a plain character set, and last checks the form of colours,
 * mode, font and radius. This order decides which message a value that breaks several rules gets.
 * Lowering and trimming happen on copies; the values are returned as given.
 */
#include "foundation/theme/theme.hpp"

#include <fmt/format.h>
#include <array>

#include "common/re.hpp"
#include "common/text.hpp"

namespace tovarin::theme {

namespace {

// Written in lower case because CheckInjection compares them with the lowered value. The first
// entry found, in this order, is the one the message names: "url(x);" reports "url(".
constexpr std::array<std::string_view, 6> kInjectionPatterns = {"url(", "@import", "<script", "expression", ";", "}"};

constexpr std::array<std::string_view, 15> kSafeFonts = {
    "sans-serif", "serif",  "monospace", "system-ui", "cursive", "fantasy",   "pingfang sc", "microsoft yahei",
    "simsun",     "simhei", "heiti",     "songti",    "kaiti",   "wenquanyi", "noto"};

bool IsHexColor(std::string_view v) {
  static const Regex kHex(R"(^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$)");
  return kHex.Match(v);
}

// The number needs a leading digit and a unit: "1.5rem" passes, while ".5px", "-1px" and a bare
// "0" do not.
bool IsCSSLength(std::string_view v) {
  static const Regex kLength(R"(^\d+(\.\d+)?(px|rem|em|%)$)");
  return kLength.Match(v);
}

// Free-text values (name, font, keywords) must also stay plain text: a value
// that merely contains a safe family name, or any harmless word, could
// otherwise carry markup or CSS syntax into the page. ASCII is limited to
// letters, digits, the blank and a little punctuation; other characters pass
// except controls and the line and paragraph separators.
bool AllowedRune(char32_t r) {
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
    return std::u32string_view(U" -_,.'()&+/!?:#").find(r) != std::u32string_view::npos;
  }
  if (r <= 0x9F) return false;  // C1 controls
  return r != 0x2028 && r != 0x2029;
}

Error Illegal(std::string_view field, std::string_view what) {
  return Errorf("字段 {} 包含非法内容: {}", field, GoQuote(what));
}

Status CheckInjection(std::string_view field, const std::string& value) {
  const std::string lower = ToLower(value);
  for (auto p : kInjectionPatterns) {
    if (lower.find(p) != std::string::npos) return Fail(Illegal(field, p));
  }
  return Ok();
}

Status CheckPlainText(std::string_view field, const std::string& value) {
  for (size_t i = 0; i < value.size();) {
    const size_t start = i;
    // DecodeRune moves i past the character, which is why the loop has no step of its own; start
    // to i is then the whole character, even one of several bytes.
    const char32_t r = DecodeRune(value, i);
    if (!AllowedRune(r)) return Fail(Illegal(field, std::string_view(value).substr(start, i - start)));
  }
  return Ok();
}

// Containing one listed family is enough, so "Inter, sans-serif" passes while "Comic Sans" does
// not. What else the text may hold is limited by CheckInjection and CheckPlainText, which run
// earlier.
bool SafeFont(const std::string& font) {
  const std::string v = ToLower(TrimSpace(font));
  for (auto f : kSafeFonts) {
    if (v == f || v.find(f) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<Descriptor> Validate(const Json& input) {
  Descriptor d;
  struct TextField {
    std::string_view key;
    std::string* value;
  };
  const TextField text_fields[] = {{"name", &d.name},
                                   {"mode", &d.mode},
                                   {"primary", &d.primary},
                                   {"accent", &d.accent},
                                   {"background", &d.background},
                                   {"surface", &d.surface},
                                   {"text", &d.text},
                                   {"font", &d.font},
                                   {"radius", &d.radius}};
  // Anything but an object leaves the descriptor empty and so ends at the missing primary.
  if (input.is_object()) {
    for (const auto& f : text_fields) {
      auto it = input.find(std::string(f.key));
      if (it != input.end() && it->is_string()) *f.value = it->get<std::string>();
    }
    if (auto it = input.find("style_keywords"); it != input.end() && it->is_array()) {
      for (const auto& k : *it) {
        if (k.is_string()) d.style_keywords.push_back(k.get<std::string>());
      }
    }
  }

  // Runs before the form checks, so "#123; color: red" is reported for its ";" and not as a bad
  // colour.
  for (const auto& f : text_fields) {
    if (!f.value->empty()) TOVARIN_TRY(CheckInjection(f.key, *f.value));
  }
  for (const auto& k : d.style_keywords) TOVARIN_TRY(CheckInjection("style_keywords", k));
  TOVARIN_TRY(CheckPlainText("name", d.name));
  TOVARIN_TRY(CheckPlainText("font", d.font));
  for (const auto& k : d.style_keywords) TOVARIN_TRY(CheckPlainText("style_keywords", k));

  if (d.primary.empty()) return Fail("primary 为必填字段（主色 hex）");
  if (!IsHexColor(d.primary)) return Fail(Errorf("primary 非法色值: {}", GoQuote(d.primary)));
  const TextField colours[] = {
      {"accent", &d.accent}, {"background", &d.background}, {"surface", &d.surface}, {"text", &d.text}};
  for (const auto& c : colours) {
    if (!c.value->empty() && !IsHexColor(*c.value)) return Fail(Errorf("{} 非法色值: {}", c.key, GoQuote(*c.value)));
  }
  if (!d.mode.empty() && d.mode != "light" && d.mode != "dark" && d.mode != "auto") {
    return Fail(Errorf("mode 非法: {}（仅允许 light/dark/auto）", GoQuote(d.mode)));
  }
  if (!d.font.empty() && !SafeFont(d.font)) return Fail(Errorf("font 不在安全字体族白名单: {}", GoQuote(d.font)));
  // Trimmed for the check alone: " 8px " passes and is returned with its blanks.
  if (!d.radius.empty() && !IsCSSLength(TrimSpace(d.radius))) {
    return Fail(Errorf("radius 非法 CSS 长度: {}", GoQuote(d.radius)));
  }
  return d;
}

}  // namespace tovarin::theme
