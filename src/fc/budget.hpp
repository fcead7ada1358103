// How much of its rounds and time a worker run has left (and what to tell
// the model about it), and the time limit of one model attempt, which marks
// its own time-outs so that the loop can count them apart from the end of
// the run's context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/loop_config.hpp"
#include "fc/ports.hpp"

namespace tovarin::fc {

// ---- round budget -------------------------------------------------------------------

inline constexpr int fcBudgetStageNormal = 0;
inline constexpr int fcBudgetStageHalf = 1;
inline constexpr int fcBudgetStageThreeQ = 2;
inline constexpr int fcBudgetStageFinal = 3;

// Made afresh every round.
struct fcBudgetState {
  int stage = fcBudgetStageNormal;
  int64_t rounds_left = 0;
  bool has_rounds = false;
  Duration time_left{};
  bool has_time = false;
  bool wrap_up = false;  // from the rounds alone

  // "剩余约 N 轮 / 1分5秒", "剩余约 N 轮", "剩余约 30秒" or "预算有限".
  std::string budgetDesc() const;
  // The reminder the model gets at this stage (the last-round text when no
  // rounds are left).
  std::string reminderText() const;
};

// config may be null. A deadline not after started_at counts as none.
fcBudgetState computeFCBudgetState(const FCLoopConfig* config, int64_t round, Time started_at, Time deadline,
                                   bool has_deadline, Time now);

// "59秒" below a minute, else "2分5秒"; negative durations count as 0.
std::string fcDurationCN(Duration d);

// ---- per-call time-out --------------------------------------------------------------

// Time-outs in a row at which the loop gives up.
inline constexpr int fcMaxConsecutiveSingleCallTimeouts = 2;

// "fc single call timeout": found in every error of a per-call time-out.
const Error& errFCSingleCallTimeout();

// The usual limit of one attempt: 75 s.
Duration fcSingleCallTimeout();

// One attempt of a model call on a context of its own.
using SingleCallFn = std::function<FCCallOutput(const Context&)>;

// Runs fn on a child of ctx that ends after limit. When fn
// fails because that child's deadline passed while ctx itself is still
// live, the failure becomes "单次 LLM 调用超时（>1m15s，第 n 次超时）: fc single
// call timeout: <fn's error>" — it is errFCSingleCallTimeout() and still
// wraps fn's error — and timeouts (when given) is incremented, n being its
// new value (0 without a counter). Other failures and successes pass as
// they are and leave the counter alone.
FCCallOutput withSingleCallTimeout(const Context& ctx, int* timeouts, const SingleCallFn& fn,
                                   Duration limit = fcSingleCallTimeout());
// The same for a streamed call: the output carries no finish reason.
FCCallOutput withSingleCallTimeoutStream(const Context& ctx, int* timeouts, const SingleCallFn& fn,
                                         Duration limit = fcSingleCallTimeout());

}  // namespace tovarin::fc
