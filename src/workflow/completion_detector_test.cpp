/*
 * Checks the reasons to continue or stop, their exact texts and their effect on the count. A table
 * drives a fresh detector for each case: it is brought to a starting count, called once and
 * compared. A second test keeps one detector across calls to show that the count lasts until
 * Reset.
 */
#include "workflow/completion_detector.hpp"

#include <gtest/gtest.h>

namespace tovarin::workflow {
namespace {

// HasPending follows from items, so the two answers cannot disagree.
struct Todo : TodoTracker {
  std::vector<std::string> items;
  bool HasPending() const override { return !items.empty(); }
  std::vector<std::string> PendingItems() const override { return items; }
};

TEST(CompletionDetector, Rules) {
  Todo two;
  two.items = {"a", "b"};
  struct Case {
    const char* name;
    int64_t max;
    int64_t count_before;
    const char* finish;
    const char* content;
    const TodoTracker* todo;
    bool pressure;
    bool want;
    std::string reason;
    int64_t count_after;
  };
  const Case cases[] = {
      {"truncated", 3, 0, "length", "", nullptr, false, true, "输出被截断（finish_reason=length），自动续接 1/3", 1},
      {"truncated at limit", 3, 3, "max_tokens", "", nullptr, false, false, "自动续接次数已达上限（截断）", 3},
      {"truncation beats the signal", 3, 0, "length", "任务已完成", nullptr, false, true,
       "输出被截断（finish_reason=length），自动续接 1/3", 1},
      {"pressure", 3, 1, "stop", "", nullptr, true, true, "上下文窗口逼近上限，抢先续接 2/3", 2},
      {"todo", 3, 0, "stop", "总结如下", &two, false, true, "还有 2 个待办未完成：[a b]。自动续接 1/3", 1},
      {"signal in the middle", 3, 2, "stop", "x [GOAL_MET] y", nullptr, false, false, "检测到完成信号", 2},
      {"no signal", 3, 0, "stop", "all done", nullptr, false, true, "未检测到明确完成信号，自动续接 1/3", 1},
      {"lower-case phrase is no sign", 3, 0, "stop", "that's all", nullptr, false, true,
       "未检测到明确完成信号，自动续接 1/3", 1},
      {"listed phrase", 3, 0, "stop", "That's all", nullptr, false, false, "检测到完成信号", 0},
      {"max 0 truncated", 0, 0, "length", "", nullptr, false, false, "自动续接次数已达上限（截断）", 0},
      {"max 0 pressure", 0, 0, "stop", "", nullptr, true, false, "自动续接次数已达上限（上下文压力）", 0},
      {"max 0 todo", 0, 0, "stop", "", &two, false, false, "自动续接次数已达上限（待办）", 0},
      {"max 0 no signal", 0, 0, "stop", "x", nullptr, false, false, "自动续接次数已达上限（无完成信号）", 0},
  };
  for (const auto& c : cases) {
    CompletionDetector d;
    d.MaxAutoContinue = c.max;
    // Reach the starting count through grants.
    for (int64_t i = 0; i < c.count_before; ++i) (void)d.NeedsContinue("length", "", nullptr, false);
    // Guards the setup: a count_before above max could not be reached through grants.
    ASSERT_EQ(d.AutoContinueCount(), c.count_before) << c.name;
    auto [cont, reason] = d.NeedsContinue(c.finish, c.content, c.todo, c.pressure);
    EXPECT_EQ(cont, c.want) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(d.AutoContinueCount(), c.count_after) << c.name;
  }
}

TEST(CompletionDetector, CountsAcrossRunsUntilReset) {
  CompletionDetector d;
  d.MaxAutoContinue = 3;
  // These three grants use up the maximum; the fourth call is refused and the count stays 3.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(d.NeedsContinue("stop", "x", nullptr, false).first);
  EXPECT_FALSE(d.NeedsContinue("stop", "x", nullptr, false).first);
  EXPECT_EQ(d.AutoContinueCount(), 3);
  d.Reset();
  EXPECT_EQ(d.AutoContinueCount(), 0);
}

}  // namespace
}  // namespace tovarin::workflow
