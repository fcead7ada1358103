#include "agenttools/dag_summary.hpp"

namespace tovarin::agenttools {

dagSummary summarizeDAGExecution(const workflow::DAGExecution&, const std::vector<workflow::DAGNode>&) { return {}; }

std::pair<std::string, std::string> decomposeChainDegrade(int64_t, int64_t, int64_t, int64_t) { return {"ok", ""}; }

std::string composeDagResultJSON(const dagSummary& s) { return s.summary; }

std::string briefGoalLabel(const std::string& goal, const Json&) { return goal; }

std::string composeDagBrief(const std::string&, const std::string&, const std::string& summary, const Json&) {
  return summary;
}

std::string cleanBriefLine(const std::string& raw) { return raw; }

void injectDagBrief(const FCToolDeps&, const Context&, const std::string&, const std::string&, const Json&,
                    const std::string&, const std::string&, bool) {}

}  // namespace tovarin::agenttools
