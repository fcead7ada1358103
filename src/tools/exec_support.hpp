// What the shell and Python tools and the sandbox providers share: the
// first-word gate of shell commands, the working folder under the sandbox
// root, the scrubbed environment of every child, the interpreter lookup, the
// folder of script files, and the texts a finished run turns into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovarin::tools {

// path made absolute against the current folder and cleaned.
Result<std::string> absPath(std::string_view path);

// Whether the command's first word is an interpreter of
// inlineScriptInterpreters and a later word is "-c", "-e", "--command" or
// "--eval", or begins with "-c=" or "--eval=".
bool hasInlineScriptFlag(std::string_view command);

// The folder a command runs in. With TOVARIN_MCP_FILE_ROOT set (read at every
// call): the root for an empty working_dir, else working_dir (relative to the
// root, or absolute) with its links resolved, which must be the root or lie
// below it ("working directory escapes sandbox"). A folder that does not
// exist yet is fine. Without a root: working_dir made absolute, or "" (the
// backend's own folder) unless SANDBOX_MODE is set, which refuses.
Result<std::string> resolveSandboxCWD(std::string_view working_dir);

// True when the upper-cased key contains KEY, SECRET, TOKEN, PASSWORD,
// PASSWD, CREDENTIAL or PRIVATE anywhere.
bool isSensitiveEnvKey(std::string_view key);
// The backend's environment (overlay included) as "NAME=value" entries,
// without empty and sensitive keys: the environment of every child.
std::vector<std::string> buildSandboxEnv();

// The sandbox root when it was chosen explicitly (a root file, or
// TOVARIN_MCP_FILE_ROOT set), else "".
std::string execTmpExplicitRoot();
// "<explicit root>/.exec_tmp", created (0700) when missing; "" without an
// explicit root or when it cannot be made.
std::string pythonExecTmpDir();

// "python3", else "python", searched on PATH; "" when neither is there.
std::string findPython();
// bash from PATH; "" when there is none.
std::string findBash();
// {bash, "-c", command}, or {"sh", "-c", command} without bash.
std::vector<std::string> buildShellCommand(std::string_view command);

inline constexpr size_t kHostOutputLimit = 524288;
// At most 524288 bytes; longer output is cut there (by bytes) and
// "\n...[output truncated at 512KB]" appended.
std::string truncateOutput(std::string output);

inline constexpr int64_t kPythonMemoryMB = 256;
// The Python prologue that traces allocations and interrupts the program
// with "TOVARIN_MEMORY_LIMIT_EXCEEDED: ..." on standard error once they pass
// limit_mb MiB. Ends with the line that marks the start of the model's code.
std::string memoryWatchdogPrologue(int64_t limit_mb);

// The answer of a finished Python run.
std::string finishPythonExec(std::string_view start_error, std::string_view output, int64_t exit_code,
                             bool timed_out, int64_t timeout_seconds);

}  // namespace tovarin::tools
