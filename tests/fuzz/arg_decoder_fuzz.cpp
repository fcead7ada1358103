// JSON texts from outside (call arguments, progress reports, stored calls,
// suspend markers, plan results), mutated from the samples of the unit
// tests: the decoder agrees with the plain parser except where it must not
// (NUL bytes, non-object arguments), its errors name what was read, and
// every caller gives a well-formed value of its own fallback kind.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "driver.hpp"
#include "fc/arg_decoder.hpp"
#include "fc/detectors.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/records.hpp"
#include "fc/suspend_marker.hpp"

namespace tovarin::fuzz {
namespace {

// Null passes beside an object, so {"x": 1} and null both count as arguments while [1] does not.
bool ArgumentKind(const SortedJson& v) { return v.is_object() || v.is_null(); }

// The value encodes and reads back as itself.
void CheckEncodes(const SortedJson& v, std::string_view what) {
  auto back = ParseSortedJson(Dump(v));
  // Fail does not return, so the dereference on the next line is reached only with a value. The
  // other checks lean on this too.
  if (!back) Fail(std::string(what) + ": value does not encode: " + back.error().message());
  if (*back != v) Fail(std::string(what) + ": value changes on a round trip");
}

void CheckDecoder(std::string_view input) {
  // The view carries its length, so a NUL in the middle is found and the bytes behind it still
  // belong to the input.
  const bool has_nul = input.find('\0') != std::string_view::npos;
  auto plain = ParseSortedJson(input);

  auto any = fc::DecodeJsonText(input, "text");
  if (any) {
    if (has_nul) Fail("a text with a NUL byte decoded");
    // Anything the decoder accepts must be accepted by the plain parser with an equal value; being
    // more lenient counts as a failure.
    if (!plain || *plain != *any) Fail("decoder and parser disagree on a decoded text");
    CheckEncodes(*any, "DecodeJsonText");
  } else {
    if (!HasPrefix(any.error().message(), "text: ")) Fail("error does not name what: " + any.error().message());
    // A refusal is excused only when the plain parser refuses too or the text holds a NUL byte.
    if (plain && !has_nul) Fail("decoder refused what the parser read: " + any.error().message());
  }

  // The same input goes in under a different label, so the prefix check below shows that the label
  // is passed through and not fixed.
  auto args = fc::DecodeArgumentObject(input, "args");
  if (args) {
    if (!ArgumentKind(*args)) Fail("arguments neither an object nor null");
    // Whatever is accepted as arguments must also decode as a plain text, to the same value.
    if (!any || *any != *args) Fail("argument decoder and text decoder disagree");
  } else {
    if (!HasPrefix(args.error().message(), "args: ")) Fail("error does not name what: " + args.error().message());
    // Blank input may be refused here. For "  [1]" the text decoder yields an array, so
    // ArgumentKind is false and the refusal is expected.
    if (any && ArgumentKind(*any) && !TrimSpace(input).empty()) Fail("an object or null was refused as arguments");
  }
}

void CheckToolCalls(std::string_view input) {
  const std::string text(input);
  // The first two calls carry the same input and differ in having a name. The third has fixed
  // arguments and an empty id, and must come through whatever the input did to the others.
  std::vector<fc::FCToolCall> calls = {
      {.id = "a", .type = "function", .function = {.name = "search", .arguments = text}},
      {.id = "b", .type = "function", .function = {.name = "", .arguments = text}},
      {.id = "", .type = "function", .function = {.name = "read", .arguments = "{}"}},
  };
  auto parsed = fc::parseFCToolCalls(calls);
  // This has to come before the indexing below, which needs both entries.
  if (parsed.size() != 2) Fail("a call without a name was not skipped, or a named one was lost");
  if (parsed[0].name != "search" || parsed[1].name != "read") Fail("calls out of order");
  if (parsed[1].arguments != SortedJson::object()) Fail("the control call changed");
  const SortedJson& got = parsed[0].arguments;
  if (!ArgumentKind(got)) Fail("parsed arguments neither an object nor null");
  auto direct = fc::DecodeArgumentObject(input, "args");
  // An empty input or a refused text falls back to an empty object, while a decoded null stays
  // null: "[1]" wants {}, "null" wants null.
  const SortedJson want = !input.empty() && direct ? *direct : SortedJson::object();
  if (got != want) Fail("parsed arguments differ from the decoder's (or the empty map)");
  CheckEncodes(got, "parseFCToolCalls");
}

void CheckProgress(std::string_view input) {
  auto reports = fc::extractProgressMessages(input);
  // Leading whitespace is allowed, hence the trim. Finding no reports is accepted for any text;
  // only reports that were found need justifying.
  if (!reports.empty() && !HasPrefix(TrimSpace(input), "{")) Fail("progress read from a text that is no object");
  if (!reports.empty() && !fc::DecodeJsonText(TrimSpace(input), "p")) Fail("progress read from undecodable text");
  auto messages = fc::buildProgressInjectionMessages(reports);
  // Holds for zero reports as well: no reports, no messages.
  if (messages.size() != reports.size()) Fail("one message per report");
  for (const auto& m : messages) {
    if (m.role != "system" || !HasPrefix(m.content, "[子任务进度] [")) Fail("progress message malformed");
  }
}

void CheckStoredCalls(std::string_view input) {
  auto records = fc::UnmarshalToolCalls(input);
  // An empty result is accepted for any input, so this check does not say which texts must yield
  // records.
  if (records.empty()) return;
  if (!fc::DecodeJsonText(TrimSpace(input), "stored")) Fail("records read from undecodable text");
  for (const auto& r : records) {
    if (!ArgumentKind(r.args)) Fail("stored arguments neither an object nor null");
    CheckEncodes(r.args, "UnmarshalToolCalls");
  }
  // The comparison starts from the records already read and not from the input text, so spacing or
  // key order in the input does not matter.
  if (fc::UnmarshalToolCalls(fc::MarshalToolCalls(records)) != records) Fail("stored calls change on a round trip");
}

void CheckMarker(std::string_view rest) {
  // Each input is tried as it is and again behind the prefix, so the payload code is reached even
  // by texts that lack it. An input that already starts with the prefix carries it twice in the
  // second form.
  for (const std::string& text : {std::string(rest), std::string(fc::kAsyncSuspendPrefix) + std::string(rest)}) {
    auto m = fc::ParseAsyncSuspendMarker(text);
    const bool prefixed = HasPrefix(text, fc::kAsyncSuspendPrefix);
    // This works in both directions: a prefixed text must be a marker even when its payload is
    // unreadable.
    if (m.is_marker != prefixed) Fail("marker recognised by something other than its prefix");
    if (!m.is_marker) {
      if (m.result != fc::AsyncSuspendResult{}) Fail("a text that is no marker gave a record");
      continue;
    }
    // The substr stays in range because the check above tied is_marker to the prefix being there.
    auto decoded = fc::DecodeJsonText(std::string_view(text).substr(fc::kAsyncSuspendPrefix.size()), "marker");
    if (!decoded) {
      // An undecodable payload must leave the ids and the name at their defaults and set only
      // dispatched.
      if (m.result != fc::AsyncSuspendResult{.dispatched = true}) Fail("an unreadable marker is not a bare dispatch");
      continue;
    }
    auto again = fc::ParseAsyncSuspendMarker(
        fc::BuildAsyncSuspendMarker(m.result.task_id, m.result.tool_call_id, m.result.tool_name));
    fc::AsyncSuspendResult want = m.result;
    // The builder is given only the two ids and the name, so dispatched is expected to read back
    // as true whatever the first text said.
    want.dispatched = true;
    if (!again.is_marker || again.result != want) Fail("a built marker does not read back");
  }
}

void CheckTodos(std::string_view input) {
  // Mixing pending and done items makes a changed status as visible as a lost item.
  const std::vector<fc::TodoItem> plan = {{"a", "pending"}, {"b", "done"}, {"c", "pending"}};
  fc::TodoTracker tracker;
  tracker.items = plan;
  tracker.ParseTodoCalls({fc::ToolCallRec{.name = "write_todos", .result = std::string(input)}});
  if (tracker.pendingCount() > static_cast<int64_t>(tracker.items.size())) Fail("more pending items than items");
  // One-sided on purpose: a decodable result may change the plan or leave it alone, but an
  // undecodable one must leave it exactly as it was.
  if (!fc::DecodeJsonText(input, "todos") && tracker.items != plan) Fail("an unreadable result changed the plan");
  if (tracker.items.empty()) Fail("the plan was emptied");
  // Another tool's result never changes the plan.
  fc::TodoTracker other;
  other.items = plan;
  other.ParseTodoCalls({fc::ToolCallRec{.name = "read_todos", .result = std::string(input)}});
  if (other.items != plan) Fail("another tool's result changed the plan");
}

// The decoder goes first because the later checks use it as their reference; by then it has been
// compared with the plain parser on this same input.
void Check(std::string_view input) {
  CheckDecoder(input);
  CheckToolCalls(input);
  CheckProgress(input);
  CheckStoredCalls(input);
  CheckMarker(input);
  CheckTodos(input);
}

}  // namespace

Target MakeTarget() {
  Target t;
  t.name = "arg_decoder";
  // The driver runs these unmutated before anything else. The last one is joined from a
  // std::string because a plain literal with a NUL inside would be cut there on conversion.
  t.seeds = {
      R"({"x": 1})",
      "null",
      "  [1]",
      R"({"q": "very private text)",
      R"({"a": 1e999})",
      R"({"a": 1} x)",
      R"({"n": 123456789012345678901234567890, "s": "a\u00e9\ud83d\ude00", "f": -0.5e-3, "b": [true, false, null]})",
      R"({"progress":[{"task_id":"t","title":"T","status":"running","content":"half"}]})",
      R"([{"id":"a","name":"bash_exec","args":{"command":"ls"},"result":"x","success":true},)"
      R"({"name":"web_fetch","args":null,"result":"","success":false,"error":"timeout"}])",
      "__ASYNC_SUSPEND__:{\"task_id\":\"t-1\",\"tool_call_id\":\"call_9\",\"tool_name\":\"spawn_worker\","
      "\"dispatched\":true}",
      R"({"items":[{"content":"a","status":"pending"},{"content":"b","status":"done"}]})",
      R"({"content":"c","status":"done"})",
      std::string(R"({"a":1})") + '\0' + "tail",
  };
  // The numbers sit at or past the edge of common types: 18446744073709551616 is one above the
  // largest unsigned 64-bit value, and 1e999 overflows a double. The NUL entry gives its length
  // explicitly, since "\0" would convert to an empty string.
  t.dictionary = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      ",",
      ":",
      "null",
      "true",
      "1e999",
      "-1e-400",
      "123456789012345678901234567890",
      "18446744073709551616",
      "-9223372036854775809",
      "\\u0000",
      "\\ud800",
      "\\\"",
      std::string(1, '\0'),
      "\xFF",
      "\"args\":",
      "\"args\":[1]",
      "\"progress\":",
      "\"items\":",
      "\"status\":\"pending\"",
      "\"content\":",
      "\"task_id\":",
      "\"dispatched\":true",
      "__ASYNC_SUSPEND__:",
      " ",
      "\n",
  };
  t.check = Check;
  return t;
}

}  // namespace tovarin::fuzz
