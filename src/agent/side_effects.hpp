// Evidence against what a model says it did. Tool calls are classified by
// their side effects (could change the workspace, wrote a file) and counted;
// an answer's completion claims ("已创建 …") are held against the rows the
// business tables received during the job, and the sandbox files an answer
// claims to have written are listed for a file check. All pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/re.hpp"
#include "fc/records.hpp"

namespace tovarin::agent {

struct ToolCallStats {
  int64_t Total = 0;
  int64_t Writes = 0;    // calls that could change the workspace
  int64_t WritesOK = 0;  // of those, the ones that succeeded
  bool AnySuccess = false;
  bool operator==(const ToolCallStats&) const = default;
};

// Rows written to the kanban, goal and artifact tables since the job started.
struct taskSideEffectCounts {
  int64_t Kanban = 0;
  int64_t Goal = 0;
  int64_t Artifact = 0;
};

inline constexpr std::string_view kClaimCheckWarning = "⚠️ 未检测到实际创建记录，以上为规划文本";

// "已(创建|建立|…|记录)" and the path of a claimed file, compiled once.
const Regex& claimPattern();
const Regex& claimedPathPattern();

// Trimmed, lower-cased, without a leading "tovarin__" and then "mcp__".
std::string normalizeToolName(std::string_view name);
// The trimmed, lower-cased "action" text argument; "read" otherwise.
std::string fileActionOf(const SortedJson& args);
bool ToolWriteCapable(std::string_view name, const SortedJson& args);
bool ToolFileWriter(std::string_view name, const SortedJson& args);
ToolCallStats StatsOfToolCalls(const std::vector<fc::ToolCallRec>& calls);
// Paths of successful file writes, each once, in order of first appearance.
std::vector<std::string> WrittenFilesFromToolCalls(const std::vector<fc::ToolCallRec>& calls);
// The first non-blank text of "path", "file_path", "filename", "file", trimmed.
std::string toolCallPathArg(const SortedJson& args);

// (true, the warning) at the first claim whose kind of object the counts
// deny; (false, "") when every claim holds or there is none.
std::pair<bool, std::string> claimSideEffectCheck(std::string_view answer, const taskSideEffectCounts& counts);
std::pair<bool, std::string> ClaimSideEffectCheck(std::string_view answer, int64_t kanban, int64_t goal,
                                                  int64_t artifact);

// The sandbox paths the answer's claims name, each once, in order.
std::vector<std::string> sandboxFileClaims(std::string_view answer);
// Trimmed, "\" as "/", one leading "./" removed.
std::string normalizeClaimedPath(std::string_view path);

}  // namespace tovarin::agent
