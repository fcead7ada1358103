#include <gtest/gtest.h>

#include "foundation/llmctx/llmctx.hpp"
#include "tools/productivity.hpp"

namespace tovarin::tools {
namespace {

SortedJson A(std::string_view json) { return SortedJson::parse(json); }

// Unwraps a result that should have succeeded. A failure is recorded with its message and a null
// value is returned, so the test goes on; ASSERT could not be used in a function that returns a
// value.
Json Ok(Result<Json> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Json();
}

// Keeps the order of the list, so comparisons also check the order.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST(Todo, CreateUpdateDeleteAndErrors) {
  TodoStore s;
  auto ctx = Context::Background();
  // 2.9 is cut to 2, not rounded, as the check on the listed priority shows.
  Json made = Ok(s.Handle(ctx, A(R"({"operation":"create","title":"write","id":"a","priority":2.9})")));
  EXPECT_EQ(made, (Json{{"status", "created"}, {"id", "a"}, {"title", "write"}}));
  Ok(s.Handle(ctx, A(R"({"operation":"update","id":"a","status":"done"})")));

  // A text priority does not read; the old value stays.
  Ok(s.Handle(ctx, A(R"({"operation":"update","id":"a","priority":"9"})")));
  Json list = Ok(s.Handle(ctx, A("{}")));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["priority"], 2);
  EXPECT_EQ(list[0]["status"], "done");
  // An entry created without a parent leaves the key out instead of showing it empty.
  EXPECT_FALSE(list[0].contains("parent_id"));

  // Creating over an existing id starts the entry afresh.
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"again","id":"a"})")));
  list = Ok(s.Handle(ctx, A(R"({"operation":"list"})")));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "pending");
  EXPECT_EQ(list[0]["priority"], 0);

  // A generated id when none is given.
  Json gen = Ok(s.Handle(ctx, A(R"({"operation":"create","title":"x"})")));
  EXPECT_EQ(gen["id"].get<std::string>().size(), 36u);

  // A title of 5 is not text and counts as missing, hence the same message as for no title. An
  // unknown id is an error for update and delete alike.
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {R"({"operation":"create"})", "title required for create operation"},
      {R"({"operation":"create","title":5})", "title required for create operation"},
      {R"({"operation":"update"})", "id required for update operation"},
      {R"({"operation":"update","id":"zz","status":"done"})", "todo zz not found"},
      {R"({"operation":"delete","id":"zz"})", "todo zz not found"},
      {R"({"operation":"lineage"})", "id required for lineage operation"},
      {R"({"operation":"purge"})", "unsupported operation: purge (use create|list|update|delete|lineage)"},
  };
  for (const auto& c : cases) {
    auto r = s.Handle(ctx, A(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_EQ(Ok(s.Handle(ctx, A(R"({"operation":"delete","id":"a"})"))), (Json{{"status", "deleted"}, {"id", "a"}}));
  // What remains is the entry with the generated id.
  EXPECT_EQ(Ok(s.Handle(ctx, A("{}"))).size(), 1u);
}

TEST(Todo, LineageWalksToTheRootAndStopsAtACycle) {
  TodoStore s;
  auto ctx = Context::Background();
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"root","id":"r"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"mid","id":"m","parent_id":"r"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"leaf","id":"l","parent_id":"m"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"orphan","id":"o","parent_id":"gone"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"x","id":"x","parent_id":"y"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"y","id":"y","parent_id":"x"})")));
  // "l" climbs through "m" to "r". The parent of "o" does not exist, so only "o" is listed. "x"
  // and "y" are each other's parent, and each walk stops when it meets its start again. An unknown
  // id gives an empty list.
  struct Case {
    const char* id;
    std::vector<std::string> want;
  } cases[] = {
      {"l", {"l", "m", "r"}}, {"o", {"o"}}, {"x", {"x", "y"}}, {"y", {"y", "x"}}, {"nope", {}},
  };
  for (const auto& c : cases) {
    Json got = Ok(s.Handle(ctx, {{"operation", "lineage"}, {"id", c.id}}));
    EXPECT_EQ(Ids(got), c.want) << c.id;
  }
}

TEST(Todo, TheOldestEntryGoesFirstWhenTheListIsFull) {
  // Room for three entries, so that the fourth id forces one out.
  TodoStore s(3);
  auto ctx = Context::Background();
  for (const char* id : {"a", "b", "c"}) Ok(s.Handle(ctx, {{"operation", "create"}, {"title", "t"}, {"id", id}}));
  // Created again, "a" is the newest; deleting "c" frees a place.
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"t","id":"a"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"t","id":"d"})")));
  // By age the entries are now c, a, d, since "b" was the oldest when "d" came. The expected order
  // is by id, so the list does not show age.
  EXPECT_EQ(Ids(Ok(s.Handle(ctx, A("{}")))), (std::vector<std::string>{"a", "c", "d"}));
  Ok(s.Handle(ctx, A(R"({"operation":"delete","id":"c"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"t","id":"e"})")));
  // Deleting "c" left two entries, so "e" fits and nothing is pushed out.
  EXPECT_EQ(Ids(Ok(s.Handle(ctx, A("{}")))), (std::vector<std::string>{"a", "d", "e"}));
  // An update does not make an entry younger.
  Ok(s.Handle(ctx, A(R"({"operation":"update","id":"d","status":"done"})")));
  Ok(s.Handle(ctx, A(R"({"operation":"create","title":"t","id":"f"})")));
  // "a" is the oldest of a, d and e, so it makes way for "f".
  EXPECT_EQ(Ids(Ok(s.Handle(ctx, A("{}")))), (std::vector<std::string>{"d", "e", "f"}));
}

// Two registries set up separately must reach one list: an entry created through the first is read
// through the second.
TEST(Todo, EveryRegistrationSharesTheProcessList) {
  fc::mcp::ToolRegistry one, two;
  RegisterProductivityTools(&one, {});
  RegisterProductivityTools(&two, {});
  auto ctx = Context::Background();
  ASSERT_TRUE(one.CallTool(ctx, "todo", A(R"({"operation":"create","title":"shared","id":"shared-entry"})")));
  // Asks for the lineage of one id instead of the whole list, so other entries in the shared store
  // cannot affect the check.
  auto listed = two.CallTool(ctx, "todo", A(R"({"operation":"lineage","id":"shared-entry"})"));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(listed->dump().find("shared"), std::string::npos) << listed->dump();
  // The shared store outlives this test, so the entry is taken out again.
  ASSERT_TRUE(two.CallTool(ctx, "todo", A(R"({"operation":"delete","id":"shared-entry"})")));
}

// A scripted model client. Complete records what it was called with, then returns fail if that is
// set and otherwise answer. The records are overwritten by each call, so a test sees the latest
// one.
class FakeLLM : public ports::LLMClient {
 public:
  std::string answer;
  std::optional<Error> fail;
  ports::LLMRequest last;
  std::string route;
  std::optional<std::chrono::steady_clock::duration> deadline_in;

  Result<ports::LLMResponse> Complete(const Context& ctx, const ports::LLMRequest& req) override {
    last = req;
    route = llmctx::FromCtx(ctx);
    // Stored as time left, because a test can check a span against fixed bounds but not an
    // absolute point in time.
    if (auto d = ctx.Deadline()) deadline_in = *d - std::chrono::steady_clock::now();
    if (fail) return Fail(*fail);
    return ports::LLMResponse{.content = answer};
  }
  int64_t EstimateTokens(std::string_view) override { return 0; }
  Result<std::vector<ports::ModelInfo>> ListModels(const Context&) override { return std::vector<ports::ModelInfo>{}; }
  Result<Receiver<ports::LLMChunk>> StreamComplete(const Context&, const ports::LLMRequest&) override {
    return Fail("not used");
  }
};

TEST(Translate, CallsTheModelAndReadsItsAnswer) {
  FakeLLM llm;
  auto ctx = Context::Background();
  // The four answers are plain JSON with an extra key, which is dropped; fenced JSON; JSON without
  // a language, which gives an empty one; and plain text, which comes back with its line break and
  // the source "auto".
  struct Case {
    const char* answer;
    Json want;
  } cases[] = {
      {R"({"translated":"Hallo","detected_lang":"en","extra":1})", {{"translated", "Hallo"}, {"detected_lang", "en"}}},
      {"```json\n{\"translated\": \"Hallo\", \"detected_lang\": \"en\"}\n```",
       {{"translated", "Hallo"}, {"detected_lang", "en"}}},
      {"  {\"translated\":\"Hallo\"}  ", {{"translated", "Hallo"}, {"detected_lang", ""}}},
      {"Hallo Welt\n", {{"translated", "Hallo Welt\n"}, {"detected_lang", "auto"}}},
  };
  for (const auto& c : cases) {
    llm.answer = c.answer;
    Json got = Ok(toolTranslate(ctx, A(R"({"text":"Hello","to":"de"})"), &llm, "m1", nullptr));
    EXPECT_EQ(got, c.want) << c.answer;
  }
  // From here on the checks look at the request of the last case; all four cases send the same
  // arguments.
  EXPECT_EQ(llm.last.model, "m1");
  EXPECT_DOUBLE_EQ(llm.last.temperature, 0.3);
  EXPECT_EQ(llm.last.max_tokens, 4096);
  ASSERT_TRUE(llm.last.messages && llm.last.messages->size() == 1);
  EXPECT_EQ((*llm.last.messages)[0].role, "user");
  EXPECT_EQ((*llm.last.messages)[0].content,
            "Translate the following text to de. Auto-detect the source language.\n\nText to translate:\nHello\n\n"
            "Respond ONLY with a JSON object: {\"translated\": \"<translated text>\", \"detected_lang\": \"<detected "
            "language code>\"}");
  EXPECT_EQ(llm.route, "translate");
  ASSERT_TRUE(llm.deadline_in);
  // The limit is 60 seconds less the time already spent when the client was called. The lower
  // bound leaves five seconds for a slow run.
  EXPECT_GT(*llm.deadline_in, std::chrono::seconds(55));
  EXPECT_LE(*llm.deadline_in, std::chrono::seconds(60));

  // Source language and style, and the model from the context function.
  llm.answer = "not json";
  // Uses the other argument names content and from. The model function sees the route already set,
  // so its "by-translate" must win over "m1".
  Json got = Ok(toolTranslate(ctx, A(R"({"content":"Bonjour","target_lang":"en","from":"fr","style":"casual"})"), &llm,
                              "m1", [](const Context& c) { return "by-" + llmctx::FromCtx(c); }));
  EXPECT_EQ(got, (Json{{"translated", "not json"}, {"detected_lang", "fr"}}));
  EXPECT_EQ(llm.last.model, "by-translate");
  EXPECT_TRUE((*llm.last.messages)[0].content.starts_with(
      "Translate the following text to en. Source language: fr. Style: casual.\n\nText to translate:\nBonjour"));
}

TEST(Translate, Errors) {
  FakeLLM llm;
  auto ctx = Context::Background();
  // Returns "ok" for a success, so a missing error shows up as a plain text mismatch.
  auto err = [&](ports::LLMClient* c, const char* args, std::string model) {
    auto r = toolTranslate(ctx, A(args), c, model, nullptr);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err(nullptr, R"({"text":"a","to":"de"})", "m"), "translate disabled: LLMClient not configured");
  EXPECT_EQ(err(&llm, R"({"text":"a"})", "m"), "text and target_lang are required");
  // A number as text is not converted; it counts as absent.
  EXPECT_EQ(err(&llm, R"({"text":7,"to":"de"})", "m"), "text and target_lang are required");
  EXPECT_EQ(err(&llm, R"({"text":"a","to":"de"})", ""),
            "translate model is empty: productivity translate not configured");
  llm.answer = "";
  EXPECT_EQ(err(&llm, R"({"text":"a","to":"de"})", "m"), "LLM returned empty response");
  static const Error kDown = Error::Sentinel("service down");
  llm.fail = kDown;
  // answer is still empty here, but fail comes first in the fake, so the error is the service's.
  auto r = toolTranslate(ctx, A(R"({"text":"a","to":"de"})"), &llm, "m", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM translation failed: service down");
  // The wrapped error must still be recognizable as its cause, not only carry its text.
  EXPECT_TRUE(IsError(r.error(), kDown));
}

TEST(Conversions, BrowserToIntBase64AndPathSafety) {
  // Numbers lose their fraction toward zero, so -3.9 gives -3. Text may have blanks around it but
  // must be a whole number: "1.5" gives 0, not 1. Other kinds, such as true and null, give 0.
  struct IntCase {
    const char* json;
    int64_t want;
  } ints[] = {{"42", 42}, {"-3.9", -3}, {"\" 17 \"", 17}, {"\"1.5\"", 0}, {"\"x\"", 0}, {"true", 0}, {"null", 0}};
  for (const auto& c : ints) EXPECT_EQ(browserToInt(A(c.json)), c.want) << c.json;
  EXPECT_EQ(base64StdEncode("ab"), "YWI=");
  // The length is given because the first byte is NUL and would otherwise end the string.
  EXPECT_EQ(base64StdEncode(std::string("\0\xff", 2)), "AP8=");
  // "/etcetera" is refused because the blocked directories are matched as plain prefixes, and
  // "notes..md" because two dots in a row are refused anywhere in the path.
  struct PathCase {
    const char* path;
    bool safe;
  } paths[] = {{"/tmp/work/a", true}, {"/etc/passwd", false}, {"/etcetera", false}, {"/root", false},
               {"/proc/self", false}, {"/tmp/../x", false},   {"notes..md", false}, {"/home/u/x", true}};
  for (const auto& c : paths) EXPECT_EQ(isPathSafe(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace tovarin::tools
