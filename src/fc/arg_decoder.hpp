// The one reader of JSON text that reaches the loop from outside: a model's
// native call arguments, a tool's progress report, a call's argument text
// for the trajectory. Whatever the text holds (deep nesting, numbers beyond
// the 64-bit range, invalid UTF-8, NUL bytes, text cut off anywhere) reading
// it never throws: a text that does not decode gives an error that says what
// was read and where it went wrong, and the caller picks its fallback.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::fc {

// Any JSON value. Invalid UTF-8 inside strings is replaced (U+FFFD); numbers
// beyond the 64-bit integer range are read as floating point; a number
// beyond the floating-point range, nesting deeper than the parser allows, a
// NUL byte outside a string or trailing text is an error
// "<what>: <reason> at offset <n>" (or the parser's own positioned text).
Result<SortedJson> DecodeJsonText(std::string_view text, std::string_view what);

// Tool-call arguments: a JSON object, or the literal null (returned as a
// null value). Blank text, any other value and undecodable text are errors.
Result<SortedJson> DecodeArgumentObject(std::string_view text, std::string_view what);

}  // namespace tovarin::fc
