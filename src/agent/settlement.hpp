// What a background task's settlement makes of the job's own word: the
// readers of a worker result's JSON, the attribution of model tokens to the
// task, and the checks that downgrade a claimed success ("succeeded") to
// "partial_failed" when the reply is only the loop's placeholder, claims
// records nobody wrote, or names files that are missing or empty. Every
// check fails open: a missing store ability or a store error never
// downgrades a task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/agent_task.hpp"

namespace tovarin::agent {

// (in, out): tokens_in/tokens_out when either is above 0, else tokens_used
// split 3:1 (integer division), else (0, 0); (0, 0) for text that is not a
// JSON object.
std::pair<int64_t, int64_t> workerTokensFromResult(std::string_view result);
// delivered_files as stored; nothing for text that does not parse.
std::vector<std::string> workerDeliveredFiles(std::string_view result);
// status is exactly "partial".
bool workerResultIsPartial(std::string_view result);
// The loop's placeholder test on the whole text when it is not JSON-shaped,
// else on its summary (false when it does not parse).
bool workerSummaryIsSynthetic(std::string_view result);

// A raw worker result or error as readable text: the error of an error
// result or the summary, without tool-call markup, blank lines trimmed away.
std::string cleanSummary(std::string_view raw);

// The settlement's first step: when the outcome has no tokens, the result's
// own counts, else the conversation's model usage since start (when the
// store can sum it), with a note on a failed task's error. ctx carries the
// caller's values and no cancellation.
void attributeTaskTokens(const Context& ctx, storage::agent::TaskRepository* repo, const std::string& task_id,
                         const std::string& conversation_id, const Time& start, storage::agent::TaskOutcome& outcome,
                         const logging::Logger& log);

// The result checks, in order (clean summary, placeholder reply, claimed
// records, recorded files, named files); status and outcome change in place.
// Nothing without a store, after a stop (cancel_called) or with an empty
// status; the checks proper only while the status is "succeeded".
void runSettlementChecks(const Context& ctx, storage::agent::TaskRepository* repo, const std::string& task_id,
                         const Time& start, bool cancel_called, std::string& status,
                         storage::agent::TaskOutcome* outcome, const logging::Logger& log);

}  // namespace tovarin::agent
