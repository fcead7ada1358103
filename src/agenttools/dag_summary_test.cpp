/*
 * Checks the outcome of a decomposition run at two levels. A table of planned nodes is run through
 * the summary, the JSON result and the brief in that order, each step using what the previous one
 * produced, and the texts are compared in full. The fixture tests then append the brief to a real
 * message store and look at both the stored messages and the captured log lines. The wording, the
 * punctuation and the log keys are thus part of what is pinned, and changing one in the code means
 * changing it here.
 */
#include "agenttools/dag_summary.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "agenttools/fc_tools_fixture_test.hpp"
#include "common/text.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::agenttools {
namespace {

// One planned node and what the engine left for it (nothing: no result).
struct PlannedNode {
  std::string id;
  std::string name;
  std::optional<workflow::NodeResult> result;
};

// The retry count is not set here, and the expected entries show it as 0. A null output stands for
// a node that produced nothing and must come out as an empty text.
workflow::NodeResult Res(std::string status, Json output = nullptr, std::string error = "",
                         std::map<std::string, Json> metadata = {}) {
  workflow::NodeResult r;
  r.status = std::move(status);
  r.output = std::move(output);
  r.error = std::move(error);
  r.metadata = std::move(metadata);
  return r;
}

// The node succeeds and is degraded at once, which shows that the warning does not depend on a
// failure.
workflow::NodeResult Degraded(std::string note) {
  return Res("SUCCESS", "ok", "", {{"env_tool_degraded", true}, {"env_tool_note", std::move(note)}});
}

// The cases name their fields in the initialiser, and C++ requires these names in declaration
// order, so moving a field here breaks the table. Fields left out stay empty.
struct SummaryCase {
  std::string name;
  std::string goal;
  std::vector<PlannedNode> nodes;
  // The full sentence, including the warning that the chain status adds after "；".
  std::string summary;
  std::string chain_status;
  std::string progress;
  std::string brief;
  Json results = nullptr;  // compared when given
};

// Eight lines of 50 characters each, line breaks included: 400 characters.
std::vector<std::string> Segments400() {
  std::vector<std::string> segs;
  // "第0段" is 3 characters, and 46 more make 49; the line break is the fiftieth.
  for (int i = 0; i < 8; ++i) segs.push_back("第" + std::to_string(i) + "段" + std::string(46, 'x'));
  return segs;
}

// Covers each branch of the status mapping and of the summary sentence, with the degraded share on
// both sides of one half.
std::vector<SummaryCase> SummaryCases() {
  const std::vector<std::string> segs = Segments400();
  const std::string long_out = Join(segs, "\n") + "\n";
  // Cleaning joins the lines with blanks, so the expected brief is cut from this form. Each
  // segment takes 50 characters with its blank, so a cut at 160 falls ten characters into the
  // fourth.
  const std::string joined = Join(segs, " ");
  // Some cases sit on a boundary. One degraded node of four stays "ok" and two of four do not.
  // TIMEOUT, PARTIAL_FAILED and CANCELLED together give 3 failures of 4, while RUNNING is counted
  // nowhere. A node without a result is pending and only lowers the progress, to 2/3. A failed
  // node with a blank error shows its trimmed output. With neither goal nor titles the label is
  // the placeholder, and the last line ends in a blank because the title after the id is empty.
  return {
      {.name = "all five succeed",
       .goal = "整理季度数据",
       .nodes = {{"n1", "a", Res("SUCCESS", "A")},
                 {"n2", "b", Res("SUCCESS", "B")},
                 {"n3", "c", Res("SUCCESS", "C")},
                 {"n4", "d", Res("SUCCESS", "D")},
                 {"n5", "e", Res("SUCCESS", "E")}},
       .summary = "所有子任务已完成（成功 5，共 5）",
       .chain_status = "ok",
       .progress = "5/5",
       .brief = "后台拆解任务「整理季度数据」已完成（所有子任务已完成（成功 5，共 5））\n[完成] n1 a：A\n[完成] n2 "
                "b：B\n[完成] n3 c：C\n[完成] n4 d：D\n[完成] n5 e：E"},
      {.name = "one success, one failure, one skip; titles make the label",
       .nodes = {{"n1", "检索资料", Res("SUCCESS", Json{{"k", 1}}, "", {{"session_id", "s-1"}})},
                 {"n2", "撰写报告", Res("FAILED", "半截输出", "模型超时")},
                 {"n3", "校对", Res("SKIPPED")}},
       .summary = "部分子任务未完成（成功 1，失败 1，跳过 1，共 3）；⚠ "
                  "整链降级（partial_failed）：1/3 个节点未正常完成（超时/截断/失败），结果不可视为完整",
       .chain_status = "partial_failed",
       .progress = "1/3",
       .brief = "后台拆解任务「检索资料、撰写报告 等 3 个子任务」已完成（部分子任务未完成（成功 1，失败 1，跳过 1，共 "
                "3）；⚠ 整链降级（partial_failed）：1/3 "
                "个节点未正常完成（超时/截断/失败），结果不可视为完整）\n[完成] n1 检索资料：map[k:1]\n[失败] n2 "
                "撰写报告：模型超时\n[跳过] n3 校对",
       .results = Json::parse(R"([
         {"id":"n1","title":"检索资料","status":"completed","output":"map[k:1]","error":"","retries":0,"session_id":"s-1"},
         {"id":"n2","title":"撰写报告","status":"failed","output":"模型超时","error":"模型超时","retries":0,"session_id":""},
         {"id":"n3","title":"校对","status":"skipped","output":"","error":"","retries":0,"session_id":""}])")},
      {.name = "the other engine statuses",
       .goal = "g",
       .nodes = {{"n1", "a", Res("TIMEOUT", nullptr, "超时")},
                 {"n2", "b", Res("PARTIAL_FAILED", "部分")},
                 {"n3", "c", Res("CANCELLED", nullptr, "context canceled")},
                 {"n4", "d", Res("RUNNING", "进行中")}},
       .summary = "部分子任务未完成（成功 0，失败 3，跳过 0，共 4）；⚠ "
                  "整链降级（partial_failed）：3/4 个节点未正常完成（超时/截断/失败），结果不可视为完整",
       .chain_status = "partial_failed",
       .progress = "0/4",
       .brief = "后台拆解任务「g」已完成（部分子任务未完成（成功 0，失败 3，跳过 0，共 4）；⚠ "
                "整链降级（partial_failed）：3/4 个节点未正常完成（超时/截断/失败），结果不可视为完整）\n[失败] n1 "
                "a：超时\n[失败] n2 b：部分\n[已取消] n3 c：context canceled\n[RUNNING] n4 d：进行中"},
      {.name = "both skipped",
       .goal = "g",
       .nodes = {{"n1", "a", Res("SKIPPED")}, {"n2", "b", Res("SKIPPED")}},
       .summary = "编排链未能执行：2 个节点因上游失败被跳过（共 2），无任何产出；⚠ "
                  "整链降级（partial_failed）：2/2 节点未执行（上游失败），无任何产出",
       .chain_status = "partial_failed",
       .progress = "0/2",
       .brief = "后台拆解任务「g」已完成（编排链未能执行：2 个节点因上游失败被跳过（共 2），无任何产出；⚠ "
                "整链降级（partial_failed）：2/2 节点未执行（上游失败），无任何产出）\n[跳过] n1 a\n[跳过] n2 b"},
      {.name = "one of four degraded",
       .goal = "g",
       .nodes = {{"n1", "a", Degraded("shell 不可用\n已改用只读模式")},
                 {"n2", "b", Res("SUCCESS")},
                 {"n3", "c", Res("SUCCESS")},
                 {"n4", "d", Res("SUCCESS")}},
       .summary = "所有子任务已完成（成功 4，共 4）；⚠ 1/4 个节点存在未恢复的环境失败（未过半），结果可能不完整",
       .chain_status = "ok",
       .progress = "4/4",
       .brief = "后台拆解任务「g」已完成（所有子任务已完成（成功 4，共 4）；⚠ 1/4 "
                "个节点存在未恢复的环境失败（未过半），结果可能不完整）\n[完成] n1 a：ok\n  ⚠ shell 不可用 "
                "已改用只读模式\n[完成] n2 b\n[完成] n3 c\n[完成] n4 d",
       .results = Json::parse(R"([
         {"id":"n1","title":"a","status":"completed","output":"ok","error":"","retries":0,"session_id":"",
          "env_tool_degraded":true,"warning":"shell 不可用\n已改用只读模式"},
         {"id":"n2","title":"b","status":"completed","output":"","error":"","retries":0,"session_id":""},
         {"id":"n3","title":"c","status":"completed","output":"","error":"","retries":0,"session_id":""},
         {"id":"n4","title":"d","status":"completed","output":"","error":"","retries":0,"session_id":""}])")},
      {.name = "two of four degraded",
       .goal = "g",
       .nodes = {{"n1", "a", Degraded("x")},
                 {"n2", "b", Degraded("y")},
                 {"n3", "c", Res("SUCCESS")},
                 {"n4", "d", Res("SUCCESS")}},
       .summary = "所有子任务已完成（成功 4，共 4）；⚠ 整链降级（partial_failed）：2/4 "
                  "个节点存在未恢复的环境失败（已达半数），各节点输出不完整，结果不可视为完整",
       .chain_status = "partial_failed",
       .progress = "4/4",
       .brief = "后台拆解任务「g」已完成（所有子任务已完成（成功 4，共 4）；⚠ 整链降级（partial_failed）：2/4 "
                "个节点存在未恢复的环境失败（已达半数），各节点输出不完整，结果不可视为完整）\n[完成] n1 a：ok\n  ⚠ "
                "x\n[完成] n2 b：ok\n  ⚠ y\n[完成] n3 c\n[完成] n4 d"},
      {.name = "a node without result",
       .goal = "g",
       .nodes = {{"n1", "a", Res("SUCCESS", "A")}, {"n2", "b", std::nullopt}, {"n3", "c", Res("SUCCESS", "C")}},
       .summary = "所有子任务已完成（成功 2，共 3）",
       .chain_status = "ok",
       .progress = "2/3",
       .brief = "后台拆解任务「g」已完成（所有子任务已完成（成功 2，共 3））\n[完成] n1 a：A\n[pending] n2 b\n[完成] "
                "n3 c：C"},
      {.name = "a 400-character multi-line output",
       .goal = "g",
       .nodes = {{"n1", "a", Res("SUCCESS", long_out)}},
       .summary = "所有子任务已完成（成功 1，共 1）",
       .chain_status = "ok",
       .progress = "1/1",
       .brief = "后台拆解任务「g」已完成（所有子任务已完成（成功 1，共 1））\n[完成] n1 a：" + CutRunes(joined, 160) + "…"},
      {.name = "a failed node with a blank error shows its output",
       .goal = "g",
       .nodes = {{"n1", "a", Res("FAILED", "  写了一半  ")}},
       .summary = "部分子任务未完成（成功 0，失败 1，跳过 0，共 1）；⚠ "
                  "整链降级（partial_failed）：1/1 个节点未正常完成（超时/截断/失败），结果不可视为完整",
       .chain_status = "partial_failed",
       .progress = "0/1",
       .brief = "后台拆解任务「g」已完成（部分子任务未完成（成功 0，失败 1，跳过 0，共 1）；⚠ "
                "整链降级（partial_failed）：1/1 个节点未正常完成（超时/截断/失败），结果不可视为完整）\n[失败] n1 "
                "a：写了一半"},
      {.name = "no goal and no titles",
       .nodes = {{"n1", "", Res("SUCCESS")}},
       .summary = "所有子任务已完成（成功 1，共 1）",
       .chain_status = "ok",
       .progress = "1/1",
       .brief = "后台拆解任务「（未提供目标描述）」已完成（所有子任务已完成（成功 1，共 1））\n[完成] n1 "},
  };
}

// The trace carries the case name, so a failure inside the loop can be told from the others.
TEST(DagSummary, SummaryResultJsonAndBriefPerOutcome) {
  for (const SummaryCase& c : SummaryCases()) {
    SCOPED_TRACE(c.name);
    workflow::DAGExecution exec;
    std::vector<workflow::DAGNode> nodes;
    for (const PlannedNode& p : c.nodes) {
      workflow::DAGNode n;
      n.id = p.id;
      n.name = p.name;
      nodes.push_back(n);
      // A planned node without a result gets no map entry at all, which is how the summary
      // recognises a pending node.
      if (p.result) exec.node_results[p.id] = *p.result;
    }

    dagSummary s = summarizeDAGExecution(exec, nodes);
    EXPECT_EQ(s.summary, c.summary);
    EXPECT_EQ(s.chainStatus, c.chain_status);
    // Fatal on purpose: with a wrong number of entries the comparisons below would only repeat the
    // same failure.
    ASSERT_EQ(s.results.size(), nodes.size());
    if (!c.results.is_null()) {
      EXPECT_EQ(s.results, c.results);
    }

    // The text is parsed again and compared as a value, so neither key order nor the way
    // characters are escaped matters here.
    auto parsed = ParseJson(composeDagResultJSON(s));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, (Json{{"summary", c.summary},
                             {"results", s.results},
                             {"progress", c.progress},
                             {"chain_status", c.chain_status}}));

    // The brief is built from the computed summary and results, not from the expected ones, so
    // this also covers the keys the two functions share. The task id can be anything, as it does
    // not appear in the text.
    EXPECT_EQ(composeDagBrief("td_00000000", c.goal, s.summary, s.results), c.brief);
  }
}

// The expected texts also show that the lines left after removal are trimmed and joined with one
// blank.
TEST(DagSummary, CleanBriefLineRemovesBothKindsOfToolCallText) {
  // A bracket block without a JSON body, and a call in the function-tag
  // dialect.
  EXPECT_EQ(cleanBriefLine("先查资料\n[TOOL_CALL]search now[/TOOL_CALL]\n  <function=read_file>{\"path\":\"a.md\"}\n\n"
                           "\t结论：可行  "),
            "先查资料 结论：可行");
  // The ideographic space U+3000 counts as blank too, so this input is empty before any markup is
  // looked for.
  EXPECT_EQ(cleanBriefLine(" \n\t\u3000"), "");
  // This input is not blank at first and becomes empty only through the removal. The brief relies
  // on that to leave out the detail.
  EXPECT_EQ(cleanBriefLine("[TOOL_CALL]only a call[/TOOL_CALL]"), "");
}

// A brief sink that answers an error.
class FailingBriefSink final : public storage::BriefSink {
 public:
  // The failure is returned as a result, not thrown, which is the path injectDagBrief logs.
  Result<std::string> AppendAssistantBrief(const Context&, const std::string&, const std::string&) override {
    return Fail("disk I/O error");
  }
};

// The length matters: the header line must exceed 80 characters so that the logged preview ends
// inside it. A shorter goal fails the assertion on the header length below.
constexpr const char* kGoal =
    "把三份周报合并成一份月报，附上本月的关键数字、风险清单与下月计划，并按部门分别列出负责人和截止日期，"
    "最后整理成可以直接发给管理层的版本";

// Sets up a message store that knows one conversation and a holder that points to it. The tests
// then take away or replace one piece at a time.
class InjectDagBrief : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    // The base class has to run first, because the database used in the next step comes from it.
    ToolsFixture::SetUp();
    messages_ = storage::NewSerialMessageRepository(storage::NewMessageRepository(db_));
    // The sink answers an empty id for a conversation it does not know, so without this row no
    // brief would be stored.
    ASSERT_TRUE(
        db_->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES ('conv-1', 'default', 'u')"));
    // The holder is shared with deps_, so a later SetBriefSink on ref_ takes effect without
    // touching deps_ again.
    ref_->SetBriefSink(messages_);
    deps_.task_decompose_ref = ref_;
  }

  // Returns role and content, oldest first. A failed query is reported as a test failure and gives
  // an empty list, so it cannot pass unnoticed as "no messages".
  std::vector<std::pair<std::string, std::string>> Messages() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = db_->Query(Context(), "SELECT role, content FROM chat.messages ORDER BY created_at");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.Text("role"), r.Text("content"));
    }
    return out;
  }

  // Everything but the context and the force flag is fixed, so these two alone decide between the
  // calls in a test.
  void Inject(const Context& ctx, bool force) {
    injectDagBrief(deps_, ctx, "td_1a2b3c4d", kGoal, results_,
                   "所有子任务已完成（成功 1，共 1）", "ok", force);
  }

  std::shared_ptr<storage::SerialMessageRepository> messages_;
  std::shared_ptr<TaskDecomposeRef> ref_ = std::make_shared<TaskDecomposeRef>();
  // Only the keys the brief reads are given. A missing error or warning reads as an empty text.
  Json results_ = Json::array({{{"id", "n1"},
                                {"title", "合并"},
                                {"status", "completed"},
                                {"output", "月报已写好，共 12 页，关键数字见第 2 页，风险清单见第 11 页。"}}});
};

TEST_F(InjectDagBrief, AppendsTheBriefToTheConversationAndLogsItsPreview) {
  // The turn that started the run is long over: its context has ended.
  auto [ended, cancel] = WithCancel(TurnCtx());
  // Once cancelled, the context counts as done, which lets the call below through without force.
  // The write must still succeed, so it cannot be running on this context.
  cancel();
  Inject(ended, /*force=*/false);

  // The task id differs from the one Inject passes, and the texts are still equal because the
  // brief leaves it out.
  const std::string brief = composeDagBrief("", kGoal,
                                            "所有子任务已完成（成功 1，共 1）", results_);
  // The preview is cut inside the header line.
  ASSERT_GT(RuneCount(brief.substr(0, brief.find('\n'))), 80);
  EXPECT_EQ(Messages(), (std::vector<std::pair<std::string, std::string>>{{"assistant", brief}}));
  auto lines = capture_->Find({"R2-DEF-K-03: DAG 断连简报已回灌会话（幽灵运行不再无声无息）", "td_1a2b3c4d", "conv-1",
                               "\"chain_status\":\"ok\"",
                               "\"brief_preview\":\"" + TruncateRunes(brief, 80, "…") + "\""});
  // Exactly one line has to hold all the searched parts together, so the preview and the ids are
  // known to belong to the same entry.
  EXPECT_EQ(lines.size(), 1u);

  // Without the force flag a live context writes nothing; with it, it does.
  Inject(TurnCtx(), /*force=*/false);
  // Still the one message from the first call; the forced call that follows adds the second.
  EXPECT_EQ(Messages().size(), 1u);
  Inject(TurnCtx(), /*force=*/true);
  EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(InjectDagBrief, SkipsWithoutSinkOrConversationAndOnlyLogsFailures) {
  // No brief sink in the holder, and no holder at all: nothing, silently.
  ref_->SetBriefSink(nullptr);
  // The turn has a conversation and force is set, so the missing sink is the only thing that can
  // stop the call. The next call does the same for the missing holder.
  Inject(TurnCtx(), true);
  deps_.task_decompose_ref = nullptr;
  Inject(TurnCtx(), true);
  // Checked after both calls, so neither may have logged anything.
  EXPECT_TRUE(capture_->Lines().empty());

  // No conversation anywhere: one warning, no message.
  deps_.task_decompose_ref = ref_;
  ref_->SetBriefSink(messages_);
  // The background context carries no conversation. The sink is in place again, so the call gets
  // as far as looking for one.
  Inject(Context::Background(), true);
  EXPECT_EQ(capture_->Find({"TP69: DAG 回灌因无会话归属被跳过", "\"force\":true", "td_1a2b3c4d"}).size(), 1u);

  // A conversation the store does not know: no message and no line.
  capture_->Clear();
  // The earlier warning was cleared first, so the empty log below speaks for this call alone. The
  // sink is reached and answers an empty id, which is not treated as a failure.
  Inject(TurnCtx(Context::Background(), "gone"), true);
  EXPECT_TRUE(capture_->Lines().empty());
  EXPECT_TRUE(Messages().empty());

  // A failing sink: only a warning.
  ref_->SetBriefSink(std::make_shared<FailingBriefSink>());
  // Back to the known conversation, so the error can come only from the sink.
  Inject(TurnCtx(), true);
  EXPECT_EQ(capture_->Find({"R2-DEF-K-03: DAG 断连简报回灌失败（fail-open，不影响工具返回）", "td_1a2b3c4d", "conv-1",
                            "\"chain_status\":\"ok\"", "disk I/O error"})
                .size(),
            1u);
  // Holds for the whole test: none of the five calls above may have stored a message.
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace tovarin::agenttools
