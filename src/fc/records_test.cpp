// The JSON forms of the run's records (what the model adapter, the message
// store and the turn's closing frame read), the settings' value semantics,
// and the context values and optional runner face.
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "fc/loop_config.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {
namespace {

// Lists the keys in iteration order. A Json object keeps the order in which its fields were
// written, so comparing this list checks the order of keys as well as their presence.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(FcRecordsTest, ToolCallRecLeavesOutEmptyIdAndErrorAndWritesAbsentArgsAsNull) {
  ToolCallRec bare{.name = "web_search", .result = "r", .success = true};
  // The args key has no omitempty, so absent arguments are written as null, while the empty id and
  // error drop their keys.
  EXPECT_EQ(Dump(ToJson(bare)), R"({"name":"web_search","args":null,"result":"r","success":true})");

  ToolCallRec full{.id = "call_1",
                   .name = "read_file",
                   .args = SortedJson::parse(R"({"path":"a.md","offset":3})"),
                   .result = "",
                   .success = false,
                   .error = "boom"};
  EXPECT_EQ(Keys(ToJson(full)), (std::vector<std::string>{"id", "name", "args", "result", "success", "error"}));
  // The arguments were parsed with path first; SortedJson writes offset first, which keeps the
  // text the same whatever order the model used.
  EXPECT_EQ(Dump(ToJson(full)["args"]), R"({"offset":3,"path":"a.md"})");
}

TEST(FcRecordsTest, StoredToolCallsRoundTripAndBlankFormsReadAsNone) {
  EXPECT_EQ(MarshalToolCalls({}), "");

  std::vector<ToolCallRec> records = {
      {.id = "a",
       .name = "bash_exec",
       .args = SortedJson::parse(R"({"command":"ls"})"),
       .result = "x",
       .success = true},
      {.name = "web_fetch", .result = "", .success = false, .error = "timeout"},
  };
  const std::string stored = MarshalToolCalls(records);
  EXPECT_EQ(stored.front(), '[');
  // The second record has no arguments: they are stored as null and read back as null, so the
  // comparison of whole records holds for it too.
  EXPECT_EQ(UnmarshalToolCalls(stored), records);
  EXPECT_EQ(UnmarshalToolCalls("  \n" + stored + "\t"), records);

  // The first four are blank or null once trimmed. The others fail at different steps: text that
  // is not JSON, an object where a list is needed, and a name that is a number.
  for (std::string_view none : {"", "null", "  ", " null \n", "{not json", R"({"name":"x"})", R"([{"name":5}])"}) {
    EXPECT_TRUE(UnmarshalToolCalls(none).empty()) << none;
  }
}

TEST(FcRecordsTest, StoredToolCallsWithHiddenTailOrArgumentsOfAnotherKindReadAsNone) {
  using std::string_literals::operator""s;
  // The s suffix takes the length from the literal, so the text after the NUL byte stays part of
  // the string. Built from a plain char pointer, the string would end at the NUL and leave a valid
  // list of one record. In the fourth text a single bad record discards the good one before it,
  // and in the fifth 1e999 is beyond the range of a double.
  for (const std::string& text : {
           // A NUL byte must not end the text early and hide what follows.
           "[{\"name\":\"a\",\"args\":null,\"result\":\"\",\"success\":true}]\0[{\"name\":\"b\"}]"s,
           // Arguments are a map or absent; a list or a text there would reach
           // code that reads them by key.
           R"([{"name":"a","args":[1,2],"result":"","success":true}])"s,
           R"([{"name":"a","args":"ls -la","result":"","success":true}])"s,
           R"([{"name":"a","args":{}},{"name":"b","args":7}])"s,
           R"([{"name":"a","args":{"n":1e999}}])"s,
           std::string(5000, '[') + std::string(5000, ']'),
       }) {
    // The message shows at most 80 bytes, since the nested brackets alone are 10000 long.
    EXPECT_TRUE(UnmarshalToolCalls(text).empty()) << text.substr(0, 80);
  }
  // Integers beyond 64 bits and invalid UTF-8 still read.
  auto read = UnmarshalToolCalls("[{\"name\":\"a\xff\",\"args\":{\"n\":123456789012345678901234567890}}]");
  // Stops the test here on a wrong count, as the lines below index the first record.
  ASSERT_EQ(read.size(), 1u);
  // The invalid byte 0xff comes back as the replacement character U+FFFD, which takes three bytes
  // in UTF-8.
  EXPECT_EQ(read[0].name, "a\xEF\xBF\xBD");
  // The integer has 30 digits and fits no 64-bit type, so it is held as a floating-point number
  // and loses its exact digits.
  EXPECT_TRUE(read[0].args["n"].is_number_float());
}

TEST(FcRecordsTest, LoopResultKeysFollowTheirFieldNamesAndLeaveOutFalseFlags) {
  FCLoopResult res;
  const Json j = ToJson(res);
  // An untouched result still writes these keys, among them empty and zero values. The optional
  // ones set further down are missing here, so a reader must take a missing flag as false.
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"Content", "ToolCalls", "Rounds", "Truncated", "TotalTokens", "TotalPromptTokens",
                                      "TotalCompletionTokens", "TotalCacheReadTokens", "DurationMs", "Warning",
                                      "LastPromptTokens", "LastCompletionTokens", "had_llm_retry", "had_circuit_open",
                                      "warnings", "tool_stagnations", "metrics"}));
  // Never filled by the run: null, not [].
  EXPECT_TRUE(j["warnings"].is_null());
  EXPECT_TRUE(j["tool_stagnations"].is_null());
  EXPECT_TRUE(j["metrics"].is_null());

  res.context_pressure = true;
  res.suspended = true;
  res.no_progress_degraded = true;
  res.finish_reason = "max_rounds";
  res.todo_items = {{.content = "a", .status = "pending"}};
  res.cache_stats = CacheStats{.hit_tokens = 5};
  res.suspended_tool_call_id = "c1";
  res.suspended_task_id = "t1";
  res.suspended_assistant_msg = FCMessage{.role = "assistant"};
  const Json all = ToJson(res);
  // Each key here was absent from the default result above; giving its field a value is what makes
  // it appear.
  for (const char* key : {"finish_reason", "context_pressure", "todo_items", "no_progress_degraded", "cache_stats",
                          "suspended", "suspended_tool_call_id", "suspended_task_id", "suspended_assistant_msg"}) {
    EXPECT_TRUE(all.contains(key)) << key;
  }
  // Inside the statistics nothing is left out: one field was set, yet the zeros and the false flag
  // are written as well.
  EXPECT_EQ(Dump(all["cache_stats"]),
            R"({"hit_tokens":5,"miss_tokens":0,"total_prompt_tokens":0,"miss_detected":false,"round_misses":0})");
}

TEST(FcRecordsTest, MessagesAndDefinitionsKeepTheirWireShape) {
  FCMessage plain{.role = "user", .content = ""};
  // Role and content are written even when empty; the other fields of a message vanish at their
  // empty value.
  EXPECT_EQ(Dump(ToJson(plain)), R"({"role":"user","content":""})");

  FCMessage assistant{.role = "assistant",
                      .content = "c",
                      .tool_calls = {{.id = "1", .type = "function", .function = {.name = "f", .arguments = "{}"}}},
                      .invalid_tool_calls = {{.id = "2"}},
                      .cache_control = true};
  EXPECT_EQ(Keys(ToJson(assistant)),
            (std::vector<std::string>{"role", "content", "tool_calls", "invalid_tool_calls", "cache_control"}));
  // Keys left out on writing read back as empty fields, so the message survives the round trip
  // unchanged.
  EXPECT_EQ(FromJson<FCMessage>(ToJson(assistant)).value(), assistant);

  FCToolDef def;
  def.function.name = "t";
  // Parameters that were never set are null and leave no key, while the empty description is still
  // written.
  EXPECT_EQ(Dump(ToJson(def)), R"({"type":"function","function":{"name":"t","description":""}})");
  def.function.output_schema = llm::chat::OutputSchema{.required = {"q"}};
  EXPECT_EQ(Dump(ToJson(def)["function"]["output_schema"]), R"({"required":["q"]})");
}

TEST(FcRecordsTest, TrajectoryPayloadsLeaveOutEmptyOptionalKeys) {
  EXPECT_EQ(Dump(ToJson(TrajectoryPayloadTurn{.action = "turn_start"})), R"({"action":"turn_start"})");
  // The token counts are optional keys, so a count of 0 is not written and cannot be told from an
  // absent one.
  EXPECT_EQ(Dump(ToJson(TrajectoryPayloadThought{.content = "x"})), R"({"content":"x"})");
  EXPECT_EQ(Dump(ToJson(TrajectoryPayloadToolCall{.name = "n", .round = 2})), R"({"name":"n","round":2})");
  // Success and round carry no omitempty: a failed result states its false explicitly instead of
  // dropping the key.
  EXPECT_EQ(Dump(ToJson(TrajectoryPayloadToolResult{.name = "n", .success = false, .round = 1})),
            R"({"name":"n","success":false,"round":1})");
}

// A run applies defaults and changes its copy; nothing reaches the caller.
void RunWithOwnCopy(FCLoopConfig config) {
  // The parameter is taken by value, so this and the changes below reach the maps and lists of the
  // copy.
  ApplyLoopDefaults(config);
  config.async_tool_names["spawn_worker"] = true;
  config.user_images.push_back("img");
  config.guard.tool_freq_overrides["x"] = {1, 2};
}

TEST(FcRecordsTest, LoopSettingsAreTheRunsOwnCopy) {
  FCLoopConfig caller;
  caller.task_type = "search";
  RunWithOwnCopy(caller);
  // In the copy the defaults turn 0 into 4 for "search"; a 0 here shows that the caller's settings
  // were not touched.
  EXPECT_EQ(caller.max_rounds, 0);
  EXPECT_TRUE(caller.async_tool_names.empty());
  EXPECT_TRUE(caller.user_images.empty());
  EXPECT_TRUE(caller.guard.tool_freq_overrides.empty());

  struct Case {
    std::string task_type;
    int64_t max_rounds;
    int64_t want;
  };
  // Zero and negative limits count as unset and become 4 for "search" and 12 for the other task
  // types tried here. A positive limit is kept, even one above the default, such as 7 for
  // "search".
  for (const Case& c : std::vector<Case>{
           {"search", 0, 4}, {"search", -3, 4}, {"", 0, 12}, {"chat", 0, 12}, {"search", 7, 7}, {"", 1, 1}}) {
    FCLoopConfig cfg;
    cfg.task_type = c.task_type;
    cfg.max_rounds = c.max_rounds;
    ApplyLoopDefaults(cfg);
    EXPECT_EQ(cfg.max_rounds, c.want) << c.task_type << " " << c.max_rounds;
  }
}

class Recorder final : public storage::TrajectoryRecorder {
 public:
  Status Append(const Context&, storage::TrajectoryEvent*) override { return Ok(); }
};
class Fetcher final : public InstructionFetcher {
 public:
  std::vector<PendingInstruction> FetchPending(const Context&) override { return {{"t", "c"}}; }
};

TEST(FcRecordsTest, ContextCarriesTheRecorderAndTheFetcher) {
  Context bare;
  EXPECT_EQ(TrajectoryRecorderFromContext(bare), nullptr);
  EXPECT_EQ(InstructionFetcherFromContext(bare), nullptr);

  auto recorder = std::make_shared<Recorder>();
  auto fetcher = std::make_shared<Fetcher>();
  // The two wrappers are nested: the inner one adds the recorder, the outer one the fetcher. Both
  // lookups below must succeed, so adding the second value must not hide the first.
  Context ctx = WithInstructionFetcher(WithTrajectoryRecorder(bare, recorder), fetcher);
  EXPECT_EQ(TrajectoryRecorderFromContext(ctx), recorder);
  EXPECT_EQ(InstructionFetcherFromContext(ctx), fetcher);
  EXPECT_EQ(InstructionFetcherFromContext(ctx)->FetchPending(ctx), (std::vector<PendingInstruction>{{"t", "c"}}));
}

// Left open for derivation, unlike the other doubles, because the listing runner below extends it.
class PlainRunner : public ToolRunner {
 public:
  ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override { return {}; }
};
// Implements the optional listing interface beside the runner one, so a pointer to its runner part
// can be asked for the second.
class ListingRunner final : public PlainRunner, public ToolDetailLister {
 public:
  std::vector<ToolInfo> ListToolDetails() override { return {{.name = "a"}}; }
};

TEST(FcRecordsTest, DetailListerIsFoundAsASecondFace) {
  PlainRunner plain;
  ListingRunner listing;
  // A runner without the listing interface gives null, not an empty list, so callers have to test
  // the pointer before using it.
  EXPECT_EQ(AsToolDetailLister(&plain), nullptr);
  EXPECT_EQ(AsToolDetailLister(nullptr), nullptr);
  // Ends the test on null before the next line dereferences the result.
  ASSERT_NE(AsToolDetailLister(&listing), nullptr);
  EXPECT_EQ(AsToolDetailLister(&listing)->ListToolDetails().at(0).name, "a");
}

}  // namespace
}  // namespace tovarin::fc
