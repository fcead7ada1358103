// What a run does when a tool fails: classify the failure from its text,
// tell the model what kind of failure it was and what to do next, retry
// what may pass on a second try, and stop offering a tool that keeps
// failing (active → warned → blocked).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {

// ---- texts for the model ------------------------------------------------------------

// A failure: "[工具错误|<type>] <error text>\n<action line>".
inline constexpr std::string_view kToolErrorPrefix = "[工具错误|";
inline constexpr std::string_view kActionStop =
    "⛔ 此工具无法使用（认证/配置/内部错误）。请用其他方式完成任务，不要再调用此工具。";
inline constexpr std::string_view kActionSummarize =
    "⚠️ "
    "此工具暂时不可用（限流/临时故障）。请基于已有信息总结回答，不要再重复调用此工具。";
inline constexpr std::string_view kActionRewriteQuery = "💡 请修改查询参数（换关键词、换路径等）后重试。";
inline constexpr std::string_view kActionExplainToUser =
    "⚠️ [系统要求] "
    "此操作被安全策略拦截。你必须向用户解释原因，并建议替代方案。禁止静默跳过。";
inline constexpr std::string_view kActionTryAlternative =
    "💡 请尝试用其他工具或不同策略完成任务。如果多次失败，考虑基于已有信息给出回答。";
// Appended after retries: the number of attempts after the first.
inline constexpr std::string_view kRetriedFormat = "\n🔄 已自动重试 {} 次后仍失败。";
inline constexpr std::string_view kCompletedCallsPrefix = "\n✅ 此前操作已完成：";
inline constexpr std::string_view kCompletedCallsAdvice = "\n💡 请只重试当前失败的操作，不要重复已完成的步骤。";

// A successful call whose result is blank.
inline constexpr std::string_view kToolNoOutput = "(工具无输出)";

// Stagnation: tool name, failures, error type (and, warned, an advice).
inline constexpr std::string_view kStagnationBlockedReasonFormat =
    "工具 {} 连续失败 {} 次（错误: {}），已被暂时禁用。请总结已有信息给出最终答案。";
inline constexpr std::string_view kStagnationBlockedHintFormat =
    "[PROGRESS HINT] 工具 {} 连续失败 {} 次（错误: {}），已被暂时禁用。请总结已有信息给出最终答案。";
inline constexpr std::string_view kStagnationWarnedHintFormat =
    "[PROGRESS HINT] 工具 {} 连续失败 {} 次（错误: {}）。{}";
inline constexpr std::string_view kWarnedAdviceRewriteQuery = "请修改查询参数后重试，或换用其他工具。";
inline constexpr std::string_view kWarnedAdviceTryAlternative = "强烈建议换用其他工具或策略完成任务。";
inline constexpr std::string_view kWarnedAdviceOther = "请基于已有信息继续，不要再重复调用此工具。";
// The record's error of a call the stagnation detector refused.
inline constexpr std::string_view kStagnationBlockedError = "tool blocked by stagnation detector";

// Added to the hint of every sandbox-class failure.
inline constexpr std::string_view kSandboxReminder =
    "⚠️ [系统要求] "
    "此操作被沙箱安全策略拦截。**不要重复同类命令形态**，请立刻换工具继续完成任务：① "
    "文件读写/列目录/搜索一律用 `file` 工具（action=read/list/search/write/edit，path 用沙箱内相对路径，如 "
    "report.md）；② 需要跑脚本时，先用 `file` 把脚本写进沙箱（如 calc.py），再用 bash_exec 执行 `python "
    "calc.py`，或直接用 python_exec；③ 禁止 `&&` / `;` / `|` / `$()` 复合命令与 `-c` / `-e` "
    "内联脚本载荷。被拦截的步骤最后再向用户说明，先保证任务产出。";

// ---- classification -----------------------------------------------------------------

// The classification of one failure; lives in memory only.
struct ToolResultMeta {
  std::string status = "error";
  std::string error_type;  // "auth", "rate_limited", "sandbox_blocked", ... "unknown"
  bool recoverable_by_model = false;
  // "stop", "summarize", "explain_to_user", "try_alternative" or "rewrite_query"
  std::string recommended_next_action;
  bool operator==(const ToolResultMeta&) const = default;
};

// The first keyword group (in a fixed order) found in the lower-cased text
// decides; no group: "unknown".
ToolResultMeta ClassifyToolError(std::string_view err_msg);
// Whether the failure is one of the three sandbox classes.
bool IsSandboxFailure(const ToolResultMeta& meta);

// "[工具错误|<type>] <text>\n<action line>"; the tool name is not part of it.
std::string FormatToolError(std::string_view tool_name, std::string_view err_msg);
// Adds the retry count (when retries > 0) and the calls already completed.
std::string FormatToolErrorWithRetries(std::string_view tool_name, std::string_view err_msg, int64_t retries,
                                       const std::vector<std::string>& completed_calls);

// Whether any of the needles occurs in text.
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles);

// ---- stagnation ---------------------------------------------------------------------

enum stagnationStage : int { stageActive = 0, stageWarned = 1, stageBlocked = 2 };

// Consecutive failures that move an active tool to warned, and the further
// failures that move a warned tool to blocked (unless the model can repair
// the failure itself).
inline constexpr int64_t warnedFailureThreshold = 3;
inline constexpr int64_t blockedFailureExtra = 2;

struct toolStagnationState {
  stagnationStage stage = stageActive;
  int64_t consecutiveErrors = 0;
  std::string lastErrorType;
};

struct StagnationCheck {
  bool blocked = false;
  std::string reason;
};

// Counts consecutive failures per tool. Safe for concurrent use.
class StagnationDetector {
 public:
  StagnationDetector() = default;

  StagnationCheck CheckBeforeExecution(const std::string& tool_name);
  // meta may be null (a failure without classification resets like a
  // success). Returns a hint for the model, or "".
  std::string RecordResult(const std::string& tool_name, bool success, const ToolResultMeta* meta);
  void Reset();
  // The tools that are not active, in no fixed order.
  std::vector<FCToolStagnation> Snapshot();

 private:
  std::mutex mu_;
  std::map<std::string, toolStagnationState> states_;
};

std::shared_ptr<StagnationDetector> NewStagnationDetector();

// ---- recovery -----------------------------------------------------------------------

struct ToolRecoveryResult {
  std::string tool_result;               // what the model is given
  ToolCallRec rec;                       // id left for the caller
  std::string hint;                      // an extra message for the model, or ""
  std::shared_ptr<ToolResultMeta> meta;  // absent on success
};

// Attempts per call and the waits before the second and third.
inline constexpr int kRecoveryMaxAttempts = 3;
inline constexpr Duration kRecoveryFirstWait = std::chrono::seconds(2);
inline constexpr Duration kRecoverySecondWait = std::chrono::seconds(4);

// Runs one call through tools, retrying transient failures (waits of 2 s and
// 4 s on clock, which the context does not cut short), formats a failure for
// the model and keeps detector (may be null) up to date. Never fails: every
// failure becomes a result text with the record's success false. A null
// clock is the system clock.
ToolRecoveryResult ExecuteToolWithRecovery(const Context& ctx, ToolRunner* tools, const std::string& tool_name,
                                           const SortedJson& args, StagnationDetector* detector,
                                           Clock* clock = nullptr);

}  // namespace tovarin::fc
