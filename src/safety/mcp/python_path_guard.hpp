// The prologue the Python tool puts at the start of every script: at run
// time it confines the script's file access to the working folder and to the
// interpreter's own prefixes and temporary folder, catching the paths the
// static check cannot see (computed names, links, paths read from files).
//
// It wraps builtins.open, io.open, os.walk and the path-taking functions of
// os (testing their leading positional arguments after following links at
// the full path), and refuses reloading the modules it patched. A refusal is
// a PermissionError "TOVARIN_SANDBOX_VIOLATION: ..." in the script. It is
// not a containment boundary: keyword arguments and lower-level modules
// pass it.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::safety::mcp {

// "" for an empty working folder, else BuildPythonSandboxGuard of it.
std::string BuildPythonSandboxGuardForCWD(std::string_view working_folder);
// The prologue for an absolute root (cleaned here).
std::string BuildPythonSandboxGuard(std::string_view root);

// A Python double-quoted string literal of a path: quote and backslash
// escaped, control and non-printable characters as escapes, printable
// characters (non-ASCII too) as they are, and each byte that is not UTF-8 as
// the surrogate Python's file-system decoding gives it (\udcNN).
std::string PythonPathLiteral(std::string_view path);

}  // namespace tovarin::safety::mcp
