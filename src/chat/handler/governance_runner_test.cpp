/*
 * Drives a real GovernanceToolRunner wrapped around a scripted inner runner and a fake clock, so
 * that no test waits for real time. The rule cases ask evaluateClarificationGate for a rule id
 * directly. The other tests go through Execute and look at the refusal text, the inner runner's
 * record of calls, the counters and the captured log. The counters belong to the whole process and
 * outlive a test, so they are compared as differences.
 */
#include "chat/handler/governance_runner.hpp"

#include <gtest/gtest.h>

#include "fc/loop_testing.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

// Lists three tools, runs every call as the scripted runner does.
class Listed final : public fc::ToolRunner, public fc::ToolDetailLister {
 public:
  // Public so that a test can read tools.runs and see whether a call got past the gate.
  fc::testing::ScriptedTools tools;
  fc::ToolExecResult Execute(const Context& ctx, const std::string& name, const SortedJson& args) override {
    return tools.Execute(ctx, name, args);
  }
  // The name that must be dropped sits between the two that stay, so the expected list shows both
  // the cut and the kept order.
  std::vector<fc::ToolInfo> ListToolDetails() override {
    fc::ToolInfo a, b, c;
    a.name = "task_control";
    b.name = "file";
    c.name = "ask_clarification";
    return {a, b, c};
  }
};

// An empty conv leaves the context without a conversation ID, which keeps the repeat rule R3 out
// of play.
Context Turn(const std::string& conv, const std::string& user_message) {
  Context ctx = llmctx::WithUserMessage(Context::Background(), user_message);
  return conv.empty() ? ctx : llmctx::WithConversationID(ctx, conv);
}

SortedJson Ask(const std::string& question, const std::string& context = "") {
  return SortedJson{{"question", question}, {"context", context}};
}

// Each test gets a new gate, so no conversation starts with a running window. Members are
// initialised in declaration order: inner and clock must stay above gate, which is built from
// them.
class GateTest : public ::testing::Test {
 protected:
  std::shared_ptr<Listed> inner = std::make_shared<Listed>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GovernanceToolRunner> gate = NewGovernanceToolRunner(inner, clock);
  logging::ScopedPlainCapture plain;
};

TEST_F(GateTest, OnlyGovernanceToolsAreTaken) {
  for (const char* name : {"spawn_worker", "file", ""}) {
    fc::ToolExecResult r = gate->Execute(Context(), name, SortedJson::object());
    EXPECT_FALSE(r.success) << name;
    EXPECT_TRUE(r.result.empty() && r.err.ok()) << name;
  }
  // "task_control" is a governed name, so the failure here comes from the null wrapped runner and
  // not from the name filter.
  EXPECT_FALSE(GovernanceToolRunner(nullptr).Execute(Context(), "task_control", SortedJson::object()).success);

  // Only clarifications are weighed: stopping a task goes straight to the inner runner and leaves
  // no gate line in the log.
  fc::ToolExecResult r = gate->Execute(Turn("c1", "停止任务"), "task_control", SortedJson{{"action", "stop"}});
  EXPECT_EQ(r.result, "ok:task_control");
  EXPECT_TRUE(plain.Lines().empty());

  std::vector<std::string> names;
  for (const auto& info : gate->ListToolDetails()) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"task_control", "ask_clarification"}));
}

TEST_F(GateTest, RuleTable) {
  struct Case {
    std::string user;
    std::string question;
    std::string context;
    std::string want;
  };
  // Most R0 rows carry "缺对象" (missing object) in the question. That wording satisfies R1, so the
  // result depends on the R0 rule under test: without it, a row that expects "" would end in R1.
  const std::vector<Case> cases = {
      {"帮我把项目拆解成任务卡片", "具体目标是什么？缺对象", "", "R0-1"},
      {"算一下房贷月供", "年利率是多少？缺对象", "", "R0-2"},
      {"算一下房贷月供，利率4.1", "利率用多少？缺对象", "", ""},  // the message gives the rate
      {"算一下房贷月供，4.1%", "利率用多少？缺对象", "", ""},  // "%" stops R0-2
      {"明早提醒我开会", "提醒内容是什么？缺对象", "", "R0-4"},
      {"别联网，帮我检索本地笔记", "要不要联网搜索？缺对象", "", "R0-5"},
      {"帮我检索本地笔记", "要不要联网搜索？缺对象", "", ""},  // no offline constraint
      {"改一下那个文件", "", "", "R1"},
      {"改一下那个文件", "你想改哪个？", "", "R1"},
      {"换算一下", "缺少参数：用哪个单位？", "", "R2"},
      {"换算一下", "缺少参数：目标货币", "", ""},
      {"改一下那个文件", "指代不清，是哪个文件？", "", ""},
      {"改一下那个文件", "是哪个文件？", "缺对象", ""},  // the context counts too
      {"", "年利率是多少？缺对象", "", ""},                // no message: R0 rules stay out
  };
  // The turns have no conversation, so the rows cannot affect one another through the repeat
  // window.
  for (const auto& c : cases) {
    EXPECT_EQ(gate->evaluateClarificationGate(Turn("", c.user), Ask(c.question, c.context)), c.want)
        << c.user << " | " << c.question;
  }
}

TEST_F(GateTest, RefusalsReachTheModelAndPassesRunTheTool) {
  const auto before = GateStats();
  // The arguments hold no "question" key at all, which ends in R1 just as an empty question does.
  fc::ToolExecResult refused = gate->Execute(Turn("", "改一下"), "ask_clarification", SortedJson::object());
  EXPECT_TRUE(refused.success);
  EXPECT_TRUE(refused.result.empty());
  EXPECT_EQ(refused.err.message(),
            "本次澄清不成立，已被治理闸门禁止：命中规则 R1。请直接执行，缺失参数取最合理默认值，并在回复开头标注「按 X "
            "理解执行」。");
  EXPECT_TRUE(inner->tools.runs.empty());

  // A long run of one letter is easy to search for in the log. With "缺对象", three characters of
  // three UTF-8 bytes, the logged length is 100 + 9 = 109 bytes.
  const std::string question(100, 'q');
  fc::ToolExecResult passed = gate->Execute(Turn("", "改一下"), "ask_clarification", Ask(question + "缺对象"));
  EXPECT_EQ(passed.result, "ok:ask_clarification");
  ASSERT_EQ(inner->tools.runs.size(), 1u);

  const auto after = GateStats();
  // Lower bounds, since the counters are shared by the whole process and only this test's own
  // share is certain.
  EXPECT_GE(after.at("events") - before.at("events"), 2);
  EXPECT_GE(after.at("pass") - before.at("pass"), 1);
  EXPECT_GE(after.at("reject") - before.at("reject"), 1);
  // A rule's key appears with its first hit, so it may be absent from the earlier snapshot and
  // then counts as 0.
  EXPECT_GE(after.at("rule:R1") - (before.contains("rule:R1") ? before.at("rule:R1") : 0), 1);

  auto lines = plain.Lines();
  // One line for each weighed call: the refusal comes first, the pass second.
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "[GOV-GATE] clarify gate: ";
  ASSERT_EQ(lines[1].rfind(prefix, 0), 0u);
  SortedJson logged = SortedJson::parse(lines[1].substr(prefix.size()));
  EXPECT_EQ(logged["decision"], "pass");
  EXPECT_EQ(logged["rule"], "");
  EXPECT_EQ(logged["question_len"], question.size() + std::string("缺对象").size());
  EXPECT_EQ(logged["question_sha8"].get<std::string>().size(), 8u);
  EXPECT_FALSE(logged.contains("question_head"));
  EXPECT_EQ(lines[1].find("qqqq"), std::string::npos);  // the question stays out of the log
}

TEST_F(GateTest, OneClarificationPerConversationEveryFifteenMinutes) {
  const SortedJson q = Ask("缺对象：改哪个文件？");
  EXPECT_TRUE(gate->Execute(Turn("c1", "改一下"), "ask_clarification", q).err.ok());
  // One second short of the 900-second window, so c1 is still blocked, while c2 has a window of
  // its own.
  clock->Advance(899s);
  EXPECT_EQ(gate->evaluateClarificationGate(Turn("c1", "改一下"), q), "R3");
  EXPECT_EQ(gate->evaluateClarificationGate(Turn("c2", "改一下"), q), "");
  // A refusal does not move the window.
  EXPECT_FALSE(gate->Execute(Turn("c1", "改一下"), "ask_clarification", q).err.ok());
  // Now 901 seconds after the first pass. Had the refusal at 899 restarted the window, only 2
  // seconds would have gone by and this call would be refused.
  clock->Advance(2s);
  EXPECT_TRUE(gate->Execute(Turn("c1", "改一下"), "ask_clarification", q).err.ok());
  // The pass at 901 seconds opened a new window, so the next question is refused at once.
  EXPECT_EQ(gate->evaluateClarificationGate(Turn("c1", "改一下"), q), "R3");

  // Without a conversation nothing is remembered.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate->Execute(Turn("", "改一下"), "ask_clarification", q).err.ok());
}

}  // namespace
}  // namespace tovarin::chat::handler
