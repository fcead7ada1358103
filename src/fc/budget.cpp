/*
 * Turns the rounds and the time a run has left into a stage of urgency and a matching reminder
 * text, and bounds single model calls with a deadline of their own. Rounds set the stage first and
 * time can then only raise it, so the scarcer resource decides. The call wrappers work apart from
 * the budget state and share only a time-out counter owned by the caller.
 */
#include "fc/budget.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovarin::fc {
namespace {

// Relies on the stage constants growing with urgency.
void RaiseStage(int& stage, int to) { stage = std::max(stage, to); }

}  // namespace

// ---- round budget -------------------------------------------------------------------

fcBudgetState computeFCBudgetState(const FCLoopConfig* config, int64_t round, Time started_at, Time deadline,
                                   bool has_deadline, Time now) {
  fcBudgetState st;
  if (config != nullptr && config->max_rounds > 0) {
    const int64_t max_rounds = config->max_rounds;
    st.has_rounds = true;
    st.rounds_left = max_rounds - round;
    // Two or fewer rounds left outrank the ratio. With 20 rounds the half stage starts at round
    // 10, three quarters at 15 and final at 18; with 10 rounds, round 8 is already final, so three
    // quarters never appears.
    if (st.rounds_left <= 2) {
      st.stage = fcBudgetStageFinal;
    } else {
      const double ratio = static_cast<double>(round) / static_cast<double>(max_rounds);
      if (ratio >= 0.75) {
        st.stage = fcBudgetStageThreeQ;
      } else if (ratio >= 0.5) {
        st.stage = fcBudgetStageHalf;
      }
    }
    // Reserves a quarter of the rounds but at least two: 20 rounds wrap up from round 15, 4 rounds
    // from round 2.
    st.wrap_up = round >= max_rounds - std::max<int64_t>(max_rounds / 4, 2);
  }
  if (has_deadline && deadline.After(started_at)) {
    st.has_time = true;
    st.time_left = deadline.Sub(now);
    if (st.time_left <= std::chrono::seconds(60)) {
      RaiseStage(st.stage, fcBudgetStageFinal);
    } else {
      const Duration total = deadline.Sub(started_at);
      const Duration elapsed = now.Sub(started_at);
      if (total > Duration::zero()) {
        const double ratio = static_cast<double>(elapsed.count()) / static_cast<double>(total.count());
        if (ratio >= 0.75) {
          RaiseStage(st.stage, fcBudgetStageThreeQ);
        } else if (ratio >= 0.5 && st.stage == fcBudgetStageNormal) {
          st.stage = fcBudgetStageHalf;
        }
      }
    }
  }
  return st;
}

std::string fcDurationCN(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  // Drops fractions of a second, so 59.9 s reads as 59 and 125 s as 2 minutes 5.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}秒", secs);
  return fmt::format("{}分{}秒", secs / 60, secs % 60);
}

std::string fcBudgetState::budgetDesc() const {
  if (has_rounds && has_time) return fmt::format("剩余约 {} 轮 / {}", rounds_left, fcDurationCN(time_left));
  if (has_rounds) return fmt::format("剩余约 {} 轮", rounds_left);
  if (has_time) return fmt::format("剩余约 {}", fcDurationCN(time_left));
  return "预算有限";
}

std::string fcBudgetState::reminderText() const {
  // Comes before the stage texts because the last round needs the stronger wording that forbids
  // tool calls.
  if (has_rounds && rounds_left <= 0) {
    return "预算提示：这是最后一轮。请立即基于已有信息输出最终答案，不要调用任何工具——本轮结束后未输出的内容会丢失。";
  }
  switch (stage) {
    case fcBudgetStageHalf: return fmt::format("预算提示：{}。建议尽快转入整理输出。", budgetDesc());
    case fcBudgetStageThreeQ:
      return fmt::format("预算提示：{}。建议停止发起新的检索，开始整理并输出结果。", budgetDesc());
    default:
      return fmt::format("预算提示：{}。建议下一轮直接基于已有信息给出最终答案，不再发起新的工具调用。", budgetDesc());
  }
}

// ---- per-call time-out --------------------------------------------------------------

const Error& errFCSingleCallTimeout() {
  static const Error err = Error::Sentinel("fc single call timeout");
  return err;
}

Duration fcSingleCallTimeout() { return std::chrono::seconds(75); }

FCCallOutput withSingleCallTimeout(const Context& ctx, int* timeouts, const SingleCallFn& fn, Duration limit) {
  auto [call_ctx, cancel] = WithTimeout(ctx, limit);
  CancelGuard release(cancel);
  FCCallOutput out = fn(call_ctx);
  // Only this attempt's own deadline counts: when the run's context has
  // ended (cancelled, or its own deadline passed) the failure is the run's.
  if (!out.err.ok() && ctx.Err().ok() && IsError(out.err, ErrDeadlineExceeded())) {
    // Stays 0 in the message when the caller passes no counter.
    int n = 0;
    if (timeouts != nullptr) n = ++*timeouts;
    const Error& marker = errFCSingleCallTimeout();
    // Keeps the marker and the original error both as causes, so neither is lost behind the new
    // text.
    Error both = Error::WithCauses(fmt::format("{}: {}", marker.message(), out.err.message()), {marker, out.err});
    out.err = Wrap(both, "单次 LLM 调用超时（>{}，第 {} 次超时）", FormatDuration(limit), n);
  }
  return out;
}

FCCallOutput withSingleCallTimeoutStream(const Context& ctx, int* timeouts, const SingleCallFn& fn, Duration limit) {
  // The finish reason is dropped after every call, successful ones included.
  FCCallOutput out = withSingleCallTimeout(ctx, timeouts, fn, limit);
  out.finish_reason.clear();
  return out;
}

}  // namespace tovarin::fc
