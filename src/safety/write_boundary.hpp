// What background workers of the restricted levels may write, checked before
// (and independently of) the approval guard.
//
// "lite" workers may only run the write actions of a short list of (tool,
// action) pairs, may not write executables or scripts, and write files within
// a size limit, the sandbox file limit and the disk quota. "expert" workers
// may only write, through the file tool, Markdown or text notes below the
// sandbox folder notes/ (each at most 64 KiB, at most 50 of them). Every
// other level, and calls without one, pass.
//
// The dispatcher of background work puts the level into the call context; it
// is declared here, below the agent layer that sets it, so that the checks
// and the tools can read it without depending on that layer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::safety {

// The worker level ("lite", "expert", "pro", ...) under "tovarin_worker_level"
// (the one key the artifact reporting reads too).
inline const ContextKey<std::string>& kWorkerLevelKey = ports::kWorkerLevelKey;
Context WithWorkerLevel(const Context& ctx, const std::string& level);
// "" when none is set.
std::string WorkerLevelFromContext(const Context& ctx);

// Actions that only read: never restricted here.
const std::set<std::string>& ReadOnlyActions();
// The (tool, action) pairs a lite worker may write through.
const std::map<std::string, std::set<std::string>>& LiteWritePolicy();
// The write actions of an expert worker.
const std::set<std::string>& ExpertWriteActions();
// The write actions of each merged tool; its dispatcher asks
// rejectWriteActionForLite before running one of them.
const std::map<std::string, std::set<std::string>>& ToolWriteActions();
// Extensions a lite worker may not write.
const std::set<std::string>& liteWriteDeniedExtensions();

inline constexpr int64_t ExpertMaxFileBytes = 65536;
inline constexpr int64_t ExpertMaxFilesPerSandbox = 50;
inline constexpr int64_t LiteMaxFileBytesDefault = 2097152;
inline constexpr const char* kLiteMaxFileBytesEnv = "TOVARIN_LITE_MAX_FILE_BYTES";

// The tool executor's check before the approval guard: for lite workers with
// a text action, the pair whitelist and, for file writes and edits, the file
// boundary.
Status preCheckTierWriteBoundary(const Context& ctx, std::string_view tool, const SortedJson& args);
Status rejectWriteActionForLite(const Context& ctx, std::string_view tool, std::string_view action);
Status rejectWriteActionForExpert(const Context& ctx, std::string_view tool, std::string_view action,
                                  const SortedJson& args);
Status enforceLiteFileWriteBoundary(const Context& ctx, const SortedJson& args);
Status enforceExpertFileWriteBoundary(const Context& ctx, const SortedJson& args);

// Markdown and text files below dir at any depth; 0 for a missing folder.
int64_t countExpertNotesFiles(const std::string& dir);
// TOVARIN_MCP_FILE_ROOT as it is, or "." when blank.
std::string resolveSandboxRootMust();

}  // namespace tovarin::safety
