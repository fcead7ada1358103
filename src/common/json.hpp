// JSON policy. Records keep the field order the system's texts give
// (`Json`, insertion order); free maps are written with sorted keys
// (`SortedJson`). Every dump replaces invalid UTF-8 instead of throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tovarin {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

struct DumpOptions {
  int indent = -1;  // -1: compact
  // Escape <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
  // \u2029 (tool results and streamed frames must look so).
  bool escape_html = false;
  // Floating-point numbers as FormatJsonNumber writes them ("3", "1e-7",
  // "100000000000000000000") instead of the library's own form ("3.0",
  // "1e-07", "1e+20").
  bool go_numbers = false;
};

// Never throws; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j, DumpOptions opts = {});
std::string Dump(const SortedJson& j, DumpOptions opts = {});
// Dump with escape_html on (the encoder's default behaviour of the peers).
std::string DumpEscaped(const Json& j);
std::string DumpEscaped(const SortedJson& j);

// Parse; the error text names the position ("invalid character ...").
Result<Json> ParseJson(std::string_view text);
Result<SortedJson> ParseSortedJson(std::string_view text);
// Converts between the two kinds (object keys sorted on the way to SortedJson).
SortedJson ToSorted(const Json& j);
Json ToOrdered(const SortedJson& j);

// The default value text of a decoded JSON value: texts unchanged, true and
// false, numbers as the 64-bit floats they decode to in shortest form ("3",
// "1e+06"), lists "[a b]", objects "map[k:v k2:v2]" with sorted keys, null
// "<nil>".
std::string GoV(const Json& j);
std::string GoV(const SortedJson& j);

// "number" for every number kind, then "string", "bool", "object", "array", "null".
std::string JsonKind(const Json& j);

// Object field lookup as record binding does: exact key first, then a
// case-insensitive match. nullptr when absent or when j is not an object.
const Json* FindField(const Json& j, std::string_view key);

// Typed reads of an untyped value. A number is a double; integer reads fail
// on fractions and on values outside the target range ("json: cannot
// unmarshal number 1.5 into Go value of type int64" style texts).
Result<double> JsonNumber(const Json& j);
Result<int64_t> JsonInt64(const Json& j);
Result<std::string> JsonString(const Json& j);
Result<bool> JsonBool(const Json& j);

// Leniently read a field: absent, null or wrong kind gives the fallback.
std::string FieldString(const Json& obj, std::string_view key, std::string fallback = "");
int64_t FieldInt(const Json& obj, std::string_view key, int64_t fallback = 0);
double FieldDouble(const Json& obj, std::string_view key, double fallback = 0);
bool FieldBool(const Json& obj, std::string_view key, bool fallback = false);

// "omitted when empty" helpers: set the key only when the value is non-empty
// (non-zero numbers, true, non-empty text, lists and maps).
void SetOmitEmpty(Json& obj, const std::string& key, const std::string& v);
void SetOmitEmpty(Json& obj, const std::string& key, const char* v);
void SetOmitEmpty(Json& obj, const std::string& key, int64_t v);
void SetOmitEmpty(Json& obj, const std::string& key, double v);
void SetOmitEmpty(Json& obj, const std::string& key, bool v);
void SetOmitEmpty(Json& obj, const std::string& key, const Json& v);

// A list of texts as JSON: nullopt -> null, empty -> [].
Json StringList(const std::optional<std::vector<std::string>>& v);

// Writes a double as Go's encoder does: shortest form, integral values
// without ".0", exponent form outside 1e-6 <= |x| < 1e21 ("1e+21", "1e-7").
std::string FormatJsonNumber(double v);

}  // namespace tovarin
