/*
 * Checks what the run event functions send to a recording sink and what they store, using the
 * fixture's database, log capture and contexts. The choice of context decides the route: TurnCtx
 * leads to the sink, a background context has none, and one with just a conversation id allows
 * storing without sending. Each test makes its calls, then compares frames, rows and logged
 * warnings.
 */
#include "agenttools/run_events.hpp"

#include <gtest/gtest.h>

#include "agenttools/fc_tools_fixture_test.hpp"
#include "common/text.hpp"

namespace tovarin::agenttools {
namespace {

class RunEvents : public testing::ToolsFixture {
 protected:
  // A failed query gives -1, which matches no expected count, so it can't pass for an empty table.
  int64_t RowCount() { return db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.dag_run_events").value_or(-1); }
  // Rows written within one millisecond share their time: find them by a field.
  template <class Row, class F>
  static Row Find(const std::vector<Row>& rows, F pred) {
    for (const Row& r : rows) {
      if (pred(r)) return r;
    }
    // ADD_FAILURE marks the test as failed but doesn't stop it, so an empty row is returned for
    // the checks that follow.
    ADD_FAILURE() << "no such row";
    return Row{};
  }
};

TEST_F(RunEvents, WorkerWithoutConversationSendsAndStoresNothing) {
  // There is neither a sink nor a conversation here, so both halves of the emitter give up, each
  // with its own warning.
  emitDAGStep(deps_, Context::Background(), "running", SortedJson{{"task_id", "t1"}});
  EXPECT_TRUE(sink_.Frames().empty());
  EXPECT_EQ(capture_->Find({"TP-FC-SSE-DEBUG emitDAGStep SKIPPED: callback nil", "\"has_approval_slot\":false"}).size(),
            1u);
  EXPECT_EQ(capture_->Find({"TP69: dag_step 事件无会话归属，落库跳过（不再静默）", "t1"}).size(), 1u);
  EXPECT_EQ(RowCount(), 0);

  // The record's session id is the last resort.
  deps_.session_id = "conv-s";
  emitDAGStep(deps_, Context::Background(), "running", SortedJson{{"task_id", "t1"}});
  // The same call now leaves a row, though there is still no sink: storing doesn't depend on
  // sending.
  EXPECT_EQ(Events("conv-s").size(), 1u);
}

TEST_F(RunEvents, StepFrameAndRowTakeTheExtraFields) {
  const SortedJson steps = SortedJson::array({{{"id", "n1"}, {"title", "a"}, {"status", "pending"}}});
  emitDAGStep(deps_, TurnCtx(), "running",
              SortedJson{{"steps", steps}, {"task_id", "t1"}, {"goal", "写报告"}, {"total", 1}, {"progress", 0.5},
                         {"event", 7}});
  // The finished run: the frame's status is the extra one.
  emitDAGStep(deps_, TurnCtx(), "completed", SortedJson{{"task_id", "t1"}, {"status", "done"}});

  auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (SortedJson{{"type", "dag_step"},
                                   {"status", "running"},
                                   {"steps", steps},
                                   {"task_id", "t1"},
                                   {"goal", "写报告"},
                                   {"total", 1},
                                   {"progress", 0.5},
                                   {"event", 7}}));
  EXPECT_EQ(frames[1]["status"], "done");
  EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"dag_step", "dag_step"}));

  auto rows = Events();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are picked by status because their order isn't fixed when they share a time.
  auto first = Find(rows, [](const ports::DagRunEvent& r) { return r.status == "running"; });
  EXPECT_EQ(first.tenant_id, "lite-admin");
  EXPECT_EQ(first.event_type, "dag_step");
  EXPECT_EQ(first.task_id, "t1");
  EXPECT_EQ(first.goal, "写报告");
  EXPECT_DOUBLE_EQ(first.progress, 0.5);
  EXPECT_EQ(first.sub_type, "");  // "event" is not a text
  EXPECT_EQ(SortedJson::parse(first.steps_json), steps);
  // The row keeps the status argument "completed", although the frame above says "done".
  EXPECT_EQ(Find(rows, [](const ports::DagRunEvent& r) { return r.status == "completed"; }).task_id, "t1");
}

TEST_F(RunEvents, NodeEventsAndToolRows) {
  const Context ctx = TurnCtx();
  emitDAGNodeEvent(deps_, ctx, "n1", "节点", "dag_node_chunk", "片段");
  emitDAGNodeEvent(deps_, ctx, "n1", "节点", "dag_node_tool_start", "kept");
  auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (SortedJson{{"type", "dag_node_event"},
                                   {"node_id", "n1"},
                                   {"node_name", "节点"},
                                   {"sub_type", "dag_node_chunk"},
                                   {"content", "片段"},
                                   {"index", 0}}));
  // The text "kept" was passed for this event but isn't a chunk or reasoning, so the frame leaves
  // it out; the row below still has it.
  EXPECT_FALSE(frames[1].contains("content"));
  EXPECT_FALSE(frames[1].contains("index"));

  // 3000 bytes of arguments, a character straddling byte 1024.
  std::string args = "ab";
  while (args.size() < 3000) args += "中";
  recordDAGNodeToolEvent(deps_, ctx, "n1", "节点", "tool_end", "file", args, "ok");
  recordDAGNodeToolEvent(deps_, ctx, "n1", "节点", "tool_start", "", args, "");  // no tool name: no row

  auto rows = Events();
  // Two node events and one tool call; the call with an empty tool name adds nothing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Find(rows, [](const ports::DagRunEvent& r) { return r.sub_type == "dag_node_tool_start"; }).content,
            "kept");
  const ports::DagRunEvent tool = Find(rows, [](const ports::DagRunEvent& r) { return !r.tool_name.empty(); });
  EXPECT_EQ(tool.sub_type, "tool_end");
  EXPECT_TRUE(tool.success);
  EXPECT_EQ(tool.tool_name, "file");
  // The two letters and 340 characters of three bytes make 2 + 1020 = 1022. The next character
  // would end at byte 1025, over the limit of 1024, so it is left out whole.
  EXPECT_EQ(tool.tool_args.size(), 1022u);
  EXPECT_TRUE(ValidUTF8(tool.tool_args));
  EXPECT_TRUE(args.starts_with(tool.tool_args));
}

TEST_F(RunEvents, EngineEventsWithoutSinkStoreOnlyNodeStreamEvents) {
  // Carries a conversation id but no sink, which is the case where engine events are stored
  // instead of sent.
  const Context ctx = llmctx::WithAgentConversationID(Context::Background(), "conv-1");
  // Success with no row: this event type is ignored, not refused.
  EXPECT_TRUE(emitDAGEngineEvent(deps_, ctx, "task-9", "node_start", R"({"node_id":"n1"})"));
  EXPECT_EQ(RowCount(), 0);
  EXPECT_TRUE(emitDAGEngineEvent(
      deps_, ctx, "task-9", "dag_node_event",
      R"({"type":"dag_node_chunk","node_id":"n1","node_name":"节点","content":"x","tool_args":"a","success":true,"index":3})"));
  auto rows = Events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "dag_node");
  EXPECT_EQ(rows[0].sub_type, "dag_node_chunk");
  EXPECT_EQ(rows[0].task_id, "task-9");
  EXPECT_EQ(rows[0].content, "x");
  EXPECT_TRUE(rows[0].success);

  // The number in place of a text makes the event unreadable. The engine still gets success, and
  // the warning is the only trace.
  EXPECT_TRUE(emitDAGEngineEvent(deps_, ctx, "task-9", "dag_node_event", R"({"node_id":5})"));
  EXPECT_EQ(capture_->Find({"R2-DEF-I-01: DAG 节点事件反序列化失败（不阻断）"}).size(), 1u);

  // With a sink the wrapped frame goes out and nothing more is stored.
  EXPECT_TRUE(emitDAGEngineEvent(deps_, TurnCtx(), "task-9", "node_start", R"({"node_id":"n1"})"));
  EXPECT_EQ(sink_.Frames().back(), (SortedJson{{"task_id", "task-9"},
                                               {"event", "node_start"},
                                               {"raw", R"({"node_id":"n1"})"},
                                               {"status", "running"}}));
  // Still the one chunk row from before: neither the unreadable event nor the one that was sent
  // has added another.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(RunEvents, ActivityRowsLabelsAndCuts) {
  const Context ctx = llmctx::WithAgentConversationID(Context::Background(), "conv-1");
  const Time start = Time::Now();
  std::string summary;
  // 600 characters, over the limit of 500, and three bytes each, so a cut by bytes would give a
  // different length.
  for (int i = 0; i < 600; ++i) summary += "字";
  // The three label cases: a plain role gets the prefix, a role that already has it stays, and an
  // empty one becomes the prefix alone.
  for (const auto& [role, label] : std::vector<std::pair<std::string, std::string>>{
           {"sys_dev_expert", "专家·sys_dev_expert"}, {"专家助手", "专家助手"}, {"", "专家"}}) {
    const std::string step = "step-" + role;
    recordSubagentActivity(deps_, ctx, step, role, "任务", "success", "sess", summary, "", start);
    EXPECT_EQ(Find(Activities(), [&](const ports::AgentActivity& a) { return a.tool_call_id == step; }).label, label);
  }
  // Any of the three rows will do, as they share the kind, session and summary checked here.
  auto row = Activities().front();
  EXPECT_EQ(row.kind, "expert");
  EXPECT_EQ(row.session_id, "sess");
  EXPECT_EQ(row.summary, TruncateRunes(summary, 500));
  // The 500 characters kept plus the three dots.
  EXPECT_EQ(RuneCount(row.summary), 503);
  EXPECT_TRUE(row.summary.ends_with("..."));

  // The goal is empty, so the summary must appear as the task, and the one failure outweighs the
  // two successes.
  recordDecomposeActivity(deps_, ctx, "task-1", "", 2, 1, "摘要", "", start);
  auto decompose = Find(Activities(), [](const ports::AgentActivity& a) { return a.kind == "decompose"; });
  EXPECT_EQ(decompose.kind, "decompose");
  EXPECT_EQ(decompose.label, "分解");
  EXPECT_EQ(decompose.task, "摘要");
  EXPECT_EQ(decompose.status, "error");

  // Only the given context names the conversation.
  recordSubagentActivity(deps_, TurnCtx(Context::Background(), "conv-2"), "s", "", "t", "success", "", "", "", start);
  EXPECT_EQ(Activities("conv-2").size(), 1u);
  // No conversation id in this context, so the call must leave no row.
  recordSubagentActivity(deps_, Context::Background(), "s", "", "t", "success", "", "", "", start);
  // Three role rows, one decomposition and the one for "conv-2" make five; the last call isn't
  // among them.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.agent_activities").value_or(-1), 5);
}

}  // namespace
}  // namespace tovarin::agenttools
