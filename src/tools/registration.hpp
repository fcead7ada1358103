// Registration of the core tools on a tool registry: the utility tools, the
// web and evolved-skill tools, and the file, HTTP request and code-review
// tools, each with the name, description and parameter schema the model
// sees and the toolset that decides which tool profiles offer it. Also the
// process-wide tables the shell, web and workflow tools read.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/re.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/ports/sandbox.hpp"
#include "safety/mcp/safety_bridge.hpp"
#include "tools/file_tool.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

// A registry handler over a tool answering text.
fc::mcp::ToolHandler AsToolHandler(ToolFn fn);

// The "file" tool's parameter schema; only "action" is required.
SortedJson fileUnifiedSchema();

// calculator, time_calc, json, regex_match, encode_decode, random_gen
// ("core"). Calling it again replaces them.
void RegisterBuiltinTools(fc::mcp::ToolRegistry* registry);

// The handlers of the search and skill tools, built by their own areas (a
// tool whose handler is missing is not registered), and what the shell and
// Python tools run through.
struct EnhancedToolDeps {
  fc::mcp::ToolHandler web_search;
  fc::mcp::ToolHandler web_fetch;
  fc::mcp::ToolHandler evolved_skill;
  // bash_exec's command check; null: the eight default patterns.
  std::shared_ptr<safety::mcp::ToolSafetyChecker> safety_checker;
  // bash_exec always runs through it, python_exec only when it is isolated;
  // null: both run host processes.
  std::shared_ptr<ports::SandboxProvider> sandbox_provider;
  // bash_exec's second check; null: none.
  std::shared_ptr<safety::mcp::ShellAuditor> shell_auditor;
};
// web_search ("search"), evolved_skill ("skill"), web_fetch ("search").
void RegisterEnhancedTools(fc::mcp::ToolRegistry* registry, const EnhancedToolDeps& deps);

// bash_exec and python_exec ("exec"), task_control ("govern"). python_exec
// gets one Python checker made here, over the workspace root of this moment.
// task_control answers through the provider installed with
// SetTaskControlProvider, read at each call.
void RegisterLiteTools(fc::mcp::ToolRegistry* registry, const EnhancedToolDeps& deps);

// The file tool's search and create_directory actions; empty ones are the
// sandbox search and folder creation of file_search.hpp.
struct BaseToolDeps {
  FileToolDeps file;
};
// file ("file"), api_request ("core"), code_review ("productivity").
void RegisterBaseTools(fc::mcp::ToolRegistry* registry, const BaseToolDeps& deps = {});

// ---- tables read by other tools ----------------------------------------------

// The first words a shell command may start with, matched with letter case.
const std::set<std::string>& allowedCommands();
// Whether the first blank-separated word of the command is allowed.
bool isAllowedCommand(std::string_view command);
// The shell tool's gate: refuses inline-script switches of an interpreter,
// then a first word outside the table, naming the allowed words and the
// command's first 50 bytes.
Status checkCommandWhitelist(std::string_view command);

// Interpreters whose inline scripts the shell tool recognises.
const std::set<std::string>& inlineScriptInterpreters();

// Admits a bounded number of holders at a time; TryAcquire never waits.
class CountGate {
 public:
  explicit CountGate(int capacity) : capacity_(capacity) {}
  bool TryAcquire();
  void Release();
  int InUse() const { return in_use_.load(); }
  int Capacity() const { return capacity_; }

 private:
  const int capacity_;
  std::atomic<int> in_use_{0};
};
// At most 2 asynchronous workflow submissions at a time.
CountGate& defaultDagGate();

// Result titles that mean a blocked or verification page (letter case
// ignored).
const Regex& captchaTitleRe();
// One HTML tag.
const Regex& tagRe();

}  // namespace tovarin::tools
