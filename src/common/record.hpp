// Records: a record declares its fields once, and that one declaration gives
// its JSON form, its decoding (from JSON, and from the lenient trees of the
// configuration file) and its validation rules.
//
//   struct Attachment {
//     static constexpr std::string_view kRecordName = "Attachment";
//     std::string id;
//     std::string name;
//     int64_t size = 0;
//     std::string path;
//     template <class R, class V>
//     static void Fields(R& r, V& v) {
//       v("ID", "id", r.id, "required");
//       v("Name", "name,omitempty", r.name, "max=255");
//       v("Size", "size", r.size, "omitempty,gte=0");
//       v("Path", "-", r.path);  // never in JSON
//     }
//   };
//
//   Json j = ToJson(a);                                            // {"id":…,"name":…,"size":…}
//   TOVARIN_ASSIGN_OR_RETURN(auto back, FromJson<Attachment>(j));  // Go's decoding rules
//   TOVARIN_TRY(Validate(back));                                   // the declared rules
//
// Declaring a record needs no include: Fields is called with a const record
// to encode and validate and with a mutable one to decode. Each call is
// v(go_name, tag, member[, rules]):
//   go_name  the Go-style field name, used by error texts and validation;
//   tag      a Go json tag: "key", "key,omitempty", "-" (never read or
//            written), "" or ",omitempty" (the key is go_name);
//   rules    validation rules: required, omitempty, min, max, len, eq, ne,
//            gt, gte, lt, lte (sizes of texts in characters, of lists and maps
//            in items, of numbers by value), oneof (space-separated), email,
//            url, uuid, alphanum, numeric. A rule that is not known never
//            passes, so a typo shows at once.
// kRecordName is the Go type name used in error texts. A record that extends
// another calls Base::Fields(r, v) first (Go's embedded struct).
//
// Member types: std::string, bool, integers, floating point, Time (include
// common/time.hpp where it is used), Duration, Json, SortedJson, records, and
// std::optional, std::vector and string-keyed std::map / std::unordered_map
// of any of these. A Json or SortedJson member takes any value (Go's `any`);
// use std::map<std::string, Json> where only an object may come. Other types join through
// two free functions found by argument-dependent lookup beside the type:
//   Json ToJsonValue(const X&);                  // encoding
//   Status FromJsonValue(const Json&, X&);       // decoding (never called for null)
// A decoder that meets the wrong kind of value returns JsonTypeMismatch(j,
// "pkg.X"); the codec adds the field to the text as Go does.
//
// Encoding (ToJson): keys in declaration order; a std::vector is always a
// list ("[]" when empty), std::optional<std::vector<T>> writes null when
// absent; an absent std::optional is null; Time is RFC 3339 with trimmed
// nanoseconds; Duration an integer count of nanoseconds; Json and SortedJson
// values as they are; maps with sorted keys; floats without a fraction when
// integral. omitempty leaves out "", 0, false, empty lists and maps, absent
// optionals, null/[]/{} Json values and custom values that encode to one of
// those; never a record or a Time.
//
// Decoding (FromJson): a key matches exactly first, then ignoring case;
// unknown keys are ignored; a missing key leaves the field as it is; null
// leaves a value as it is, empties a list or map and resets an optional; a
// map adds to what it holds. A value of the wrong kind, a fraction or a value
// out of range for an integer fails with Go's text ("json: cannot unmarshal
// string into Go struct field Attachment.size of type int64"); the other
// fields are still read and the first failure is returned.
//
// Settings (FromSettings): the configuration file's tree, whose scalars are
// texts. Keys match ignoring ASCII case; texts convert leniently to numbers,
// booleans and durations ("1h30m", or a bare count of nanoseconds); a text
// becomes a list by splitting at commas; errors name the dotted path
// ("'server.port' expected a map, got 'string'"). A leaf override supplies
// values by path (the environment, for the configuration).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin {

class Time;

// One failed rule of one field, in the record's field order.
struct FieldError {
  std::string ns;     // "CreateNoteRequest.Title" (nested: "Outer.Inner.Title")
  std::string field;  // "Title"
  std::string tag;    // "required"
  std::string param;  // "10", "a b c", ""
};

// What Validate fails with, as the payload of its Error
// (AsError<ValidationErrors>); the Error's text is Text().
struct ValidationErrors {
  std::vector<FieldError> errors;
  // One line per failure: "Key: 'R.F' Error:Field validation for 'F' failed on the 'tag' tag".
  std::string Text() const;
};

// For FromJsonValue hooks: the value is of the wrong kind for go_type.
Error JsonTypeMismatch(const Json& value, std::string_view go_type);

// Values for leaves of a settings tree by dotted path ("server.port");
// nullopt keeps the tree's value.
using LeafOverride = std::function<std::optional<std::string>(std::string_view path)>;

struct SettingsOptions {
  // Consulted for every field that is not a record or a list of records,
  // outside lists only; the value given wins over the tree's.
  LeafOverride leaf_override;
};

namespace detail {

struct FieldProbe {
  template <class M>
  void operator()(std::string_view, std::string_view, M&, std::string_view = {}) {}
};

}  // namespace detail

template <class T>
concept Record = requires(T& t, const T& ct, detail::FieldProbe& p) {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::Fields(t, p);
  T::Fields(ct, p);
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct IsUnorderedMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
concept HasToJsonHook = requires(const T& v) {
  { ToJsonValue(v) } -> std::convertible_to<Json>;
};
template <class T>
concept HasFromJsonHook = requires(const Json& j, T& v) {
  { FromJsonValue(j, v) } -> std::same_as<Status>;
};
template <class T>
concept PlainRecord = Record<T> && !HasToJsonHook<T> && !HasFromJsonHook<T>;
template <class T>
struct IsOptionalRecord : std::false_type {};
template <class T>
struct IsOptionalRecord<std::optional<T>> : std::bool_constant<PlainRecord<T>> {};
template <class T>
struct IsRecordList : std::false_type {};
template <class T, class A>
struct IsRecordList<std::vector<T, A>> : std::bool_constant<Record<T>> {};

using Nanos = std::chrono::nanoseconds;
template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Time> || std::is_same_v<T, Nanos>;
template <class T>
inline constexpr bool kIsAnyJson = std::is_same_v<T, Json> || std::is_same_v<T, SortedJson>;

template <class>
inline constexpr bool kUnsupported = false;

enum class Mode : uint8_t { kJson, kSettings };

// A parsed json tag.
struct FieldTag {
  std::string_view key;
  bool omitempty = false;
  bool skip = false;
};
FieldTag ParseFieldTag(std::string_view go_name, std::string_view tag);

// The field of obj named key: exact first, then ignoring case (simple
// folding for JSON, ASCII for settings).
const Json* FindKey(const Json& obj, std::string_view key, Mode mode);

// Go type names for error texts ("int64", "[]string", "map[string]X").
std::string IntTypeName(int bits, bool is_signed, Mode mode);
template <class T>
std::string GoTypeName(Mode mode) {
  if constexpr (HasFromJsonHook<T> || HasToJsonHook<T>) {
    return "interface {}";
  } else if constexpr (Record<T>) {
    return std::string(T::kRecordName);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return IntTypeName(static_cast<int>(sizeof(T) * 8), std::is_signed_v<T>, mode);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, Nanos>) {
    return "time.Duration";
  } else if constexpr (kIsAnyJson<T>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return GoTypeName<typename T::value_type>(mode);
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>(mode);
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + GoTypeName<typename T::mapped_type>(mode);
  } else {
    static_assert(kUnsupported<T>, "not a record field type: give the type ToJsonValue/FromJsonValue");
    return {};
  }
}

// ---- encoding ---------------------------------------------------------------------

Json EncodeFloat(double v, bool single);
Json EncodeTime(const Time& t);
// null, "", 0, false, [] or {}.
bool JsonIsEmpty(const Json& j);

template <class T>
Json EncodeValue(const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasToJsonHook<T>) {
    return JsonIsEmpty(Json(ToJsonValue(v)));
  } else if constexpr (Record<T> || std::is_same_v<T, Time>) {
    return false;  // a struct is never empty
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Nanos>) {
    return v.count() == 0;
  } else if constexpr (kIsAnyJson<T>) {
    return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

class FieldEncoder {
 public:
  explicit FieldEncoder(Json& out) : out_(out) {}
  template <class M>
  void operator()(std::string_view name, std::string_view tag, const M& m, std::string_view = {}) {
    const FieldTag t = ParseFieldTag(name, tag);
    if (t.skip || (t.omitempty && IsEmptyValue(m))) return;
    out_[std::string(t.key)] = EncodeValue(m);
  }

 private:
  Json& out_;
};

template <class T>
Json EncodeValue(const T& v) {
  if constexpr (HasToJsonHook<T>) {
    return Json(ToJsonValue(v));
  } else if constexpr (Record<T>) {
    Json out = Json::object();
    FieldEncoder enc(out);
    T::Fields(v, enc);
    return out;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return Json(static_cast<int64_t>(v));
    else return Json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeFloat(static_cast<double>(v), sizeof(T) == 4);
  } else if constexpr (std::is_same_v<T, Time>) {
    return EncodeTime(v);
  } else if constexpr (std::is_same_v<T, Nanos>) {
    return Json(static_cast<int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, SortedJson>) {
    return ToOrdered(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(EncodeValue(static_cast<const typename T::value_type&>(e)));
    return out;
  } else if constexpr (IsUnorderedMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* kv : items) out[kv->first] = EncodeValue(kv->second);
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = EncodeValue(e);
    return out;
  } else {
    static_assert(kUnsupported<T>, "not a record field type: give the type ToJsonValue/FromJsonValue");
    return {};
  }
}

// ---- decoding ---------------------------------------------------------------------

Status ReadText(const Json& j, std::string& out, Mode mode, const std::string& path);
Status ReadBool(const Json& j, bool& out, Mode mode, const std::string& path);
Status ReadInt(const Json& j, int64_t& out, int bits, Mode mode, const std::string& path);
Status ReadUint(const Json& j, uint64_t& out, int bits, Mode mode, const std::string& path);
Status ReadFloat(const Json& j, double& out, bool single, Mode mode, const std::string& path);
Status ReadDuration(const Json& j, Nanos& out, Mode mode, const std::string& path);
Status ReadTime(const Json& j, Time& out, Mode mode, const std::string& path);
// A comma-separated settings text as list items.
std::vector<std::string> SplitSettingsList(const std::string& text);

// Walks a value and the fields of the records in it. Errors are kept, the
// first one wins; decoding goes on as Go's does.
class Decoder {
 public:
  Decoder(Mode mode, const LeafOverride* leaf_override)
      : mode_(mode), override_(leaf_override != nullptr && *leaf_override ? leaf_override : nullptr) {}

  Status Done() const;

  template <class T>
  void Value(const Json& j, T& v);

  // A record's fields from obj; obj is null for a settings section that is
  // absent (its leaves may still come from the override).
  template <class T>
  void Object(const Json* obj, T& rec) {
    const Json* saved_obj = obj_;
    const std::string_view saved_struct = struct_;
    obj_ = obj;
    struct_ = T::kRecordName;
    T::Fields(rec, *this);
    obj_ = saved_obj;
    struct_ = saved_struct;
  }

  template <class M>
  void operator()(std::string_view name, std::string_view tag, M& m, std::string_view = {}) {
    const FieldTag t = ParseFieldTag(name, tag);
    if (t.skip) return;
    const Json* v = obj_ != nullptr ? FindKey(*obj_, t.key, mode_) : nullptr;
    if (mode_ == Mode::kJson && v == nullptr) return;
    const Mark mark = PushField(t.key);
    if (mode_ == Mode::kJson) {
      Value(*v, m);
    } else {
      SettingsField(v, m);
    }
    Pop(mark);
  }

 private:
  struct Mark {
    size_t fields;
    size_t path;
  };
  Mark PushField(std::string_view key);
  Mark PushIndex(size_t i);
  Mark PushKey(const std::string& key);
  void Pop(Mark m);

  // Keeps the first failure; a type mismatch gets the field's place in Go's form.
  void Report(Error e);
  void Check(Status st) {
    if (!st) Report(std::move(st).error());
  }
  // The container texts of each mode.
  Error NotARecord(const Json& j, std::string_view type) const;
  Error NotAList(const Json& j, std::string_view type, bool of_records) const;
  Error NotAMap(const Json& j, std::string_view type) const;

  template <class M>
  void SettingsField(const Json* v, M& m) {
    if constexpr (PlainRecord<M>) {
      // A section is entered even when absent, so overrides reach its leaves.
      if (v != nullptr && !v->is_null()) {
        Value(*v, m);
      } else {
        Object(nullptr, m);
      }
    } else {
      std::optional<Json> replaced;
      if constexpr (!IsRecordList<M>::value) {
        if (override_ != nullptr && override_on_) {
          if (auto s = (*override_)(path_)) {
            replaced.emplace(std::move(*s));
            v = &*replaced;
          }
        }
      }
      if (v != nullptr && !v->is_null()) Value(*v, m);
    }
  }

  template <class E, class A>
  void List(const Json& j, std::vector<E, A>& v) {
    if (j.is_null()) {
      if (mode_ == Mode::kJson) v.clear();
      return;
    }
    std::vector<E, A> out;
    const bool saved_override = override_on_;
    override_on_ = false;  // list items come from the tree only
    if (mode_ == Mode::kSettings && j.is_string() && !Record<E>) {
      size_t i = 0;
      for (auto& piece : SplitSettingsList(j.get_ref<const std::string&>())) {
        E e{};
        const Mark mark = PushIndex(i++);
        Value(Json(std::move(piece)), e);
        Pop(mark);
        out.push_back(std::move(e));
      }
    } else if (!j.is_array()) {
      override_on_ = saved_override;
      return Report(NotAList(j, GoTypeName<std::vector<E, A>>(mode_), Record<E>));
    } else {
      out.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        E e{};
        const Mark mark = PushIndex(i);
        Value(j[i], e);
        Pop(mark);
        out.push_back(std::move(e));
      }
    }
    override_on_ = saved_override;
    v = std::move(out);
  }

  template <class M>
  void Map(const Json& j, M& v) {
    if (j.is_null()) {
      if (mode_ == Mode::kJson) v.clear();
      return;
    }
    if (!j.is_object()) return Report(NotAMap(j, GoTypeName<M>(mode_)));
    // JSON adds to the map it finds (as Go does); settings replace it.
    M fresh;
    M& target = mode_ == Mode::kJson ? v : fresh;
    const bool saved_override = override_on_;
    override_on_ = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename M::mapped_type e{};
      const Mark mark = PushKey(it.key());
      Value(*it, e);
      Pop(mark);
      target[it.key()] = std::move(e);
    }
    override_on_ = saved_override;
    if (mode_ == Mode::kSettings) v = std::move(fresh);
  }

  Mode mode_;
  const LeafOverride* override_;
  bool override_on_ = true;
  const Json* obj_ = nullptr;
  std::string_view struct_;
  std::vector<std::string_view> fields_;  // JSON: the keys from the top record down
  std::string path_;                      // settings: "mcp_servers[0].name"
  Error err_;
  size_t failures_ = 0;
};

template <class T>
void Decoder::Value(const Json& j, T& v) {
  if constexpr (HasFromJsonHook<T>) {
    if (!j.is_null()) Check(FromJsonValue(j, v));
  } else if constexpr (Record<T>) {
    if (j.is_null()) return;
    if (!j.is_object()) return Report(NotARecord(j, T::kRecordName));
    Object(&j, v);
  } else if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, SortedJson>) {
    v = ToSorted(j);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      if (mode_ == Mode::kJson) v.reset();
      return;
    }
    typename T::value_type inner = v ? *v : typename T::value_type{};
    const size_t before = failures_;
    Value(j, inner);
    if (failures_ == before) v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    List(j, v);
  } else if constexpr (IsStringMap<T>::value) {
    Map(j, v);
  } else if constexpr (kIsScalar<T>) {
    if (j.is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      Check(ReadText(j, v, mode_, path_));
    } else if constexpr (std::is_same_v<T, bool>) {
      Check(ReadBool(j, v, mode_, path_));
    } else if constexpr (std::is_integral_v<T>) {
      constexpr int kBits = static_cast<int>(sizeof(T) * 8);
      if constexpr (std::is_signed_v<T>) {
        int64_t x = v;
        if (auto st = ReadInt(j, x, kBits, mode_, path_); !st) return Report(std::move(st).error());
        v = static_cast<T>(x);
      } else {
        uint64_t x = v;
        if (auto st = ReadUint(j, x, kBits, mode_, path_); !st) return Report(std::move(st).error());
        v = static_cast<T>(x);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      double x = static_cast<double>(v);
      if (auto st = ReadFloat(j, x, sizeof(T) == 4, mode_, path_); !st) return Report(std::move(st).error());
      v = static_cast<T>(x);
    } else if constexpr (std::is_same_v<T, Nanos>) {
      Check(ReadDuration(j, v, mode_, path_));
    } else {
      Check(ReadTime(j, v, mode_, path_));
    }
  } else {
    static_assert(kUnsupported<T>, "not a record field type: give the type FromJsonValue");
  }
}

// ---- validation -------------------------------------------------------------------

// What the rules see of a value.
struct Facts {
  enum class Kind : uint8_t { kText, kInt, kUint, kFloat, kBool, kList, kMap, kAny, kAbsent } kind = Kind::kAny;
  std::string text;  // texts; the decimal form of numbers and booleans
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  size_t length = 0;  // characters of a text, items of a list or map
  bool zero = true;   // the Go zero value
};
Facts DescribeText(const std::string& v);
Facts DescribeBool(bool v);
Facts DescribeInt(int64_t v);
Facts DescribeUint(uint64_t v);
Facts DescribeFloat(double v);
Facts DescribeTime(const Time& v);
// A Json value as an `any` field: zero only when null.
Facts DescribeJson(const Json& v);
// A custom value by its encoding: zero when JsonIsEmpty.
Facts DescribeEncoded(const Json& v);
Facts DescribeSize(Facts::Kind kind, size_t n);

template <class T>
Facts Describe(const T& v) {
  if constexpr (HasToJsonHook<T>) {
    return DescribeEncoded(Json(ToJsonValue(v)));
  } else if constexpr (Record<T>) {
    return Facts{.kind = Facts::Kind::kAny, .zero = false};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DescribeText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DescribeBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return DescribeInt(v);
    else return DescribeUint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return DescribeFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Nanos>) {
    return DescribeInt(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    return DescribeTime(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return DescribeJson(v);
  } else if constexpr (std::is_same_v<T, SortedJson>) {
    return DescribeJson(ToOrdered(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Facts{.kind = Facts::Kind::kAbsent};
    Facts f = Describe(*v);
    f.zero = false;  // a set pointer is not the zero value
    return f;
  } else if constexpr (IsVector<T>::value) {
    return DescribeSize(Facts::Kind::kList, v.size());
  } else if constexpr (IsStringMap<T>::value) {
    return DescribeSize(Facts::Kind::kMap, v.size());
  } else {
    static_assert(kUnsupported<T>, "not a record field type");
    return {};
  }
}

// Runs one field's rules; the first failing rule is added to out.
void CheckRules(const std::string& ns, std::string_view field, const Facts& facts, std::string_view rules,
                std::vector<FieldError>& out);

// Validation descends into nested records (rules on a record field itself
// apply only to an optional one: present or not); lists are not entered.
class FieldValidator {
 public:
  FieldValidator(std::string ns, std::vector<FieldError>& out) : ns_(std::move(ns)), out_(out) {}
  template <class M>
  void operator()(std::string_view name, std::string_view, const M& m, std::string_view rules = {}) {
    if constexpr (PlainRecord<M>) {
      Nested(name, m);
    } else if constexpr (IsOptionalRecord<M>::value) {
      if (!rules.empty()) CheckRules(ns_, name, Describe(m), rules, out_);
      if (m) Nested(name, *m);
    } else {
      if (!rules.empty()) CheckRules(ns_, name, Describe(m), rules, out_);
    }
  }

 private:
  template <class M>
  void Nested(std::string_view name, const M& m) {
    FieldValidator inner(ns_ + "." + std::string(name), out_);
    M::Fields(m, inner);
  }
  std::string ns_;
  std::vector<FieldError>& out_;
};

Error NewValidationError(std::vector<FieldError> failures);

}  // namespace detail

// ---- the interface ------------------------------------------------------------------

// The JSON form of a record (or of a list, map or optional of records and
// other field types).
template <class T>
Json ToJson(const T& v) {
  return detail::EncodeValue(v);
}

// Decodes j into out with Go's rules. A record takes an object; null leaves
// it as it is; anything else fails ("json: cannot unmarshal array into Go
// value of type Attachment").
template <class T>
Status FromJson(const Json& j, T& out) {
  detail::Decoder d(detail::Mode::kJson, nullptr);
  d.Value(j, out);
  return d.Done();
}
template <class T>
Result<T> FromJson(const Json& j) {
  T out{};
  TOVARIN_TRY(FromJson(j, out));
  return out;
}
// Parses the text first (parse errors as ParseJson gives them).
template <class T>
Status FromJsonText(std::string_view text, T& out) {
  TOVARIN_ASSIGN_OR_RETURN(const Json j, ParseJson(text));
  return FromJson(j, out);
}
template <class T>
Result<T> FromJsonText(std::string_view text) {
  T out{};
  TOVARIN_TRY(FromJsonText(text, out));
  return out;
}

// Decodes a settings tree (see the top of this file) into a record.
template <Record T>
Status FromSettings(const Json& tree, T& out, const SettingsOptions& opts = {}) {
  detail::Decoder d(detail::Mode::kSettings, &opts.leaf_override);
  if (tree.is_null()) {
    d.Object(nullptr, out);
  } else {
    d.Value(tree, out);
  }
  return d.Done();
}

// Checks the declared rules; fails with a ValidationErrors payload.
template <Record T>
Status Validate(const T& rec) {
  std::vector<FieldError> failures;
  detail::FieldValidator v(std::string(T::kRecordName), failures);
  T::Fields(rec, v);
  if (failures.empty()) return Ok();
  return Fail(detail::NewValidationError(std::move(failures)));
}

}  // namespace tovarin
