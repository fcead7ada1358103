/*
 * Checks tool selection from outside: a fake runner supplies the tool list, a fake selector
 * answers from tables, and the tests compare the definitions that come out, the selector calls
 * made on the way and the captured log lines. The strategy name is not returned by the selection,
 * so it is read back from the JSON of its log line. The extra core tools are state shared by the
 * whole process, which is why the fixture sets them before each selection test and clears them
 * afterwards. The remaining tests feed tables of inputs to the keyword, model guide and
 * description helpers, with values placed on either side of each limit.
 */
#include "fc/round_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// The name is copied into the first two fields, and the description is derived from it so that a
// test can tell whose text arrived. The default schema is an empty object, which counts as a
// schema; a test that wants a tool without one passes a null SortedJson instead.
ToolInfo Info(std::string name, SortedJson schema = SortedJson::object()) {
  return ToolInfo{name, "about " + name, std::move(schema)};
}

// Implements the detail list beside the runner interface, which is what makes its tools eligible.
// The list is returned in constructor order, duplicates included, so a test sets the runner's
// order by the order it writes.
class ListingRunner : public ToolRunner, public ToolDetailLister {
 public:
  explicit ListingRunner(std::vector<ToolInfo> tools) : tools_(std::move(tools)) {}
  ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override { return {}; }
  std::vector<ToolInfo> ListToolDetails() override { return tools_; }

 private:
  std::vector<ToolInfo> tools_;
};

// Has no detail list, so selection has no source for names, descriptions or schemas and must come
// back empty.
class BlindRunner : public ToolRunner {
 public:
  ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override { return {}; }
};

// Answers from fixed tables and records what it was asked.
class FakeSelector : public tool::ToolSelector {
 public:
  // Leaves no entry in calls, so the expected call lists in the tests hold selections only.
  std::string GetStrategy(const Context&) override { return "direct_injection"; }
  Result<std::vector<tool::ToolSelection>> SelectTools(const Context& ctx, const std::string& query,
                                                       const std::vector<std::string>& history) override {
    // Both kinds of request go into one list under different prefixes, so a comparison also proves
    // their order: "task:schedule" before "tools:…" shows that the query search was the fallback.
    calls.push_back("tools:" + query);
    last_history = history;
    // Kept for after the call, when the test compares it with the clock.
    deadline = ctx.Deadline();
    return Selections(query_names);
  }
  Result<std::vector<tool::ToolSelection>> SelectToolsForTask(const Context& ctx, const std::string& type) override {
    calls.push_back("task:" + type);
    deadline = ctx.Deadline();
    // The call is recorded before it fails, so a test can see both that the type was asked for and
    // that its failure did not stop the other types.
    if (type == "file") return Fail("no files today");
    auto it = task_names.find(type);
    // A type missing from the table is a success with no tools, unlike the failure above.
    return Selections(it == task_names.end() ? std::vector<std::string>{} : it->second);
  }
  static std::vector<tool::ToolSelection> Selections(const std::vector<std::string>& names) {
    std::vector<tool::ToolSelection> out;
    // All picks carry the same score, so a score cannot account for the order of the definitions.
    // Empty names are passed on as they are, which one case of the strategy table relies on.
    for (const auto& n : names) out.push_back(tool::ToolSelection{n, std::nullopt, "x", 1.0});
    return out;
  }

  std::vector<std::string> query_names;
  std::map<std::string, std::vector<std::string>> task_names;
  std::vector<std::string> calls;
  std::vector<std::string> last_history;
  // Stays empty if the selector is never called or its context has no deadline.
  std::optional<SteadyTime> deadline;
};

// Keeps order and repeats, so comparing the result also catches a misplaced or doubled definition.
std::vector<std::string> Names(const std::vector<FCToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.function.name);
  return out;
}

// The selection line's record.
SortedJson LoggedSelection(const logging::ScopedPlainCapture& capture) {
  static constexpr std::string_view kPrefix = "[TP-WIRE-E2E] FC tool selection: ";
  // The capture may hold other lines, such as the one about task types, so the prefix picks the
  // record. The first match wins: a capture that spans several selections yields the earliest.
  for (const auto& line : capture.Lines()) {
    if (line.starts_with(kPrefix)) return SortedJson::parse(line.substr(kPrefix.size()));
  }
  // A non-fatal failure is used because the fatal assertions of GoogleTest need a function that
  // returns void. The test goes on with a null record.
  ADD_FAILURE() << "no selection line";
  return {};
}

class RoundToolsTest : public ::testing::Test {
 protected:
  // task_control thus belongs to the core set in each test of this fixture unless the test changes
  // it.
  void SetUp() override { SetExtraCoreTools({"task_control"}); }
  // The names would otherwise outlive the test and change the core set for whatever runs next in
  // the process.
  void TearDown() override { SetExtraCoreTools({}); }
};

// Walks each way a selection can end and ties it to its strategy name, definitions and selector
// calls. An empty calls list is a check too: with only core and bridge tools, or an empty list,
// the selector must not be asked although it is there.
TEST_F(RoundToolsTest, StrategyTable) {
  // A tool outside the core comes first, so the expected results show that core definitions lead
  // whatever the runner's order is. The tools after the core keep this order: picks of read_file
  // and web_search come out as web_search, read_file.
  const std::vector<ToolInfo> catalogue = {Info("web_search"), Info("spawn_worker"),      Info("read_file"),
                                           Info("calculator"), Info("ask_clarification"), Info("task_control"),
                                           Info("bash_exec")};
  struct Case {
    const char* label;
    std::vector<ToolInfo> tools;
    bool with_selector;
    std::string query;
    std::vector<std::string> query_names;
    std::string strategy;
    std::vector<std::string> names;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> core = {"spawn_worker", "ask_clarification", "task_control"};
  // Builds an expected result from a fresh copy of the core names, followed by the picks in
  // catalogue order.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> out = core;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"only core and bridge tools",
       {Info("tool_search"), Info("spawn_worker"), Info("ask_clarification"), Info("task_control")},
       true,
       "搜索一下",
       {},
       "core_only",
       core,
       {}},
      {"empty list", {}, true, "搜索", {}, "empty_details_core_only", {}, {}},
      {"no selector", catalogue, false, "搜索", {}, "nil_fallback_core_only", core, {}},
      {"one task type",
       catalogue,
       true,
       "帮我搜索一下天气",
       {},
       "task_type_map",
       plus({"web_search"}),
       {"task:search"}},
      {"two types, one failing",
       catalogue,
       true,
       "读取文件 然后搜索",
       {},
       "task_type_map",
       plus({"web_search"}),
       {"task:search", "task:file"}},
      {"types without tools fall back to the query",
       catalogue,
       true,
       "提醒我",
       {"calculator"},
       "semantic",
       plus({"calculator"}),
       {"task:schedule", "tools:提醒我"}},
      {"three types, no query search",
       catalogue,
       true,
       "用 python 读取文件 计算 json",
       {},
       "semantic",
       plus({"calculator", "bash_exec"}),
       {"task:file", "task:code", "task:data"}},
      {"no type: the query search",
       catalogue,
       true,
       "hello there",
       {"read_file", "web_search"},
       "semantic",
       plus({"web_search", "read_file"}),
       {"tools:hello there"}},
      {"nothing selected", catalogue, true, "hello", {}, "fallback_core_only", core, {"tools:hello"}},
      {"only empty names", catalogue, true, "hello", {"", ""}, "fallback_core_only_no_match", core, {"tools:hello"}},
      {"only unknown names", catalogue, true, "hello", {"no_such_tool"}, "semantic", core, {"tools:hello"}},
  };
  // Runner, selector and capture are new for each case, so calls and log lines cannot leak from
  // one row into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListingRunner runner(c.tools);
    FakeSelector selector;
    selector.query_names = c.query_names;
    // python_exec and json are not in the catalogue and must drop out: the three-type case asks
    // for file, which fails, code and data, and keeps only calculator and bash_exec. The empty
    // entry for schedule is what sends its case on to the query search.
    selector.task_names = {{"search", {"web_search"}},
                           {"code", {"bash_exec", "python_exec"}},
                           {"data", {"calculator", "json"}},
                           {"schedule", {}}};
    logging::ScopedPlainCapture capture;
    auto defs = selectFCToolDefsImpl(&runner, c.with_selector ? &selector : nullptr, c.query, {"earlier"}, false);
    EXPECT_EQ(Names(defs), c.names);
    EXPECT_EQ(selector.calls, c.calls);
    SortedJson logged = LoggedSelection(capture);
    EXPECT_EQ(logged["strategy"], c.strategy);
    // The logged count must agree with the definitions returned, not just with the expected names.
    EXPECT_EQ(logged["tool_count"], defs.size());
    EXPECT_EQ(logged["tool_names"], SortedJson(c.names));
  }
}

// One selection covers several rules at once. The picks start with calculator, repeat web_search
// and include a core tool and an unlisted one; the result keeps the runner's order, holds each
// name once and ends with the dispatch tool, which the selector did not pick.
TEST_F(RoundToolsTest, OrderDuplicatesAndDispatchTools) {
  // Receives the lines of the first two selections, which are not checked.
  logging::ScopedPlainCapture quiet;
  // web_search is listed twice as well as picked twice, so neither source of repeats may double
  // the definition. The null schema of read_file sets up the check on defs[3] below.
  ListingRunner runner({Info("web_search"), Info("spawn_worker"), Info("read_file", SortedJson()),
                        Info("ask_clarification"), Info("calculator"), Info("web_search"), Info("spawn_subagent")});
  FakeSelector selector;
  selector.query_names = {"calculator", "web_search", "web_search", "ask_clarification", "unknown_tool", "read_file"};
  auto defs = SelectMainFCToolDefs(&runner, &selector, "hello", {"h1", "h2"});
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"spawn_worker", "ask_clarification", "web_search", "read_file",
                                                   "calculator", "spawn_subagent"}));
  EXPECT_EQ(selector.last_history, (std::vector<std::string>{"h1", "h2"}));
  // A tool without an input schema gets an empty object schema.
  EXPECT_EQ(defs[3].function.parameters, SortedJson::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(defs[3].type, "function");
  EXPECT_EQ(defs[3].function.description, "about read_file");
  // The schema the runner did give, an empty object, is passed through without the type and
  // properties keys that are filled in for a missing one.
  EXPECT_EQ(defs[2].function.parameters, SortedJson::object());

  // A dispatch tool already selected is not appended again.
  selector.query_names = {"spawn_subagent"};
  EXPECT_EQ(Names(SelectMainFCToolDefs(&runner, &selector, "hello", {})),
            (std::vector<std::string>{"spawn_worker", "ask_clarification", "spawn_subagent"}));

  // Without a detail list there is nothing to offer.
  BlindRunner blind;
  logging::ScopedPlainCapture capture;  // the newest capture receives
  EXPECT_TRUE(SelectMainFCToolDefs(&blind, &selector, "hello", {}).empty());
  EXPECT_EQ(LoggedSelection(capture)["strategy"], "no_detailer_core_only");
  // A null runner is treated like one without a detail list, even though a selector is present.
  EXPECT_TRUE(SelectMainFCToolDefs(nullptr, &selector, "hello", {}).empty());
}

TEST_F(RoundToolsTest, CoreSetFollowsExtraCoreTools) {
  ListingRunner runner({Info("task_control"), Info("spawn_worker"), Info("other_tool")});
  // The order is the runner's, not that of the core set: task_control comes first here although
  // extra names join after the fixed ones.
  EXPECT_EQ(Names(buildCoreDefs(&runner)), (std::vector<std::string>{"task_control", "spawn_worker"}));
  EXPECT_FALSE(hasDeferrableTools({Info("task_control"), Info("tool_call")}));
  // Takes effect at the next call, without rebuilding the runner. task_control now lies outside
  // the core and so becomes deferrable, while tool_call counts neither before nor after.
  SetExtraCoreTools({});
  EXPECT_EQ(Names(buildCoreDefs(&runner)), (std::vector<std::string>{"spawn_worker"}));
  EXPECT_TRUE(hasDeferrableTools({Info("task_control"), Info("tool_call")}));
}

TEST_F(RoundToolsTest, SelectionRunsOnItsOwnBoundedContext) {
  ListingRunner runner({Info("web_search"), Info("spawn_worker")});
  FakeSelector selector;
  logging::ScopedPlainCapture capture;
  // Read before the selection starts, so it cannot be later than the moment the 30 second limit
  // begins to run.
  auto before = std::chrono::steady_clock::now();
  // No context is passed in, so a deadline seen by the selector can only have been set inside the
  // selection.
  selectFCToolDefsImpl(&runner, &selector, "hello", {}, true);
  ASSERT_TRUE(selector.deadline.has_value());
  // One second below the limit leaves slack at the lower end. The upper bound needs none, since
  // its clock is read after the selection.
  EXPECT_GE(*selector.deadline, before + std::chrono::seconds(29));
  EXPECT_LE(*selector.deadline, std::chrono::steady_clock::now() + kToolSelectionTimeout);
}

TEST_F(RoundToolsTest, LogLinesCarryNoUserText) {
  ListingRunner runner({Info("web_search"), Info("spawn_worker")});
  FakeSelector selector;
  // Mixes a secret with a search keyword, so the text passes through both the keyword step and the
  // selection before the log is examined.
  const std::string query = "我的密码是 hunter2，帮我搜索一下";
  logging::ScopedPlainCapture capture;
  selectFCToolDefsImpl(&runner, &selector, query, {}, false);
  // Looks at all captured lines, not only the selection record, since other steps log about the
  // query too.
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  SortedJson logged = LoggedSelection(capture);
  // The length counts UTF-8 bytes, not characters.
  EXPECT_EQ(logged["query_len"], query.size());
  EXPECT_EQ(logged["query_sha8"], SHA8(query));
  EXPECT_FALSE(logged.contains("query_preview"));
  // The task-type line is the first one written, ahead of the selection line.
  EXPECT_EQ(capture.Lines().front(),
            "[TP-88] queryToTaskTypes: query_len=" + std::to_string(query.size()) + " taskTypes=[search]");
}

// Types come out in table order, not in the order of the message: PYTHON stands before FILE in the
// text, yet file precedes code. The capitals also show that case does not matter.
TEST(QueryToTaskTypes, KeywordTable) {
  struct Case {
    std::string query;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"hello", {}},
      {"搜索", {"search"}},
      {"Run PYTHON on this FILE", {"file", "code"}},
      {"把代码的计算结果存到知识库，再发邮件", {"code", "data", "knowledge", "comm"}},
      {"spawn a 子 agent on github", {"agent", "integration"}},
      {"会话 and persona and the DAG", {"session", "skill", "persona"}},
  };
  for (const auto& c : cases) EXPECT_EQ(queryToTaskTypes(c.query), c.types) << c.query;
}

// The family name may be in any case and anywhere in the model name, as in "models/GEMINI-pro".
TEST(ModelFamilyGuide, Families) {
  EXPECT_EQ(modelFamilyGuide("DeepSeek-V3"),
            "[MODEL_GUIDE]\nfamily=deepseek | must_call_tools=true | min_tools_per_round=1 | avoid=describe_only\n");
  EXPECT_EQ(modelFamilyGuide("models/GEMINI-pro"),
            "[MODEL_GUIDE]\nfamily=gemini | use_function_call=true | avoid=text_instead_of_tool\n");
  EXPECT_EQ(modelFamilyGuide("claude-3"),
            "[MODEL_GUIDE]\nfamily=claude | leverage_function_call=true | avoid=text_when_tool_available\n");
  EXPECT_EQ(modelFamilyGuide("gemini-deepseek-mix"), modelFamilyGuide("deepseek"));  // deepseek is tested first
  EXPECT_EQ(modelFamilyGuide("tovarin-flash"), "");
}

TEST(TruncateToolDesc, ByteCases) {
  std::string head18(18, 'a');
  // One byte over the limit of 60, so it is cut; the 60-byte string in the table is its
  // counterpart and stays whole.
  std::string ascii61(61, 'b');
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {head18 + "。rest of it", head18 + "。"},                     // 21 bytes kept
      {std::string(79, 'c') + "。x", std::string(79, 'c') + "。"},  // last offset that counts
      {std::string(80, 'c') + "。x", std::string(60, 'c') + "…"},   // too far: cut at 60
      {"。starts with a stop", "。starts with a stop"},             // no full stop, short
      {ascii61, std::string(60, 'b') + "…"},
      {std::string(60, 'd'), std::string(60, 'd')},
      // Never half a character: 59 bytes then a 3-byte one is cut before it.
      {std::string(59, 'e') + "字字", std::string(59, 'e') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateToolDesc(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovarin::fc
