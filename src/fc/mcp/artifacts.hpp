// Files a tool leaves in the sandbox for the user (a report, a table, a
// picture, a script) become artifacts of the conversation without the model
// announcing them. A "file" write names its path; for the script tools the
// executor compares a snapshot of the sandbox before and after the call.
// Each file found goes, as an Artifact, to the notifier the root installs;
// while a chat turn's stream is open, the turn's callback in the call
// context shows it on the page at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::fc::mcp {

struct Artifact {
  std::string file_name;     // the path's last element, letter case kept
  std::string file_path;     // as the tool got it, or relative to the sandbox root with "/"
  std::string ext;           // lower case with its dot: ".md"
  int64_t size = 0;          // bytes at detection
  std::string mime_type;     // artifactMimeTypeByExt
  std::string source_agent;  // the worker level of the call context
  std::string source_task;   // the call context's artifact source task
};

using ArtifactNotifierFunc = std::function<Status(const Context& ctx, const Artifact& artifact)>;

// The running chat turn's writer of one stream frame.
using ArtifactSSECallback = std::function<Status(const SortedJson& payload)>;

// The callback under "tovarin_artifact_sse_callback".
Context WithArtifactSSECallback(const Context& ctx, ArtifactSSECallback callback);
// The callback, or an empty function when the context holds none.
ArtifactSSECallback ArtifactSSECallbackFromContext(const Context& ctx);
// A context whose callback is empty when ctx held a non-empty one; ctx
// itself otherwise.
Context withoutArtifactSSECallback(const Context& ctx);

// Detaches one stream callback from a context whose work outlives the turn.
struct sseCtxCallbackCleaner {
  std::string accessor;  // the reader it pairs with
  std::function<Context(const Context&)> clean;
};
// Applied, in order, by the approvals code when it turns a turn's context
// into one for background work.
const std::vector<sseCtxCallbackCleaner>& sseCtxCallbackCleaners();

// The extensions that can be artifacts.
const std::vector<std::string>& artifactExtWhitelist();
// The script tools whose runs are compared before and after.
const std::vector<std::string>& scriptArtifactTools();

// The sandbox folder of externalised tool outputs, never scanned.
inline constexpr std::string_view kExternalizedOutputDir = ".tool_outputs";

inline constexpr int64_t maxArtifactScanEntries = 5000;
inline constexpr Duration scriptArtifactScanDeadline = std::chrono::seconds(2);

bool isTempArtifactPath(std::string_view path);
bool isCandidateArtifactPath(std::string_view rel_path);
std::string artifactMimeTypeByExt(std::string_view ext);
// "<modification time in UTC, RFC 3339 with nanoseconds>|<size>".
std::string artifactFingerprint(const Time& mod_time, int64_t size);

// The extension of a path's last element from its last ".", lower-cased.
std::string artifactExt(std::string_view path);

struct artifactScan {
  std::map<std::string, std::string> entries;  // relative path -> fingerprint
  Time started_at;
  std::string root;  // cleaned absolute root
};

// Candidate files under the sandbox root (TOVARIN_MCP_FILE_ROOT), walked in
// lexical order without entering linked folders, at most 5000 of them and
// for at most 2 s on the clock (the system clock when null). nullopt without
// a root, or when the time ran out before anything was recorded.
std::optional<artifactScan> snapshotWorkspaceArtifacts(Clock* clock = nullptr);

}  // namespace tovarin::fc::mcp
