/*
 * Chooses between continuing and stopping by testing reasons in a fixed order, where the first
 * that applies settles the answer. Each reason to continue goes through one counter, so they share
 * a single allowance. A completion phrase is looked for last and stops the work without touching
 * the count.
 */
#include "workflow/completion_detector.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json.hpp"

namespace tovarin::workflow {

bool hasCompletionSignal(std::string_view content) {
  static constexpr std::array<std::string_view, 12> kSigns = {
      "[GOAL_MET", "以上是",   "完成了", "搞定了",   "已全部完成", "任务已完成",
      "总结如下",  "全部完成", "完毕",   "都做完了", "That's all", "I hope this helps",
  };
  for (std::string_view sign : kSigns) {
    if (content.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<bool, std::string> CompletionDetector::NeedsContinue(std::string_view finish_reason, std::string_view content,
                                                               const TodoTracker* todo, bool context_pressure) {
  // Counts one continuation; past the maximum the count stays there and the
  // answer is the limit text.
  auto grant = [this](std::string granted, std::string_view limit) -> std::pair<bool, std::string> {
    // With a maximum of 3 and a count of 3 this makes 4, which is refused and set back to 3.
    ++autoContinues_;
    if (autoContinues_ > MaxAutoContinue) {
      autoContinues_ = MaxAutoContinue;
      return {false, std::string(limit)};
    }
    return {true, std::move(granted)};
  };
  // Truncation comes first, so a completion phrase in cut-off output does not end the work. The
  // text is built before grant counts, hence the + 1.
  if (finish_reason == "length" || finish_reason == "max_tokens") {
    return grant(fmt::format("输出被截断（finish_reason={}），自动续接 {}/{}", finish_reason, autoContinues_ + 1,
                             MaxAutoContinue),
                 "自动续接次数已达上限（截断）");
  }
  if (context_pressure) {
    return grant(fmt::format("上下文窗口逼近上限，抢先续接 {}/{}", autoContinues_ + 1, MaxAutoContinue),
                 "自动续接次数已达上限（上下文压力）");
  }
  if (todo && todo->HasPending()) {
    const std::vector<std::string> items = todo->PendingItems();
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item);
    return grant(fmt::format("还有 {} 个待办未完成：{}。自动续接 {}/{}", items.size(), GoV(list), autoContinues_ + 1,
                             MaxAutoContinue),
                 "自动续接次数已达上限（待办）");
  }
  // Reached only with no open items, so a phrase cannot end work that still has some.
  if (hasCompletionSignal(content)) return {false, "检测到完成信号"};
  return grant(fmt::format("未检测到明确完成信号，自动续接 {}/{}", autoContinues_ + 1, MaxAutoContinue),
               "自动续接次数已达上限（无完成信号）");
}

}  // namespace tovarin::workflow
