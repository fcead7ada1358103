// The answer judge's pre-check: which answers are judged and why, their
// risky spans, what text of the answer the judge sees, and the contexts it
// is given from tool results and the cached memory snapshot.
#include "chat/handler/judge_precheck.hpp"

#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/testing.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {
namespace {

using T = judgeTrigger;

// Both patterns are built at first use, so a broken one is caught here by name and not as odd
// spans in a later test.
TEST(JudgePrecheckTest, PatternsCompile) {
  EXPECT_TRUE(regexpSentenceSplit().ok());
  EXPECT_TRUE(regexpCodeBlock().ok());
}

// The numbered names t0, t1 and so on let a test read the order and the cut-off from the contexts.
// An empty result stands for a call that ran but returned nothing.
fc::FCLoopResult withToolResults(int n, const std::string& result = "ok") {
  fc::FCLoopResult res;
  for (int i = 0; i < n; ++i) res.tool_calls.push_back({.name = "t" + std::to_string(i), .result = result});
  return res;
}

TEST(JudgePrecheckTest, Decisions) {
  // Null collaborators are enough, because shouldRunJudge looks only at its arguments.
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  // The table keeps pointers to these two results, so they must live as long as the cases do.
  const fc::FCLoopResult tools = withToolResults(1);
  const fc::FCLoopResult empty_tool = withToolResults(1, "");
  struct Case {
    std::string name;
    std::string answer;
    const fc::FCLoopResult* res;
    bool grounded;
    bool run;
    T trigger;
    std::vector<std::string> spans;
  };
  // Several rows hold more than one signal to fix the priority. "tool results" has a citation and
  // a fence, yet the tool trigger wins with no spans. "dollar without fence" fires the code
  // trigger but has neither a block nor a token sentence, so its spans are empty too.
  const std::vector<Case> cases = {
      {"ungrounded cite", "据研究，咖啡有益。另一句话！", nullptr, false, true, T::judgeTriggerCite, {"据研究，咖啡有益"}},
      {"ungrounded code", "```sh\nls\n```", nullptr, false, false, T::judgeTriggerNone, {}},
      {"ungrounded assert", "一定是2024年", nullptr, false, false, T::judgeTriggerNone, {}},
      {"tool results", "据研究 ```x\ny```", &tools, true, true, T::judgeTriggerTool, {}},
      {"empty tool result is no tool", "普通回答", &empty_tool, true, false, T::judgeTriggerNone, {}},
      {"dollar without fence", "运行 $ make 即可", nullptr, true, true, T::judgeTriggerCode, {}},
      {"fenced blocks", "先\n```sh\n  ls -l  \n```\n再```py\nprint(1)\n```", nullptr, true, true, T::judgeTriggerCode,
       {"ls -l", "print(1)"}},
      {"code token sentence", "打开终端。然后休息", nullptr, true, true, T::judgeTriggerCode, {"打开终端"}},
      {"medical, full-width semicolon does not split", "这个用药要小心；真的;别的没事", nullptr, true, true,
       T::judgeTriggerMedicalFinancial, {"这个用药要小心；真的"}},
      {"grounded cite keeps comma and ASCII full stop", "数据显示，增长 3. 很快\n无关", nullptr, true, true,
       T::judgeTriggerCite, {"数据显示，增长 3. 很快"}},
      {"absolute without number", "一定会成功", nullptr, true, false, T::judgeTriggerNone, {}},
      {"absolute with a year", "2024 年一定会成功", nullptr, true, true, T::judgeTriggerAssert,
       {"2024 年一定会成功"}},
      {"absolute with full-width percent", "肯定涨５０％", nullptr, true, true, T::judgeTriggerAssert,
       {"肯定涨５０％"}},
      {"plain", "你好", nullptr, true, false, T::judgeTriggerNone, {}},
  };
  for (const auto& c : cases) {
    judgeDecision d = h->shouldRunJudge(c.answer, c.res, c.grounded);
    EXPECT_EQ(d.run, c.run) << c.name;
    // Also compared when the answer is not judged: the trigger must then be judgeTriggerNone.
    EXPECT_EQ(d.trigger, c.trigger) << c.name;
    EXPECT_EQ(d.spans, c.spans) << c.name;
  }
}

// With a one-character piece, n is the length in characters, whatever the number of bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(JudgePrecheckTest, InputIsTheSpansOrTheAnswerShortenedBeyondAThousandCharacters) {
  EXPECT_EQ(buildJudgeInput("whatever", {.run = true, .spans = {"a", "b"}}), "a\nb");
  // 1000 characters but 3000 bytes, so a limit counted in bytes would shorten this answer and fail
  // the test.
  const std::string exact = repeat("字", 1000);
  EXPECT_EQ(buildJudgeInput(exact, {}), exact);
  // 600 + 1 + 400 = 1001 characters, the smallest length that is shortened. Only the "中" in the
  // middle gives way to the marker.
  const std::string longer = repeat("头", 600) + "中" + repeat("尾", 400);
  EXPECT_EQ(buildJudgeInput(longer, {}), repeat("头", 600) + "\n…[省略中间内容]…\n" + repeat("尾", 400));
}

// Holds a single entry whatever the user. Get checks the key it is asked for, so a handler that
// looked up another user would fail the test.
class MemoryCache final : public MemorySnapshotCache {
 public:
  // No value means that no snapshot is cached, while an empty vector is a cached snapshot without
  // items. Grounding has to be false for both.
  std::optional<std::vector<storage::MemorySnapshotItem>> entry;
  std::optional<std::vector<storage::MemorySnapshotItem>> Get(const std::string& user_id) override {
    EXPECT_EQ(user_id, "lite-admin");
    return entry;
  }
  void Set(const std::string&, const std::vector<storage::MemorySnapshotItem>& items) override { entry = items; }
  void Invalidate(const std::string&) override { entry.reset(); }
};

TEST(JudgePrecheckTest, GroundingAndContexts) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  // Neither source exists yet: the tool result is null and no cache has been set.
  EXPECT_FALSE(h->hasJudgeGrounding(Context(), nullptr));
  auto cache = std::make_shared<MemoryCache>();
  // The handler and the test share this object, so each later change to cache->entry takes effect
  // at the handler's next lookup.
  h->SetMemorySnapshotCache(cache);
  cache->entry = std::vector<storage::MemorySnapshotItem>{};
  EXPECT_FALSE(h->hasJudgeGrounding(Context(), nullptr));  // an empty snapshot grounds nothing
  // Only L2 has a summary, and it is the memory expected in the last place below.
  cache->entry = std::vector<storage::MemorySnapshotItem>{{.key = "L2", .summary = "爱喝茶"}, {.key = "L3"}};
  EXPECT_TRUE(h->hasJudgeGrounding(Context(), nullptr));
  const fc::FCLoopResult one = withToolResults(1);
  EXPECT_TRUE(h->hasJudgeGrounding(Context(), &one));

  // Eleven tool results leave room for one memory; twelve for none.
  auto eleven = withToolResults(11);
  auto ctx11 = h->buildJudgeContexts(Context(), &eleven);
  ASSERT_EQ(ctx11.size(), 12u);
  EXPECT_EQ(ctx11[0], "工具[t0]返回：ok");
  EXPECT_EQ(ctx11[11], "已知记忆[L2]：爱喝茶");
  // Thirteen results, one more than the cap: t12 is dropped and t11 comes last, with no place left
  // for L2.
  auto twelve = withToolResults(13);
  auto ctx12 = h->buildJudgeContexts(Context(), &twelve);
  ASSERT_EQ(ctx12.size(), 12u);
  EXPECT_EQ(ctx12[11], "工具[t11]返回：ok");

  // Exactly 800 bytes whole; 801 cut with "…" and never inside a character.
  fc::FCLoopResult cuts;
  // Result "c" has 1 + 300 * 3 = 901 bytes. The leading "y" shifts the characters so that byte 800
  // falls inside one: 266 of them end at byte 799 and a 267th would need 802, so 266 remain.
  cuts.tool_calls = {{.name = "a", .result = std::string(800, 'x')},
                     {.name = "b", .result = std::string(801, 'y')},
                     {.name = "c", .result = "y" + repeat("字", 300)}};
  // 134 characters are 402 bytes, just over the 400 for memories. 133 of them take 399, and one
  // more would not fit.
  cache->entry = std::vector<storage::MemorySnapshotItem>{{.key = "k", .summary = repeat("记", 134)}};
  auto got = h->buildJudgeContexts(Context(), &cuts);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "工具[a]返回：" + std::string(800, 'x'));
  EXPECT_EQ(got[1], "工具[b]返回：" + std::string(800, 'y') + "…");
  EXPECT_EQ(got[2], "工具[c]返回：y" + repeat("字", 266) + "…");
  EXPECT_EQ(got[3], "已知记忆[k]：" + repeat("记", 133) + "…");
  // A cut inside a character would leave broken UTF-8, whatever the exact length.
  for (const auto& s : got) EXPECT_TRUE(ValidUTF8(s));
}

}  // namespace
}  // namespace tovarin::chat::handler
