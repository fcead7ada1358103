/*
 * Parses, reads and writes JSON for both the insertion-ordered and the key-sorted kind, through
 * templates shared by the public overloads. Parsing bounds the nesting depth first and turns
 * library exceptions into Result failures, so the recursive functions here get parsed values of
 * limited depth. The strict readers report a wrong kind as an error, while the Field readers
 * locate a key with FindField and return a fallback. Dumping lays out the text first and escapes
 * HTML characters in a second pass.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovarin {

namespace {

// Stops at the first float found at any depth. DumpImpl leaves values without floats to the
// library's own dump, since only floats are written differently.
template <class J>
bool HasFloat(const J& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (HasFloat(v)) return true;
    }
  }
  return false;
}

// The library's layout (compact, or with an indent one member per line as
// "key": value), with floats written by FormatJsonNumber.
template <class J>
void DumpGoNumbers(const J& j, int indent, int level, std::string& out) {
  constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;
  const bool object = j.is_object();
  if (!j.is_structured()) {
    out += j.is_number_float() ? FormatJsonNumber(j.template get<double>()) : j.dump(-1, ' ', false, kReplace);
    return;
  }
  // Returns before the indent code, so empty containers stay {} or [] without a line break inside.
  if (j.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // An indent of 0 breaks lines without adding spaces. With indent 2, {"a":[1.0]} puts "a" after
    // 2 spaces and the 1 after 4.
    if (indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(indent) * (level + 1), ' ');
    }
    if (object) {
      out += J(it.key()).dump(-1, ' ', false, kReplace);
      out += indent >= 0 ? ": " : ":";
    }
    DumpGoNumbers(*it, indent, level + 1, out);
  }
  if (indent >= 0) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * level, ' ');
  }
  out += object ? '}' : ']';
}

template <class J>
std::string DumpImpl(const J& j, DumpOptions opts) {
  std::string out;
  if (opts.go_numbers && HasFloat(j)) {
    DumpGoNumbers(j, opts.indent, 0, out);
  } else {
    out = j.dump(opts.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  if (!opts.escape_html) return out;
  // The characters only occur inside strings, so a byte replacement is safe.
  // Copy runs of ordinary bytes whole; most output has few or none to escape.
  auto special = [](unsigned char c) { return c == '<' || c == '>' || c == '&' || c == 0xE2; };
  size_t i = 0;
  const size_t n = out.size();
  while (i < n && !special(static_cast<unsigned char>(out[i]))) ++i;
  if (i == n) return out;
  std::string esc;
  esc.reserve(n + 32);
  // Start of the bytes not yet copied. In the 5-byte text "a<b", quotes included, the match at 2
  // copies bytes 0 and 1, adds the escape and moves run to 3; the final append copies the rest.
  size_t run = 0;
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (!special(c)) continue;
    const char* rep = nullptr;
    size_t width = 1;
    if (c == '<') {
      rep = "\\u003c";
    } else if (c == '>') {
      rep = "\\u003e";
    } else if (c == '&') {
      rep = "\\u0026";
    } else if (i + 2 < n && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the last byte picks the escape and all three
      // bytes are replaced.
      rep = static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;  // another character starting with 0xE2
    }
    esc.append(out, run, i - run);
    esc += rep;
    i += width - 1;
    run = i + 1;
  }
  esc.append(out, run, n - run);
  return esc;
}

}  // namespace

std::string Dump(const Json& j, DumpOptions opts) { return DumpImpl(j, opts); }
std::string Dump(const SortedJson& j, DumpOptions opts) { return DumpImpl(j, opts); }
std::string DumpEscaped(const Json& j) { return DumpImpl(j, DumpOptions{.indent = -1, .escape_html = true}); }
std::string DumpEscaped(const SortedJson& j) { return DumpImpl(j, DumpOptions{.indent = -1, .escape_html = true}); }

namespace {

// Go-like parse error texts: "unexpected end of JSON input" or
// "invalid character 'x' ... (offset N)".
Error ParseErrorText(std::string_view text, const nlohmann::json::parse_error& e) {
  // The library counts bytes from 1 and reports one past the text when input ends early. For
  // "[1,x]" byte is 4, so pos 3 finds 'x' and the message says offset 4.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  if (pos >= text.size()) return Error::New("unexpected end of JSON input");
  unsigned char c = static_cast<unsigned char>(text[pos]);
  // Control bytes and bytes above ASCII are shown in hex, a newline as \x0a, because one byte of a
  // longer character is not valid text by itself.
  std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return Errorf("invalid character '{}' at offset {}", shown, pos + 1);
}

// Deepest nesting of arrays and objects a parse accepts. The parser itself
// does not recurse, but copying, comparing and dumping a value do: without
// a bound, one small request body of nested brackets would overflow a
// connection thread's stack. Go's decoder stops at 10000; our threads have
// 1 MiB stacks, on which 10000 levels already fail, so the bound is lower.
constexpr int kMaxNestingDepth = 1000;

// The bracket that first goes past kMaxNestingDepth, or 0. Brackets inside
// strings do not count.
char TooDeep(std::string_view text) {
  // Closing brackets lower the count, so thousands of sibling arrays pass while the 1001st nested
  // one is returned. Whether the bracket kinds pair up is left to the parser.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) return c;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return 0;
}

template <class J>
Result<J> ParseImpl(std::string_view text) {
  // Runs before the parse, so an over-deep value is never built.
  if (char c = TooDeep(text)) return Fail(Errorf("invalid character '{}' exceeded max depth", c));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // Invalid UTF-8 inside strings is replaced, not refused, as decoding peers do.
    if (!ValidUTF8(text)) {
      std::string fixed = ToValidUTF8(text);
      try {
        return J::parse(fixed.begin(), fixed.end());
      } catch (const nlohmann::json::parse_error&) {
      } catch (const std::exception& again) {
        // The repaired text can fail further on (a number out of range);
        // nothing may leave this function as an exception.
        return Fail(Error::New(again.what()));
      }
    }
    // Also reached when the repaired text fails to parse. The first error is reported, so its
    // offset refers to the caller's text and not to the repaired copy, whose length may differ.
    return Fail(ParseErrorText(text, e));
  } catch (const std::exception& e) {
    // Failures other than syntax errors, such as a number too large for a double (1e999), keep the
    // library's text.
    return Fail(Error::New(e.what()));
  }
}

std::string NumberText(const Json& j) {
  // Unsigned goes first because is_number_integer is also true for unsigned values, and reading
  // 2^63 as int64_t would turn it negative.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return FormatJsonNumber(j.get<double>());
}

Error UnmarshalError(const Json& j, std::string_view go_type) {
  std::string kind = JsonKind(j);
  if (kind == "number")
    return Errorf("json: cannot unmarshal number {} into Go value of type {}", NumberText(j), go_type);
  return Errorf("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return ParseImpl<Json>(text); }
Result<SortedJson> ParseSortedJson(std::string_view text) { return ParseImpl<SortedJson>(text); }

// Nested objects are sorted too. ToOrdered keeps that sorted order, so a round trip loses the
// original one.
SortedJson ToSorted(const Json& j) { return SortedJson(j); }
Json ToOrdered(const SortedJson& j) { return Json(j); }

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "null";
  }
}

// Returns a pointer into j, valid only while j is alive and unchanged. Without an exact match the
// first key in insertion order wins: "name" in {"Name":1,"NAME":2} gives 1.
const Json* FindField(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto f = j.begin(); f != j.end(); ++f) {
    if (EqualFold(f.key(), key)) return &*f;
  }
  return nullptr;
}

Result<double> JsonNumber(const Json& j) {
  if (!j.is_number()) return Fail(UnmarshalError(j, "float64"));
  return j.get<double>();
}

Result<int64_t> JsonInt64(const Json& j) {
  // The parser stores non-negative integers as unsigned, so both integer kinds must be handled;
  // only the unsigned one can exceed the range.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(UnmarshalError(j, "int64"));
    return static_cast<int64_t>(u);
  }
  // A float passes when it has no fraction: 3.0 gives 3, 1.5 fails.
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 2^63 is the first double out of range; check before any cast.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Fail(UnmarshalError(j, "int64"));
    }
    return static_cast<int64_t>(d);
  }
  return Fail(UnmarshalError(j, "int64"));
}

Result<std::string> JsonString(const Json& j) {
  if (!j.is_string()) return Fail(UnmarshalError(j, "string"));
  return j.get<std::string>();
}

Result<bool> JsonBool(const Json& j) {
  if (!j.is_boolean()) return Fail(UnmarshalError(j, "bool"));
  return j.get<bool>();
}

namespace {

// Unlike JsonInt64, drops a fraction toward zero instead of failing: 2.9 gives 2 and -2.9 gives
// -2. Numbers out of range and other kinds give nullopt.
template <class J>
std::optional<int64_t> WholeNumberOf(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.template get<double>());
    // -2^63 is representable; 2^63 is the first double past the range (and NaN fails both).
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> WholeNumber(const SortedJson& v) { return WholeNumberOf(v); }
std::optional<int64_t> WholeNumber(const Json& v) { return WholeNumberOf(v); }

// Matches the key exactly, without FindField's case-insensitive second try.
std::string StringArg(const SortedJson& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string FieldString(const Json& obj, std::string_view key, std::string fallback) {
  const Json* f = FindField(obj, key);
  return f && f->is_string() ? f->get<std::string>() : fallback;
}

int64_t FieldInt(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* f = FindField(obj, key);
  if (!f) return fallback;
  // 2.0 gives 2, but 2.5 gives the fallback.
  auto v = JsonInt64(*f);
  return v ? *v : fallback;
}

double FieldDouble(const Json& obj, std::string_view key, double fallback) {
  const Json* f = FindField(obj, key);
  return f && f->is_number() ? f->get<double>() : fallback;
}

bool FieldBool(const Json& obj, std::string_view key, bool fallback) {
  const Json* f = FindField(obj, key);
  return f && f->is_boolean() ? f->get<bool>() : fallback;
}

// In all overloads an empty value leaves obj untouched, so a key set earlier keeps its old value.
void SetOmitEmpty(Json& obj, const std::string& key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
// Without this overload a string literal would choose the bool one, since pointer to bool is a
// standard conversion and ranks above building a std::string.
void SetOmitEmpty(Json& obj, const std::string& key, const char* v) {
  if (v != nullptr && *v != '\0') obj[key] = v;
}
void SetOmitEmpty(Json& obj, const std::string& key, int64_t v) {
  if (v != 0) obj[key] = v;
}
void SetOmitEmpty(Json& obj, const std::string& key, double v) {
  if (v != 0) obj[key] = v;
}
void SetOmitEmpty(Json& obj, const std::string& key, bool v) {
  if (v) obj[key] = v;
}
void SetOmitEmpty(Json& obj, const std::string& key, const Json& v) {
  // The library's empty() is false for every string, so empty text needs the separate check on the
  // string itself.
  bool empty = v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty()) ||
               (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
               (v.is_number() && v.get<double>() == 0);
  if (!empty) obj[key] = v;
}

Json StringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  // A default Json is null, which here means nullopt, so an empty list needs an explicit array.
  Json out = Json::array();
  for (const auto& s : *v) out.push_back(s);
  return out;
}

std::string FormatJsonNumber(double v) {
  // Not representable in JSON; the peers' encoder refuses it, we write null.
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exp_form) return FormatFloatF(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  // "1e-07" -> "1e-7", as the peers write it; positive exponents keep two digits.
  size_t n = out.size();
  // For "1e-07" n is 5, so 'e', '-' and '0' sit at 1, 2 and 3, and the '0' at 3 is erased. "1e-10"
  // has a '1' there and stays.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

namespace {

// Builds the text recursively: {"b":[1,2],"a":null} gives "map[a:<nil> b:[1 2]]". Strings are
// added without quotes or escapes, so the result cannot be parsed back reliably.
template <class J>
std::string GoVOf(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return v.template get_ref<const std::string&>();
    case J::value_t::boolean: return v.template get<bool>() ? "true" : "false";
    case J::value_t::number_integer: return GoFloat(static_cast<double>(v.template get<int64_t>()));
    case J::value_t::number_unsigned: return GoFloat(static_cast<double>(v.template get<uint64_t>()));
    case J::value_t::number_float: return GoFloat(v.template get<double>());
    case J::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoVOf(v[i]);
      return out + "]";
    }
    case J::value_t::object: {
      // Sorts by key because Json iterates in insertion order. The map holds pointers into v,
      // which avoids copying the values.
      std::map<std::string, const J*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : sorted) {
        out += (first ? "" : " ") + k + ":" + GoVOf(*item);
        first = false;
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

}  // namespace

std::string GoV(const Json& j) { return GoVOf(j); }
std::string GoV(const SortedJson& j) { return GoVOf(j); }

}  // namespace tovarin
