// The "file" tool: the assistant's one tool for the files of the sandbox. One
// handler reads the argument "action" and runs read, list, search, write,
// edit, delete or create_directory. Every path goes through the sandbox
// resolution first, so all actions stay inside the root; overwrites and
// deletions keep a copy in the sandbox's trash, and deletions go to the
// recycle bin, never away for good.
//
// Answers are plain texts for the model; failures are errors whose text the
// tool executor hands to the model.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::tools {

// A tool's handler as the tool registry takes it: the call context and the
// argument table in, the answer value (a text, or a record) or an error out.
using FileToolHandler = std::function<Result<Json>(const Context& ctx, const SortedJson& args)>;

// The actions the file tool hands to handlers built with the shell tools:
// the search walk and create_directory. An empty one answers that the action
// is not available.
struct FileToolDeps {
  FileToolHandler search;
  FileToolHandler create_directory;
};

inline constexpr std::string_view kFileToolName = "file";

// The actions that write: the worker-level boundaries apply to them.
const std::set<std::string>& fileWriteActions();

// The dispatcher registered as "file".
FileToolHandler makeFileTool(FileToolDeps deps = {});

// The actions. Each reads its arguments by the tool's rules: a text only
// when it is a JSON string, a flag only when it is a JSON boolean, a whole
// number only when it is a JSON number (a fraction cut toward zero).
Result<std::string> toolFileReader(const Context& ctx, const SortedJson& args);
Result<std::string> toolFileList(const Context& ctx, const SortedJson& args);
Result<std::string> toolFileWrite(const Context& ctx, const SortedJson& args);
Result<std::string> toolEditFile(const Context& ctx, const SortedJson& args);
Result<std::string> toolFileDelete(const Context& ctx, const SortedJson& args);

// What became of the item at a resolved path after a failed delivery to the
// recycle bin, as one sentence for the model.
std::string observedDeleteResult(const std::string& path);

// Read limits.
inline constexpr int64_t kReadDefaultBytes = 131072;
inline constexpr int64_t kReadMaxBytes = 524288;
// Files below a folder that one delete may take.
inline constexpr int64_t kDeleteBatchLimit = 10;

}  // namespace tovarin::tools
