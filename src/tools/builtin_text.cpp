// The text tools: json, regex_match and encode_decode.
#include <array>
#include <cstdint>

#include "common/re.hpp"
#include "common/text.hpp"
#include "net/http.hpp"
#include "tools/builtin_tools.hpp"

namespace tovarin::tools {

namespace {

// Every number of a decoded document as a double, as the tool reads them:
// a 20-digit integer comes back rounded to double precision.
void NumbersToDoubles(SortedJson& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    // Iterating by reference replaces the numbers in place; for an object the loop visits the
    // values and leaves the keys alone.
    for (auto& v : j) NumbersToDoubles(v);
  }
}

// The indent of "parse" sizes every line of the answer; a model that asks
// for a billion blanks must not make the tool allocate gigabytes.
constexpr int64_t kMaxIndent = 100;

std::string WriteJSON(const SortedJson& v, int indent) {
  return Dump(v, DumpOptions{.indent = indent, .escape_html = true, .go_numbers = true});
}

}  // namespace

// A known argument name wins; otherwise the first string that starts like an object or array is
// taken. Returns empty when neither exists, which toolJSON reports as an error.
std::string extractJSONText(const SortedJson& args) {
  std::string text = FirstArgText(args, {"text", "json", "data", "content", "input", "string", "json_data",
                                         "json_string", "json_str", "value", "source", "payload", "body"});
  if (!text.empty() || !args.is_object()) return text;
  for (const auto& [name, value] : args.items()) {
    if (!value.is_string()) continue;
    const std::string& s = value.get_ref<const std::string&>();
    // The first byte must be the bracket, so text with leading blanks is not recognised here, nor
    // is a bare "{}" of two bytes.
    if (s.size() > 2 && (s[0] == '{' || s[0] == '[')) return s;
  }
  return {};
}

Result<std::string> toolJSON(const Context& /*ctx*/, const SortedJson& args) {
  const std::string text = extractJSONText(args);
  if (text.empty()) return Fail("text required (provide a JSON string in 'text' field)");

  const SortedJson* validate = FindArg(args, "validate");
  // Only a real boolean true counts, and it takes precedence over "operation": validate=true with
  // operation=flatten answers "valid JSON".
  if (validate != nullptr && validate->is_boolean() && validate->get<bool>()) {
    auto parsed = ParseSortedJson(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid JSON"));
    return std::string("valid JSON");
  }

  auto parsed = ParseSortedJson(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid JSON"));
  SortedJson value = std::move(*parsed);
  // Done before the operation is chosen, so parse and flatten print the same numbers;
  // 9007199254740993 becomes 9007199254740992 in both.
  NumbersToDoubles(value);

  const std::string operation = ArgText(args, "operation").value_or("parse");
  if (operation == "parse") {
    int64_t indent = 2;
    if (const SortedJson* v = FindArg(args, "indent")) {
      // Zero, negative or unreadable values keep the default of 2.
      if (auto n = toInt(*v); n && *n > 0) indent = *n;
    }
    // Checked before the cast below, so narrowing to int cannot change the value.
    if (indent > kMaxIndent) return Fail(Errorf("indent must be <= {}", kMaxIndent));
    return WriteJSON(value, static_cast<int>(indent));
  }
  // The text has already been parsed above, so nothing is left to check.
  if (operation == "validate") return std::string("valid JSON");
  if (operation == "flatten") {
    SortedJson flat = SortedJson::object();
    flattenJSON(value, "", flat);
    return WriteJSON(flat, 2);
  }
  return Fail(Errorf("unsupported operation: {} (use parse|validate|flatten)", operation));
}

// ---- regex_match -----------------------------------------------------------

Result<std::string> toolRegexMatch(const Context& /*ctx*/, const SortedJson& args) {
  std::string pattern = FirstArgText(args, {"pattern", "regex", "regexp", "re", "expr"});
  if (pattern.empty()) pattern = kDefaultRegexPattern;
  std::string text = FirstArgText(args, {"text", "content", "input", "string", "source", "data", "body"});
  if (text.empty() && args.is_object()) {
    // The longest text argument that is not the pattern (the first of the
    // longest when several tie).
    for (const auto& [name, value] : args.items()) {
      if (!value.is_string()) continue;
      const std::string& s = value.get_ref<const std::string&>();
      // The pattern is excluded by value, so it is not searched in itself when it arrives under an
      // unknown name.
      if (s != pattern && s.size() > text.size()) text = s;
    }
  }

  auto re = Regex::Compile(pattern);
  if (!re) return Fail(Wrap(re.error(), "invalid regex"));
  // RE2 matches no character at an invalid byte, so a cut or binary text
  // would end matching there; each bad sequence reads as U+FFFD instead.
  if (!ValidUTF8(text)) text = ToValidUTF8(text);

  const SortedJson* find_all = FindArg(args, "find_all");
  // Leaving find_all out means all matches; a value that is not a boolean, such as the string
  // "true", selects the first match only.
  const bool all = find_all == nullptr || (find_all->is_boolean() && find_all->get<bool>());
  if (all) {
    std::vector<std::string> matches = re->FindAll(text);
    if (matches.empty()) return std::string("no matches found");
    return Join(matches, "\n");
  }
  auto first = re->FindIndex(text);
  // An empty match counts as none: "a*" on "baa" matches zero characters at offset 0 and answers
  // "no match found".
  if (!first || first->first == first->second) return std::string("no match found");
  return text.substr(first->first, first->second - first->first);
}

// ---- encode_decode ---------------------------------------------------------

Result<std::string> DecodeBase64Padded(std::string_view src) {
  // Maps each byte to its 6-bit value, or -1 outside the alphabet. "=" and line breaks are also
  // -1, which sends them to the special handling below. Built once, on the first call.
  static const auto kDecode = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Positions are zero-based offsets into src, with line breaks counted.
  auto corrupt = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    // One quantum of four symbols (line breaks skipped), ending at the end
    // of the input or at padding.
    uint32_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input may end only between quanta, so padding is required: "QUI" stops at j = 3 and is
        // refused at byte 0.
        if (j == 0) return out;
        return corrupt(si - j);
      }
      const char in = src[si++];
      const int8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (newline(in)) {
        // Cancels the loop's ++j so the same slot is filled by the next symbol. At j = 0 the
        // unsigned value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: "=" may only stand third or fourth, and a third needs a
      // fourth.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        // "QQ=" fails here at byte 3, the end of the input; "QQ=A" fails just below at byte 2, the
        // lone padding sign.
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      // Only line breaks may follow the padding, so "QQ==QQ==" is refused at byte 4.
      if (si < src.size()) return corrupt(si);
      // The number of symbols before the padding: 2 yield one byte, 3 yield two.
      dlen = j;
      end = true;
      break;
    }
    // Packs four 6-bit values into 24 bits. "QUI=" gives 16, 20, 8 and 0, so val is 0x414200; with
    // dlen 3 the first two bytes, "AB", are written.
    const uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xFF);
    if (dlen == 4) out += static_cast<char>(val & 0xFF);
    if (end) return out;
  }
}

// Reduces the many spellings of encoding and action to one pair, then dispatches on it. The order
// matters: "operation" is applied first, then abbreviations and defaults, so whatever is still
// unset becomes base64 and encode.
Result<std::string> toolEncodeDecode(const Context& /*ctx*/, const SortedJson& args) {
  const std::string text =
      FirstArgText(args, {"text", "input", "data", "content", "string", "value", "source", "body"});
  std::string encoding = ArgText(args, "encoding").value_or("");
  std::string action = ArgText(args, "action").value_or("");
  if (auto op = ArgText(args, "operation")) {
    // The combined form ("base64_decode") overrides what it names.
    const std::string lower = ToLower(*op);
    // "base64" is tested before "url", so "base64url_decode" selects base64. An operation naming
    // neither part leaves the separate arguments as they were.
    if (Contains(lower, "base64")) {
      encoding = "base64";
    } else if (Contains(lower, "url")) {
      encoding = "url";
    } else if (Contains(lower, "hex")) {
      encoding = "hex";
    }
    if (Contains(lower, "decode") || Contains(lower, "decrypt")) {
      action = "decode";
    } else if (Contains(lower, "encode") || Contains(lower, "encrypt")) {
      action = "encode";
    }
  }
  if (action.empty() || action == "e" || action == "enc" || action == "encrypt") action = "encode";
  if (action == "d" || action == "dec" || action == "decrypt") action = "decode";
  if (encoding.empty() || EqualFold(encoding, "b64")) encoding = "base64";
  if (EqualFold(encoding, "urlenc") || EqualFold(encoding, "url-encode") || EqualFold(encoding, "urlencoded")) {
    encoding = "url";
  }
  // Empty input is an error for every encoding and action, not an empty result.
  if (text.empty()) return Fail("text required");

  if (encoding == "base64" && action == "encode") return Base64Encode(text);
  if (encoding == "base64" && action == "decode") {
    auto decoded = DecodeBase64Padded(text);
    if (!decoded) return Fail(Wrap(decoded.error(), "base64 decode failed"));
    return decoded;
  }
  if (encoding == "url" && action == "encode") return net::QueryEscape(text);
  if (encoding == "url" && action == "decode") {
    auto decoded = net::QueryUnescape(text);
    if (!decoded) return Fail(Wrap(decoded.error(), "url decode failed"));
    return decoded;
  }
  // Reached by any pair not handled above; "hex_encode" ends here with encoding=hex and
  // action=encode in the message.
  return Fail(
      Errorf("unsupported encoding={} action={} (use encoding=base64|url, action=encode|decode)", encoding, action));
}

}  // namespace tovarin::tools
