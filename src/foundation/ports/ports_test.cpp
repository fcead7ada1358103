/*
 * Pins the JSON form of the port records: which keys appear, in what order, and which vanish when
 * empty. One test encodes a table of records and compares the exact text; the other decodes
 * requests and a response through FromJson and checks both the values and the refusals. The two
 * directions share the key names, so renaming a key or changing an omission rule shows up here.
 */
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "foundation/ports/llm.hpp"
#include "foundation/ports/messages.hpp"
#include "foundation/ports/safety.hpp"
#include "foundation/ports/sandbox.hpp"

namespace tovarin::ports {
namespace {

// The comparison is on the whole encoded string, so key order counts as much as content. Metadata
// given as b, a comes out as a, b because a std::map iterates in key order, and a request without
// messages still writes the key, as null.
TEST(Ports, RecordsSerialiseWithTheirKeysAndOmissions) {
  struct Case {
    std::string name;
    Json got;
    std::string want;
  } cases[] = {
      {"request: source never written, empty fields left out", ToJson(LLMRequest{.source = "chat"}),
       R"({"messages":null})"},
      {"request: full",
       ToJson(LLMRequest{.model = "m",
                         .messages = std::vector<LLMMessage>{LLMMessage{.role = "user", .content = "hi"}},
                         .temperature = 0.7,
                         .max_tokens = 100,
                         .stop = {"\n"},
                         .tools = {LLMTool{.name = "t"}},
                         .stream = true,
                         .metadata = {{"b", "2"}, {"a", "1"}}}),
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":100,)"
       R"("stop":["\n"],"tools":[{"name":"t"}],"stream":true,"metadata":{"a":"1","b":"2"}})"},
      {"tool call without arguments writes null", ToJson(LLMToolCall{.id = "1", .name = "f"}),
       R"({"id":"1","name":"f","arguments":null})"},
      {"tool call arguments sorted",
       ToJson(LLMToolCall{.id = "1", .name = "f", .arguments = SortedJson::parse(R"({"z":1,"a":2})")}),
       R"({"id":"1","name":"f","arguments":{"a":2,"z":1}})"},
      {"message tool call without arguments has no key", ToJson(MessageToolCall{.id = "1", .name = "f"}),
       R"({"id":"1","name":"f"})"},
      {"response usage present", ToJson(LLMResponse{.id = "r", .usage = LLMUsage{1, 2, 3}}),
       R"({"id":"r","model":"","content":"","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
      {"sandbox options all optional", ToJson(SandboxOptions{}), "{}"},
      {"sandbox result", ToJson(SandboxResult{"s", 1, "out", "err", 5}),
       R"({"sandbox_id":"s","exit_code":1,"stdout":"out","stderr":"err","duration_ms":5})"},
      {"safety", ToJson(SafetyResult{}), R"({"blocked":false})"},
      {"model info", ToJson(ModelInfo{"id", "n", "p", 8, 4, 0}),
       R"({"id":"id","name":"n","provider":"p","context_window":8,"max_tokens":4})"},
  };
  // The case name is printed on failure, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(Dump(c.got), c.want) << c.name;
}

TEST(Ports, RequestReadsBackAndRejectsWrongKinds) {
  // The input mixes tolerated oddities: "Model" with a capital still fills model, the integer 1 is
  // accepted for the floating-point temperature, and the key "unknown" is skipped.
  auto j = ParseJson(R"({"Model":"m","messages":[{"role":"user","content":"x","tool_calls":[{"id":"1","name":"f",)"
                     R"("arguments":{"k":true}}]}],"temperature":1,"metadata":{"a":"b"},"unknown":1})");
  ASSERT_TRUE(j);
  auto req = FromJson<LLMRequest>(*j);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->model, "m");
  // messages is an optional list, so its presence is asserted before it is dereferenced; ASSERT
  // stops the test here instead of reading an absent value.
  ASSERT_TRUE(req->messages.has_value());
  ASSERT_EQ(req->messages->size(), 1u);
  EXPECT_EQ((*req->messages)[0].tool_calls[0].arguments, SortedJson::parse(R"({"k":true})"));
  EXPECT_EQ(req->temperature, 1);
  EXPECT_EQ(req->metadata.at("a"), "b");

  // One wrong kind per row: a number for text, an object for a list, text for a flag, and a list
  // where the whole record should be an object.
  for (const char* bad : {R"({"model":1})", R"({"messages":{}})", R"({"stream":"yes"})", R"([1])"}) {
    EXPECT_FALSE(FromJson<LLMRequest>(*ParseJson(bad))) << bad;
  }
  // A usage object with only total_tokens is enough to make the optional usage present.
  auto resp = FromJson<LLMResponse>(*ParseJson(R"({"id":"r","usage":{"total_tokens":9},"finish_reason":"stop"})"));
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->usage);
  EXPECT_EQ(resp->usage->total_tokens, 9);
}

}  // namespace
}  // namespace tovarin::ports
