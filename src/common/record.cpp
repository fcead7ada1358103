/*
 * Converts record fields from and to JSON values and checks them against rules. Each reader takes
 * one JSON value: kJson mode is strict about types and words its mismatches as Go's decoder does,
 * while kSettings mode also reads numbers, booleans and durations from text and names the
 * setting's path. Decoder tracks the place in the input, and its Report keeps the first error,
 * adding the field's place to a TypeMismatch. Validation is separate: a value is reduced to Facts,
 * CheckRules applies a comma-separated rule list to them, and NewValidationError turns the
 * failures into one Error.
 */
#include "common/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "common/text.hpp"
#include "common/time.hpp"

namespace tovarin {

namespace {

// The part of a type mismatch the decoder completes with the field's place.
struct TypeMismatch {
  std::string value;  // "string", "number", "number 1.5"
  std::string type;   // "int64"
};

// The message is complete as it stands, for a mismatch outside any field. The payload keeps its
// two parts, so that Report can word it again with the field's place and ReadDuration can put in
// another type name.
Error MismatchError(std::string value, std::string_view type) {
  auto payload = std::make_shared<TypeMismatch>(TypeMismatch{std::move(value), std::string(type)});
  Error e = Errorf("json: cannot unmarshal {} into Go value of type {}", payload->value, payload->type);
  e.SetPayload(payload);
  return e;
}

// "number 1.5": a number that does not fit the target names its value.
Error NumberMismatch(const Json& j, std::string_view type) { return MismatchError("number " + Dump(j), type); }

// The kind of a value as the settings decoder names it.
std::string SettingsKind(const Json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return JsonKind(v);
}

// Settings errors name their path at once and carry no TypeMismatch, so Report passes them on
// unchanged.
Error SettingsUnconvertible(const std::string& path, std::string_view type, const Json& v) {
  return Errorf("'{}' expected type '{}', got unconvertible type '{}'", path, type, SettingsKind(v));
}

Error SettingsCannotParse(const std::string& path, std::string_view as, const Error& why) {
  return Errorf("cannot parse '{}' as {}: {}", path, as, why.message());
}

// For 8 bits the limits are -128 and 127, and 255 for unsigned. 64 bits is handled apart in all
// three functions, because the shift and the arithmetic around it would leave the range of the
// type.
int64_t SignedMin(int bits) { return bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1)); }
int64_t SignedMax(int bits) {
  return bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
}
uint64_t UnsignedMax(int bits) { return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1; }

// A settings text as an integer: a plain integer, or a number with a
// fraction cut to its integer part.
Result<int64_t> SettingsInteger(const std::string& s) {
  // The fraction is cut toward zero, so "-7.9" gives -7. The bound of 9.2e18 lies just below 2^63
  // and keeps the cast within int64_t. When neither reading works, the error of the integer
  // reading is returned.
  auto n = ParseInt(s);
  if (n) return *n;
  auto f = ParseFloat(s);
  if (f && std::isfinite(*f) && std::fabs(*f) < 9.2e18) return static_cast<int64_t>(*f);
  return Fail(n.error());
}

}  // namespace

// Names only the kind of the value, not the value itself, and carries the payload that Report
// needs.
Error JsonTypeMismatch(const Json& value, std::string_view go_type) { return MismatchError(JsonKind(value), go_type); }

// One line per failure, with no newline after the last.
std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    out += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", e.ns, e.field, e.tag);
  }
  return out;
}

namespace detail {

// An empty name falls back to go_name, so ",omitempty" keeps the field's own name and sets the
// flag. Only the exact tag "-" skips the field; "-," gives it the key "-". Options other than
// omitempty are ignored.
FieldTag ParseFieldTag(std::string_view go_name, std::string_view tag) {
  FieldTag t;
  if (tag == "-") {
    t.skip = true;
    return t;
  }
  size_t comma = tag.find(',');
  t.key = tag.substr(0, comma);
  if (t.key.empty()) t.key = go_name;
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    if (tag.substr(0, comma) == "omitempty") t.omitempty = true;
  }
  return t;
}

// The pointer leads into obj and is good only while obj lives unchanged. In settings an exact key
// wins over one that differs in ASCII letter case; among several of the latter, the first in
// iteration order is taken.
const Json* FindKey(const Json& obj, std::string_view key, Mode mode) {
  if (mode == Mode::kJson) return FindField(obj, key);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const std::string lower = ASCIILower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (ASCIILower(i.key()) == lower) return &*i;
  }
  return nullptr;
}

std::string IntTypeName(int bits, bool is_signed, Mode mode) {
  // Settings sections use Go's int and uint for 64-bit fields.
  if (mode == Mode::kSettings && bits == 64) return is_signed ? "int" : "uint";
  return fmt::format("{}int{}", is_signed ? "" : "u", bits);
}

// ---- encoding -------------------------------------------------------------------------

Json EncodeFloat(double v, bool single) {
  // Not representable in JSON; the peers' encoder refuses it, we write null.
  if (!std::isfinite(v)) return nullptr;
  // Integral values are written without a fraction, as Go writes them.
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  // Values that get here have a fraction or are too large for the integer cast above.
  if (single) {
    // The shortest text of the float32, read back as a double, so that 0.3f
    // is written 0.3 and not 0.30000001192092896.
    char buf[32];
    // 32 bytes are ample for the shortest text of a float, even one with a sign and an exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    double d = 0;
    std::from_chars(buf, res.ptr, d);
    return d;
  }
  return v;
}

Json EncodeTime(const Time& t) { return FormatRFC3339Nano(t); }

// What counts as empty is null, "", false, zero, and a list or object without entries. Integers
// may go through double here, as no nonzero integer rounds to 0.
bool JsonIsEmpty(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return j.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return !j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return j.get<double>() == 0;
    case Json::value_t::array:
    case Json::value_t::object: return j.empty();
    default: return false;
  }
}

// ---- decoding: scalars ------------------------------------------------------------------

Status ReadText(const Json& j, std::string& out, Mode mode, const std::string& path) {
  // As in the other readers, out is written only on success, so a failed read leaves the earlier
  // value in place.
  if (!j.is_string()) {
    if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, "string", j));
    return Fail(MismatchError(JsonKind(j), "string"));
  }
  out = j.get<std::string>();
  return Ok();
}

Status ReadBool(const Json& j, bool& out, Mode mode, const std::string& path) {
  if (j.is_boolean()) {
    out = j.get<bool>();
    return Ok();
  }
  if (mode == Mode::kJson) return Fail(MismatchError(JsonKind(j), "bool"));
  if (!j.is_string()) return Fail(SettingsUnconvertible(path, "bool", j));
  const auto& s = j.get_ref<const std::string&>();
  // An empty settings text means false, just as the number readers take it as 0.
  if (s.empty()) {
    out = false;
    return Ok();
  }
  auto b = ParseBool(s);
  if (!b) return Fail(SettingsCannotParse(path, "bool", b.error()));
  out = *b;
  return Ok();
}

// Settings text is parsed in the second half; everything else must already be a JSON integer
// within the range of bits. A 300 for 8 bits fails in both modes, but only the kJson error shows
// the value, as "number 300".
Status ReadInt(const Json& j, int64_t& out, int bits, Mode mode, const std::string& path) {
  const std::string type = IntTypeName(bits, true, mode);
  const int64_t lo = SignedMin(bits);
  const int64_t hi = SignedMax(bits);
  if (mode == Mode::kJson || !j.is_string()) {
    if (!j.is_number()) {
      if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
      return Fail(MismatchError(JsonKind(j), type));
    }
    // A number written with a fraction or an exponent never goes into an
    // integer, even when its value is whole ("3.0").
    bool fits = false;
    // The unsigned test comes first because is_number_integer() is true for unsigned values too.
    // Comparing as uint64_t catches a value above the int64_t maximum, which would turn negative
    // if read as signed.
    if (j.is_number_unsigned()) {
      fits = j.get<uint64_t>() <= static_cast<uint64_t>(hi);
    } else if (j.is_number_integer()) {
      int64_t n = j.get<int64_t>();
      fits = n >= lo && n <= hi;
    }
    if (!fits) {
      if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
      return Fail(NumberMismatch(j, type));
    }
    out = j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>()) : j.get<int64_t>();
    return Ok();
  }
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  auto n = SettingsInteger(s);
  if (!n) return Fail(SettingsCannotParse(path, "int", n.error()));
  // The fraction is already cut here, so "127.9" still fits 8 bits while "128" does not. The
  // limits of 64 bits can never fail this test.
  if (*n < lo || *n > hi) {
    return Fail(
        SettingsCannotParse(path, "int", Errorf("strconv.ParseInt: parsing {}: value out of range", GoQuote(s))));
  }
  out = *n;
  return Ok();
}

Status ReadUint(const Json& j, uint64_t& out, int bits, Mode mode, const std::string& path) {
  const std::string type = IntTypeName(bits, false, mode);
  const uint64_t hi = UnsignedMax(bits);
  if (mode == Mode::kJson || !j.is_string()) {
    if (!j.is_number()) {
      if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
      return Fail(MismatchError(JsonKind(j), type));
    }
    // The sign is tested before the value is read as uint64_t, since -1 would otherwise become the
    // largest unsigned number.
    bool fits = (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) && j.get<uint64_t>() <= hi;
    if (!fits) {
      if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
      return Fail(NumberMismatch(j, type));
    }
    out = j.get<uint64_t>();
    return Ok();
  }
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  auto n = SettingsInteger(s);
  if (!n) return Fail(SettingsCannotParse(path, "uint", n.error()));
  // The negative test must come first, as the cast would turn -1 into a huge value. A text such as
  // "-0.5" is cut to 0 and passes.
  if (*n < 0 || static_cast<uint64_t>(*n) > hi) {
    return Fail(
        SettingsCannotParse(path, "uint", Errorf("strconv.ParseUint: parsing {}: value out of range", GoQuote(s))));
  }
  out = static_cast<uint64_t>(*n);
  return Ok();
}

// Whole numbers are accepted as well as fractions, and an empty settings text gives 0.
Status ReadFloat(const Json& j, double& out, bool single, Mode mode, const std::string& path) {
  const std::string_view type = single ? "float32" : "float64";
  double d = 0;
  if (j.is_number()) {
    d = j.get<double>();
  } else if (mode == Mode::kSettings && j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!s.empty()) {
      auto f = ParseFloat(s);
      if (!f) return Fail(SettingsCannotParse(path, "float", f.error()));
      d = *f;
    }
  } else {
    if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
    return Fail(MismatchError(JsonKind(j), type));
  }
  // A value such as 1e39 is refused here because it exceeds the float maximum of about 3.4e38. out
  // is a double, and the value is not rounded to float precision in this function.
  if (single && std::fabs(d) > std::numeric_limits<float>::max()) {
    if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, type, j));
    return Fail(NumberMismatch(j, type));
  }
  out = d;
  return Ok();
}

Status ReadDuration(const Json& j, Nanos& out, Mode mode, const std::string& path) {
  if (mode == Mode::kJson) {
    // A duration is an integer count of nanoseconds in JSON.
    int64_t n = out.count();
    // ReadInt would name the type int64, so its mismatch is built again with the duration type.
    // 1500000000 is read as 1.5 seconds.
    if (auto st = ReadInt(j, n, 64, mode, path); !st) {
      auto m = AsError<TypeMismatch>(st.error());
      return Fail(m ? MismatchError(m->value, "time.Duration") : st.error());
    }
    out = Nanos(n);
    return Ok();
  }
  // A whole number in settings is also a count of nanoseconds; one with a fraction is refused
  // below as neither integer nor text.
  if (j.is_number_integer()) {
    out = Nanos(j.get<int64_t>());
    return Ok();
  }
  if (!j.is_string()) return Fail(SettingsUnconvertible(path, "time.Duration", j));
  const auto& s = j.get_ref<const std::string&>();
  auto d = ParseDuration(s);
  if (d) {
    out = *d;
    return Ok();
  }
  // Configuration also takes a bare count of nanoseconds.
  if (auto n = ParseInt(s)) {
    out = Nanos(*n);
    return Ok();
  }
  // The reported reason is that of the duration reading, not of the bare count tried after it.
  return Fail(SettingsCannotParse(path, "duration", d.error()));
}

// Both modes want RFC 3339 text and differ only in the error. The errors for kJson carry no
// TypeMismatch, so Report does not add the field's place to them.
Status ReadTime(const Json& j, Time& out, Mode mode, const std::string& path) {
  if (!j.is_string()) {
    if (mode == Mode::kSettings) return Fail(SettingsUnconvertible(path, "time.Time", j));
    return Fail("Time.UnmarshalJSON: input is not a JSON string");
  }
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) {
    if (mode == Mode::kSettings) return Fail(SettingsCannotParse(path, "time", t.error()));
    return Fail(t.error());
  }
  out = *t;
  return Ok();
}

std::vector<std::string> SplitSettingsList(const std::string& text) {
  // An empty text means an empty list, not a list with one empty item.
  if (text.empty()) return {};
  return Split(text, ",");
}

// ---- decoding: the walk -------------------------------------------------------------

Status Decoder::Done() const {
  if (err_.ok()) return Ok();
  return Fail(err_);
}

// The mark is taken before anything is added, so Pop brings back the place as it was. kJson
// collects keys in fields_, while settings grow one text such as "servers[2].host", where the dot
// is left out only at the start.
Decoder::Mark Decoder::PushField(std::string_view key) {
  Mark m{fields_.size(), path_.size()};
  if (mode_ == Mode::kJson) {
    fields_.push_back(key);
  } else {
    if (!path_.empty()) path_ += '.';
    path_ += key;
  }
  return m;
}

// kJson messages name no list positions or map keys, so there PushIndex and PushKey add nothing;
// the mark they return still suits Pop.
Decoder::Mark Decoder::PushIndex(size_t i) {
  Mark m{fields_.size(), path_.size()};
  if (mode_ == Mode::kSettings) fmt::format_to(std::back_inserter(path_), "[{}]", i);
  return m;
}

Decoder::Mark Decoder::PushKey(const std::string& key) {
  Mark m{fields_.size(), path_.size()};
  if (mode_ == Mode::kSettings) fmt::format_to(std::back_inserter(path_), "[{}]", key);
  return m;
}

// Marks must be popped in the reverse order of their pushes, as both places are cut back to the
// lengths they had.
void Decoder::Pop(Mark m) {
  fields_.resize(m.fields);
  path_.resize(m.path);
}

// Every failure is counted, but only the first is kept. It must be reported before the field is
// popped, since the place is taken from fields_ now and not when Done is called.
void Decoder::Report(Error e) {
  ++failures_;
  if (!err_.ok()) return;
  if (mode_ == Mode::kJson && !fields_.empty()) {
    // Go names the innermost record and the keys from the top down:
    // "Go struct field LLMUsage.usage.total_tokens".
    if (auto m = AsError<TypeMismatch>(e)) {
      std::string where(struct_);
      for (auto f : fields_) {
        where += '.';
        where += f;
      }
      e = Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", m->value, where, m->type);
    }
  }
  err_ = std::move(e);
}

// The kJson error leaves out the place for Report to add; the settings error has to name path_
// itself.
Error Decoder::NotARecord(const Json& j, std::string_view type) const {
  if (mode_ == Mode::kSettings) return Errorf("'{}' expected a map, got '{}'", path_, SettingsKind(j));
  return MismatchError(JsonKind(j), type);
}

// In settings, a list of records and a list of plain values have different wordings.
Error Decoder::NotAList(const Json& j, std::string_view type, bool of_records) const {
  if (mode_ == Mode::kJson) return MismatchError(JsonKind(j), type);
  if (of_records) return Errorf("'{}': source data must be an array or slice, got {}", path_, SettingsKind(j));
  return SettingsUnconvertible(path_, type, j);
}

Error Decoder::NotAMap(const Json& j, std::string_view type) const {
  if (mode_ == Mode::kSettings) return Errorf("'{}' expected a map, got '{}'", path_, SettingsKind(j));
  return MismatchError(JsonKind(j), type);
}

// ---- validation ------------------------------------------------------------------------

Facts DescribeText(const std::string& v) {
  // length counts characters, not bytes, so "中文" has length 2 for min, max and len.
  return Facts{.kind = Facts::Kind::kText, .text = v, .length = static_cast<size_t>(RuneCount(v)), .zero = v.empty()};
}

// The text form is what eq and ne compare for a boolean, so "eq=true" works.
Facts DescribeBool(bool v) { return Facts{.kind = Facts::Kind::kBool, .text = v ? "true" : "false", .zero = !v}; }

// Each form serves different rules: text is for oneof, d for the size comparisons, and zero for
// required and omitempty.
Facts DescribeInt(int64_t v) {
  return Facts{
      .kind = Facts::Kind::kInt, .text = std::to_string(v), .i = v, .d = static_cast<double>(v), .zero = v == 0};
}

Facts DescribeUint(uint64_t v) {
  return Facts{
      .kind = Facts::Kind::kUint, .text = std::to_string(v), .u = v, .d = static_cast<double>(v), .zero = v == 0};
}

Facts DescribeFloat(double v) {
  return Facts{.kind = Facts::Kind::kFloat, .text = FormatFloatF(v), .d = v, .zero = v == 0};
}

// kAny has no measure, so size rules such as min fail on a time, while required asks whether it is
// set.
Facts DescribeTime(const Time& v) { return Facts{.kind = Facts::Kind::kAny, .zero = v.IsZero()}; }

Facts DescribeJson(const Json& v) {
  Facts f;
  if (v.is_string()) {
    f = DescribeText(v.get<std::string>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    // The unsigned case is kept out of this branch because is_number_integer() holds for it too.
    f = DescribeInt(v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    f = DescribeUint(v.get<uint64_t>());
  } else if (v.is_number_float()) {
    f = DescribeFloat(v.get<double>());
  } else if (v.is_boolean()) {
    f = DescribeBool(v.get<bool>());
  } else if (v.is_array() || v.is_object()) {
    f = DescribeSize(Facts::Kind::kList, v.size());
  } else {
    // Null is the one value that counts as unset; it returns before zero is cleared below.
    return Facts{.kind = Facts::Kind::kAny, .zero = true};
  }
  f.zero = false;  // an interface holding a value is set
  return f;
}

// Differs from DescribeJson only in zero: 0, "" and false count as empty here and fail required,
// while there they count as set.
Facts DescribeEncoded(const Json& v) {
  Facts f = DescribeJson(v);
  f.zero = JsonIsEmpty(v);
  return f;
}

Facts DescribeSize(Facts::Kind kind, size_t n) { return Facts{.kind = kind, .length = n, .zero = n == 0}; }

namespace {

// The number a size rule compares: characters of a text, items of a list,
// the value of a number.
std::optional<double> Measure(const Facts& f) {
  switch (f.kind) {
    case Facts::Kind::kText:
    case Facts::Kind::kList:
    case Facts::Kind::kMap: return static_cast<double>(f.length);
    case Facts::Kind::kInt:
    case Facts::Kind::kUint:
    case Facts::Kind::kFloat: return f.d;
    case Facts::Kind::kBool:
    case Facts::Kind::kAny:
    case Facts::Kind::kAbsent: break;
  }
  return std::nullopt;
}

// A value without a measure or a parameter that is not a number fails the rule. For "min=3" on
// "中文", 2 >= 3 is false.
bool Compare(const Facts& f, std::string_view param, std::string_view op) {
  auto m = Measure(f);
  auto p = ParseFloat(param);
  if (!m || !p) return false;
  if (op == "min" || op == "gte") return *m >= *p;
  if (op == "max" || op == "lte") return *m <= *p;
  if (op == "gt") return *m > *p;
  if (op == "lt") return *m < *p;
  return *m == *p;  // len, eq on sizes
}

// Each domain label has at most 63 characters, 1 + 61 + 1, and neither begins nor ends with a
// hyphen. No dot is needed, so "user@localhost" passes.
bool IsEmail(std::string_view s) {
  static const RE2 re(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  return RE2::FullMatch(s, re);
}

// Asks only for a scheme, a colon and at least one character that is not a blank; "mailto:x"
// passes without "//".
bool IsURL(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9+.\-]*:[^\s]+$)");
  return RE2::FullMatch(s, re);
}

// Checks the 8-4-4-4-12 grouping of hex digits in either case, not the version digit.
bool IsUUID(std::string_view s) {
  static const RE2 re(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return RE2::FullMatch(s, re);
}

bool Eval(std::string_view rule, std::string_view param, const Facts& f) {
  const bool is_text = f.kind == Facts::Kind::kText;
  if (rule == "required") return !f.zero;
  if (rule == "min" || rule == "max" || rule == "gte" || rule == "lte" || rule == "gt" || rule == "lt" ||
      rule == "len") {
    return Compare(f, param, rule);
  }
  if (rule == "eq" || rule == "ne") {
    // Texts and booleans are compared as text, other kinds by their measure, so "eq=3" on a list
    // asks for three items. Where there is no measure, eq is false and ne therefore passes.
    bool eq = is_text || f.kind == Facts::Kind::kBool ? f.text == param : Compare(f, param, "eq");
    return rule == "eq" ? eq : !eq;
  }
  if (rule == "oneof") {
    // Numbers are matched by their decimal text, so 5 matches the option "5" but not "05".
    if (!is_text && f.kind != Facts::Kind::kInt && f.kind != Facts::Kind::kUint) return false;
    for (const auto& option : Fields(param)) {
      if (option == f.text) return true;
    }
    return false;
  }
  if (rule == "email") return is_text && IsEmail(f.text);
  if (rule == "url") return is_text && IsURL(f.text);
  if (rule == "uuid") return is_text && IsUUID(f.text);
  if (rule == "alphanum" || rule == "numeric") {
    // An empty text fails both rules; put omitempty before them to allow it.
    if (!is_text || f.text.empty()) return false;
    for (char c : f.text) {
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // numeric means digits alone, so "-5" and "1.5" fail.
      if (rule == "numeric" ? !digit : !(digit || alpha)) return false;
    }
    return true;
  }
  // An unknown rule never passes, so a typo in a record's rules shows at
  // once instead of silently letting everything through.
  return false;
}

}  // namespace

// Rules run from left to right and stop at the first failure, so one call adds at most one entry
// to out. For "required,min=3" on "ab", required passes, then 2 >= 3 fails and the entry has tag
// "min" and param "3".
void CheckRules(const std::string& ns, std::string_view field, const Facts& facts, std::string_view rules,
                std::vector<FieldError>& out) {
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    std::string_view item = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (item.empty()) continue;
    std::string_view rule = item;
    std::string_view param;
    // Only the first "=" divides rule and parameter, so "eq=a=b" compares with "a=b".
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      rule = item.substr(0, eq);
      param = item.substr(eq + 1);
    }
    if (rule == "omitempty") {
      // An empty value skips the rules that follow, not those before: "omitempty,min=3" passes on
      // "", while "min=3,omitempty" fails.
      if (facts.zero) return;
      continue;
    }
    // An unset pointer field fails its first rule.
    if (facts.kind == Facts::Kind::kAbsent || !Eval(rule, param, facts)) {
      out.push_back(FieldError{
          .ns = ns + "." + std::string(field),
          .field = std::string(field),
          .tag = std::string(rule),
          .param = std::string(param),
      });
      return;
    }
  }
}

Error NewValidationError(std::vector<FieldError> failures) {
  auto payload = std::make_shared<ValidationErrors>();
  // The list must be moved in before Text() is called, as the message is built from it. The
  // payload keeps the single failures available to code that needs more than the text.
  payload->errors = std::move(failures);
  Error e = Error::New(payload->Text());
  e.SetPayload(payload);
  return e;
}

}  // namespace detail

}  // namespace tovarin
