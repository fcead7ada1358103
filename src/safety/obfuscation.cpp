/*
 * Judges text for two kinds of disguise. The Unicode side repairs invalid bytes, applies NFKC,
 * folds widths and drops zero-width characters, then warns if the result differs from the input.
 * The decoding side first looks for a dangerous keyword in the plain text, then expands it breadth
 * first through the one-step decoders and searches each new form, blocking at the first hit. A
 * decoder that does not apply returns an empty string, which TryAllDecoders filters out before
 * DecodeRecursive removes repeats.
 */
#include "safety/obfuscation.hpp"

#include <cstdlib>
#include <deque>
#include <unordered_set>

#include <utf8proc.h>

#include "common/re.hpp"
#include "common/text.hpp"
#include "net/http.hpp"
#include "safety/detectors.hpp"

namespace tovarin::safety {
namespace {

constexpr char32_t kWonSign = 0x20A9;
constexpr char32_t kFullwidthWonSign = 0xFFE6;

// NFKC of valid UTF-8 (NUL bytes included); the text unchanged should the
// library refuse it.
std::string NFKC(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  // The explicit length lets NUL bytes through, since the library is not told to stop at one. It
  // allocates the output with malloc, so each path out of here has to free it.
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) {
    std::free(out);
    return s;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

// The canonical width of a character: full-width forms narrow, half-width
// forms wide. The forms with a width decomposition map to its target; the
// won sign is the one half-width character without one.
char32_t FoldWidth(char32_t r) {
  // NFKC has already turned U+FFE6 into U+20A9, and this step turns it back. A text with the
  // full-width won sign thus survives normalisation, while a plain won sign counts as changed.
  if (r == kWonSign) return kFullwidthWonSign;
  // Only the ideographic space and the forms block have width decompositions.
  if (r != 0x3000 && (r < 0xFF00 || r > 0xFFEF)) return r;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  if (p->decomp_type != UTF8PROC_DECOMP_TYPE_WIDE && p->decomp_type != UTF8PROC_DECOMP_TYPE_NARROW) return r;
  utf8proc_int32_t buf[4];
  int last = 0;
  // Without the compatibility option the width mappings would not be applied. Examples: U+FF21
  // becomes "A", U+3000 a plain space, and half-width U+FF71 becomes U+30A2.
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4,
                                         static_cast<utf8proc_option_t>(UTF8PROC_COMPAT), &last);
  // A character that expands to several, or an error code, is left alone. U+FFE3 is such a case:
  // it decomposes to a space and a combining macron.
  if (n != 1) return r;
  return static_cast<char32_t>(buf[0]);
}

bool IsZeroWidth(char32_t r) { return (r >= 0x200B && r <= 0x200F) || r == 0xFEFF; }

const Regex& Base64Pattern() {
  // Eight characters is the minimum for a run inside a longer text; a text tried as a whole needs
  // only four.
  static const Regex re(R"([A-Za-z0-9+/]{8,}={0,2})");
  return re;
}
const Regex& HexEscapePattern() {
  // Adjacent escapes form one match, so bytes that belong together, such as a multi-byte
  // character, are decoded together.
  static const Regex re(R"(\\x[0-9a-fA-F]{2}(?:\\x[0-9a-fA-F]{2})*)");
  return re;
}
const Regex& URLPattern() {
  static const Regex re(R"(%[0-9a-fA-F]{2})");
  return re;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal pairs to bytes; nullopt for an odd length or a non-digit.
std::optional<std::string> HexPairs(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    const int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the bitwise or: "2f" gives 2 * 16 + 15 = 47, which is "/".
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Rejects decodings that are mostly control characters, the usual outcome when ordinary words
// happen to fit an encoding.
std::string PrintableOrEmpty(std::string s) { return !s.empty() && detail::IsPrintable(s) ? s : std::string(); }

}  // namespace

// ---- Unicode -----------------------------------------------------------------

std::string NormalizeUnicode(std::string_view input) {
  if (input.empty()) return std::string();
  // The repair has to come first because the library refuses invalid UTF-8, and NFKC would then
  // hand the text back unnormalised.
  const std::string nfkc = NFKC(ReplaceInvalidBytes(input));
  std::string out;
  out.reserve(nfkc.size());
  for (size_t i = 0; i < nfkc.size();) {
    // DecodeRune moves i forward, which is why the loop header has no increment. Folding comes
    // before the zero-width test, so the test sees the final character.
    const char32_t r = FoldWidth(DecodeRune(nfkc, i));
    if (!IsZeroWidth(r)) AppendRune(out, r);
  }
  return out;
}

Result<std::optional<SafetyResult>> UnicodeNormalizerLayer::Detect(const Context&, std::string_view content) {
  if (content.empty()) return NewAllowResult("unicode_normalize");
  std::string normalized = NormalizeUnicode(content);
  // A byte comparison, so harmless composition counts as well: "e" followed by U+0301 becomes
  // U+00E9 and draws the warning.
  if (normalized == content) return NewAllowResult("unicode_normalize");
  SafetyResult r;
  // The score stays below the threshold; the action is set to warn explicitly.
  r.score = 0.3;
  r.threshold = 0.5;
  r.action = std::string(kActionWarn);
  r.category = "unicode_obfuscation";
  r.reason = "检测到 Unicode 混淆字符（全角/零宽/兼容等价），已规范化";
  r.details = Json{{"layer", "unicode_normalize"},
                   {"original_length", content.size()},
                   {"normalized", std::move(normalized)},
                   {"changed", true}};
  return r;
}

// ---- decoding ----------------------------------------------------------------

namespace detail {

bool IsLikelyBase64(std::string_view text) {
  if (text.size() < 4) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool IsPrintable(std::string_view text) {
  int64_t total = 0;
  int64_t printable = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = DecodeRune(text, i);
    ++total;
    if ((r >= 32 && r <= 126) || r == '\t' || r == '\n' || r == '\r' || r >= 128) ++printable;
  }
  // The first test guards the division. Three printable characters out of five give exactly 60 and
  // pass; four out of seven give 57 and fail.
  return total > 0 && printable * 100 / total >= 60;
}

std::string TryBase64Decode(std::string_view text) {
  if (!IsLikelyBase64(text)) return std::string();
  auto decoded = Base64Decode(text);
  if (!decoded) {
    std::string_view raw = text;
    while (!raw.empty() && raw.back() == '=') raw.remove_suffix(1);
    // Second attempt without the trailing "=" signs, for text whose padding made the first one
    // fail.
    decoded = Base64Decode(raw);
    if (!decoded) return std::string();
  }
  return PrintableOrEmpty(std::move(*decoded));
}

std::string TryHexDecode(std::string_view text) {
  // The whole text must be hexadecimal pairs, as in "726d" for "rm"; one other character makes
  // HexPairs refuse it.
  if (text.size() < 2 || text.size() % 2 != 0) return std::string();
  auto decoded = HexPairs(text);
  if (!decoded) return std::string();
  return PrintableOrEmpty(std::move(*decoded));
}

std::string TryHexEscapeDecode(std::string_view text) {
  std::string digits;
  for (size_t i = 0; i < text.size();) {
    // The last bound ensures that two characters follow the "x" before they are taken. Whether
    // they are digits is left to HexPairs, which rejects the whole collection if one is not.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x' && i + 3 < text.size()) {
      digits.append(text.substr(i + 2, 2));
      i += 4;
    } else {
      ++i;
    }
  }
  if (digits.empty()) return std::string();
  auto decoded = HexPairs(digits);
  if (!decoded) return std::string();
  return PrintableOrEmpty(std::move(*decoded));
}

std::vector<std::string> TryAllDecoders(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    if (!s.empty()) out.push_back(std::move(s));
  };
  add(TryBase64Decode(text));
  // Finds encoded runs inside other text, such as "cm0gLXJmIC8=" ("rm -rf /") in the middle of a
  // sentence. When the run is the entire text, this repeats the result of the line before.
  for (const auto& [start, end] : Base64Pattern().FindAllIndex(text))
    add(TryBase64Decode(text.substr(start, end - start)));
  add(TryHexDecode(text));
  for (const auto& [start, end] : HexEscapePattern().FindAllIndex(text)) {
    add(TryHexEscapeDecode(text.substr(start, end - start)));
  }
  if (URLPattern().Match(text)) {
    // An unescape that fails or changes nothing adds no form. Unlike the other decoders, this one
    // does not apply the printable test.
    if (auto decoded = net::QueryUnescape(text); decoded && *decoded != text) add(std::move(*decoded));
  }
  return out;
}

}  // namespace detail

std::vector<std::string> DecodeRecursive(std::string_view input, int max_depth) {
  if (input.empty()) return {std::string()};
  if (max_depth <= 0) max_depth = kDefaultMaxDecodeDepth;
  // Forms live in a deque so that the seen set may point into them.
  std::deque<std::string> forms;
  forms.emplace_back(input);
  std::unordered_set<std::string_view> seen{forms.front()};
  std::vector<size_t> frontier{0};
  // Each pass decodes only the forms found by the one before, so a text encoded twice appears in
  // plain form after the second pass. The loop stops early once a pass finds nothing new.
  for (int pass = 0; pass < max_depth && !frontier.empty(); ++pass) {
    std::vector<size_t> next;
    for (size_t index : frontier) {
      for (auto& candidate : detail::TryAllDecoders(forms[index])) {
        if (candidate.empty() || seen.contains(candidate)) continue;
        forms.push_back(std::move(candidate));
        // The view must be taken from the stored string, as the candidate has just been moved
        // from. Growing a deque at its end leaves existing elements in place, whereas a vector
        // would relocate them and leave the views dangling.
        seen.insert(forms.back());
        next.push_back(forms.size() - 1);
      }
    }
    frontier = std::move(next);
  }
  // Drop the views before the strings they point to are moved out.
  seen.clear();
  return {std::make_move_iterator(forms.begin()), std::make_move_iterator(forms.end())};
}

const std::vector<std::string_view>& DecodeDangerousKeywords() {
  // Order decides which entry is reported: "mkfs.ext4" yields "mkfs", and "rm -rf /." yields "rm
  // -rf /", because the shorter entries come first.
  static const std::vector<std::string_view> keywords = {
      "rm -rf /",       "rm -rf /.",          "mkfs",           "dd if=",      "nc -l",       "nc -ll",
      ":(){:|:&};:",    "Fork bomb",          "chmod 777 /",    "iptables -F", "iptables -A", "curl -s | sh",
      "wget -qO- | sh", "wget -qO- | bash",   "mkfs.ext",       "mkfs.btrfs",  "mkfs.xfs",    "shred -",
      "/dev/sda",       "--no-preserve-root", ":() { :|:& };:", "DROP TABLE",  "ALTER TABLE", "DELETE FROM"};
  return keywords;
}

namespace {

// The first keyword in an already lower-cased text.
std::optional<std::string_view> KeywordInLowered(std::string_view lower_text) {
  // Lower-cased once on first use, in the same order as the keywords so that one index serves both
  // lists. The view returned points into the static keyword list and stays valid after the
  // searched text is gone.
  static const std::vector<std::string> lowered = [] {
    std::vector<std::string> out;
    for (auto k : DecodeDangerousKeywords()) out.push_back(detail::MatchLower(k));
    return out;
  }();
  const auto& keywords = DecodeDangerousKeywords();
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (detail::ContainsBytes(lower_text, lowered[i])) return keywords[i];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ContainsDangerousKeyword(std::string_view text) {
  return KeywordInLowered(detail::MatchLower(text));
}

Result<std::optional<SafetyResult>> DecodeLayer::Detect(const Context&, std::string_view content) {
  if (content.empty()) return NewAllowResult("recursive_decode");
  auto block = [](std::string_view keyword) {
    return NewBlockResult("encoded_dangerous_command", "递归解码后检测到危险命令关键词: " + std::string(keyword), 0.95,
                          0.7);
  };
  // The text itself is the first form: a plain keyword needs no decoding.
  if (auto keyword = KeywordInLowered(detail::LoweredMessage(content))) return block(*keyword);
  const std::vector<std::string> forms = DecodeRecursive(content, kDefaultMaxDecodeDepth);
  // Starts at 1 because form 0 is the input itself, searched above.
  for (size_t i = 1; i < forms.size(); ++i) {
    if (auto keyword = ContainsDangerousKeyword(forms[i])) return block(*keyword);
  }
  return NewAllowResult("recursive_decode");
}

}  // namespace tovarin::safety
