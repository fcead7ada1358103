/*
 * Answers the task_control tool by turning its argument table into one call on the provider held
 * in a process-wide slot. The handler reads the slot on every call, checks the action and the
 * arguments that action needs, and hands back the provider's result as it is. Description, schema
 * and handler each spell out the same three action names, so a new action has to be added to all
 * of them.
 */
#include "tools/task_control.hpp"

#include <atomic>

#include "common/text.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

// The function-local static is built on first use, so other static objects may install a provider
// during start-up. The atomic lets installing and reading happen on different threads.
std::atomic<std::shared_ptr<TaskControlProvider>>& providerSlot() {
  static std::atomic<std::shared_ptr<TaskControlProvider>> slot;
  return slot;
}

}  // namespace

void SetTaskControlProvider(std::shared_ptr<TaskControlProvider> provider) { providerSlot().store(std::move(provider)); }

std::shared_ptr<TaskControlProvider> CurrentTaskControlProvider() { return providerSlot().load(); }

std::string taskControlDescription() {
  return "查看、停止或改向已派发的后台任务（任务控制类工具，自身不具备任何执行能力）。\n"
         "action=list：列出后台任务清单（含任务摘要、状态、提交时间）——用户说「停掉那个任务」时，先用 list "
         "拿到可辨识的任务指代；\n"
         "action=stop：停止指定任务（task_id 必填，取自 list 结果）；\n"
         "action=instruct：向运行中任务投递改向指令（task_id、text "
         "必填，指令在任务下一次推理前生效，不打断当前步骤）。";
}

SortedJson taskControlSchema() {
  SortedJson props = SortedJson::object();
  props["action"] = {{"type", "string"},
                     {"enum", {"list", "stop", "instruct"}},
                     {"description", "动作：list=查列表 / stop=停止 / instruct=改向"}};
  props["task_id"] = {{"type", "string"}, {"description", "目标任务 ID（stop/instruct 必填，取自 list 结果）"}};
  props["text"] = {{"type", "string"}, {"description", "改向指令正文（instruct 必填）"}};
  // Only action is required here, because task_id and text depend on the action; the handler
  // checks those itself.
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", {"action"}}};
}

Result<Json> handleTaskControl(const Context& ctx, const SortedJson& args) {
  // This copy keeps the provider alive until the call returns, even if another thread replaces or
  // removes it meanwhile.
  auto provider = CurrentTaskControlProvider();
  if (!provider) return Fail("task_control 服务未就绪：TaskControlProvider 未注入（装配层未接线，fail-loud）");
  const std::string action = ArgText(args, "action").value_or("");
  const std::string task_id = ArgText(args, "task_id").value_or("");
  const std::string text = ArgText(args, "text").value_or("");
  if (action == "list") return provider->List(ctx, "", "", "", "");
  if (action == "stop") {
    if (task_id.empty()) return Fail("task_control stop 缺少 task_id（先用 action=list 获取任务清单）");
    return provider->Stop(ctx, task_id, "");
  }
  if (action == "instruct") {
    if (task_id.empty()) return Fail("task_control instruct 缺少 task_id（先用 action=list 获取任务清单）");
    if (TrimSpace(text).empty()) return Fail("task_control instruct 缺少 text（改向指令正文不能为空）");
    return provider->Instruct(ctx, task_id, "", text);
  }
  return Fail("task_control 未知 action " + GoQuote(action) + "（合法值：list / stop / instruct）");
}

}  // namespace tovarin::tools
