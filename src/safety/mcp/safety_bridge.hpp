// The static checks that run before model-written code runs on the user's
// machine: the command check of the shell tool (dangerous substrings and
// expressions) and the Python check of the Python tool (forbidden imports
// and calls, file paths outside the sandbox folder). Both refuse with a
// SafetyBlockError, whose pattern the tools quote in their answer.
//
// These are screens, not a containment boundary: a script can still reach
// a process through __import__ or os.system. Containment is the sandbox the
// tools run in; the Python path guard prologue confines file access at run
// time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/re.hpp"

namespace tovarin::safety::mcp {

// The refusal of both checks. pattern: the listed pattern, the source of the
// matching expression, or the text describing a path refusal; content: the
// whole text checked.
struct SafetyBlockError {
  std::string pattern;
  std::string content;
  // "safety blocked: command contains dangerous pattern '<pattern>'".
  std::string Message() const;
};
// The refusal as an error value; AsError<SafetyBlockError>(err) gives it back.
Error NewSafetyBlockError(std::string pattern, std::string content);

// The command check of the shell tool.
class ToolSafetyChecker {
 public:
  virtual ~ToolSafetyChecker() = default;
  virtual Status Check(const Context& ctx, const std::string& command) const = 0;
};

// The second check of the shell tool, after ToolSafetyChecker.
class ShellAuditor {
 public:
  virtual ~ShellAuditor() = default;
  virtual Status Audit(const std::string& command) = 0;
};

// Substrings matched ignoring case, then expressions matched on the
// unchanged command.
class DefaultToolSafetyChecker final : public ToolSafetyChecker {
 public:
  DefaultToolSafetyChecker(std::vector<std::string> blocked_patterns, std::vector<Regex> blocked_regexes);
  Status Check(const Context& ctx, const std::string& command) const override;

 private:
  std::vector<std::string> patterns_;
  std::vector<std::string> lowered_;
  std::vector<Regex> regexes_;
};

// "rm -rf /", "rm -rf ~", "mkfs", "dd if=/dev/zero", ":(){ :|:& };:",
// "| sh", "| bash", "nc -l".
std::vector<std::string> DefaultBlockedCommandPatterns();

// The Python check. Paths follow POSIX rules: a literal is inside the
// sandbox when, cleaned, it equals the root or lies below it (letter case
// counts).
class PythonCodeChecker {
 public:
  // file_root "" means none configured: any "open(" is refused and no
  // literal is examined.
  PythonCodeChecker(std::vector<std::string> blocked_patterns, std::vector<Regex> blocked_regexes,
                    std::string file_root, bool check_open_path);

  Status Check(const Context& ctx, const std::string& code) const;

  const std::string& file_root() const { return file_root_; }

 private:
  Status CheckOpenCalls(const std::string& code) const;
  Status CheckPathLiterals(const std::string& code) const;

  std::vector<std::string> patterns_;
  std::vector<std::string> lowered_;
  std::vector<Regex> regexes_;
  std::string file_root_;
  bool check_open_path_;
};

// The personal edition's checker: sixteen import and deletion patterns, the
// workspace root read now, open() calls examined.
std::shared_ptr<PythonCodeChecker> NewLitePythonCodeChecker();

// TOVARIN_MCP_FILE_ROOT trimmed; else the working directory; else "data/files".
std::string LiteWorkspaceRoot();

// Whether a cleaned absolute path is the root or lies below it.
bool PyPathInsideRoot(std::string_view cleaned_path, std::string_view root);

}  // namespace tovarin::safety::mcp

namespace tovarin::safety::mcp::detail {

// Lexical POSIX clean: "a//b/./c/.." is "a/b", "" is ".", "/.." is "/".
std::string CleanPosix(std::string_view path);

}  // namespace tovarin::safety::mcp::detail
