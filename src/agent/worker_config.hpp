// The configured worker levels ("lite", "pro", "expert"): each one's model,
// base prompt, tool set, round limit and time limit; the tool lists the
// levels' sets are derived from; the clipping of a merged tool's action
// list; and the sandbox note of the Pro prompt. The write limits behind the
// clipped lists are enforced at call time by the write boundaries, which
// hold the action tables read here.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::agent {

inline constexpr std::string_view kLevelLite = "lite";
inline constexpr std::string_view kLevelPro = "pro";
inline constexpr std::string_view kLevelExpert = "expert";
inline constexpr std::string_view kLevelSpecialist = "specialist";

struct WorkerConfig {
  std::string Level;
  std::string Model;  // nominal; sessions pick their model by the session-model rules
  std::string SystemPrompt;
  std::vector<fc::FCToolDef> ToolDefs;
  int64_t MaxTurns = 0;
  Duration Timeout{0};
  // When set, called once per run for the run's own tool runner.
  std::function<std::shared_ptr<fc::ToolRunner>()> ToolRunnerFactory;
};

// A fresh map with "expert", "lite" and "pro", no tools yet.
std::map<std::string, WorkerConfig> DefaultWorkerConfigs();

inline constexpr std::array<std::string_view, 10> LiteWorkerTools = {
    "calculator", "time_calc", "encode_decode", "regex_match", "random_gen",
    "json",       "vision_analyze", "web_search", "todo",    "translate"};
inline constexpr std::array<std::string_view, 3> ExpertWorkerTools = {"web_search", "web_fetch", "calculator"};
inline constexpr std::array<std::string_view, 23> ProWorkerTools = {
    "calculator",     "time_calc", "json",          "regex_match",      "encode_decode",  "random_gen",
    "bash_exec",      "python_exec", "api_request", "browser",          "web_search",     "web_fetch",
    "vision_analyze", "todo",      "translate",     "scheduler",        "knowledge",      "share_create",
    "file",           "memory",    "agent",         "ask_clarification", "request_approval"};
// Merged tools a level receives with its action list clipped.
inline constexpr std::array<std::string_view, 2> liteMergedToolNames = {"file", "memory"};
inline constexpr std::array<std::string_view, 1> expertMergedToolNames = {"file"};

// Actions of the file tool that write a file, and those that change the workspace.
const std::set<std::string>& writeActions();
const std::set<std::string>& sideEffectActions();

// The level sets, from every definition of the main registry in its order;
// names the registry does not hold are skipped.
std::vector<fc::FCToolDef> DeriveLiteToolDefs(const std::vector<fc::FCToolDef>& allDefs);
std::vector<fc::FCToolDef> DeriveExpertToolDefs(const std::vector<fc::FCToolDef>& allDefs);
std::vector<fc::FCToolDef> DeriveProToolDefs(const std::vector<fc::FCToolDef>& allDefs);

// ProWorkerTools, plus "spawn_subagent" when TOVARIN_PRO_KEEP_SUBAGENT is
// "1" or "true" in any case (trimmed; read on every call).
std::vector<std::string> ProWorkerToolsForRuntime();
bool proKeepSubagentEnabled();

// A copy of def whose "action" enum keeps only allowed names, in order, in a
// schema rebuilt from "properties", "type" and "required"; def unchanged
// when it has no action object. Never changes the given schema.
fc::FCToolDef clipDefActionsTo(const fc::FCToolDef& def, const std::set<std::string>& allowed);

// The "[EXEC]" block (only with a root name) and the "[SAFETY]" block.
std::string SandboxSafetyPrompt(const std::string& root_name);
// The last element of the cleaned TOVARIN_MCP_FILE_ROOT; "" when unset or blank.
std::string workerSandboxRootName();

// The levels' base prompts.
std::string_view liteWorkerPrompt();
std::string_view expertWorkerPrompt();
std::string_view proWorkerPrompt();

}  // namespace tovarin::agent
