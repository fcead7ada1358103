// Reading one tool call for risk: whether it is a high-risk action (and of
// which category), which approval tier it falls into, and a one-line brief
// of it for logs and refusals. Only the file tool, the shell tool and the
// Python tool are ever classified; every other tool is read-only here.
// Nothing here keeps state or fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "fc/mcp/guard_ports.hpp"

namespace tovarin::safety::approval {

using fc::mcp::ApprovalRequest;

inline constexpr std::string_view kTierReadonly = "T0_readonly";
inline constexpr std::string_view kTierReversibleSelf = "T1_reversible_self";
inline constexpr std::string_view kTierReversibleOther = "T2_reversible_other";
inline constexpr std::string_view kTierDestructive = "T3_destructive";
inline constexpr std::string_view kTierForbidden = "T4_forbidden";

inline constexpr std::string_view kCategoryDelete = "H1_delete";
inline constexpr std::string_view kCategoryOverwrite = "H2_overwrite";
inline constexpr std::string_view kCategoryBulkWrite = "H3_bulk_write";

inline constexpr std::string_view kToolFile = "file";
inline constexpr std::string_view kToolBash = "bash_exec";
inline constexpr std::string_view kToolPython = "python_exec";

// True only for the JSON boolean true.
bool argFlag(const SortedJson& args, std::string_view key);
// The file tool's action; an empty one reads "read".
std::string fileAction(const SortedJson& args);

std::optional<ApprovalRequest> classifyHighRiskAction(std::string_view tool, const SortedJson& args);
std::optional<ApprovalRequest> classifyFileAction(const SortedJson& args);
std::string classifyTier(std::string_view tool, const SortedJson& args, bool in_sandbox, bool self_created);
bool isDeleteInvocation(std::string_view tool, const SortedJson& args);
bool isForbiddenConfigTarget(std::string_view tool, const SortedJson& args);
bool hitForbiddenToken(std::string_view text);
// (hit, token that matched).
std::pair<bool, std::string> bashDeleteHit(std::string_view command);
std::pair<bool, std::string> pythonDeleteHit(std::string_view code);

// The trimmed path names an existing entry inside the sandbox that is not a
// folder; every failure is false.
bool pathExistsInSandbox(std::string_view rel);
// The absolute sandbox path of the trimmed path; nullopt when empty or
// refused by the sandbox resolution.
std::optional<std::string> normalizeSandboxPath(std::string_view rel);

std::string tierActionBrief(std::string_view tool, const SortedJson& args);
// Line feeds become blanks, ends trimmed; longer than max_bytes: the first
// max_bytes bytes (a character may be split) and "…".
std::string briefen(std::string_view text, size_t max_bytes);

}  // namespace tovarin::safety::approval
