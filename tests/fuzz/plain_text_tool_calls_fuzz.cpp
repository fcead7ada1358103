// Model answers, mutated from one sample per tool-call dialect: whatever the
// text, the parser's blocks lie inside it and match their slices, come
// sorted and disjoint, carry only allowed names and encodable arguments,
// agree with the plain-search reference, and the cleaner never throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "driver.hpp"
#include "fc/text_tool_calls.hpp"

namespace tovarin::fuzz {
namespace {

using fc::AllowedToolNames;
using fc::PlainTextToolCallBlock;

// The end of the object at start, counted from scratch.
std::optional<size_t> NaiveJsonEnd(std::string_view s, size_t start) {
  // The result is the index of the closing brace itself, not one past it.
  if (start >= s.size() || s[start] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    // Tested first, so the character after a backslash is consumed whatever it is; an escaped
    // quote must not end the string.
    if (escaped) {
      // One character only, so in a pair of backslashes the second is spent and a quote after it
      // does close the string.
      escaped = false;
    } else if (in_string && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && c == '{') {
      ++depth;
    } else if (!in_string && c == '}') {
      // In {"a":"}"} the brace at index 6 is inside a string and is skipped, so the answer is 8.
      // Depth is 1 from the first character on and cannot drop below that before this return.
      // Square brackets are not tracked.
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

void CheckBlocks(std::string_view input, const std::vector<PlainTextToolCallBlock>& blocks,
                 const std::optional<AllowedToolNames>& allowed) {
  // The end of the previous block. A block may start exactly there, so touching blocks are
  // accepted and overlapping ones are not. Starting from 0 also rules out negative starts.
  int64_t at = 0;
  for (const auto& b : blocks) {
    if (b.start < at) Fail("blocks out of order or overlapping");
    // Has to precede the slice below, since substr throws when its start is past the end.
    if (b.start >= b.end || b.end > static_cast<int64_t>(input.size())) Fail("block outside the content");
    if (b.raw != input.substr(b.start, b.end - b.start)) Fail("raw is not the slice");
    if (!b.arguments.is_object()) Fail("arguments not an object");
    if (allowed) {
      // A name listed with false is as forbidden as one that is missing, so both the lookup and
      // the stored value are tested.
      auto it = allowed->find(b.name);
      if (it == allowed->end() || !it->second) Fail("name not allowed: " + b.name);
    }
    std::string encoded = Dump(b.arguments);
    auto back = ParseSortedJson(encoded);
    // Reading back must give an object again; unlike the decoder target, this does not compare the
    // values.
    if (!back || !back->is_object()) Fail("arguments do not encode: " + encoded);
    at = b.end;
  }
}

void Check(std::string_view input) {
  auto all = fc::ParsePlainTextToolCalls(input);
  CheckBlocks(input, all, std::nullopt);
  // The unindexed search is the reference, and the whole lists are compared, so a block found by
  // only one of the two fails here.
  if (all != fc::detail::ParsePlainTextToolCallsUnindexed(input)) Fail("indexed and plain searches differ");

  // search_web is listed with false while a seed calls it, so the filter meets a name that is
  // present but switched off.
  const std::optional<AllowedToolNames> allowed =
      AllowedToolNames{{"web_search", true}, {"read_file", true}, {"search_web", false}, {"write_file", true}};
  // The filtered blocks are checked on their own and not compared with the unfiltered list.
  CheckBlocks(input, fc::ParsePlainTextToolCalls(input, allowed), allowed);

  auto tagged = fc::ParsePlainTextToolCalls(input, std::nullopt, {.tagged_only = true});
  CheckBlocks(input, tagged, std::nullopt);
  // The tagged-only mode gets its own comparison, because agreement in the default mode says
  // nothing about this option.
  if (tagged != fc::detail::ParsePlainTextToolCallsUnindexed(input, std::nullopt, {.tagged_only = true})) {
    Fail("indexed and plain searches differ (tagged only)");
  }

  std::string stripped = fc::StripPlainTextToolCalls(input);
  // Only the case without blocks fixes the exact output. With blocks present, the strip is held
  // just to not growing the text.
  if (all.empty() && stripped != input) Fail("a text without blocks changed");
  if (stripped.size() > input.size()) Fail("the strip grew the text");

  // One finder serves all positions of the input, so what it remembers from earlier braces is put
  // to use by later ones. A fresh finder for each brace would not test that.
  fc::detail::JsonEndFinder finder(input);
  for (size_t i = 0; i < input.size(); ++i) {
    // The reference rescans from each opening brace, so a long run of unclosed braces costs time
    // that grows with the square of its length.
    if (input[i] == '{' && finder.Find(i) != NaiveJsonEnd(input, i)) Fail("remembered JSON end differs");
  }
}

}  // namespace

Target MakeTarget() {
  Target t;
  t.name = "plain_text_tool_calls";
  // Each seed keeps its opening and closing marks in place, so single mutations start from a
  // nearly well-formed call. The last is prose whose parentheses, brackets and braces resemble
  // call syntax.
  t.seeds = {
      "<longcat_tool_call>web_search\n<longcat_arg_key>query</longcat_arg_key>\n"
      "<longcat_arg_value>go</longcat_arg_value>\n</longcat_tool_call>",
      R"(Sure. [web_search]{"query":"go","top_k":3}[/web_search] done)",
      R"([tool:read_file] {"path":"a.txt"})",
      "<function=read_file>\n{\"arguments\":{\"path\":\"a\"}}</function>",
      "<tool_call>\n<function=write_file>\n<parameter=path>a.txt</parameter>\n<parameter=content>hi\n"
      "</parameter>\n</function>\n</tool_call>",
      "[TOOL_CALL]\n<tool_name>web_search</tool_name>\n<arguments>\n<query>go</query>\n<parameter=n>5</parameter>\n"
      "</arguments>\n[/TOOL_CALL]",
      R"([TOOL_CALL]{"name":"web_search","arguments":{"query":"go \"x\" {y}"}}[/TOOL_CALL])",
      R"(Text {"name": "read_file", "arguments": {"path": "b", "n": [1, 2.5e3, true, null]}} more)",
      R"(search_web(query="go \"lang\"", top_k=5, exact=false) and web_search(q='it\'s', n=-1.5e-3))",
      "Plain prose with (parentheses), a list [1, 2] and code: if (a) { return f(x); }",
  };
  // Openers and closers are separate entries, so one insertion can leave a tag unclosed, close it
  // early or nest it in another dialect. The fragments ending in "=" or "(" stop where a value
  // would follow, so whatever text comes next is read as that value.
  t.dictionary = {
      "<longcat_tool_call>",
      "</longcat_tool_call>",
      "<longcat_arg_key>",
      "</longcat_arg_key>",
      "<longcat_arg_value>",
      "</longcat_arg_value>",
      "[web_search]",
      "[/web_search]",
      "[tool:",
      "]",
      "<function=",
      "</function>",
      "<tool_call>",
      "</tool_call>",
      "<parameter=",
      "</parameter>",
      "[TOOL_CALL]",
      "[/TOOL_CALL]",
      "<tool_name>",
      "</tool_name>",
      "<arguments>",
      "</arguments>",
      R"({"name")",
      R"({ "name")",
      R"("arguments":)",
      R"({"name":"read_file","arguments":{}})",
      "search_web(",
      "read_file(path=",
      ".x(",
      "()",
      "=\"",
      "='",
      "\\\"",
      "\\\\",
      "\"",
      "'",
      "{",
      "}",
      "\n",
      " ",
      ",",
      ")",
      "1e5",
      "-0.5",
      "true",
      "false",
      "<q>",
      "</q>",
      "<!x>",
      "\xE3\x80\x80",
      "\xC3(",
      "\xFF",
  };
  t.check = Check;
  return t;
}

}  // namespace tovarin::fuzz
