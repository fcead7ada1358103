// What every tool handler shares: its shape, the readers of its argument
// table, and the identifier and JSON helpers tools of many areas use.
//
// Arguments arrive as one JSON object from name to value. A text counts only
// when it is a JSON string (an empty one counts as absent), a flag only when
// it is a JSON boolean, a whole number only through toInt.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::tools {

// A tool handler: the call context and the argument table (sorted by name,
// as the file tool takes it) in, the answer text for the model or an error
// out.
using ToolFn = std::function<Result<std::string>(const Context& ctx, const SortedJson& args)>;

// A whole number from an integer, or from a double cut toward zero. Text,
// booleans, NaN and values outside the 64-bit range do not convert.
std::optional<int64_t> toInt(const SortedJson& v);
std::optional<int64_t> toInt(const Json& v);
// A double from any JSON number; text and booleans do not convert.
std::optional<double> toFloat(const SortedJson& v);
std::optional<double> toFloat(const Json& v);

// A random version-4 identifier from the secure source: 36 lower-case
// characters in groups of 8-4-4-4-12.
std::string generateUUID();

// Turns a decoded value into a table of paths to its leaves: object members
// joined by "." ("a.b"), list elements as "[i]" behind their parent
// ("a[1].b", "[0]" at the top). Empty objects and lists store nothing, and
// neither does a plain value under an empty prefix.
void flattenJSON(const SortedJson& value, const std::string& prefix, SortedJson& out);

// A flag argument: true only when the key holds the JSON boolean true (the
// text "true" and the number 1 give false).
bool getBool(const SortedJson& args, std::string_view key);
// A whole-number argument: an integer as it is, a fraction cut toward zero
// (beyond the 64-bit range: the nearest bound; NaN: 0); a text, a boolean or
// an absent key give 0.
int64_t getInt(const SortedJson& args, std::string_view key);

// The argument's value when it is a non-empty JSON string.
std::optional<std::string> ArgText(const SortedJson& args, std::string_view name);
// A text argument: the value when the key holds a JSON string, else "" (a
// missing key, a number, a boolean, an object or null alike).
std::string getString(const SortedJson& args, std::string_view key);
// The first of names whose value is a non-empty JSON string; "" when none.
std::string FirstArgText(const SortedJson& args, std::initializer_list<std::string_view> names);
// The argument's value, or nullptr when absent (or args is no object).
const SortedJson* FindArg(const SortedJson& args, std::string_view name);

}  // namespace tovarin::tools
