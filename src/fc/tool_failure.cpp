/*
 * Turns the text of a failed tool call into an error type with advice, a message for the model,
 * and a per-tool record that can warn about or block the tool. ExecuteToolWithRecovery ties these
 * together: it asks the detector first, runs the tool with waits between tries, classifies the
 * last failure, and reports the outcome to the detector once. The detector moves a tool from
 * active to warned to blocked, or straight to blocked when the advice is "stop", and a success or
 * Reset clears it. Its methods share one mutex.
 */
#include "fc/tool_failure.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"

namespace tovarin::fc {
namespace {

// One row of the classification table. Keywords must be written in lower case, because the error
// text is lowered before the search and the keywords are not. The views point at string literals,
// so they stay valid for the whole run.
struct ErrorGroup {
  std::vector<std::string_view> keywords;
  std::string_view error_type;
  bool recoverable;
  std::string_view action;
};

// Tried in order; the order matters ("sandbox timeout" is not transient, a
// text naming "401" and "timeout" is an authentication failure).
const std::vector<ErrorGroup>& ErrorGroups() {
  // The first matching row wins, so narrow rows must stay above broad ones. "sandbox memory" has
  // its own row, while a bare "sandbox" falls through to "permission"; moved up, that row would
  // swallow the three sandbox types.
  static const std::vector<ErrorGroup> groups = {
      {{"401", "unauthorized", "authentication", "invalid api key"}, "auth", false, "stop"},
      {{"rate limit", "rate_limited", "too many requests", "quota exceeded"}, "rate_limited", false, "summarize"},
      {{"[沙箱安全拦截]", "sandbox blocked", "sandbox security"}, "sandbox_blocked", false, "explain_to_user"},
      {{"[沙箱超时]", "sandbox timeout"}, "sandbox_timeout", false, "explain_to_user"},
      {{"[沙箱内存超限]", "sandbox memory", "memory limit exceeded"}, "sandbox_memory", false, "explain_to_user"},
      {{"permission denied", "access denied", "forbidden", "blocked", "not allowed", "sandbox", "不允许", "禁止",
        "无权"},
       "permission",
       true,
       "try_alternative"},
      {{"timeout", "timed out", "connection", "network error", "temporarily unavailable", "连接超时", "网络错误"},
       "transient",
       false,
       "try_alternative"},
      {{"not found", "no such file", "does not exist", "404", "找不到"}, "not_found", true, "rewrite_query"},
      {{"no results", "empty result", "no content", "无结果", "无内容"}, "no_results", true, "rewrite_query"},
      {{"not configured", "not installed", "missing required", "disabled", "no api key", "未配置", "未安装", "已禁用"},
       "config",
       false,
       "stop"},
      {{"internal error", "unexpected error", "500", "内部错误"}, "internal", false, "stop"},
  };
  return groups;
}

std::string_view ActionLine(std::string_view action) {
  if (action == "stop") return kActionStop;
  if (action == "summarize") return kActionSummarize;
  if (action == "rewrite_query") return kActionRewriteQuery;
  if (action == "explain_to_user") return kActionExplainToUser;
  // Takes "try_alternative" and also any action not listed above, so a new action in the table
  // gets this line until it has its own branch.
  return kActionTryAlternative;
}

std::string_view WarnedAdvice(std::string_view action) {
  if (action == "rewrite_query") return kWarnedAdviceRewriteQuery;
  if (action == "try_alternative") return kWarnedAdviceTryAlternative;
  // Covers "summarize" and "explain_to_user". RecordResult blocks on "stop" before it asks for
  // advice, so that action does not arrive from there.
  return kWarnedAdviceOther;
}

std::string BlockedHint(const std::string& tool, int64_t failures, const std::string& error_type) {
  return fmt::format(kStagnationBlockedHintFormat, tool, failures, error_type);
}

}  // namespace

// Plain substring search, case-sensitive. An empty needle would match every text, so a keyword
// must not be empty; an empty list matches nothing.
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// A text that matches no row, such as an empty one, becomes "unknown", which the model may recover
// from. For example "HTTP 401: connection timeout" holds keywords of two rows and comes out as
// "auth", because that row is tried before "transient".
ToolResultMeta ClassifyToolError(std::string_view err_msg) {
  const std::string lower = ToLower(err_msg);
  for (const ErrorGroup& g : ErrorGroups()) {
    if (containsAny(lower, g.keywords)) {
      return ToolResultMeta{.error_type = std::string(g.error_type),
                            .recoverable_by_model = g.recoverable,
                            .recommended_next_action = std::string(g.action)};
    }
  }
  return ToolResultMeta{
      .error_type = "unknown", .recoverable_by_model = true, .recommended_next_action = "try_alternative"};
}

bool IsSandboxFailure(const ToolResultMeta& meta) {
  return meta.error_type == "sandbox_blocked" || meta.error_type == "sandbox_timeout" ||
         meta.error_type == "sandbox_memory";
}

std::string FormatToolError(std::string_view /*tool_name*/, std::string_view err_msg) {
  const ToolResultMeta meta = ClassifyToolError(err_msg);
  std::string out;
  // The closing bracket completes the tag opened by the prefix constant, so the type must come
  // directly between them. The advice goes on a line of its own after the raw error text.
  out.append(kToolErrorPrefix).append(meta.error_type).append("] ").append(err_msg).push_back('\n');
  out.append(ActionLine(meta.recommended_next_action));
  return out;
}

std::string FormatToolErrorWithRetries(std::string_view tool_name, std::string_view err_msg, int64_t retries,
                                       const std::vector<std::string>& completed_calls) {
  std::string out = FormatToolError(tool_name, err_msg);
  // Left out at zero, so a call that was tried once does not mention retries.
  if (retries > 0) out += fmt::format(kRetriedFormat, retries);
  if (!completed_calls.empty()) {
    out.append(kCompletedCallsPrefix).append(Join(completed_calls, " · ")).append(kCompletedCallsAdvice);
  }
  return out;
}

// ---- StagnationDetector --------------------------------------------------------------

std::shared_ptr<StagnationDetector> NewStagnationDetector() { return std::make_shared<StagnationDetector>(); }

StagnationCheck StagnationDetector::CheckBeforeExecution(const std::string& tool_name) {
  std::lock_guard lk(mu_);
  // Looks up with find, since indexing would create a record for each tool that is merely asked
  // about.
  auto it = states_.find(tool_name);
  if (it == states_.end() || it->second.stage != stageBlocked) return {};
  return {true, fmt::format(kStagnationBlockedReasonFormat, tool_name, it->second.consecutiveErrors,
                            it->second.lastErrorType)};
}

std::string StagnationDetector::RecordResult(const std::string& tool_name, bool success, const ToolResultMeta* meta) {
  std::lock_guard lk(mu_);
  toolStagnationState& st = states_[tool_name];
  // A missing meta counts as success. Either case wipes the count and the stage, so even a warned
  // or blocked tool starts again from zero.
  if (success || meta == nullptr) {
    st = toolStagnationState{};
    return "";
  }
  // The count runs across error types. Failures of a recoverable kind therefore bring a later
  // unrecoverable one closer to blocking.
  const int64_t n = ++st.consecutiveErrors;
  st.lastErrorType = meta->error_type;
  // Failures such as "auth" or "config" will not pass by repeating the call, so the first one
  // blocks the tool whatever the count.
  if (meta->recommended_next_action == "stop") {
    st.stage = stageBlocked;
    return BlockedHint(tool_name, n, st.lastErrorType);
  }
  const std::string warned = fmt::format(kStagnationWarnedHintFormat, tool_name, n, meta->error_type,
                                         WarnedAdvice(meta->recommended_next_action));
  switch (st.stage) {
    case stageActive:
      if (n < warnedFailureThreshold) return "";
      st.stage = stageWarned;
      return warned;
    case stageWarned:
      // A recoverable failure keeps the tool in the warned stage however high the count. An
      // unrecoverable one blocks once the count reaches the warning threshold plus the extra
      // allowance.
      if (meta->recoverable_by_model || n < warnedFailureThreshold + blockedFailureExtra) return warned;
      st.stage = stageBlocked;
      return BlockedHint(tool_name, n, st.lastErrorType);
    case stageBlocked: break;
  }
  return BlockedHint(tool_name, n, st.lastErrorType);
}

void StagnationDetector::Reset() {
  std::lock_guard lk(mu_);
  states_.clear();
}

std::vector<FCToolStagnation> StagnationDetector::Snapshot() {
  std::lock_guard lk(mu_);
  std::vector<FCToolStagnation> out;
  for (const auto& [name, st] : states_) {
    // Tools with failures still below the warning threshold are active and are left out, as are
    // those cleared by a success.
    if (st.stage == stageActive) continue;
    out.push_back(FCToolStagnation{.tool_name = name,
                                   .stage = st.stage == stageWarned ? "warned" : "blocked",
                                   .failures = st.consecutiveErrors,
                                   .last_error = st.lastErrorType});
  }
  return out;
}

// ---- ExecuteToolWithRecovery ---------------------------------------------------------

ToolRecoveryResult ExecuteToolWithRecovery(const Context& ctx, ToolRunner* tools, const std::string& tool_name,
                                           const SortedJson& args, StagnationDetector* detector, Clock* clock) {
  ToolRecoveryResult out;
  out.rec.name = tool_name;
  out.rec.args = args;

  if (detector != nullptr) {
    StagnationCheck check = detector->CheckBeforeExecution(tool_name);
    if (check.blocked) {
      // The tool is not run and nothing is recorded, so the failure count stands still while the
      // block lasts. The model gets the reason as the tool's result.
      out.tool_result = check.reason;
      out.hint = check.reason;
      out.rec.result = check.reason;
      out.rec.success = false;
      out.rec.error = std::string(kStagnationBlockedError);
      out.meta = std::make_shared<ToolResultMeta>(
          ToolResultMeta{.error_type = "unknown", .recoverable_by_model = false, .recommended_next_action = "stop"});
      return out;
    }
  }

  // Declared outside the branch so that it owns the system clock until the function returns; the
  // raw pointer used by the loop would dangle otherwise.
  std::shared_ptr<Clock> system_clock;
  if (clock == nullptr) {
    system_clock = SystemClock();
    clock = system_clock.get();
  }
  // One wait for each gap between attempts. The last attempt never waits, so two entries serve at
  // most three attempts; raising kRecoveryMaxAttempts beyond that needs more entries here.
  static constexpr std::array<Duration, 2> kWaits = {kRecoveryFirstWait, kRecoverySecondWait};

  ToolExecResult last;
  std::string failure_text;
  int64_t retries = 0;
  bool succeeded = false;
  for (int attempt = 0; attempt < kRecoveryMaxAttempts; ++attempt) {
    if (tools != nullptr) {
      last = tools->Execute(ctx, tool_name, args);
    } else {
      // This text contains "not configured", so it is classified as "config": the loop ends after
      // one attempt, and the "stop" advice makes the detector block the tool.
      last = ToolExecResult{.err = Error::New("tool runner is not configured")};
    }
    if (last.err.ok() && last.success) {
      succeeded = true;
      break;
    }
    // A tool can fail without an error object by returning success as false; its result then holds
    // the failure text.
    failure_text = last.err.ok() ? last.result : last.err.message();
    if (attempt + 1 >= kRecoveryMaxAttempts) break;
    // Only failures that may pass on a second try are tried again: an
    // unrecognised failure may be a refusal or a half-done change, and
    // repeating it could act twice or ask the user again.
    if (ClassifyToolError(failure_text).error_type != "transient") break;
    // An ended turn stops waiting and tries no more.
    if (clock->Sleep(ctx, kWaits[static_cast<size_t>(attempt)])) break;
    // Reached only after a full wait, so it counts tries that really follow: three failed attempts
    // give 2, and a turn ended during the first wait gives 0.
    ++retries;
  }

  if (succeeded) {
    if (detector != nullptr) detector->RecordResult(tool_name, true, nullptr);
    // Blank output is replaced only in the text for the model; the record below keeps what the
    // tool returned.
    out.tool_result = TrimSpace(last.result).empty() ? std::string(kToolNoOutput) : last.result;
    out.rec.result = last.result;
    out.rec.success = true;
    return out;
  }

  out.meta = std::make_shared<ToolResultMeta>(ClassifyToolError(failure_text));
  out.tool_result = FormatToolErrorWithRetries(tool_name, failure_text, retries, {});
  if (TrimSpace(out.tool_result).empty()) out.tool_result = std::string(kToolNoOutput);
  // Called once for the whole call, after the retries, so three failed attempts add one to the
  // tool's failure count.
  if (detector != nullptr) out.hint = detector->RecordResult(tool_name, false, out.meta.get());
  if (IsSandboxFailure(*out.meta)) {
    // The detector's hint may be empty below the warning threshold; the newline is added only when
    // there is a hint to separate from the reminder.
    if (!out.hint.empty()) out.hint.push_back('\n');
    out.hint.append(kSandboxReminder);
  }
  out.rec.result = last.result;
  out.rec.success = false;
  out.rec.error = failure_text;
  return out;
}

}  // namespace tovarin::fc
