/*
 * Checks how a DAG node run as a sub-agent is turned into a request, a result and a stream of
 * events. The first tests replace the sub-agent executor with a scripted one, so that an outcome,
 * or the request built from a node, can be compared field by field. The fixture tests put the real
 * sub-agent executor and DAG engine on top of a scripted router; streams must be queued before the
 * run and in the order in which the nodes will ask for them. The last test overlaps two runs on
 * one node executor and checks that their events do not mix.
 */
#include "workflow/subagent_node_executor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "agent/context_keys.hpp"
#include "agent/subagent_executor.hpp"
#include "agent/subagent_testing.hpp"
#include "fc/model_adapter.hpp"
#include "fc/scripted_router.hpp"
#include "llm/router_llm_client.hpp"
#include "workflow/checkpoint.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/stream_testing.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;
using agent::SubagentResult;
using testing::Recorder;

// Builds a definition whose schema is an object without properties. The tests compare tools by
// name, so description and schema are the same for all of them.
fc::FCToolDef ToolDef(std::string name) {
  fc::FCToolDef d;
  d.function.name = std::move(name);
  d.function.description = "a tool";
  d.function.parameters = SortedJson{{"type", "object"}, {"properties", SortedJson::object()}};
  return d;
}

// Keeps the order of the list, so comparing with it checks the order of the tools as well as their
// presence.
std::vector<std::string> Names(const std::vector<fc::FCToolDef>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.function.name);
  return out;
}

// Arguments stay an empty object; between the calls built here only the name and the success flag
// differ, so the write counts in the expected metadata can depend on nothing else.
fc::ToolCallRec Call(std::string name, bool success) {
  return fc::ToolCallRec{.name = std::move(name), .args = SortedJson::object(), .success = success};
}

// Selector that answers with a fixed list of names, or with a fixed error, and remembers the
// queries it was asked. Names are passed on unchecked, so a test can select a tool that is not
// among the defaults.
class FakeSelector final : public fc::tool::ToolSelector {
 public:
  explicit FakeSelector(Result<std::vector<std::string>> names) : names_(std::move(names)) {}
  std::string GetStrategy(const Context&) override { return "fake"; }
  Result<std::vector<fc::tool::ToolSelection>> SelectTools(const Context&, const std::string& query,
                                                           const std::vector<std::string>& history) override {
    // Recorded before the error check below, so a selector that fails still shows that it was
    // asked.
    queries.push_back(query);
    // The node executor is expected to pass the task alone, with no conversation history.
    EXPECT_TRUE(history.empty());
    if (!names_) return Fail(names_.error());
    std::vector<fc::tool::ToolSelection> out;
    for (const auto& n : *names_) out.push_back(fc::tool::ToolSelection{.tool_name = n});
    return out;
  }
  // Selects nothing and records nothing. If the executor asked here instead of through
  // SelectTools, the check on queries would find the list empty and fail.
  Result<std::vector<fc::tool::ToolSelection>> SelectToolsForTask(const Context&, const std::string&) override {
    return std::vector<fc::tool::ToolSelection>{};
  }
  std::vector<std::string> queries;

 private:
  Result<std::vector<std::string>> names_;
};

// Sets id and name only. Dependencies, category and metadata keep their defaults, so a test adds
// just the entries it is about.
DAGNode PlanNode(std::string id, std::string name) {
  DAGNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  return n;
}

// ---- mapping a sub-agent's outcome ---------------------------------------------------------

TEST(SubagentNodeExecutor, OutcomeMapping) {
  // The counts in this text follow from the cases that use it: "a.md，b.md" declares 2 files, and
  // three_reads holds 3 calls, none of them a write.
  const std::string note = "声明产出 2 个文件但本次执行零写操作（工具调用 3 次，全部为只读）";
  const std::vector<fc::ToolCallRec> three_reads = {Call("read_file", true), Call("list_dir", true),
                                                    Call("read_file", true)};
  // The same three reads plus one write that failed, 4 calls in all. The case using it expects
  // write_call_count 1 and write_call_ok_count 0 with status SUCCESS: an attempted write is enough
  // to avoid the downgrade, even if it did not succeed.
  std::vector<fc::ToolCallRec> reads_and_failed_write = three_reads;
  reads_and_failed_write.push_back(Call("write_file", false));
  struct Case {
    std::string name;
    Result<SubagentResult> outcome;
    Json declared;  // metadata "declared_artifacts"; null: none
    std::string status;
    // Kept as Json because an empty text and null differ: a run that ended without text gives "",
    // while a runner that returned an error leaves the output null.
    Json output;
    std::string error;
    std::map<std::string, Json> meta;  // entries that must be there
    std::vector<std::string> absent;   // metadata keys that must not be
  };
  // Several cases set two signals at once to fix which one wins. A failed status beats
  // tool_call_failed, no progress beats the tool note, and a cancelled node keeps its own error
  // although it declared files and wrote none. A time-out depends on the text left behind: with
  // "partial text" it is PARTIAL_FAILED, without any it is FAILED. In the list ["a.md", 3] the
  // number is dropped, leaving ["a.md"].
  const std::vector<Case> cases = {
      {"completed", SubagentResult{.reason = "completed", .status = agent::SubagentSuccess, .output = "done"},
       nullptr, "SUCCESS", "done", "", {{"subagent_status", "success"}, {"reason", "completed"}},
       {"declared_artifacts", "tool_call_failed"}},
      {"failed status wins over a tool failure",
       SubagentResult{.reason = "completed", .status = agent::SubagentFailed, .tool_call_failed = true},
       nullptr, "FAILED", "", "subagent 执行失败", {{"tool_call_failed", true}}, {}},
      {"reason error keeps the partial text and the error",
       SubagentResult{.partial_result = "half", .reason = "error", .error = "boom"}, nullptr, "FAILED", "half",
       "boom", {{"subagent_error", "boom"}}, {}},
      {"tool failure", SubagentResult{.reason = "completed", .output = "x", .tool_call_failed = true,
                                      .tool_failure_note = "工具 web_search 失败"},
       nullptr, "PARTIAL_FAILED", "x", "工具 web_search 失败", {{"tool_failure_note", "工具 web_search 失败"}}, {}},
      {"no progress beats the tool note",
       SubagentResult{.reason = "completed", .tool_call_failed = true, .tool_failure_note = "n",
                      .no_progress_degraded = true},
       nullptr, "PARTIAL_FAILED", "",
       "FC 循环连续多轮零产出（noProgress 降级）：模型未返回内容且未调用任何工具，节点无有效产出",
       {{"no_progress_degraded", true}}, {}},
      {"time-out with partial text",
       SubagentResult{.partial_result = "partial text", .completed_turns = 2, .reason = "timeout"}, nullptr,
       "PARTIAL_FAILED", "partial text",
       "节点超时被中断（reason=timeout，已完成 2 轮）：超时预算耗尽（非工具问题）；上游单轮延迟偏高时应上调节点超时，而不是重试",
       {{"completed_turns", 2}}, {}},
      {"time-out without text", SubagentResult{.reason = "timeout"}, nullptr, "FAILED", "", "subagent 执行失败", {},
       {}},
      {"time-out without text, with an error", SubagentResult{.reason = "timeout", .error = "deadline"}, nullptr,
       "FAILED", "", "deadline", {}, {}},
      {"round limit", SubagentResult{.completed_turns = 4, .reason = "max_rounds", .output = "so far"}, nullptr,
       "PARTIAL_FAILED", "so far", "节点达轮次上限被截断（reason=max_rounds，已完成 4 轮）", {}, {}},
      {"unknown reason counts as success", SubagentResult{.reason = "whatever", .output = "y"}, nullptr, "SUCCESS",
       "y", "", {}, {}},
      {"declared files, three read-only calls",
       SubagentResult{.reason = "completed", .output = "report", .tool_calls = three_reads}, "a.md，b.md",
       "PARTIAL_FAILED", "report", note,
       {{"declared_artifacts", Json::array({"a.md", "b.md"})},
        {"declared_artifacts_missing", true},
        {"artifact_failure_note", note},
        {"tool_call_count", 3},
        {"write_call_count", 0}},
       {}},
      {"declared files, one failed write",
       SubagentResult{.reason = "completed", .output = "report", .tool_calls = reads_and_failed_write},
       "a.md，b.md", "SUCCESS", "report", "",
       {{"declared_artifacts", Json::array({"a.md", "b.md"})}, {"write_call_count", 1}, {"write_call_ok_count", 0}},
       {"declared_artifacts_missing", "artifact_failure_note"}},
      {"declared files on a node already partly failed",
       SubagentResult{.reason = "cancelled", .output = "bit", .tool_calls = three_reads}, Json::array({"a.md", 3}),
       "PARTIAL_FAILED", "bit", "节点被取消（reason=cancelled，已完成 0 轮）",
       {{"declared_artifacts", Json::array({"a.md"})}}, {"declared_artifacts_missing"}},
      {"runner error", Fail("spec.Task 不能为空"), nullptr, "FAILED", nullptr,
       "SubagentExecutor 调用失败: spec.Task 不能为空", {{"max_turns", 0}, {"executor", "subagent"}},
       {"reason", "tool_call_count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner and executor for each case, so an outcome left unused by one case cannot be
    // handed to the next.
    auto runner = std::make_shared<agent::testing::ScriptedExecutor>();
    runner->Add(c.outcome);
    auto exec = NewSubagentNodeExecutor(runner);
    DAGNode node = PlanNode("n1", "写报告");
    // The key is left out altogether for a null, so these cases test a node without the entry and
    // not one whose entry is null.
    if (!c.declared.is_null()) node.metadata["declared_artifacts"] = c.declared;
    auto r = exec->ExecuteNode(Context(), node, {});
    // Two layers are checked before the double dereference: the Result, then the optional inside
    // it. The runner error case passes here too, because that failure is reported as a FAILED node
    // result and not as an error of the call.
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    const NodeResult& got = **r;
    EXPECT_EQ(got.node_id, "n1");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.tokens_used, 0);
    for (const auto& [k, v] : c.meta) {
      // Uses find because got is const, and so that a missing key is reported by name; the
      // assertion must come before the iterator is read.
      auto it = got.metadata.find(k);
      ASSERT_NE(it, got.metadata.end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
    for (const auto& k : c.absent) EXPECT_EQ(got.metadata.count(k), 0u) << k;
    // Must hold before logs[0] is read below. It also fixes that a run leaves exactly one log
    // line, whether it succeeded or not.
    ASSERT_EQ(got.logs.size(), 1u);
    // True when the runner returned a result at all, including one that describes a failed run.
    // Only an error from the runner itself takes the other branch.
    if (c.outcome) {
      EXPECT_EQ(got.logs[0], fmt::format("[subagent_node_executor] run done: reason={} turns={}", c.outcome->reason,
                                         c.outcome->completed_turns));
    } else {
      EXPECT_EQ(got.logs[0], "[subagent_node_executor] run error: spec.Task 不能为空");
    }
  }
}

TEST(SubagentNodeExecutor, WithoutARunnerEveryNodeIsAPlaceholder) {
  auto exec = NewSubagentNodeExecutor(nullptr);
  // Shared by both passes of the loop. The plain call has no callback to fill it, so the single
  // entry expected at the end must come from the streamed call, which emits the placeholder text
  // once.
  std::vector<std::string> emitted;
  for (bool streamed : {false, true}) {
    auto r = streamed ? exec->ExecuteNodeStreaming(Context(), PlanNode("n", "x"), {},
                                                   [&](const NodeStreamEvent& ev) {
                                                     emitted.push_back(ev.content);
                                                     return Ok();
                                                   })
                      : exec->ExecuteNode(Context(), PlanNode("n", "x"), {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, "SUCCESS");
    EXPECT_EQ((*r)->output, "[noop] SubagentNodeExecutor runner 未注入，返回占位结果");
    // Compares the whole map, so an additional metadata key would fail here. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((*r)->metadata, (std::map<std::string, Json>{{"degraded", true}, {"executor", "subagent"}}));
    EXPECT_EQ((*r)->duration_ms, 0);
  }
  EXPECT_EQ(emitted, std::vector<std::string>{"[noop] SubagentNodeExecutor runner 未注入，返回占位结果"});
}

// ---- the run request --------------------------------------------------------------------------

TEST(SubagentNodeExecutor, PlanNodeSpec) {
  auto exec = NewSubagentNodeExecutor(std::make_shared<agent::testing::ScriptedExecutor>());
  DAGNode node = PlanNode("t2", "写报告");
  node.category = "llm";
  // The input and output entries become lines of the task, while the executor entry must not show
  // up in it. Without a "task" entry the text starts with the node's name, and without a "role"
  // entry the role is the category.
  node.metadata = {{"input_spec", "调研笔记"}, {"output_spec", "一份 markdown 报告"}, {"executor", "subagent"}};
  // One byte over the limit: 2000 of the 2001 bytes are kept and the truncation mark is appended.
  NodeResult up1{.node_id = "t1", .status = "SUCCESS", .output = std::string(2001, 'x')};
  // Has both an error and an output, to fix that the error line comes first. The object {"k":1} is
  // written as map[k:1], not as JSON. The results are numbered in the order given, so t1 is
  // upstream 1 and t0 upstream 2.
  NodeResult up2{.node_id = "t0", .status = "FAILED", .output = Json{{"k", 1}}, .error = "坏了"};
  // The model of the request comes from the call context, not from the node; the second buildSpec
  // below uses a plain context and expects an empty model.
  const Context ctx = agent::WithUserModel(Context(), "my-model");
  agent::SubagentSpec spec = exec->buildSpec(ctx, node, {up1, up2});
  EXPECT_EQ(spec.task, "写报告\n输入要求: 调研笔记\n输出要求: 一份 markdown 报告");
  EXPECT_EQ(spec.role, "llm");
  EXPECT_EQ(spec.model, "my-model");
  EXPECT_EQ(spec.timeout, std::chrono::minutes(30));
  EXPECT_EQ(spec.max_turns, 0);
  EXPECT_TRUE(spec.system_prompt.empty());
  EXPECT_EQ(spec.context, "上游节点结果:\n[上游 1] 节点 t1 (状态: SUCCESS)\n  输出: " + std::string(2000, 'x') +
                              "...(截断)\n[上游 2] 节点 t0 (状态: FAILED)\n  错误: 坏了\n  输出: map[k:1]\n");

  // The node's own task and role, and an exactly 2000-byte output kept whole.
  node.metadata["task"] = "调研竞品";
  // A role that is not a text is taken over as its JSON text, and it takes precedence over the
  // category "llm", which is still set.
  node.metadata["role"] = Json{{"kind", "analyst"}};
  spec = exec->buildSpec(Context(), node, {NodeResult{.node_id = "t1", .status = "SUCCESS",
                                                      .output = std::string(2000, 'y')}});
  EXPECT_EQ(spec.task, "调研竞品\n输入要求: 调研笔记\n输出要求: 一份 markdown 报告");
  EXPECT_EQ(spec.role, R"({"kind":"analyst"})");
  EXPECT_TRUE(spec.model.empty());
  EXPECT_EQ(spec.context, "上游节点结果:\n[上游 1] 节点 t1 (状态: SUCCESS)\n  输出: " + std::string(2000, 'y') + "\n");
}

TEST(SubagentNodeExecutor, ToolsOfANode) {
  // The order matters: a selection filters this list and does not reorder it.
  const std::vector<fc::FCToolDef> defaults = {ToolDef("read_file"), ToolDef("web_search"), ToolDef("write_file")};
  struct Case {
    std::string name;
    // Holds three situations: no selector set, a selector that returns names, and a selector that
    // returns an error.
    std::optional<Result<std::vector<std::string>>> selector;  // absent: no selector
    Json declared_tools;                                       // metadata "tools"; null: none
    std::vector<std::string> want;
  };
  // The second case returns write_file, read_file and other, and expects read_file, write_file:
  // the defaults' order is kept and the unknown name dropped. When nothing usable is left, by
  // unknown names, a selector error or a "tools" entry that is no list, the node gets all the
  // defaults and not an empty set.
  const std::vector<Case> cases = {
      {"no selector: the defaults", std::nullopt, nullptr, {"read_file", "web_search", "write_file"}},
      {"the selection, in the defaults' order",
       Result<std::vector<std::string>>(std::vector<std::string>{"write_file", "read_file", "other"}), nullptr,
       {"read_file", "write_file"}},
      {"a selection of unknown tools leaves the defaults",
       Result<std::vector<std::string>>(std::vector<std::string>{"other"}), nullptr,
       {"read_file", "web_search", "write_file"}},
      {"a failing selector leaves the defaults", Result<std::vector<std::string>>(Fail("index down")), nullptr,
       {"read_file", "web_search", "write_file"}},
      {"tools of the node's own", std::nullopt,
       Json::array({Json{{"type", "function"}, {"function", Json{{"name", "bash"}, {"description", "d"}}}}}),
       {"bash"}},
      {"an unusable tools entry falls back", std::nullopt, "bash", {"read_file", "web_search", "write_file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = NewSubagentNodeExecutor(std::make_shared<agent::testing::ScriptedExecutor>());
    exec->SetDefaultTools(defaults);
    // Declared outside the branch because its recorded queries are read after buildSpec. It stays
    // null for the cases without a selector, which skip that check.
    std::shared_ptr<FakeSelector> selector;
    if (c.selector) {
      selector = std::make_shared<FakeSelector>(*c.selector);
      exec->SetToolSelector(selector);
    }
    DAGNode node = PlanNode("n", "查资料");
    if (!c.declared_tools.is_null()) node.metadata["tools"] = c.declared_tools;
    EXPECT_EQ(Names(exec->buildSpec(Context(), node, {}).tools), c.want);
    if (selector) {
      // Exactly one query per request, made of the task text; with no metadata to add, that is
      // just the node's name.
      EXPECT_EQ(selector->queries, std::vector<std::string>{"查资料"});
    }
  }
}

TEST(SubagentNodeExecutor, Helpers) {
  // Mixes all the accepted separators. The last line break and comma leave the pieces " " and "",
  // which are dropped, and the "\r" after g.md goes with the trimming, so nine pieces give seven
  // names.
  const Json text = "a.md，b.md\nc.md;d.md、e.md；f.md, g.md\r\n ,";
  EXPECT_EQ(parseDeclaredArtifacts(&text),
            (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md"}));
  // Neither a list nor a text, which counts as nothing declared and is not an error.
  const Json number = 7;
  EXPECT_TRUE(parseDeclaredArtifacts(&number).empty());
  EXPECT_TRUE(parseDeclaredArtifacts(nullptr).empty());

  struct Elapsed {
    Duration d;
    std::string want;
  };
  // The values sit around the half second: 499ms goes down to 0s, 500ms up to 1s, and 64500ms
  // becomes 65s, written 1m5s. The last one shows that zero minutes are still written once there
  // are hours.
  for (const auto& e : std::vector<Elapsed>{{0s, "0s"}, {499ms, "0s"}, {500ms, "1s"}, {45s, "45s"},
                                            {64500ms, "1m5s"}, {65s, "1m5s"}, {3605s, "1h0m5s"}}) {
    EXPECT_EQ(roundedElapsedText(e.d), e.want);
  }
  EXPECT_EQ(partialFailureMessage(nullptr), "节点部分失败（无结果详情）");
  // A reason without a wording of its own still gives a message that carries the reason and the
  // number of turns.
  SubagentResult odd{.completed_turns = 1, .reason = "paused"};
  EXPECT_EQ(partialFailureMessage(&odd), "节点非正常完成（reason=paused，已完成 1 轮）");
  // An object is refused even though it looks like one tool. The error differs from the empty list
  // that an absent value gives.
  const Json not_a_list = Json{{"name", "x"}};
  EXPECT_FALSE(parseFCToolDefs(&not_a_list));
  EXPECT_EQ(stringifyMetadata(nullptr), (std::pair<std::string, bool>{"", false}));
}

// ---- streamed runs through the real sub-agent executor --------------------------------------

llm::ToolCall ToolCallOf(std::string name, std::string args) {
  // The id is derived from the name, so read_file gets call_read_file. Two calls of the same tool
  // in one script would therefore share an id.
  return llm::ToolCall{.id = "call_" + name, .type = "function", .function = {.name = name, .arguments = args}};
}

// Wires node executor, sub-agent executor and engine together over one router, clock and task
// group, and leaves only the model's answers and the tool's result scripted. A test adds its
// streams to router_ before it starts the engine.
class StreamedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name must match the definition given to SetDefaultTools below: that one offers the tool
    // to the model, this one runs the call.
    tools_->Add(fc::ToolInfo{.name = "read_file", .description = "reads"},
                [](const Context&, const SortedJson&) { return fc::ToolExecResult{.result = "文件内容", .success = true}; });
    auto caller = fc::NewFCCallerAdapter(router_);
    subagents_ = agent::NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router_),
                                             .log = logging::Logger(),
                                             .model = "default-model",
                                             .fc_caller = caller,
                                             .tool_runner = tools_,
                                             .tenant_id = "lite-admin",
                                             .fc_stream_caller = caller,
                                             .clock = clock_,
                                             .tasks = &tasks_});
    nodes_ = NewSubagentNodeExecutor(subagents_);
    nodes_->SetDefaultTools({ToolDef("read_file")});
    // The same fake clock as the engine and the sub-agent executor. No test here moves it, which
    // is why the finish message can be compared with a fixed 0s.
    nodes_->SetClock(clock_);
    engine_ = NewDAGEngineWith(clock_, &tasks_);
    engine_->SetProgressTracker(tracker_);
  }
  void TearDown() override {
    // Runs after the test body even if an assertion ended it early, so scripted producers or
    // background tasks still running are reported as a failure of that test.
    EXPECT_TRUE(router_->WaitProducers());
    EXPECT_TRUE(tasks_.Stop(10s));
  }

  static NodePtr Node(std::string id, std::string name, std::vector<std::string> deps = {}) {
    auto n = std::make_shared<DAGNode>(PlanNode(std::move(id), std::move(name)));
    n->dependencies = std::move(deps);
    return n;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared before the executors and the engine, which were given a plain pointer to it. Members
  // are destroyed in reverse order, so the group outlives them.
  TaskGroup tasks_{"streamed-nodes"};
  std::shared_ptr<fc::testing::ScriptedRouter> router_ = std::make_shared<fc::testing::ScriptedRouter>();
  std::shared_ptr<agent::testing::ListingTools> tools_ = std::make_shared<agent::testing::ListingTools>();
  std::shared_ptr<agent::subagentExecutorImpl> subagents_;
  std::shared_ptr<SubagentNodeExecutor> nodes_;
  std::shared_ptr<MemoryProgressTracker> tracker_ = NewMemoryProgressTracker();
  std::shared_ptr<DAGEngineImpl> engine_;
};

TEST_F(StreamedNodes, OneNodeStreamsItsPiecesAndToolCallsInOrder) {
  // Two streams for one node, because a tool call costs a further turn: the first ends with the
  // call, the second answers once the tool's result is back and ends without calls, which finishes
  // the run.
  router_->AddStream({.steps = {fc::testing::Piece("先读文件"),
                                fc::testing::DonePiece({ToolCallOf("read_file", R"({"path":"a.md"})")})}});
  router_->AddStream({.steps = {fc::testing::Piece("读完了"), fc::testing::DonePiece({})}});
  Recorder rec;
  DAGConfig cfg;
  cfg.max_parallel = 1;
  BridgedRun run = engine_->ExecuteDAGWithBridge(Context(), {Node("a", "读资料")}, cfg, nodes_, rec.Callback());
  ASSERT_FALSE(run.error) << run.error->message();
  ASSERT_TRUE(run.execution);
  EXPECT_EQ(run.execution->node_results["a"].status, "SUCCESS");

  // Flattens each event into one line of type, content, tool name, arguments and result, skipping
  // the fields it does not have. One comparison then covers the order of the events and their
  // contents.
  std::vector<std::string> got;
  for (const Json& ev : rec.NodeEvents()) {
    EXPECT_EQ(ev["node_id"], "a");
    EXPECT_EQ(ev["node_name"], "读资料");
    std::string line = ev["type"].get<std::string>();
    if (ev.contains("content")) line += " " + ev["content"].get<std::string>();
    if (ev.contains("tool_name")) line += " " + ev["tool_name"].get<std::string>();
    if (ev.contains("tool_args")) line += " " + ev["tool_args"].get<std::string>();
    if (ev.contains("result")) line += " -> " + ev["result"].get<std::string>();
    got.push_back(line);
  }
  // The text 读完了 comes twice, first as a streamed piece and then as the node's output. The first
  // turn's 先读文件 is not part of that output, which holds the last turn's text.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "dag_node_chunk 正在执行：读资料...",
                     "dag_node_chunk 先读文件",
                     R"(dag_node_tool_start read_file {"path":"a.md"})",
                     "dag_node_tool_end read_file -> 文件内容",
                     "dag_node_chunk 读完了",
                     "dag_node_chunk 执行完成：读资料 (耗时 0s)",
                     "dag_node_chunk 读完了",  // the whole output
                 }));

  std::vector<std::string> tool_events;
  auto history = tracker_->GetHistory(Context(), run.execution->id, 0);
  for (const auto& e : *history) {
    // The history holds other kinds of events as well; only the tool events are compared, to show
    // that they reach the tracker as well as the stream.
    if (e->type == kEventNodeToolStart || e->type == kEventNodeToolDone) tool_events.push_back(e->type + " " + e->node_id);
  }
  EXPECT_EQ(tool_events, (std::vector<std::string>{"NODE_TOOL_START a", "NODE_TOOL_DONE a"}));
}

TEST_F(StreamedNodes, ThreeNodesOneDependingOnTwo) {
  // One node at a time, so the script's streams go to a, b and c in turn.
  for (std::string text : {"结果A", "结果B", "汇总完毕"}) {
    router_->AddStream({.steps = {fc::testing::Piece(text), fc::testing::DonePiece({})}});
  }
  auto checkpoints = NewMemoryCheckpointManager(clock_);
  engine_->SetCheckpointManager(checkpoints);
  DAGConfig cfg;
  cfg.max_parallel = 1;
  cfg.enable_checkpoint = true;
  cfg.strict_validation = true;
  Recorder rec;
  BridgedRun run = engine_->ExecuteDAGWithBridge(
      Context(), {Node("a", "查A"), Node("b", "查B"), Node("c", "汇总", {"a", "b"})}, cfg, nodes_, rec.Callback());
  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(run.execution->status, "COMPLETED");
  EXPECT_EQ(run.execution->node_results["c"].output, "汇总完毕");

  const auto calls = router_->Calls();
  // Must hold before calls[2] is read. The nodes call no tools, so there is one model call per
  // node, and with one node at a time the third belongs to c.
  ASSERT_EQ(calls.size(), 3u);
  // Upstream results reach the model through the first message of the request. The check looks for
  // parts of it, so other text around them does not matter.
  const std::string& c_system = calls[2].request.messages.front().content;
  EXPECT_NE(c_system.find("[上游 1] 节点 a (状态: SUCCESS)\n  输出: 结果A\n"), std::string::npos) << c_system;
  EXPECT_NE(c_system.find("[上游 2] 节点 b (状态: SUCCESS)\n  输出: 结果B\n"), std::string::npos) << c_system;

  // The frames are split into two lists: events of the run, with the node id where there is one,
  // and the nodes whose own events stream between them.
  std::vector<std::string> run_events;
  std::vector<std::string> node_order;
  for (const auto& f : rec.Frames()) {
    if (f.event != kNodeEventName) {
      run_events.push_back(f.event + (f.json.contains("node_id") ? " " + f.json["node_id"].get<std::string>() : ""));
    } else if (node_order.empty() || node_order.back() != f.json["node_id"]) {
      // Adds a node only when it differs from the previous one. Events arriving as a, b, a would
      // give three entries, so the expected a, b, c also shows that no node's events were
      // interleaved with another's.
      node_order.push_back(f.json["node_id"]);
    }
  }
  EXPECT_EQ(run_events, (std::vector<std::string>{"dag_start", "node_start a", "node_end a", "node_start b",
                                                  "node_end b", "node_start c", "node_end c", "dag_end"}));
  EXPECT_EQ(node_order, (std::vector<std::string>{"a", "b", "c"}));
  auto saved = checkpoints->List(Context(), run.execution->id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 4u);  // one per node and one at the end
}

// ---- overlapping runs on one executor ---------------------------------------------------------

TEST(SubagentNodeExecutor, OverlappingRunsKeepTheirOwnEvents) {
  TaskGroup tasks("overlap");
  auto engine = NewDAGEngineWith(std::make_shared<FakeClock>(), &tasks);
  auto runner = std::make_shared<agent::testing::ScriptedExecutor>();
  std::mutex mu;
  std::condition_variable cv;
  // Counts entries into the callback by nodes of either run and never goes down, so from the
  // second entry on no node waits. The 10s limit on the wait turns a missing second entry into a
  // delay instead of a hang.
  int inside = 0;
  runner->OnRun([&](const Context&, const agent::SubagentSpec& spec) {
    {
      std::unique_lock lk(mu);
      ++inside;
      cv.notify_all();
      // Both runs are inside a node at once before either sends its piece.
      cv.wait_for(lk, 10s, [&] { return inside >= 2; });
    }
    // Sent after the lock is released, so pieces of different nodes can be sent at the same time.
    // The task is the node's name, such as x-task-0, which tells later whose piece it was.
    spec.on_chunk("content", "piece of " + spec.task);
  });
  auto shared = NewSubagentNodeExecutor(runner);
  auto stray = NewStreamBridge(nullptr);
  auto run = [&](std::string prefix, Recorder& rec) {
    NodeList nodes;
    for (int i = 0; i < 3; ++i) {
      // The id starts with the run's prefix and the name contains it, x1 and x-task-1 for example.
      // The checks below can thus test an event's id and its text separately.
      auto n = std::make_shared<DAGNode>(PlanNode(prefix + std::to_string(i), prefix + "-task-" + std::to_string(i)));
      nodes.push_back(n);
    }
    DAGConfig cfg;
    // As many as there are nodes, and none depends on another, so all three of a run may execute
    // together.
    cfg.max_parallel = 3;
    return engine->ExecuteDAGWithBridge(Context(), nodes, cfg, shared, rec.Callback());
  };
  Recorder rx, ry;
  // The recorders are declared before the futures. A future from std::async waits for its task
  // when destroyed, so even if an assertion below returns early, neither run can outlive the
  // recorder it writes to.
  auto fx = std::async(std::launch::async, [&] { return run("x", rx); });
  auto fy = std::async(std::launch::async, [&] { return run("y", ry); });
  // Handing a bridge to the executor meanwhile changes nothing for either run.
  for (int i = 0; i < 50; ++i) shared->SetBridge(i % 2 == 0 ? stray : nullptr);
  ASSERT_FALSE(fx.get().error);
  ASSERT_FALSE(fy.get().error);
  for (auto [rec, prefix] : {std::pair<Recorder*, std::string>{&rx, "x"}, {&ry, "y"}}) {
    SCOPED_TRACE(prefix);
    const auto events = rec->NodeEvents();
    int pieces = 0;
    for (const Json& ev : events) {
      // Comparing one character is enough because both prefixes are a single letter.
      EXPECT_EQ(ev["node_id"].get<std::string>().substr(0, 1), prefix) << ev.dump();
      const std::string content = ev.value("content", "");
      // Tests whether the content begins with this text, which leaves out the start and finish
      // messages.
      if (content.rfind("piece of ", 0) == 0) {
        ++pieces;
        EXPECT_NE(content.find(prefix + "-task-"), std::string::npos) << content;
      }
    }
    EXPECT_EQ(pieces, 3);
    // start, piece, finish and the whole output for each node
    EXPECT_EQ(events.size(), 12u);
  }
  EXPECT_TRUE(tasks.Stop(10s));
}

}  // namespace
}  // namespace tovarin::workflow
