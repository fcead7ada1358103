// Tool calls that a model writes into its answer text instead of returning
// them as native calls. Nine dialects are recognised:
//
//   1  <longcat_tool_call>name / key and value lines </longcat_tool_call>
//   2  [name]{json} with an optional [/name]
//   3  [tool:name]{json}
//   4  <function=name>{json}
//   5  <tool_call><function=name><parameter=k>v</parameter></function></tool_call>
//   6  [TOOL_CALL]<tool_name>name</tool_name><arguments><k>v</k></arguments>[/TOOL_CALL]
//   7  [TOOL_CALL]{"name": ..., "arguments": {...}}[/TOOL_CALL]
//   8  {"name": ..., "arguments": {...}} anywhere in the text
//   9  name(key="text", other=5)
//
// Each occurrence becomes a block carrying the tool's name, its arguments
// and its place in the text; the same scan removes every block from an
// answer before the user sees it.
//
// Whatever a model writes, reading it never fails: every dialect is a
// hand-written forward byte scanner whose reads stay inside the text, JSON
// bodies go through the depth-limited parser, and text that fits no dialect
// is left alone. Searches are indexed and the ends of JSON objects
// remembered, so thousands of openers without their closers cost about one
// pass over the text instead of one pass per opener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {

// One recognised call.
struct PlainTextToolCallBlock {
  static constexpr std::string_view kRecordName = "PlainTextToolCallBlock";
  std::string name;
  // Always an object, possibly empty. JSON bodies keep their values (every
  // number a double); bare calls give texts, doubles and booleans; the tag
  // dialects give texts.
  SortedJson arguments = SortedJson::object();
  std::string raw;    // exactly the content from start to end
  int64_t start = 0;  // byte offset of the block's first byte
  int64_t end = 0;    // byte offset just past its last byte
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "", r.name);
    v("Arguments", "", r.arguments);
    v("Raw", "", r.raw);
    v("Start", "", r.start);
    v("End", "", r.end);
  }
  bool operator==(const PlainTextToolCallBlock&) const = default;
};

// Tool name -> allowed; a name counts as allowed only when it maps to true.
using AllowedToolNames = std::unordered_map<std::string, bool>;

struct PlainTextParseOptions {
  // Only dialects 1 to 7, the tagged ones. Runs whose model returns native
  // calls use this: there a bare JSON object or a function-call-like phrase
  // in the answer is far more likely an example than a call.
  bool tagged_only = false;
};

// Every recognised, allowed, non-overlapping call, ordered by start. Without
// a set no name is filtered; an empty set allows nothing. Where dialects
// overlap, the one earlier in the list above wins; a block dropped for its
// name never hides another.
std::vector<PlainTextToolCallBlock> ParsePlainTextToolCalls(
    std::string_view content, const std::optional<AllowedToolNames>& allowed_names = std::nullopt,
    PlainTextParseOptions options = {});

// The content without every block of all nine dialects, trimmed; a content
// without blocks comes back unchanged (not trimmed).
std::string StripPlainTextToolCalls(std::string_view content);

// The names of the offered definitions, each mapped to true; none for an
// empty list.
std::optional<AllowedToolNames> BuildAllowedToolNames(const std::vector<FCToolDef>& tool_defs);

}  // namespace tovarin::fc

namespace tovarin::fc::detail {

// 1 to 64 bytes, each an ASCII letter or digit, "_" or "-".
bool isValidToolName(std::string_view name);

// Where the JSON object that opens at start ends: the position of its
// closing "}", found by counting braces outside strings (escapes inside
// strings honoured, square brackets not counted). None when the byte at
// start is not "{" or the object never closes.
//
// One finder serves one text and remembers every object end it has seen, so
// that later searches from inside an object already scanned jump over it.
class JsonEndFinder {
 public:
  explicit JsonEndFinder(std::string_view content);
  std::optional<size_t> Find(size_t start);

 private:
  std::string_view s_;
  // Per position of a "{": 0 not known yet, kNever no end, else end + 1.
  std::vector<uint32_t> memo_;
  bool use_memo_ = false;
};

std::optional<size_t> findJSONEnd(std::string_view content, size_t start);

// ParsePlainTextToolCalls with plain searches only: no indexes, no
// remembered object ends or empty reads. Always the same result, at a cost
// that can grow with the square of the text; the reference for tests.
std::vector<PlainTextToolCallBlock> ParsePlainTextToolCallsUnindexed(
    std::string_view content, const std::optional<AllowedToolNames>& allowed_names = std::nullopt,
    PlainTextParseOptions options = {});

// The arguments of a JSON body: the "arguments" member when it is an object,
// else the whole object without "name"; none when the text is not a JSON
// object.
std::optional<SortedJson> parseJSONArgs(std::string_view json_text);

}  // namespace tovarin::fc::detail
