// The outcome of a finished decomposition run, told three ways: a per-node
// summary with counts and a chain status, the JSON result stored with the
// task-center row, and a short brief appended to the conversation as an
// assistant message, so the user finds what the background run produced
// long after the turn that started it has ended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agenttools/fc_tools.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "workflow/dag.hpp"

namespace tovarin::agenttools {

struct dagSummary {
  // One result map per node, in node order: id, title, status, output,
  // error, retries, session_id; env_tool_degraded and warning only for a
  // node whose environment tools stayed broken.
  Json results = Json::array();
  int64_t succeeded = 0, failed = 0, skipped = 0;
  std::string summary;
  std::string chainStatus;  // "ok" or "partial_failed"
  int64_t envDegradedCount = 0;
};

dagSummary summarizeDAGExecution(const workflow::DAGExecution& exec, const std::vector<workflow::DAGNode>& nodes);

// (chain status, warning); the warning is empty when there is nothing to say.
std::pair<std::string, std::string> decomposeChainDegrade(int64_t degraded, int64_t abnormal, int64_t skipped,
                                                          int64_t total_nodes);

// {"summary","results","progress":"succeeded/nodes","chain_status"}; the
// summary text alone when it cannot be written.
std::string composeDagResultJSON(const dagSummary& s);

// The goal, else the first titles of the results, else a placeholder.
std::string briefGoalLabel(const std::string& goal, const Json& results);

// The header line and one line per result; task_id is not used.
std::string composeDagBrief(const std::string& task_id, const std::string& goal, const std::string& summary,
                            const Json& results);

// Tool-call markup removed, lines trimmed, blank lines dropped, the rest
// joined with single blanks.
std::string cleanBriefLine(const std::string& raw);

// Appends the brief to the run's conversation through the holder's brief
// sink (10 s on a context of its own). Without force it acts only once ctx
// has ended. Fail-open: every failure is only logged.
void injectDagBrief(const FCToolDeps& deps, const Context& ctx, const std::string& task_id, const std::string& goal,
                    const Json& results, const std::string& summary, const std::string& chain_status, bool force);

}  // namespace tovarin::agenttools
