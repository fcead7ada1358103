/*
 * Checks the exact texts a dispatcher writes when a task ends. The first test runs a table of
 * statuses and results through injectTaskBrief, with in-memory doubles for the sink and the file
 * source, and compares both the stored text and the notification. The second runs
 * settleUnconsumedInstructions against a real instruction repository on the fixture's database.
 * The expected strings are written out in full, so a change of wording in the briefs has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include "agent/dispatcher.hpp"
#include "storage/task_instruction_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;

class Sink : public ConversationBriefSink {
 public:
  std::vector<std::string> texts;
  Result<std::string> AppendAssistantBrief(const Context&, const std::string&, const std::string& text) override {
    texts.push_back(text);
    // Ids follow the number of texts so far, so the first brief of a fresh sink is "m1", which the
    // notification check relies on.
    return "m" + std::to_string(texts.size());
  }
};

class Bodies : public TaskArtifactBodyProvider {
 public:
  std::vector<TaskArtifactBody> bodies;
  std::vector<TaskArtifactBody> ArtifactBodiesForTask(const Context&, const std::string&) override { return bodies; }
};

// Appends a whole string n times, since one of these characters takes several bytes and the
// char-count constructor of std::string could not repeat it.
std::string Repeat(const std::string& ch, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

// A result that says only how many tool calls were made. It counts as synthetic, so a succeeded
// task gets no brief and a partial one falls back to its files.
const std::string kPlaceholderJSON = R"({"status":"success","summary":"已完成 2 次工具调用"})";

TEST(TaskBrief, TextsByStatus) {
  struct Case {
    std::string name, conv, status, result, res_error, out_error;
    std::vector<TaskArtifactBody> bodies;
    std::optional<std::string> want;  // nullopt: no brief
  };
  // Three files of 3000 runes against a budget of 4000: the first fits whole, the second is cut to
  // 1000 and the third is not reached.
  const std::string f1 = Repeat("甲", 3000), f2 = Repeat("乙", 3000), f3 = Repeat("丙", 3000);
  // Two of these fill the 4000 runes exactly, the edge between no cut note and one that names a
  // further file.
  const std::string half = Repeat("丁", 2000);
  const Case cases[] = {
      {"no conversation", "", "failed", "", "boom", "", {}, std::nullopt},
      {"unknown status", "c", "running", "x", "", "", {}, std::nullopt},
      {"failed without reason", "c", "failed", "", "", "", {}, "后台任务 t 失败了，原因：未知错误"},
      {"failed outcome first", "c", "failed", "", "res err", "out err", {}, "后台任务 t 失败了，原因：out err"},
      {"failed only markup",
       "c",
       "failed",
       "",
       "",
       "[TOOL_CALL]{\"name\":\"x\"}[/TOOL_CALL]",
       {},
       "后台任务 t 失败了，原因：任务执行未产出有效结果（原始错误仅含工具调用标记）"},
      {"succeeded placeholder", "c", "succeeded", kPlaceholderJSON, "", "", {}, std::nullopt},
      {"succeeded error json",
       "c",
       "succeeded",
       R"({"status":"error","summary":"s","error":"接口超时"})",
       "",
       "",
       {},
       "【后台任务 t 产出】以下内容由该后台任务返回：\n接口超时"},
      {"succeeded empty", "c", "succeeded", "", "", "", {}, "【后台任务 t 产出】以下内容由该后台任务返回：\n"},
      {"cancelled", "c", "cancelled", "", "", "", {}, "后台任务 t 已停止（未完成）。如需继续，可重新发起该任务。"},
      {"interrupted",
       "c",
       "interrupted",
       "",
       "",
       "",
       {},
       "后台任务 t 未完成：服务在任务执行期间重启，执行上下文已丢失。请重新发起该任务。"},
      {"partial_failed claim",
       "c",
       "partial_failed",
       R"({"status":"success","summary":"已创建 3 张卡片"})",
       "",
       "x ⚠️ 未检测到实际创建记录，以上为规划文本",
       {},
       "后台任务 t 的回复声称已完成创建，但校验未通过：⚠️ 未检测到实际创建记录，以上为规划文本\n以下为原始回复：已创建 3 "
       "张卡片"},
      {"partial_failed empty", "c", "partial_failed", "", "", "", {}, "后台任务 t 未产出最终答案，以下为工具执行摘要：（无工具执行摘要）"},
      {"partial_failed files cut",
       "c",
       "partial_failed",
       kPlaceholderJSON,
       "",
       "",
       {{"a.md", f1}, {"b.md", f2}, {"c.md", f3}},
       "后台任务 t 未产出最终答案，但产出已写入落盘文件，以下为文件正文：\n【文件 a.md】\n" + f1 + "\n【文件 b.md】\n" +
           Repeat("乙", 1000) + "\n（正文已截断，完整内容见文件 b.md）"},
      {"budget filled exactly",
       "c",
       "partial_succeeded",
       kPlaceholderJSON,
       "",
       "",
       {{"a.md", half}, {"blank.md", "  \n"}, {"b.md", half}},
       "后台任务 t 未完整完成（执行被截断），产出已写入落盘文件，以下为文件正文：\n【文件 a.md】\n" + half +
           "\n【文件 b.md】\n" + half},
      {"budget filled, one more file",
       "c",
       "partial_succeeded",
       kPlaceholderJSON,
       "",
       "",
       {{"a.md", half}, {"b.md", half}, {"c.md", "更多"}},
       "后台任务 t 未完整完成（执行被截断），产出已写入落盘文件，以下为文件正文：\n【文件 a.md】\n" + half +
           "\n【文件 b.md】\n" + half + "\n（正文已截断，完整内容见文件 c.md）"},
      {"partial_succeeded plain",
       "c",
       "partial_succeeded",
       R"({"status":"partial","summary":"前两步"})",
       "",
       "",
       {},
       "后台任务 t 未完整完成（执行被截断），以下为已完成部分：前两步"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dispatcher, sink and file source for each case keep the texts and the "m1" id
    // independent of the cases before.
    AsyncWorkerDispatcher d{logging::Logger()};
    auto sink = std::make_shared<Sink>();
    auto bodies = std::make_shared<Bodies>();
    bodies->bodies = c.bodies;
    d.SetBriefSink(sink);
    d.SetArtifactBodyProvider(bodies);
    std::vector<std::string> notified;
    d.SetBriefNotifier([&](const std::string&, const std::string&, const std::string& id, const std::string&,
                           const std::string& status) { notified.push_back(id + "/" + status); });
    AsyncTaskResult res{.TaskID = "t", .Result = c.result};
    // An empty res_error leaves Err at its default, which is the ok state, so the "failed without
    // reason" case reaches the fallback wording.
    if (!c.res_error.empty()) res.Err = Error::New(c.res_error);
    // The outcome is passed in each case, with an empty error where the case has none; that is how
    // "failed without reason" gets past the stored error as well.
    const sa::TaskOutcome outcome{.error = c.out_error};
    d.injectTaskBrief(Context(), "t", c.conv, c.status, res, &outcome);
    if (!c.want) {
      // No brief must also mean no notification, or a listener would be told of a message that
      // does not exist.
      EXPECT_TRUE(sink->texts.empty());
      EXPECT_TRUE(notified.empty());
      continue;
    }
    ASSERT_EQ(sink->texts.size(), 1u);
    EXPECT_EQ(sink->texts[0], *c.want);
    // Comparing the whole vector also proves that the notifier ran exactly once, with the id the
    // sink gave and the unchanged status.
    EXPECT_EQ(notified, std::vector<std::string>{"m1/" + c.status});
  }
}

class InstructionNoticeTest : public storage::testing::DBFixture {};

TEST_F(InstructionNoticeTest, PendingInstructionsAreExpiredAndAnnounced) {
  auto instr = storage::NewTaskInstructionRepository(db_, logging::Logger());
  ASSERT_TRUE(instr->AutoMigrate(Context()));
  ASSERT_TRUE(instr->Append(Context(), "t", "一"));
  // Two pending instructions, so the notice below must give the count 2.
  ASSERT_TRUE(instr->Append(Context(), "t", "二"));

  AsyncWorkerDispatcher d{logging::Logger()};
  auto sink = std::make_shared<Sink>();
  d.SetInstructionRepository(instr);
  d.SetBriefSink(sink);
  // Expires both rows and then writes one notice for the pair, not one for each instruction.
  d.settleUnconsumedInstructions(Context(), "t", "c", "任务已终态（succeeded）");
  ASSERT_EQ(sink->texts.size(), 1u);
  EXPECT_EQ(sink->texts[0], "后台任务 t 已结束，你发送的 2 条方向指令未被消费（原因：任务已终态（succeeded））");
  // Nothing pending: no notice.
  d.settleUnconsumedInstructions(Context(), "t", "c", "x");
  // Still the one text from before: the first call left nothing pending, so this one returns
  // before it reaches the sink.
  EXPECT_EQ(sink->texts.size(), 1u);

  // Without a sink the instructions are still expired.
  ASSERT_TRUE(instr->Append(Context(), "u", "三"));
  AsyncWorkerDispatcher bare{logging::Logger()};
  bare.SetInstructionRepository(instr);
  // Goes as far as ExpireAll and then stops at the missing sink, which is only logged.
  bare.settleUnconsumedInstructions(Context(), "u", "c", "x");
  auto list = instr->ListByTask(Context(), "u");
  ASSERT_TRUE(list && list->size() == 1);
  // The row is kept and marked, not deleted, so the list still has one entry.
  EXPECT_EQ((*list)[0].status, "expired");
}

}  // namespace
}  // namespace tovarin::agent
