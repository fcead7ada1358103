// The function-calling run: one task of the assistant against a model as a
// series of rounds. A round sends the conversation and the offered tools to
// the model; the calls it asks for run one after another through one tool
// runner and their results feed the next round; an answer without calls is
// the run's result. Around that core the run keeps the conversation in
// shape, watches the model and the tools for loops, limits and failures,
// steers the model with reminders and reports to its caller and to the
// trajectory store. Every way out is one of fifteen exits with its own
// content, flags and warning.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/loop_config.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "fc/retry.hpp"

namespace tovarin::fc {

// What a run uses besides its settings: the clock of its back-off waits,
// tool-retry waits, durations and budget (the system clock when null) and
// the jitter of the model-call back-off (tests and benchmarks).
struct FCLoopEnv {
  std::shared_ptr<Clock> clock;
  RetryRandomSource retry_random;
  // The limit of one model attempt; the usual 75 s when unset.
  std::optional<Duration> single_call_timeout;
};

// The result is always filled; err is set only when the run ended on a
// model-call failure.
struct FCLoopOutcome {
  FCLoopResult res;
  Error err;
};

// Streamed when stream_llm is given (every model call goes through it),
// else every call goes through llm. The caller keeps everything it passes;
// the config is the run's own copy.
FCLoopOutcome RunFCLoopNativeFC(const Context& ctx, FCToolCaller* llm, FCStreamCaller* stream_llm, ToolRunner* tools,
                                const std::string& system_prompt, const std::vector<FCMessage>& history,
                                const std::string& user_message, const std::vector<FCToolDef>& tool_defs,
                                FCLoopConfig config, FCLoopOnChunk on_chunk, FCLoopOnToolEvent on_tool_event,
                                const FCLoopEnv& env = {});

// ---- texts --------------------------------------------------------------------------

inline constexpr std::string_view kReminderOpen = "<system-reminder>\n";
inline constexpr std::string_view kReminderClose = "\n</system-reminder>";
inline constexpr std::string_view kEmptyAssistantContent = "(正在调用工具...)";
inline constexpr std::string_view kToolCallLimitText = "已达到工具调用上限，请基于已有信息给出最终回复。";
inline constexpr std::string_view kUnofferedToolFormat = "工具 {} 不在本轮提供的工具列表中，请只调用已提供的工具。";
inline constexpr std::string_view kFinalAnswerSuffix = "。请基于已有信息给出最终答案，不要再调用此工具。";
inline constexpr std::string_view kNoProgressReminder =
    "过去几轮没有明显进展。请检查工具调用是否正确，或尝试不同方法继续。";
inline constexpr std::string_view kSteeringPrefix = "用户在你执行过程中发来了新的方向指令，请在后续执行中优先遵循：\n";
inline constexpr std::string_view kWrapUpReminder =
    "轮次提示：剩余轮次不足以再检索，检索类工具已暂时停用。建议基于已有信息开始输出；如已落盘中间稿（notes/"
    "），读取后直接整理成文。";
inline constexpr std::string_view kCircuitOpenContent =
    "抱歉，模型服务连续多次调用失败，已进入保护状态（约 60 秒后自动恢复）。\n可以尝试：① 稍等 1 "
    "分钟后重发；② 在「大模型管理」里换一个模型继续；\n③ 若是自定义直连模型，检查该模型的额度与密钥是否仍然有效。";

// A reminder message: role "user", the text inside <system-reminder> tags.
FCMessage ReminderMessage(std::string_view text);

}  // namespace tovarin::fc
