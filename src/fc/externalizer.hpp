// Keeps one huge tool output from flooding the model's context: an output
// longer than the threshold is stored in a file in the sandbox (readable
// back through the file tool) and replaced by a preview of its beginning and
// end with a line that names the file; when it cannot be stored and is very
// long, its middle is cut out instead. Sizes count characters, not bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {

// The folder of stored outputs inside the sandbox root.
inline constexpr std::string_view kToolOutputsDirName = ".tool_outputs";
// Every preview carries it; the history pass skips outputs that do.
inline constexpr std::string_view kExternalizedMarker = "[已外部化到磁盘:";

struct ToolOutputConfig {
  bool enabled = true;
  int64_t externalize_min_chars = 12000;  // longer outputs are stored
  int64_t preview_head_chars = 2000;
  int64_t preview_tail_chars = 1000;
  int64_t fallback_max_chars = 30000;  // longer outputs are cut when not stored
  int64_t fallback_head_chars = 8000;
  int64_t fallback_tail_chars = 3000;
  // The folder of the stored outputs (created 0700; files 0600), and the
  // folder the preview names them relative to (the sandbox root, so that
  // the file tool can open the name as given). Empty: the defaults.
  std::string storage_dir;
  std::string display_root;
  std::optional<std::vector<std::string>> exempt_tools;  // absent: {"read_file"}
  std::map<std::string, int64_t> tool_overrides;         // per tool, replaces externalize_min_chars when >= 1
};

// The package defaults: the folder is ".tool_outputs" inside the sandbox
// root that start-up set (or, before that, the root the sandbox resolves).
ToolOutputConfig DefaultToolOutputConfig();
// Start-up: the sandbox root under which outputs are stored from now on.
void SetToolOutputSandboxRoot(const std::string& sandbox_root);

struct ProcessedOutput {
  std::string text;      // what to use in place of the output
  bool changed = false;  // text differs from the output
  bool stored = false;   // the output was written to a file
};

class ToolOutputExternalizer {
 public:
  const ToolOutputConfig& config() const { return config_; }

  ProcessedOutput ProcessResult(const std::string& tool_name, const std::string& content) const;
  // Each record's result in place; true when any changed.
  bool Process(std::vector<ToolCallRec>& records) const;
  // Every tool message not yet externalised, in place (with no tool name, so
  // no exemption applies).
  void ProcessHistoryMessages(std::vector<FCMessage>& messages) const;

  // The stored file's name as the preview gives it.
  Result<std::string> persist(const std::string& tool_name, const std::string& content) const;

 private:
  friend ToolOutputExternalizer NewToolOutputExternalizer(ToolOutputConfig config);
  ToolOutputConfig config_;
};

// Integer settings of 0 or less, an empty folder and an absent exemption
// list take the defaults; enabled is taken as given.
ToolOutputExternalizer NewToolOutputExternalizer(ToolOutputConfig config);

// "/", "\", ":", "*", "?", "\"", "<", ">", "|" and " " become "_"; "" is "tool".
std::string sanitizeToolName(std::string_view name);

}  // namespace tovarin::fc
