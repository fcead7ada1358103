#include "fc/text_tool_calls.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"

namespace tovarin::fc::detail {

namespace {
constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
}  // namespace

bool isValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

JsonEndFinder::JsonEndFinder(std::string_view content)
    : s_(content), use_memo_(content.size() < static_cast<size_t>(kNever) - 1) {}

std::optional<size_t> JsonEndFinder::Find(size_t start) {
  if (start >= s_.size() || s_[start] != '{') return std::nullopt;
  if (use_memo_ && memo_.empty()) memo_.assign(s_.size(), 0);
  if (use_memo_ && memo_[start] != 0) {
    if (memo_[start] == kNever) return std::nullopt;
    return memo_[start] - 1;
  }
  // The braces opened and not yet closed, outermost first. A "{" met
  // outside a string is lexed from there exactly as a fresh search from it
  // would be, so its end found here is its answer too, and an end already
  // known lets this search jump over the whole inner object.
  std::vector<size_t> open;
  bool in_string = false;
  bool escaped = false;
  auto never = [&] {
    if (use_memo_) {
      for (size_t p : open) memo_[p] = kNever;
    }
    return std::nullopt;
  };
  for (size_t i = start; i < s_.size(); ++i) {
    char c = s_[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (use_memo_ && i != start && memo_[i] != 0) {
        if (memo_[i] == kNever) return never();
        i = memo_[i] - 1;  // its closing "}": the depth is back where it was
        continue;
      }
      open.push_back(i);
    } else if (c == '}') {
      size_t opened = open.back();
      open.pop_back();
      if (use_memo_) memo_[opened] = static_cast<uint32_t>(i + 1);
      if (open.empty()) return i;
    }
  }
  return never();
}

std::optional<size_t> findJSONEnd(std::string_view content, size_t start) { return JsonEndFinder(content).Find(start); }

namespace {

// Every JSON number becomes a double, as a decoded map of `any` holds them.
SortedJson ToArgValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      SortedJson out = SortedJson::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = ToArgValue(it.value());
      return out;
    }
    case Json::value_t::array: {
      SortedJson out = SortedJson::array();
      for (const auto& item : j) out.push_back(ToArgValue(item));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return SortedJson(j.get<double>());
    case Json::value_t::string: return SortedJson(j.get_ref<const std::string&>());
    case Json::value_t::boolean: return SortedJson(j.get<bool>());
    default: return SortedJson();
  }
}

std::optional<SortedJson> parseJSONArgsOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;  // null, or not a map
  auto args = j.find("arguments");
  if (args != j.end() && args->is_object()) return ToArgValue(*args);
  SortedJson out = ToArgValue(j);
  out.erase("name");
  return out;
}

}  // namespace

std::optional<SortedJson> parseJSONArgs(std::string_view json_text) {
  auto parsed = ParseJson(json_text);
  if (!parsed) return std::nullopt;
  return parseJSONArgsOf(*parsed);
}

}  // namespace tovarin::fc::detail

namespace tovarin::fc {
namespace {

using detail::isValidToolName;
constexpr size_t npos = std::string_view::npos;

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWhitespace(std::string_view s, size_t i) {
  while (i < s.size() && IsXMLSpace(s[i])) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBareIdentChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool isBareIdentCharStart(char c) { return IsLetter(c) || c == '_'; }

// Unicode white space trimmed off both ends, without copying.
std::string_view TrimLeftView(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!IsSpaceRune(DecodeRune(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view TrimView(std::string_view s) {
  s = TrimLeftView(s);
  while (!s.empty()) {
    // The last character: its lead byte lies at most three bytes back; bytes
    // that do not form one whole character there are a single invalid one.
    size_t k = s.size() - 1;
    while (k > 0 && s.size() - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t next = k;
    char32_t r = DecodeRune(s, next);
    if (next != s.size() || !IsSpaceRune(r)) break;
    s = s.substr(0, k);
  }
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimView(s)); }

// The fixed texts the dialects search for.
enum Needle : size_t {
  kLongCatOpen,
  kLongCatClose,
  kToolColon,
  kFunctionOpen,
  kFunctionClose,
  kToolCallOpen,
  kToolCallClose,
  kBracketCallOpen,
  kBracketCallClose,
  kArgumentsOpen,
  kArgumentsClose,
  kToolNameOpen,
  kToolNameClose,
  kParameterOpen,
  kParameterClose,
  kNameObject,
  kNameObjectSpaced,
  kTagOpen,
  kTagClose,
  kLineFeed,
  kClosingTagOpen,
  kNeedleCount,
};

constexpr std::array<std::string_view, kNeedleCount> kNeedleText = {
    "<longcat_tool_call>",
    "</longcat_tool_call>",
    "[tool:",
    "<function=",
    "</function>",
    "<tool_call>",
    "</tool_call>",
    "[TOOL_CALL]",
    "[/TOOL_CALL]",
    "<arguments>",
    "</arguments>",
    "<tool_name>",
    "</tool_name>",
    "<parameter=",
    "</parameter>",
    R"({"name")",
    R"({ "name")",
    "<",
    ">",
    "\n",
    "</",
};

// A block before the name and overlap filters; its text is cut out only
// for the blocks that are kept.
struct Found {
  std::string name;
  SortedJson arguments;
  size_t start;
  size_t end;
};

// The positions the readers of a key-value body have visited without finding
// anything, for bodies that all end at one place: a later read reaching one
// of them finds nothing further either, since from a given position the read
// goes on the same way whatever came before.
class EmptyReads {
 public:
  bool Visited(size_t end, size_t pos) const { return enabled_ && end == end_ && seen_.contains(pos); }
  void Add(size_t end, const std::vector<size_t>& positions) {
    if (!enabled_) return;
    if (end != end_) {
      seen_.clear();
      end_ = end;
    }
    seen_.insert(positions.begin(), positions.end());
  }
  void Disable() { enabled_ = false; }

 private:
  bool enabled_ = true;
  size_t end_ = npos;
  std::unordered_set<size_t> seen_;
};

// One parse of one text: the scanners share its indexes of the fixed texts,
// its closing tags and its JSON object ends, each built when first needed.
class Scan {
 public:
  // Without shortcuts every search is a plain one over the text: the
  // reference the indexed scan must agree with.
  Scan(std::string_view s, bool shortcuts) : s_(s), shortcuts_(shortcuts), json_ends_(s) {
    if (!shortcuts) {
      for (auto& reads : empty_parameter_reads_) reads.Disable();
      empty_generic_reads_.Disable();
    }
  }

  std::string_view text() const { return s_; }
  size_t size() const { return s_.size(); }

  // The first occurrence of the needle that starts at or after from and
  // ends at or before limit; npos when there is none.
  size_t Find(Needle n, size_t from, size_t limit = npos) {
    if (!shortcuts_) return s_.substr(0, limit).find(kNeedleText[n], from);
    const std::vector<size_t>& at = Index(n);
    auto it = std::lower_bound(at.begin(), at.end(), from);
    if (it == at.end()) return npos;
    if (limit != npos && *it + kNeedleText[n].size() > limit) return npos;
    return *it;
  }

  // The first "</" + key + ">" at or after from that ends at or before limit.
  // The key holds no "<" and no ">".
  size_t FindClosingTag(std::string_view key, size_t from, size_t limit) {
    if (!shortcuts_) return s_.substr(0, limit).find("</" + std::string(key) + ">", from);
    if (!closing_tags_built_) BuildClosingTags();
    auto found = closing_tags_.find(key);
    if (found == closing_tags_.end()) return npos;
    const std::vector<size_t>& at = found->second;
    auto it = std::lower_bound(at.begin(), at.end(), from);
    if (it == at.end() || *it + key.size() + 3 > limit) return npos;
    return *it;
  }

  std::optional<size_t> JsonEnd(size_t start) {
    if (!shortcuts_) return detail::JsonEndFinder(s_).Find(start);
    return json_ends_.Find(start);
  }

  // Whether a quote of this kind occurs after position from.
  bool QuoteAfter(char quote, size_t from) {
    if (!shortcuts_) return true;
    size_t& last = quote == '"' ? last_double_ : last_single_;
    if (last == kUnknown) last = s_.rfind(quote);
    return last != npos && last > from;
  }

  EmptyReads& empty_parameter_reads(int which) { return empty_parameter_reads_[which]; }
  EmptyReads& empty_generic_reads() { return empty_generic_reads_; }

 private:
  static constexpr size_t kUnknown = npos - 1;

  const std::vector<size_t>& Index(Needle n) {
    std::vector<size_t>& at = index_[n];
    if (!built_[n]) {
      built_[n] = true;
      std::string_view needle = kNeedleText[n];
      for (size_t p = s_.find(needle); p != npos; p = s_.find(needle, p + 1)) at.push_back(p);
    }
    return at;
  }

  // Every "</" + text + ">" whose text holds no "<": exactly the closing
  // tags a key can have. The texts between a "</" and the next "<" or ">"
  // never overlap, so this is one pass over the content.
  void BuildClosingTags() {
    closing_tags_built_ = true;
    for (size_t p : Index(kClosingTagOpen)) {
      size_t gt = Find(kTagClose, p + 2);
      if (gt == npos) break;
      size_t lt = Find(kTagOpen, p + 2);
      if (lt != npos && lt < gt) continue;
      closing_tags_[s_.substr(p + 2, gt - p - 2)].push_back(p);
    }
  }

  std::string_view s_;
  bool shortcuts_;
  detail::JsonEndFinder json_ends_;
  std::array<std::vector<size_t>, kNeedleCount> index_;
  std::array<bool, kNeedleCount> built_{};
  std::unordered_map<std::string_view, std::vector<size_t>> closing_tags_;
  bool closing_tags_built_ = false;
  size_t last_double_ = kUnknown;
  size_t last_single_ = kUnknown;
  std::array<EmptyReads, 2> empty_parameter_reads_;
  EmptyReads empty_generic_reads_;
};

// ---- shared readers -----------------------------------------------------------------

// "<parameter=key>value</parameter>" pairs of the body [b, e). A value
// without its closing tag runs to the end of its line (or of the body).
SortedJson parseXMLParameterArgs(Scan& sc, size_t b, size_t e, EmptyReads& empty) {
  static constexpr size_t kOpenLen = 11;   // "<parameter="
  static constexpr size_t kCloseLen = 12;  // "</parameter>"
  std::string_view s = sc.text();
  SortedJson out = SortedJson::object();
  std::vector<size_t> visited;
  size_t r = b;
  while (true) {
    size_t o = sc.Find(kParameterOpen, r, e);
    if (o == npos || empty.Visited(e, o)) break;
    visited.push_back(o);
    size_t key_start = o + kOpenLen;
    size_t gt = sc.Find(kTagClose, key_start, e);
    if (gt == npos) break;
    std::string_view key = TrimView(s.substr(key_start, gt - key_start));
    if (key.empty()) {
      r = gt + 1;
      continue;
    }
    size_t close = sc.Find(kParameterClose, gt + 1, e);
    if (close != npos) {
      out[std::string(key)] = Trimmed(s.substr(gt + 1, close - gt - 1));
      r = close + kCloseLen;
      continue;
    }
    size_t lf = sc.Find(kLineFeed, gt + 1, e);
    if (lf == npos) {
      out[std::string(key)] = Trimmed(s.substr(gt + 1, e - gt - 1));
      break;
    }
    out[std::string(key)] = Trimmed(s.substr(gt + 1, lf - gt - 1));
    r = lf;
  }
  if (out.empty()) empty.Add(e, visited);
  return out;
}

// "<key>value</key>" pairs of the body [b, e), as text; tags that cannot be
// keys are skipped, and "tool_name" and "arguments" are never stored.
SortedJson parseGenericXMLKeyValuePairs(Scan& sc, size_t b, size_t e, EmptyReads& empty) {
  std::string_view s = sc.text();
  SortedJson out = SortedJson::object();
  std::vector<size_t> visited;
  size_t r = b;
  while (true) {
    size_t lt = sc.Find(kTagOpen, r, e);
    if (lt == npos || empty.Visited(e, lt)) break;
    visited.push_back(lt);
    size_t gt = sc.Find(kTagClose, lt + 1, e);
    if (gt == npos) break;
    std::string_view key = TrimView(s.substr(lt + 1, gt - lt - 1));
    if (key.empty() || key.front() == '/' || key.find_first_of(" <\t\n!") != npos) {
      r = gt + 1;
      continue;
    }
    std::string value;
    bool last = false;
    size_t close = sc.FindClosingTag(key, gt + 1, e);
    if (close != npos) {
      value = Trimmed(s.substr(gt + 1, close - gt - 1));
      r = close + key.size() + 3;
    } else if (size_t lf = sc.Find(kLineFeed, gt + 1, e); lf != npos) {
      value = Trimmed(s.substr(gt + 1, lf - gt - 1));
      r = lf;
    } else {
      value = Trimmed(s.substr(gt + 1, e - gt - 1));
      last = true;
    }
    if (key != "tool_name" && key != "arguments") out[std::string(key)] = std::move(value);
    if (last) break;
  }
  if (out.empty()) empty.Add(e, visited);
  return out;
}

// The text after the first open tag of [b, e) up to the close tag, else to
// the end of that line, else to the end of the body; trimmed.
std::string_view extractXMLTagValue(Scan& sc, size_t b, size_t e, Needle open, Needle close) {
  std::string_view s = sc.text();
  size_t o = sc.Find(open, b, e);
  if (o == npos) return {};
  size_t vs = o + kNeedleText[open].size();
  size_t c = sc.Find(close, vs, e);
  if (c == npos) c = sc.Find(kLineFeed, vs, e);
  if (c == npos) c = e;
  return TrimView(s.substr(vs, c - vs));
}

// A JSON call record {"name": text, "arguments": object}, its members
// matched ignoring case; missing or null arguments are an empty map.
struct CallRecord {
  std::string name;
  SortedJson arguments;
};

std::optional<CallRecord> decodeCallRecord(const Json& j) {
  CallRecord rec{"", SortedJson::object()};
  if (j.is_null()) return rec;
  if (!j.is_object()) return std::nullopt;
  if (const Json* name = FindField(j, "name"); name && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    rec.name = name->get<std::string>();
  }
  if (const Json* args = FindField(j, "arguments"); args && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    rec.arguments = detail::ToArgValue(*args);
  }
  return rec;
}

// ---- the nine dialects --------------------------------------------------------------

// 1:
// "<longcat_tool_call>name\n<longcat_arg_key>k</longcat_arg_key>\n<longcat_arg_value>v</longcat_arg_value>\n</longcat_tool_call>"
void parseLongCatFormat(Scan& sc, std::vector<Found>& out) {
  static constexpr std::string_view kKeyOpen = "<longcat_arg_key>";
  static constexpr std::string_view kKeyClose = "</longcat_arg_key>";
  static constexpr std::string_view kValueOpen = "<longcat_arg_value>";
  static constexpr std::string_view kValueClose = "</longcat_arg_value>";
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(kLongCatOpen, pos);
    if (open == npos) return;
    size_t body_start = open + kNeedleText[kLongCatOpen].size();
    size_t close = sc.Find(kLongCatClose, body_start);
    if (close == npos) return;
    size_t end = close + kNeedleText[kLongCatClose].size();
    pos = end;

    std::string_view body = s.substr(body_start, close - body_start);
    size_t lf = body.find('\n');
    std::string_view name = TrimView(body.substr(0, lf));
    if (!name.empty() && name.front() == '<') name = TrimView(name.substr(1));
    if (name.empty()) continue;
    SortedJson args = SortedJson::object();
    std::string key;
    while (lf != npos) {
      size_t line_start = lf + 1;
      lf = body.find('\n', line_start);
      std::string_view line = TrimView(body.substr(line_start, lf == npos ? npos : lf - line_start));
      if (line.empty()) continue;
      if (line.starts_with(kKeyOpen)) {
        size_t c = line.find(kKeyClose, kKeyOpen.size());
        if (c != npos) key = Trimmed(line.substr(kKeyOpen.size(), c - kKeyOpen.size()));
      } else if (line.starts_with(kValueOpen)) {
        size_t c = line.find(kValueClose, kValueOpen.size());
        if (c != npos && !key.empty()) {
          args[key] = std::string(line.substr(kValueOpen.size(), c - kValueOpen.size()));
          key.clear();
        }
      } else if (!key.empty()) {
        args[key] = std::string(line);
        key.clear();
      }
    }
    out.push_back(Found{std::string(name), std::move(args), open, end});
  }
}

// The first "[" at or after from that opens a bracket name: not one of the
// other bracket dialects, closed by "]" at most 64 bytes on, the text
// between a valid tool name.
size_t findBracketOpen(std::string_view s, size_t from) {
  for (size_t i = s.find('[', from); i != npos; i = s.find('[', i + 1)) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("[TOOL_CALL]") || rest.starts_with("[/TOOL_CALL]") || rest.starts_with("[tool:")) continue;
    size_t close = rest.substr(0, 65).find(']');
    if (close == npos) continue;
    if (isValidToolName(rest.substr(1, close - 1))) return i;
  }
  return npos;
}

// 2: "[name]{json}" with an optional "[/name]" within 50 bytes of the object.
void parseBracketFormat(Scan& sc, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = findBracketOpen(s, pos);
    if (open == npos) return;
    size_t close = s.find(']', open + 1);
    std::string name(s.substr(open + 1, close - open - 1));
    pos = close + 1;
    size_t brace = SkipWhitespace(s, pos);
    if (brace >= s.size() || s[brace] != '{') continue;
    auto obj_end = sc.JsonEnd(brace);
    if (!obj_end) continue;
    size_t after = *obj_end + 1;
    size_t end = after;
    std::string tag = "[/" + name + "]";
    if (size_t off = s.substr(after, 49 + tag.size()).find(tag); off != npos) end = after + off + tag.size();
    auto args = detail::parseJSONArgs(s.substr(brace, after - brace));
    if (args) out.push_back(Found{std::move(name), std::move(*args), open, end});
    pos = end;
  }
}

// 3 and 4: an opener, a name up to a terminator, a JSON object.
void parseNameThenObject(Scan& sc, Needle opener, std::string_view terminators, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(opener, pos);
    if (open == npos) return;
    size_t name_start = open + kNeedleText[opener].size();
    size_t term = s.find_first_of(terminators, name_start);
    if (term == npos) return;
    std::string_view name = TrimView(s.substr(name_start, term - name_start));
    pos = term + 1;
    if (!isValidToolName(name)) continue;
    size_t brace = SkipWhitespace(s, pos);
    if (brace >= s.size() || s[brace] != '{') continue;
    auto obj_end = sc.JsonEnd(brace);
    if (!obj_end) continue;
    pos = *obj_end + 1;
    auto args = detail::parseJSONArgs(s.substr(brace, pos - brace));
    if (args) out.push_back(Found{std::string(name), std::move(*args), open, pos});
  }
}

// 3: "[tool:name]{json}"
void parseBracketShortFormat(Scan& sc, std::vector<Found>& out) { parseNameThenObject(sc, kToolColon, "]", out); }

// 4: "<function=name>{json}"; a "</function>" after the object stays outside.
void parseXMLFunctionFormat(Scan& sc, std::vector<Found>& out) {
  parseNameThenObject(sc, kFunctionOpen, std::string_view(">\n ", 3), out);
}

// 5: "<tool_call><function=name><parameter=k>v</parameter></function></tool_call>";
// the outer tags are optional, and a block without closers runs to the end.
void parseToolCallXMLFormat(Scan& sc, std::vector<Found>& out) {
  static constexpr std::string_view kOuterOpen = "<tool_call>";
  static constexpr std::string_view kOuterClose = "</tool_call>";
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(kFunctionOpen, pos);
    if (open == npos) return;
    size_t name_start = open + kNeedleText[kFunctionOpen].size();
    size_t term = s.find_first_of(std::string_view(">\t\n ", 4), name_start);
    if (term == npos) return;
    std::string_view name = TrimView(s.substr(name_start, term - name_start));
    if (!isValidToolName(name)) {
      pos = term + 1;
      continue;
    }
    size_t gt = sc.Find(kTagClose, term);
    if (gt == npos) return;
    size_t body_start = gt + 1;
    size_t body_end = s.size();
    size_t end = s.size();
    bool closed = false;
    if (size_t c = sc.Find(kFunctionClose, body_start); c != npos) {
      body_end = c;
      end = c + kNeedleText[kFunctionClose].size();
      closed = true;
    } else if (size_t c2 = sc.Find(kToolCallClose, body_start); c2 != npos) {
      body_end = c2;
      end = c2 + kOuterClose.size();
      closed = true;
    }
    if (TrimLeftView(s.substr(body_start, body_end - body_start)).starts_with('{')) {
      pos = gt + 1;  // a JSON body is dialect 4
      continue;
    }
    SortedJson args = parseXMLParameterArgs(sc, body_start, body_end, sc.empty_parameter_reads(0));
    if (args.empty() && !closed) {
      pos = gt + 1;
      continue;
    }
    size_t start = open;
    while (true) {
      size_t p = start;
      while (p > 0 && IsXMLSpace(s[p - 1])) --p;
      if (p < kOuterOpen.size() || s.substr(p - kOuterOpen.size(), kOuterOpen.size()) != kOuterOpen) break;
      start = p - kOuterOpen.size();
    }
    while (true) {
      size_t p = SkipWhitespace(s, end);
      if (!s.substr(p).starts_with(kOuterClose)) break;
      end = p + kOuterClose.size();
    }
    out.push_back(Found{std::string(name), std::move(args), start, end});
    pos = end;
  }
}

// 6: "[TOOL_CALL]<tool_name>name</tool_name><arguments>...</arguments>[/TOOL_CALL]";
// without the closer the block runs to the end.
void parseToolCallArgumentsXMLFormat(Scan& sc, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(kBracketCallOpen, pos);
    if (open == npos) return;
    size_t body_start = open + kNeedleText[kBracketCallOpen].size();
    pos = body_start;
    if (TrimLeftView(s.substr(body_start)).starts_with('{')) continue;  // dialect 7
    size_t body_end = s.size();
    size_t end = s.size();
    bool closed = false;
    if (size_t c = sc.Find(kBracketCallClose, body_start); c != npos) {
      body_end = c;
      end = c + kNeedleText[kBracketCallClose].size();
      closed = true;
    }
    size_t args_open = sc.Find(kArgumentsOpen, body_start, body_end);
    if (args_open == npos) continue;
    std::string_view name = extractXMLTagValue(sc, body_start, body_end, kToolNameOpen, kToolNameClose);
    if (!isValidToolName(name)) continue;
    size_t region_start = args_open + kNeedleText[kArgumentsOpen].size();
    size_t region_end = sc.Find(kArgumentsClose, region_start, body_end);
    if (region_end == npos) region_end = body_end;
    SortedJson args = parseXMLParameterArgs(sc, region_start, region_end, sc.empty_parameter_reads(1));
    SortedJson generic = parseGenericXMLKeyValuePairs(sc, region_start, region_end, sc.empty_generic_reads());
    for (auto it = generic.begin(); it != generic.end(); ++it) {
      if (!args.contains(it.key())) args[it.key()] = std::move(it.value());
    }
    if (args.empty() && !closed) continue;
    out.push_back(Found{std::string(name), std::move(args), open, end});
    pos = end;
  }
}

// 7: "[TOOL_CALL]{"name": ..., "arguments": {...}}[/TOOL_CALL]"; an opener
// without its closer ends the dialect's search.
void parseTovarinLegacyFormat(Scan& sc, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(kBracketCallOpen, pos);
    if (open == npos) return;
    size_t body_start = open + kNeedleText[kBracketCallOpen].size();
    size_t close = sc.Find(kBracketCallClose, body_start);
    if (close == npos) return;
    size_t end = close + kNeedleText[kBracketCallClose].size();
    pos = end;
    auto parsed = ParseJson(TrimView(s.substr(body_start, close - body_start)));
    if (!parsed || !detail::parseJSONArgsOf(*parsed)) continue;
    auto rec = decodeCallRecord(*parsed);
    if (!rec || !isValidToolName(rec->name)) continue;
    out.push_back(Found{std::move(rec->name), std::move(rec->arguments), open, end});
  }
}

// 8: a JSON call record anywhere, opening with {"name" (or, only where that
// occurs nowhere further on, with { "name").
void parseJSONNameArgsFormat(Scan& sc, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t pos = 0;
  while (true) {
    size_t open = sc.Find(kNameObject, pos);
    if (open == npos) open = sc.Find(kNameObjectSpaced, pos);
    if (open == npos) return;
    auto obj_end = sc.JsonEnd(open);
    if (!obj_end) {
      pos = open + 1;
      continue;
    }
    size_t end = *obj_end + 1;
    pos = end;
    auto parsed = ParseJson(s.substr(open, end - open));
    if (!parsed) continue;
    auto rec = decodeCallRecord(*parsed);
    if (!rec || !isValidToolName(rec->name)) continue;
    out.push_back(Found{std::move(rec->name), std::move(rec->arguments), open, end});
  }
}

// A quoted bare value from the opening quote at start. A backslash before
// the quote or before another backslash stands for that character; any
// other backslash stays in the value.
std::optional<std::pair<std::string, size_t>> readBareQuoted(Scan& sc, size_t start, char quote) {
  if (!sc.QuoteAfter(quote, start)) return std::nullopt;
  std::string_view s = sc.text();
  std::string value;
  for (size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == quote || s[i + 1] == '\\')) {
      value.push_back(s[++i]);
    } else if (c == quote) {
      return std::make_pair(std::move(value), i + 1);
    } else {
      value.push_back(c);
    }
  }
  return std::nullopt;
}

// Decimal notation only: optional sign, digits with an optional fraction,
// optional exponent. Hexadecimal forms and infinities are no numbers here
// (an infinite argument could not be encoded as JSON).
bool IsDecimalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// key=value pairs from just after "(" up to ")": the arguments and the
// position of ")".
std::optional<std::pair<SortedJson, size_t>> parseBareCallArgs(Scan& sc, size_t from) {
  std::string_view s = sc.text();
  SortedJson args = SortedJson::object();
  size_t i = SkipWhitespace(s, from);
  while (true) {
    size_t key_start = i;
    while (i < s.size() && isBareIdentChar(s[i]) && i - key_start <= 64) ++i;
    if (i == key_start || !isBareIdentCharStart(s[key_start]) || i - key_start > 64) return std::nullopt;
    std::string key(s.substr(key_start, i - key_start));
    i = SkipWhitespace(s, i);
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    i = SkipWhitespace(s, i + 1);
    if (i >= s.size()) return std::nullopt;
    char c = s[i];
    if (c == '"' || c == '\'') {
      auto quoted = readBareQuoted(sc, i, c);
      if (!quoted) return std::nullopt;
      args[key] = std::move(quoted->first);
      i = quoted->second;
    } else if (c == '+' || c == '-' || IsDigit(c)) {
      size_t token_start = i++;
      while (i < s.size()) {
        char t = s[i];
        bool more = isBareIdentChar(t) || t == '.' || ((t == '+' || t == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'));
        if (!more) break;
        ++i;
      }
      std::string_view token = s.substr(token_start, i - token_start);
      if (!IsDecimalNumber(token)) return std::nullopt;
      auto number = ParseFloat(token);
      if (!number) return std::nullopt;
      args[key] = *number;
    } else if (s.substr(i).starts_with("true")) {
      args[key] = true;
      i += 4;
    } else if (s.substr(i).starts_with("false")) {
      args[key] = false;
      i += 5;
    } else {
      return std::nullopt;
    }
    i = SkipWhitespace(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ')') return std::make_pair(std::move(args), i);
    if (s[i] != ',') return std::nullopt;
    i = SkipWhitespace(s, i + 1);
  }
}

// 9: "name(key="text", n=5)". Method calls (".name(") are no tool calls, and
// the name needs a "_" or six characters, so that everyday words followed by
// "(" stay text.
void parseBareFunctionCallFormat(Scan& sc, std::vector<Found>& out) {
  std::string_view s = sc.text();
  size_t i = s.find('(', 1);
  while (i != npos) {
    size_t j = i;
    while (j > 0 && isBareIdentChar(s[j - 1])) --j;
    std::string_view run = s.substr(j, i - j);
    std::string_view name = run.substr(std::min(run.find_first_not_of('_'), run.size()));
    bool plausible = !run.empty() && !(j > 0 && s[j - 1] == '.') && (name.find('_') != npos || name.size() >= 6) &&
                     isValidToolName(name);
    if (!plausible) {
      i = s.find('(', i + 1);
      continue;
    }
    auto call = parseBareCallArgs(sc, i + 1);
    if (!call) {
      i = s.find('(', i + 1);
      continue;
    }
    out.push_back(Found{std::string(name), std::move(call->first), j, call->second + 1});
    i = s.find('(', call->second + 1);
  }
}

std::vector<PlainTextToolCallBlock> Parse(std::string_view content,
                                          const std::optional<AllowedToolNames>& allowed_names,
                                          PlainTextParseOptions options, bool shortcuts) {
  std::vector<PlainTextToolCallBlock> result;
  if (TrimView(content).empty()) return result;

  Scan sc(content, shortcuts);
  std::vector<Found> found;
  parseLongCatFormat(sc, found);
  parseBracketFormat(sc, found);
  parseBracketShortFormat(sc, found);
  parseXMLFunctionFormat(sc, found);
  parseToolCallXMLFormat(sc, found);
  parseToolCallArgumentsXMLFormat(sc, found);
  parseTovarinLegacyFormat(sc, found);
  if (!options.tagged_only) {
    parseJSONNameArgsFormat(sc, found);
    parseBareFunctionCallFormat(sc, found);
  }

  // Kept blocks by start. They never overlap, so the one starting last
  // before a new block's end is the only one that can overlap it.
  std::map<size_t, Found*> kept;
  for (Found& f : found) {
    if (allowed_names) {
      auto it = allowed_names->find(f.name);
      if (it == allowed_names->end() || !it->second) continue;
    }
    auto after = kept.lower_bound(f.end);
    if (after != kept.begin() && std::prev(after)->second->end > f.start) continue;
    kept.emplace(f.start, &f);
  }
  result.reserve(kept.size());
  for (auto& [start, f] : kept) {
    PlainTextToolCallBlock block;
    block.name = std::move(f->name);
    block.arguments = std::move(f->arguments);
    block.raw = std::string(content.substr(f->start, f->end - f->start));
    block.start = static_cast<int64_t>(f->start);
    block.end = static_cast<int64_t>(f->end);
    result.push_back(std::move(block));
  }
  return result;
}

}  // namespace

std::vector<PlainTextToolCallBlock> ParsePlainTextToolCalls(std::string_view content,
                                                            const std::optional<AllowedToolNames>& allowed_names,
                                                            PlainTextParseOptions options) {
  return Parse(content, allowed_names, options, true);
}

std::string StripPlainTextToolCalls(std::string_view content) {
  auto blocks = ParsePlainTextToolCalls(content);
  if (blocks.empty()) return std::string(content);
  // The blocks are sorted and disjoint: keeping the text between them is
  // removing them from the last to the first.
  std::string out;
  out.reserve(content.size());
  size_t at = 0;
  for (const auto& b : blocks) {
    auto start = static_cast<size_t>(b.start);
    auto end = static_cast<size_t>(b.end);
    if (start < at || end > content.size()) continue;
    out.append(content.substr(at, start - at));
    at = end;
  }
  out.append(content.substr(at));
  return TrimSpace(out);
}

std::optional<AllowedToolNames> BuildAllowedToolNames(const std::vector<FCToolDef>& tool_defs) {
  if (tool_defs.empty()) return std::nullopt;
  AllowedToolNames names;
  for (const auto& def : tool_defs) names[def.function.name] = true;
  return names;
}

}  // namespace tovarin::fc

namespace tovarin::fc::detail {

std::vector<PlainTextToolCallBlock> ParsePlainTextToolCallsUnindexed(
    std::string_view content, const std::optional<AllowedToolNames>& allowed_names, PlainTextParseOptions options) {
  return Parse(content, allowed_names, options, false);
}

}  // namespace tovarin::fc::detail
