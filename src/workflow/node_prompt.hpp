// Texts the node executors give their models and sub-agents about a node's
// dependencies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "workflow/dag.hpp"

namespace tovarin::workflow {

// Outputs longer than this many bytes are cut in the upstream block.
inline constexpr size_t kUpstreamOutputMaxBytes = 2000;

// "" for no results; otherwise "上游节点结果:" and, per result numbered from
// 1, its id and status, its error and its output in default text form (cut
// after 2000 bytes with "...(截断)").
std::string upstreamResultsBlock(const std::vector<NodeResult>& upstream);

}  // namespace tovarin::workflow
