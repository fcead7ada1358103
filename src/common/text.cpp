/*
 * Handles UTF-8 text by runes, and formats and parses values in Go's notation. ValidWidthAt is the
 * base of the rune code: it judges the sequence at an index, DecodeValid turns an accepted one
 * into a rune, and DecodeRune joins both and moves the caller's index on. An invalid byte counts
 * as one rune of width 1, so loops over broken text still advance. The number parsers return a
 * Result whose error quotes the input through GoQuote. The functions keep no state between calls.
 */
#include "common/text.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace tovarin {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHexLower[] = "0123456789abcdef";

bool IsCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Width of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t ValidWidthAt(std::string_view s, size_t i) {
  // i must be below s.size(), as the first byte is read unchecked. "\xE2\x82\xAC" gives 3, while
  // the cut-off "\xE2\x82" gives 0 because only two bytes are left.
  const size_t n = s.size() - i;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return 1;
  // Lead bytes start at C2: C0 and C1 could only spell ASCII in two bytes, an overlong form. They
  // fall through to 0, as do stray continuation bytes and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) return n >= 2 && IsCont(b(1)) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would encode a value under U+0800, which belongs in two
    // bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    return b(1) >= lo && b(1) <= hi && IsCont(b(2)) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The same overlong rule for four bytes: below 90 the value would be under U+10000.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    return b(1) >= lo && b(1) <= hi && IsCont(b(2)) && IsCont(b(3)) ? 4 : 0;
  }
  return 0;
}

// Checks nothing: w must be the non-zero result of ValidWidthAt for the same s and i. A width of 0
// would land in the four-byte branch and read past the sequence.
char32_t DecodeValid(std::string_view s, size_t i, size_t w) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (w) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The rune ending at s[end-1] and its width (Go's DecodeLastRuneInString).
char32_t DecodeLastRune(std::string_view s, size_t end, size_t& width) {
  // end must be at least 1. The search goes back over continuation bytes, at most three of them,
  // since a sequence has no more than four bytes.
  size_t start = end - 1;
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  // The view is cut at end so that a sequence cannot borrow bytes from beyond it. The sequence
  // must also finish exactly at end: in "a\x80" the search stops at 'a' with width 1, which leaves
  // the 80 as an invalid byte of its own.
  size_t w = ValidWidthAt(s.substr(0, end), start);
  if (w != 0 && start + w == end) {
    width = w;
    return DecodeValid(s, start, w);
  }
  width = 1;
  return kRuneError;
}

char32_t SimpleLower(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }
char32_t SimpleUpper(char32_t r) {
  // utf8proc maps ß to capital sharp s; the simple mapping keeps it.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// A representative of r's simple case-folding orbit. Dotted capital I and
// dotless small i fold only to themselves.
char32_t FoldKey(char32_t r) {
  // The ASCII shortcut must give the same key as the long way below, because ASCII letters share
  // orbits with others: the Kelvin sign U+212A has to meet 'k' here.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x130 || r == 0x131) return r;
  // Upper first, then lower: final sigma and plain sigma are both lower case already and differ,
  // but share one capital, so the round trip brings them to the same key.
  return SimpleLower(SimpleUpper(r));
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own because DecodeRune advances i. Invalid bytes reach f as U+FFFD
  // and are written as its three bytes, so the result can be longer than s.
  for (size_t i = 0; i < s.size();) AppendRune(out, f(DecodeRune(s, i)));
  return out;
}

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

// ---- runes -----------------------------------------------------------------

char32_t DecodeRune(std::string_view s, size_t& i) {
  // At the end it returns U+FFFD without moving i, so a loop has to test i < s.size() and not wait
  // for a special rune.
  if (i >= s.size()) return kRuneError;
  size_t w = ValidWidthAt(s, i);
  if (w == 0) {
    // A step of one byte, not of the whole broken sequence: the truncated "\xE2\x82" yields two
    // U+FFFD.
    ++i;
    return kRuneError;
  }
  char32_t r = DecodeValid(s, i, w);
  i += w;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Example: U+20AC gives E0|2 = E2, then 80|02 = 82, then 80|2C = AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = ValidWidthAt(s, i);
    i += w == 0 ? 1 : w;
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = ValidWidthAt(s, i);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Remembers whether the previous byte was bad: "a\xFF\xFFb" gets one replacement character here
  // but two from ReplaceInvalidBytes.
  bool in_bad_run = false;
  for (size_t i = 0; i < s.size();) {
    size_t w = ValidWidthAt(s, i);
    if (w == 0) {
      // A run of bad bytes becomes one replacement character, as strings.ToValidUTF8 does.
      if (!in_bad_run) out += "\xEF\xBF\xBD";
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

std::string ReplaceInvalidBytes(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // One U+FFFD for each bad byte, so a byte may grow to three; the reserve is only an estimate.
  for (size_t i = 0; i < s.size();) AppendRune(out, DecodeRune(s, i));
  return out;
}

std::string CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t w = ValidWidthAt(s, i);
    if (w == 0) w = 1;
    // Stops before a character that would cross the limit instead of splitting it: "a\xE2\x82\xAC"
    // cut to 3 bytes is "a".
    if (i + w > max_bytes) break;
    i += w;
  }
  return std::string(s.substr(0, i));
}

std::string CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) {
    size_t w = ValidWidthAt(s, i);
    i += w == 0 ? 1 : w;
  }
  return std::string(s.substr(0, i));
}

std::string TruncateRunes(std::string_view s, size_t max_runes, std::string_view suffix) {
  std::string cut = CutRunes(s, max_runes);
  // An equal size means nothing was cut, so no suffix is added. The suffix comes on top of
  // max_runes: "abcd" with 3 and "..." becomes "abc...", six characters.
  if (cut.size() == s.size()) return cut;
  cut.append(suffix);
  return cut;
}

bool IsLetterOrDigitRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Combining marks and number-like signs such as superscript two are left out: only letters and
  // decimal digits count.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

// ---- white space -----------------------------------------------------------

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    // Decoding moves a copy of the index, so start stays on the rune when it turns out not to be
    // space. Invalid bytes decode to U+FFFD, which is no space, and end the trimming.
    size_t i = start;
    char32_t r = DecodeRune(s, i);
    if (!IsSpaceRune(r)) break;
    start = i;
  }
  size_t end = s.size();
  // For text that is all space start has already reached end, so this loop is skipped and the
  // result is empty.
  while (end > start) {
    size_t w = 0;
    char32_t r = DecodeLastRune(s, end, w);
    if (!IsSpaceRune(r)) break;
    end -= w;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t field_start = std::string::npos;
  for (size_t i = 0; i < s.size();) {
    // The rune's own position is kept because DecodeRune moves i past it; a field begins or ends
    // at this byte.
    size_t at = i;
    char32_t r = DecodeRune(s, i);
    bool space = IsSpaceRune(r) && ValidWidthAt(s, at) != 0;
    if (space) {
      // Only an open field is closed here, so runs of spaces and spaces at either end give no
      // empty items.
      if (field_start != std::string::npos) {
        out.emplace_back(s.substr(field_start, at - field_start));
        field_start = std::string::npos;
      }
    } else if (field_start == std::string::npos) {
      field_start = at;
    }
  }
  if (field_start != std::string::npos) out.emplace_back(s.substr(field_start));
  return out;
}

// ---- case ------------------------------------------------------------------

std::string ToLower(std::string_view s) { return MapRunes(s, SimpleLower); }
std::string ToUpper(std::string_view s) { return MapRunes(s, SimpleUpper); }

std::string ASCIILower(std::string_view s) {
  // Works on bytes and leaves those outside A to Z alone, so the length stays the same and invalid
  // UTF-8 survives, unlike in ToLower.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = DecodeRune(a, i);
    char32_t rb = DecodeRune(b, j);
    // Equal runes skip the folding. Invalid bytes all decode to U+FFFD, so two different bad bytes
    // compare as equal.
    if (ra == rb) continue;
    if (FoldKey(ra) != FoldKey(rb)) return false;
  }
  // Both must be used up together. Byte lengths are not compared beforehand, since letters that
  // fold alike may differ in width.
  return i == a.size() && j == b.size();
}

// ---- splitting and joining -------------------------------------------------

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // n of 0 gives no items, a negative n sets no limit, and a positive n gives at most n, the last
  // holding the unsplit rest: "a,b,c" with 2 gives "a" and "b,c".
  if (n == 0) return out;
  if (sep.empty()) {
    // One item per character; the last takes the rest when n runs out.
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t at = i;
      DecodeRune(s, i);
      out.emplace_back(s.substr(at, i - at));
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The tail is added even when empty, so with a non-empty separator "a," gives "a" and "", and
  // empty text gives one empty item.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts the replacement before every character and at the end.
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t at = i;
      DecodeRune(s, i);
      out.append(s.substr(at, i - at));
      out.append(to);
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Searching resumes after the match in the source, so matches do not overlap and inserted text
    // is not searched again: "aaa" with "aa" to "b" becomes "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string TrimPrefix(std::string_view s, std::string_view p) {
  return std::string(s.starts_with(p) ? s.substr(p.size()) : s);
}
std::string TrimSuffix(std::string_view s, std::string_view p) {
  return std::string(s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s);
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// ---- quoting and %v --------------------------------------------------------

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // The width is checked here rather than through DecodeRune to keep a bad byte apart from a
    // real U+FFFD: FF is written as \xff, while the real character is printable and copied as it
    // is.
    size_t w = ValidWidthAt(s, i);
    if (w == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 0xF];
      ++i;
      continue;
    }
    char32_t r = DecodeValid(s, i, w);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHexLower[(r >> 4) & 0xF];
            out += kHexLower[r & 0xF];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string GoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits and decimal exponent from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Exponents from -4 to 5 keep the plain form: 100000 stays "100000", while 1000000 becomes
  // "1e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    return fmt::format("{}e{}{:02d}", mant, sign, ax);
  }
  auto r2 = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r2.ptr);
}

std::string GoMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // The map iterates in key order, so equal maps give equal text, such as "map[a:1 b:2]". Keys and
  // values are not escaped.
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string GoSlice(const std::vector<std::string>& v) {
  // Appended into one buffer rather than "[" + Join(...): GCC 12 at -O3
  // reports a false buffer overflow for the prepend of the sum form.
  std::string out = "[";
  // Items are not quoted, so {"a b", "c"} and {"a", "b", "c"} both give "[a b c]".
  out += Join(v, " ");
  out += ']';
  return out;
}

std::string FormatFloatF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as v, laid out without exponent and
  // padded with zeros: 1e23 is "100000000000000000000000", where the fixed
  // form of to_chars writes every digit of the binary value
  // ("99999999999999991611392").
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so without this step a positive exponent would be
  // read as 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The decimal point stands after this many digits.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // 0.00123 has digits "123" and exponent -3, so point is -2: "0." is followed by two zeros and
  // the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // 1234.5 has digits "12345" and point 4, which splits them into "1234" and "5".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// ---- number parsing --------------------------------------------------------

Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("strconv.Atoi: parsing {}: {}", GoQuote(s), why)));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return fail("invalid syntax");
  // Digits are read left to right and the first one that overflows ends
  // the parse with a range error, before any later junk is seen: Go's
  // "99999999999999999999x" is out of range, not invalid syntax.
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Tested before the multiplication, so that v * 10 + 9 cannot wrap. A v refused here would
    // exceed int64 with one more digit anyway.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return fail("value out of range");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further, to 2^63. The subtraction 0 - v is done unsigned because
  // 2^63 has no positive int64 to negate.
  if (v > kMaxPos + (neg ? 1 : 0)) return fail("value out of range");
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

Result<double> ParseFloat(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("strconv.ParseFloat: parsing {}: {}", GoQuote(s), why)));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // One sign has been taken off already; from_chars would read a second '-', so "+-1" is refused
  // here.
  if (d.empty() || d[0] == '+' || d[0] == '-') return fail("invalid syntax");
  std::string lower = ASCIILower(d);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN takes no sign, and the "nan(...)" and "infin" forms the C library
  // reads are not numbers here.
  if (lower == "nan" && d.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  if (lower.starts_with("nan") || lower.starts_with("inf")) return fail("invalid syntax");
  bool hex = lower.starts_with("0x");
  std::string_view body = hex ? d.substr(2) : d;
  if (body.empty()) return fail("invalid syntax");
  // A hexadecimal mantissa needs its binary exponent ("0x1p-2").
  if (hex && lower.find('p') == std::string::npos) return fail("invalid syntax");
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars stops at the first character it cannot use, so the whole body must be consumed or
  // the text has trailing junk, as in "1.5x".
  if (res.ptr != body.data() + body.size()) return fail("invalid syntax");
  if (res.ec == std::errc::result_out_of_range) {
    // Only growing past the largest double is an error; a too-small value is 0.
    std::string copy = std::string(hex ? "0x" : "") + std::string(body);
    // from_chars leaves v untouched when out of range and does not tell too large from too small.
    // strtod does: "1e400" gives infinity, "1e-400" does not. It needs the "0x" back to read
    // hexadecimal.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail("value out of range");
  } else if (res.ec != std::errc()) {
    return fail("invalid syntax");
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these spellings count: mixed case such as "tRUE" or spaces around the word give an error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", GoQuote(s))));
}

// ---- hashing and base64 ----------------------------------------------------

std::string SHA256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHexLower[md[i] >> 4];
    out += kHexLower[md[i] & 0xF];
  }
  return out;
}

// Eight hex digits are 4 of the digest's 32 bytes, so different inputs can share a result.
std::string SHA8(std::string_view s) { return SHA256Hex(s).substr(0, 8); }

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64, or -1 for anything else. That includes '=', so padding in the middle of the
// text is refused by the decoding loop.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes text (CR/LF already removed) with or without '=' padding.
Result<std::string> B64DecodeText(std::string_view text, bool padded) {
  size_t pads = 0;
  while (pads < text.size() && pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  if (!padded && pads > 0) return Fail("illegal base64 data");
  size_t rem = body.size() % 4;
  // A single left-over character carries 6 bits, too few for a byte.
  if (rem == 1) return Fail("illegal base64 data");
  if (padded) {
    // Padding must fill the last group exactly: two characters need "==", three need "=", a full
    // group none.
    if (text.size() % 4 != 0 || pads != (rem == 0 ? 0 : 4 - rem)) return Fail("illegal base64 data");
  }
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = B64Value(c);
    if (v < 0) return Fail("illegal base64 data");
    // acc is not cleared between characters; old bits move out at the top, and the mask below
    // picks the newest whole byte. For "TWE=", 19 and 22 give 1238, and 1238 >> 4 is 77, 'M'; four
    // bits wait for the next character.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits of a short last group are ignored even when non-zero.
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would be sign-extended and overwrite the
    // neighbouring bytes with ones.
    uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, and '=' fills the group to four: "M" becomes "TQ==".
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // The padded form is tried first, and any failure there leads to the unpadded reading: "TWE="
  // passes at once, "TWE" on the second try. The error returned is that of the second try.
  if (auto r = B64DecodeText(clean, true)) return r;
  return B64DecodeText(clean, false);
}

}  // namespace tovarin
