// The callable-tool registry: replacement on re-registration, the profile
// filter, searches, running by name whatever the listing says, the copy
// between registries and the JSON forms.
#include "fc/mcp/tool_registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/record.hpp"

namespace tovarin::fc::mcp {
namespace {

// The text is captured by value, so the handler stays valid after this function returns.
ToolHandler Answer(std::string text) {
  return [text](const Context&, const SortedJson&) -> Result<Json> { return Json(text); };
}

// Keeps the order of the input, so comparisons against its result check the sorting as well as the
// selection.
std::vector<std::string> Names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// The level is arbitrary, because the registry's filter looks at the two lists alone.
Profile MakeProfile(std::optional<std::vector<std::string>> allow, std::optional<std::vector<std::string>> block) {
  return Profile{ProfileLevel::kProfileCoding, std::move(allow), std::move(block)};
}

// All three labels are set first, so that the second registration has something to lose in each of
// them.
TEST(ToolRegistryTest, RegisteringANameAgainReplacesTheWholeTool) {
  ToolRegistry reg;
  reg.RegisterTool("t", "first", Answer("one"), SortedJson{{"type", "object"}});
  ASSERT_TRUE(reg.SetToolset("t", "core"));
  ASSERT_TRUE(reg.SetTags("t", {"x"}));
  ASSERT_TRUE(reg.SetHidden("t", true));

  reg.RegisterTool("t", "second", Answer("two"), SortedJson());
  EXPECT_EQ(reg.Count(), 1);
  EXPECT_FALSE(reg.IsHidden("t"));
  EXPECT_TRUE(reg.ToolsetMap().empty());
  auto listed = reg.ListTools();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].description, "second");
  // The tags must be absent and not merely empty, since the JSON form writes absent tags as null.
  EXPECT_FALSE(listed[0].tags.has_value());
  EXPECT_EQ(*reg.CallTool(Context(), "t", SortedJson::object()), Json("two"));

  // No name or no handler: nothing is registered.
  reg.RegisterTool("", "x", Answer("x"), SortedJson());
  // A default-constructed ToolHandler holds no function, which is what the registry tests for.
  reg.RegisterTool("none", "x", ToolHandler(), SortedJson());
  EXPECT_EQ(reg.Count(), 1);
  EXPECT_FALSE(reg.Has("none"));
}

// The same four tools are listed under different profiles. Tool c has an empty toolset, so of
// these profiles only the wildcard one admits it, and d differs from a in letter case alone.
TEST(ToolRegistryTest, ProfileFilterDecidesTheListing) {
  struct Case {
    std::string name;
    std::optional<Profile> profile;
    std::vector<std::string> listed;
  };
  // Tools: a (core), b (exec), c (no toolset), d (Core, letter case differs).
  const std::vector<Case> cases = {
      {"no profile lists all", std::nullopt, {"a", "b", "c", "d"}},
      {"wildcard beats the blocklist",
       MakeProfile(std::vector<std::string>{"*"}, std::vector<std::string>{"core"}),
       {"a", "b", "c", "d"}},
      {"two asterisks are no wildcard", MakeProfile(std::vector<std::string>{"**", "exec"}, std::nullopt), {"b"}},
      {"an asterisk after a blank is no wildcard", MakeProfile(std::vector<std::string>{" *"}, std::nullopt), {}},
      {"allowed and blocked is not listed",
       MakeProfile(std::vector<std::string>{"core", "exec"}, std::vector<std::string>{"exec"}),
       {"a"}},
      {"the allowlist is case-sensitive", MakeProfile(std::vector<std::string>{"Core"}, std::nullopt), {"d"}},
      {"an empty allowlist lists nothing", MakeProfile(std::vector<std::string>{}, std::nullopt), {}},
      {"absent lists list nothing", MakeProfile(std::nullopt, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    // A new registry for each case is needed because a profile, once set, can be replaced but not
    // removed, and the first case has to run without one.
    ToolRegistry reg;
    for (const char* n : {"a", "b", "c", "d"}) reg.RegisterTool(n, std::string("tool ") + n, Answer(n), SortedJson());
    ASSERT_TRUE(reg.SetToolset("a", "core"));
    ASSERT_TRUE(reg.SetToolset("b", "exec"));
    ASSERT_TRUE(reg.SetToolset("d", "Core"));
    if (c.profile) reg.SetProfile(*c.profile);
    EXPECT_EQ(Names(reg.ListTools()), c.listed) << c.name;
    // An empty query matches everything, so the search must agree with the listing under each
    // profile.
    EXPECT_EQ(Names(reg.SearchTools("")), c.listed) << c.name;
    // Every tool still runs by name, and counts.
    EXPECT_EQ(*reg.CallTool(Context(), "c", SortedJson()), Json("c")) << c.name;
    // The count ignores the profile: it stays 4 even where nothing is listed.
    EXPECT_EQ(reg.Count(), 4) << c.name;
  }
}

// One visible and one hidden tool go through every lookup, to separate those that honour the flag
// from those that ignore it.
TEST(ToolRegistryTest, HiddenToolsAreUnlistedButKnownCountedAndCallable) {
  ToolRegistry reg;
  reg.RegisterTool("visible", "v", Answer("v"), SortedJson());
  reg.RegisterTool("secret", "s", Answer("s"), SortedJson());
  ASSERT_TRUE(reg.SetHidden("secret", true));
  ASSERT_TRUE(reg.SetToolset("secret", "ops"));

  EXPECT_EQ(Names(reg.ListTools()), std::vector<std::string>{"visible"});
  EXPECT_EQ(Names(reg.SearchToolsWithHidden("", false)), std::vector<std::string>{"visible"});
  // "secret" comes first although it was registered second, because results are sorted by name.
  EXPECT_EQ(Names(reg.SearchToolsWithHidden("", true)), (std::vector<std::string>{"secret", "visible"}));
  EXPECT_TRUE(reg.IsHidden("secret"));
  // An unknown name answers false, the same as a visible tool; Has is what tells the two apart.
  EXPECT_FALSE(reg.IsHidden("unknown"));
  EXPECT_TRUE(reg.Has("secret"));
  EXPECT_EQ(reg.Count(), 2);
  EXPECT_EQ(reg.ToolsetMap(), (std::map<std::string, std::string>{{"secret", "ops"}}));
  EXPECT_EQ(*reg.CallTool(Context(), "secret", SortedJson()), Json("s"));
}

// The word "write" is planted in one tool's description, in capitals, and in another's tags, so a
// search that looked at tags would return two names.
TEST(ToolRegistryTest, SearchesMatchNameOrDescriptionWithoutLetterCase) {
  ToolRegistry reg;
  reg.RegisterTool("file", "Read and WRITE files", Answer(""), SortedJson());
  reg.RegisterTool("web_search", "搜索网页", Answer(""), SortedJson());
  reg.RegisterTool("tagged", "nothing here", Answer(""), SortedJson());
  ASSERT_TRUE(reg.SetTags("tagged", {"write"}));
  ASSERT_TRUE(reg.SetToolset("file", "core"));
  ASSERT_TRUE(reg.SetToolset("web_search", "search"));

  EXPECT_EQ(Names(reg.SearchTools("write")), std::vector<std::string>{"file"});  // tags are not searched
  EXPECT_EQ(Names(reg.SearchTools("WEB_")), std::vector<std::string>{"web_search"});
  // Text outside ASCII has to survive the lower-casing on both sides for this match to work.
  EXPECT_EQ(Names(reg.SearchTools("网页")), std::vector<std::string>{"web_search"});
  // The stored label is "core": the toolset argument ignores letter case, unlike the lists of a
  // profile.
  EXPECT_EQ(Names(reg.SearchToolsWithToolset("", "CORE", false)), std::vector<std::string>{"file"});
  // Both conditions must hold for the same tool: "file" matches the query but is in "core", and
  // "web_search" is in the right toolset but does not contain "write".
  EXPECT_TRUE(reg.SearchToolsWithToolset("write", "search", false).empty());
  EXPECT_TRUE(reg.SearchTools("write  ").empty());  // no trimming
}

// The expected texts pin the quoting: a quote inside the name is escaped, while Chinese characters
// stay readable.
TEST(ToolRegistryTest, UnknownNamesFailWithTheQuotedName) {
  ToolRegistry reg;
  EXPECT_EQ(reg.SetToolset("no\"pe", "x").error().message(), "tool \"no\\\"pe\" not found");
  EXPECT_EQ(reg.SetTags("nope", {}).error().message(), "tool \"nope\" not found");
  EXPECT_EQ(reg.SetHidden("nope", true).error().message(), "tool \"nope\" not found");
  EXPECT_EQ(reg.CallTool(Context(), "工具", SortedJson()).error().message(), "tool \"工具\" not found");
  reg.Unregister("nope");  // ignored
  EXPECT_EQ(reg.Count(), 0);
}

// Two ways of failing are compared: an error the handler returns keeps its identity, and an
// exception becomes a new error that names the tool.
TEST(ToolRegistryTest, HandlerErrorsPassUnchangedAndThrowsBecomeErrors) {
  ToolRegistry reg;
  const Error cause = Error::Sentinel("boom");
  reg.RegisterTool(
      "fails", "", [&](const Context&, const SortedJson&) -> Result<Json> { return Fail(cause); }, SortedJson());
  reg.RegisterTool(
      "throws", "", [](const Context&, const SortedJson&) -> Result<Json> { throw std::runtime_error("bad index"); },
      SortedJson());
  auto failed = reg.CallTool(Context(), "fails", SortedJson());
  ASSERT_FALSE(failed);
  // Compares with the sentinel itself and not with its text, so callers can still recognise a
  // handler's own errors after CallTool.
  EXPECT_TRUE(IsError(failed.error(), cause));
  auto thrown = reg.CallTool(Context(), "throws", SortedJson());
  ASSERT_FALSE(thrown);
  // The exception's what() text follows the quoted tool name and the word "panic".
  EXPECT_EQ(thrown.error().message(), "tool \"throws\" panic: bad index");
}

// The handler captures the registry that holds it, so it can register a tool and take the count in
// the middle of its own call.
TEST(ToolRegistryTest, HandlersRunOutsideTheLock) {
  auto reg = std::make_shared<ToolRegistry>();
  // A tool that changes the registry while it runs would deadlock if the
  // lookup's lock were still held.
  reg->RegisterTool(
      "installer", "",
      [reg](const Context&, const SortedJson&) -> Result<Json> {
        reg->RegisterTool("installed", "", Answer("new"), SortedJson());
        return Json(reg->Count());
      },
      SortedJson());
  // Two tools are counted from inside the handler: the installer itself and the one it has just
  // added.
  EXPECT_EQ(*reg->CallTool(Context(), "installer", SortedJson()), Json(2));
  reg->Unregister("installer");  // breaks the handler's reference cycle
}

// Two sources are copied into a registry that already holds a tool of its own. Both define
// "shared", so the order of the copies decides which version stays.
TEST(RegisterAllTest, CopiesToolsWithTheirLabelsAndTheLaterSourceWins) {
  ToolRegistry chat, supervisor, server;
  chat.RegisterTool("shared", "chat version", Answer("chat"), SortedJson());
  chat.RegisterTool("only_chat", "c", Answer("c"), SortedJson());
  ASSERT_TRUE(chat.SetToolset("only_chat", "core"));
  ASSERT_TRUE(chat.SetTags("only_chat", {"t1"}));
  ASSERT_TRUE(chat.SetHidden("only_chat", true));
  // An empty allowlist hides all of chat's tools from its listings, yet they must still be copied,
  // because RegisterAll walks the stored tools and not the listing.
  chat.SetProfile(MakeProfile(std::vector<std::string>{}, std::nullopt));
  supervisor.RegisterTool("shared", "supervisor version", Answer("supervisor"), SortedJson());
  ASSERT_TRUE(supervisor.SetToolset("shared", "supervisor"));
  server.RegisterTool("a2a", "agent", Answer("a2a"), SortedJson());

  RegisterAll(&server, &chat);
  // Runs after the chat copy, so the handler, description and toolset of "shared" are now the
  // supervisor's.
  RegisterAll(&server, &supervisor);
  RegisterAll(&server, &server);  // no-op, no deadlock
  RegisterAll(&server, nullptr);

  // Three names remain from four registrations: "a2a", "only_chat" and a single "shared".
  EXPECT_EQ(server.Count(), 3);
  EXPECT_FALSE(server.GetProfile().has_value());  // the profile is not copied
  EXPECT_EQ(*server.CallTool(Context(), "shared", SortedJson()), Json("supervisor"));
  EXPECT_TRUE(server.IsHidden("only_chat"));
  EXPECT_EQ(server.ToolsetMap(), (std::map<std::string, std::string>{{"only_chat", "core"}, {"shared", "supervisor"}}));
  // The query "c" also checks the replaced description: "chat version" would have matched,
  // "supervisor version" does not.
  auto hidden = server.SearchToolsWithHidden("c", true);
  ASSERT_EQ(Names(hidden), (std::vector<std::string>{"only_chat"}));
  EXPECT_EQ(hidden[0].tags, std::vector<std::string>{"t1"});
}

// Covers both ends of the optional fields: one tool has tags, a toolset and no schema, the other a
// schema only.
TEST(ToolDefTest, JsonFormNullTagsEmptyToolsetNoHiddenFlag) {
  ToolRegistry reg;
  reg.RegisterTool("b", "second", Answer(""), SortedJson{{"type", "object"}, {"properties", SortedJson::object()}});
  reg.RegisterTool("a", "first", Answer(""), SortedJson());
  ASSERT_TRUE(reg.SetTags("a", {"x"}));
  ASSERT_TRUE(reg.SetToolset("a", "core"));
  // The tools come out as a, b despite being registered as b, a, and the schema's keys are sorted
  // too: "properties" precedes "type" although it was given second.
  EXPECT_EQ(Dump(ToJson(reg.ListTools())),
            R"([{"name":"a","description":"first","inputSchema":null,"toolset":"core","tags":["x"]},)"
            R"({"name":"b","description":"second","inputSchema":{"properties":{},"type":"object"},"toolset":"",)"
            R"("tags":null}])");
}

// The cases cover both tables filled, "arguments" present but empty, "arguments" missing, and
// neither given.
TEST(ToolCallRequestTest, ArgumentsWinOnlyWhenTheyHoldSomething) {
  struct Case {
    std::string body;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {R"({"name":"t","args":{"a":1},"arguments":{"b":2}})", R"({"b":2})"},
      {R"({"name":"t","args":{"a":1},"arguments":{}})", R"({"a":1})"},
      {R"({"name":"t","args":{"a":1}})", R"({"a":1})"},
      {R"({"name":"t"})", R"({})"},
  };
  for (const auto& c : cases) {
    // Keys missing from the body leave their maps empty, so to ResolveArgs a missing "arguments"
    // looks the same as an empty one.
    auto req = FromJsonText<ToolCallRequest>(c.body);
    ASSERT_TRUE(req) << c.body;
    EXPECT_EQ(req->name, "t");
    // The last case expects {} and not null, so a handler gets an object even when the client sent
    // no arguments.
    EXPECT_EQ(Dump(req->ResolveArgs()), c.resolved) << c.body;
  }
  // Arguments that are not an object are refused.
  EXPECT_FALSE(FromJsonText<ToolCallRequest>(R"({"name":"t","arguments":"x"})"));
}

}  // namespace
}  // namespace tovarin::fc::mcp
