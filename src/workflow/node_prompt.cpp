/*
 * Writes the results of a node's dependencies as one text block for a prompt, leaving out error
 * and output lines that have nothing to show.
 */
#include "workflow/node_prompt.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::workflow {

std::string upstreamResultsBlock(const std::vector<NodeResult>& upstream) {
  if (upstream.empty()) return "";
  std::string out = "上游节点结果:\n";
  for (size_t i = 0; i < upstream.size(); ++i) {
    const NodeResult& r = upstream[i];
    out += fmt::format("[上游 {}] 节点 {} (状态: {})\n", i + 1, r.node_id, r.status);
    if (!r.error.empty()) out += fmt::format("  错误: {}\n", r.error);
    // Only null counts as no output; an empty string still gets its line.
    if (!r.output.is_null()) out += fmt::format("  输出: {}\n", truncateMetaStr(GoV(r.output), kUpstreamOutputMaxBytes));
  }
  return out;
}

}  // namespace tovarin::workflow
