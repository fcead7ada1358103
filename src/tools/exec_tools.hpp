// bash_exec and python_exec: one shell command or one Python program, run on
// the user's machine after the content checks, the working-folder check and
// (for shell commands) the first-word gate, either through the sandbox
// provider or as a process tree of our own with a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fc/mcp/tool_registry.hpp"
#include "foundation/ports/sandbox.hpp"
#include "safety/mcp/safety_bridge.hpp"

namespace tovarin::tools {

// Every call, checks and clean-up included, ends within this.
inline constexpr std::chrono::seconds kExecCallDeadline{360};

struct BashExecDeps {
  std::shared_ptr<safety::mcp::ToolSafetyChecker> checker;  // required
  std::shared_ptr<safety::mcp::ShellAuditor> auditor;       // null: no audit
  std::shared_ptr<ports::SandboxProvider> provider;         // null: host runs
};
fc::mcp::ToolHandler makeBashExec(BashExecDeps deps);

struct PythonExecDeps {
  std::shared_ptr<safety::mcp::PythonCodeChecker> checker;  // required
  // Used only when it is isolated; otherwise the program runs on the host.
  std::shared_ptr<ports::SandboxProvider> provider;
};
fc::mcp::ToolHandler makePythonExec(PythonExecDeps deps);

}  // namespace tovarin::tools
