/*
 * Reads typed values out of a tool's JSON arguments and flattens nested JSON into a table of
 * paths. The text, flag and whole-number readers all look their key up through one function, so a
 * missing key and an argument table that is no object end alike, in an empty result or a default.
 * Wrong types are treated as absent and raise no error, which leaves it to the handlers to refuse
 * a missing value.
 */
#include "tools/tool_args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/uuid.hpp"

namespace tovarin::tools {

namespace {

template <class J>
std::optional<double> ToFloat(const J& v) {
  if (!v.is_number()) return std::nullopt;
  return v.template get<double>();
}

}  // namespace

std::optional<int64_t> toInt(const SortedJson& v) { return WholeNumber(v); }
std::optional<int64_t> toInt(const Json& v) { return WholeNumber(v); }
std::optional<double> toFloat(const SortedJson& v) { return ToFloat(v); }
std::optional<double> toFloat(const Json& v) { return ToFloat(v); }

std::string generateUUID() { return NewUUID(); }

// Walks down recursively, growing the path at each level. With an empty prefix, {"a":[1,{"b":2}]}
// stores "a[0]" = 1 and "a[1].b" = 2. Null counts as a leaf and is stored. Results are added to
// out, whose other entries stay.
void flattenJSON(const SortedJson& value, const std::string& prefix, SortedJson& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      flattenJSON(*it, prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    }
    return;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) flattenJSON(value[i], prefix + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (!prefix.empty()) out[prefix] = value;
}

// The pointer leads into args, so it is valid only while args lives and that member is not
// removed.
const SortedJson* FindArg(const SortedJson& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> ArgText(const SortedJson& args, std::string_view name) {
  const SortedJson* v = FindArg(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string getString(const SortedJson& args, std::string_view key) { return ArgText(args, key).value_or(""); }

bool getBool(const SortedJson& args, std::string_view key) {
  const SortedJson* v = FindArg(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t getInt(const SortedJson& args, std::string_view key) {
  const SortedJson* v = FindArg(args, key);
  if (v == nullptr || !v->is_number()) return 0;
  // Unsigned values must be tested first, because is_number_integer is true for them too.
  // 18446744073709551615 read as int64_t would come out as -1; here it is capped at the maximum.
  if (v->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  const double d = v->get<double>();
  // NaN fails both range comparisons below and would reach the cast, which is undefined for values
  // that do not fit.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or past it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string FirstArgText(const SortedJson& args, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto s = ArgText(args, name)) return *s;
  }
  return {};
}

}  // namespace tovarin::tools
