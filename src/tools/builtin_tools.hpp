// The self-contained utility tools of the "core" toolset: arithmetic, JSON,
// regular expressions, text encodings, random values and date arithmetic.
// Each handler takes the call context and the argument table and answers a
// text; every failure is an English sentence naming what was wrong. None
// keeps state, so any number of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

// ---- calculator ------------------------------------------------------------

// The tokens of an expression: numbers (runs of digits and "."), and each of
// + - * / ^ % ( ) alone. Blanks and any other byte are dropped, except that a
// run of letters directly followed by "(" is refused as a function call
// ("unsupported function: sqrt").
Result<std::vector<std::string>> tokenizeArith(std::string_view expr);
// Evaluates an expression: "+" and "-" below "*", "/" and "%" (the remainder
// of the operands cut to whole numbers), below unary minus, below "^" (the
// real power, right-associative); parentheses group.
Result<double> evalCalculator(std::string_view expr);
// The answer text of a result: a whole number in decimal, otherwise the
// shortest decimal that reads back as the same double, never in exponent
// form; "+Inf", "-Inf", "NaN".
std::string FormatCalcResult(double v);
Result<std::string> toolCalculator(const Context& ctx, const SortedJson& args);

// ---- json ------------------------------------------------------------------

// The JSON text to work on: "text" or one of its alternative names, else
// any text argument that looks like an object or a list; "" when none.
std::string extractJSONText(const SortedJson& args);
Result<std::string> toolJSON(const Context& ctx, const SortedJson& args);

// ---- regex_match, encode_decode, random_gen --------------------------------

// The pattern used when none is given: an e-mail address.
inline constexpr std::string_view kDefaultRegexPattern = R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})";
Result<std::string> toolRegexMatch(const Context& ctx, const SortedJson& args);

// Standard base64 that insists on "=" padding (the shared Base64Decode falls
// back to unpadded text); CR and LF are skipped anywhere, and an error names
// the offending input byte ("illegal base64 data at input byte 4").
Result<std::string> DecodeBase64Padded(std::string_view text);
Result<std::string> toolEncodeDecode(const Context& ctx, const SortedJson& args);

// Random values: ints are drawn from [min, max) without overflow for any
// 64-bit bounds; strings are at most this long.
inline constexpr int64_t kMaxRandomStringLength = 65536;
Result<std::string> toolRandomGen(const Context& ctx, const SortedJson& args);

// ---- time_calc -------------------------------------------------------------

// A moment read from a tool argument and the zone it is shown in.
struct FlexibleTime {
  enum class Zone {
    kUTC,    // no zone given, or "Z": shown as UTC
    kLocal,  // the offset given is the machine zone's at that instant
    kFixed,  // another offset: shown with no zone name
  };
  Time time;
  Zone zone = Zone::kUTC;
};

// One of: RFC 3339 with seconds ("2024-05-01T10:00:00+08:00", optional
// fraction), "2024-05-01", "2024/05/01", "2024-05-01 9:30:00" and
// "2024/05/01 09:30:00" (optional fraction); the zone-less forms read as UTC.
// Impossible dates are refused; anything else fails with
// "unrecognized time format: <text>".
Result<FlexibleTime> parseTimeFlexible(std::string_view text);
// Replaces the percent directives (%Y %y %m %d %H %I %M %S %p %A %a %B %b %j
// %U %W %%) by layout elements; others stay as they are. A format without
// "%" is returned unchanged.
std::string strftimeToLayout(std::string_view format);

// time_calc over the given clock (the current time when no base is given).
ToolFn NewTimeCalcTool(std::shared_ptr<Clock> clock);
Result<std::string> toolTimeCalc(const Context& ctx, const SortedJson& args);

}  // namespace tovarin::tools
