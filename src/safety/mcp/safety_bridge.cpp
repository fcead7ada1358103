/*
 * Screens shell commands and Python source by text matching, before either is run. Both checks
 * start in CheckPatterns, which tries the substring list and then the expressions; the Python
 * check goes on to open() calls and then to quoted path literals. The first hit ends the check and
 * becomes an error whose payload holds the matched pattern and the unchanged input. Path decisions
 * are purely lexical: literals and root are cleaned as strings and compared, without asking the
 * file system, so symbolic links are not resolved.
 */
#include "safety/mcp/safety_bridge.hpp"

#include <utility>

#include <unistd.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "safety/detectors.hpp"

namespace tovarin::safety::mcp {
namespace {

using safety::detail::MatchLower;

std::vector<std::string> LowerAll(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(MatchLower(s));
  return out;
}

// Substring patterns on the lower-cased text, then expressions on the text.
Status CheckPatterns(const std::vector<std::string>& patterns, const std::vector<std::string>& lowered,
                     const std::vector<Regex>& regexes, const std::string& text) {
  const std::string lower_text = MatchLower(text);
  // patterns and lowered run in parallel by index, so the search uses the lower-cased form while
  // the refusal quotes the entry as listed. An empty entry would be found in every text.
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (lower_text.find(lowered[i]) != std::string::npos) return Fail(NewSafetyBlockError(patterns[i], text));
  }
  if (regexes.empty()) return Ok();
  const std::string valid = ReplaceInvalidBytes(text);
  for (const auto& re : regexes) {
    if (re.Match(valid)) return Fail(NewSafetyBlockError(re.pattern(), text));
  }
  return Ok();
}

const Regex& OpenCallRe() {
  static const Regex re(R"(open\(\s*["']([^"']+)["'])");
  return re;
}
const Regex& PyStrLitRe() {
  // Group 1 is the text between two quotes on one line, 1 to 500 characters long. The two quotes
  // need not be of the same kind.
  static const Regex re(R"(["']([^"'\n]{1,500})["'])");
  return re;
}
const Regex& PyTraversalRe() {
  // Two dots count only as a whole path segment: "a/../b" and "..\x" match, "a..b" and "..." do
  // not.
  static const Regex re(R"((?:^|[/\\])\.\.(?:[/\\]|$))");
  return re;
}
const Regex& PyHomeRe() {
  static const Regex re(R"((?:^|\s)~(/[^\s]*)?)");
  return re;
}
const Regex& PyUnixAbsRe() {
  // \B demands that no word character stands before the slash, so "/etc/x" matches but
  // "data/x.csv" gives nothing.
  static const Regex re(R"(\B/(?:[a-zA-Z0-9._-]+/?){1,})");
  return re;
}
const Regex& PyWinAbsRe() {
  static const Regex re(R"((?i)\b[a-z]:\\(?:[a-zA-Z0-9._-]+\\?){1,})");
  return re;
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute by POSIX rules ("/..."), or by Windows rules: a drive with a
// separator after it, or two leading separators.
bool IsAbsoluteLiteral(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  // "C:/x" and "C:\x" are absolute; "C:x", relative to the drive's current folder, is not.
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && IsSlash(p[2])) return true;
  return p.size() >= 2 && IsSlash(p[0]) && IsSlash(p[1]);
}

}  // namespace

namespace detail {

std::string CleanPosix(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash yields one last empty part, which is dropped
  // like those from doubled slashes.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." cancels the part before it unless that part is itself a kept "..". Thus "../../x"
      // stays as it is, "a/../x" becomes "x", and in "/../x" the ".." vanishes because nothing
      // lies above "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one keeps at least its
  // "/".
  return out.empty() ? "." : out;
}

}  // namespace detail

namespace {

using detail::CleanPosix;

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  // getcwd fails when the path and its closing NUL do not fit the buffer; callers then get an
  // empty string.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string();
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

std::string AbsoluteClean(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPosix(path);
  return CleanPosix(WorkingDirectory() + "/" + std::string(path));
}

}  // namespace

std::string SafetyBlockError::Message() const {
  return "safety blocked: command contains dangerous pattern '" + pattern + "'";
}

Error NewSafetyBlockError(std::string pattern, std::string content) {
  auto payload = std::make_shared<SafetyBlockError>(SafetyBlockError{std::move(pattern), std::move(content)});
  // The message must be read from the payload before the next statement moves the pointer away.
  Error err = Error::New(payload->Message());
  err.SetPayload(std::move(payload));
  return err;
}

// ---- commands ----------------------------------------------------------------

std::vector<std::string> DefaultBlockedCommandPatterns() {
  return {"rm -rf /", "rm -rf ~", "mkfs", "dd if=/dev/zero", ":(){ :|:& };:", "| sh", "| bash", "nc -l"};
}

// lowered_ is computed from patterns_, not from the moved-from parameter, so patterns_ has to stay
// declared before lowered_ in the class.
DefaultToolSafetyChecker::DefaultToolSafetyChecker(std::vector<std::string> blocked_patterns,
                                                   std::vector<Regex> blocked_regexes)
    : patterns_(std::move(blocked_patterns)), lowered_(LowerAll(patterns_)), regexes_(std::move(blocked_regexes)) {}

Status DefaultToolSafetyChecker::Check(const Context&, const std::string& command) const {
  return CheckPatterns(patterns_, lowered_, regexes_, command);
}

// ---- Python ------------------------------------------------------------------

PythonCodeChecker::PythonCodeChecker(std::vector<std::string> blocked_patterns, std::vector<Regex> blocked_regexes,
                                     std::string file_root, bool check_open_path)
    : patterns_(std::move(blocked_patterns)),
      lowered_(LowerAll(patterns_)),
      regexes_(std::move(blocked_regexes)),
      file_root_(std::move(file_root)),
      check_open_path_(check_open_path) {}

Status PythonCodeChecker::Check(const Context&, const std::string& code) const {
  TOVARIN_TRY(CheckPatterns(patterns_, lowered_, regexes_, code));
  // This gate ignores case while OpenCallRe does not. "Open(" is therefore refused when there is
  // no root, but with a root "OPEN('/etc/hosts')" falls through to the literal check.
  if (check_open_path_ && MatchLower(code).find("open(") != std::string::npos) TOVARIN_TRY(CheckOpenCalls(code));
  return CheckPathLiterals(code);
}

Status PythonCodeChecker::CheckOpenCalls(const std::string& code) const {
  if (file_root_.empty()) return Fail(NewSafetyBlockError("open() blocked (file root not configured)", code));
  const std::string valid = ReplaceInvalidBytes(code);
  for (const auto& m : OpenCallRe().FindAllSubmatch(valid)) {
    if (IsAbsoluteLiteral(m[1])) {
      return Fail(NewSafetyBlockError("open() absolute path not allowed: '" + m[1] + "'", code));
    }
  }
  return Ok();
}

Status PythonCodeChecker::CheckPathLiterals(const std::string& code) const {
  if (file_root_.empty()) return Ok();
  // A relative root is resolved at each check, so it follows the process's working directory at
  // that moment.
  const std::string root = AbsoluteClean(file_root_);
  const std::string valid = ReplaceInvalidBytes(code);
  for (const auto& m : PyStrLitRe().FindAllSubmatch(valid)) {
    const std::string& text = m[1];
    if (PyHomeRe().Match(text)) return Fail(NewSafetyBlockError("home 目录路径 (~): '" + text + "'", code));
    // Traversal is refused before any cleaning, so "/srv/sbx/a/../b" fails under the root
    // "/srv/sbx" although it would clean to a path inside.
    if (PyTraversalRe().Match(text)) return Fail(NewSafetyBlockError("路径穿越 (..): '" + text + "'", code));
    std::vector<std::string> fragments;
    for (const auto& [start, end] : PyUnixAbsRe().FindAllIndex(text)) {
      // "./x" is relative, and the host of "scheme://host/..." is no path.
      if (start > 0 && (text[start - 1] == '.' || text[start - 1] == '/')) continue;
      fragments.push_back(text.substr(start, end - start));
    }
    // A drive path keeps its leading letter through CleanPosix while the root starts with "/", so
    // such a fragment is refused under any root.
    for (auto& w : PyWinAbsRe().FindAll(text)) fragments.push_back(std::move(w));
    for (const auto& fragment : fragments) {
      if (!PyPathInsideRoot(CleanPosix(fragment), root)) {
        return Fail(NewSafetyBlockError("沙箱外部绝对路径: '" + fragment + "'", code));
      }
    }
  }
  return Ok();
}

std::string LiteWorkspaceRoot() {
  std::string root = TrimSpace(Getenv("TOVARIN_MCP_FILE_ROOT"));
  if (!root.empty()) return root;
  // A variable that is unset or holds only blanks leads here; the relative fallback is reached
  // only when the working directory is unavailable or blank.
  std::string cwd = WorkingDirectory();
  if (!TrimSpace(cwd).empty()) return cwd;
  return "data/files";
}

bool PyPathInsideRoot(std::string_view cleaned_path, std::string_view root) {
  if (cleaned_path == root) return true;
  // The file-system root holds every absolute path.
  if (!root.empty() && root.back() == '/') return HasPrefix(cleaned_path, root);
  // The separator test keeps "/srv/sbxother" out of "/srv/sbx". The size comparison comes first so
  // that the index stays in range. Both arguments must be cleaned already, since a ".." would pass
  // as an ordinary part.
  return cleaned_path.size() > root.size() && HasPrefix(cleaned_path, root) && cleaned_path[root.size()] == '/';
}

std::shared_ptr<PythonCodeChecker> NewLitePythonCodeChecker() {
  // The trailing blank in the "from" entries ends the module name, so "from socketserver import x"
  // passes, while "import socket" also catches "import socketserver".
  return std::make_shared<PythonCodeChecker>(
      std::vector<std::string>{"import subprocess", "import socket", "import threading", "import multiprocessing",
                               "import ctypes", "import pickle", "from subprocess ", "from socket ", "from threading ",
                               "from multiprocessing ", "from ctypes ", "from pickle ", "os.remove(", "os.unlink(",
                               "os.rmdir(", "os.removedirs("},
      std::vector<Regex>{}, LiteWorkspaceRoot(), true);
}

}  // namespace tovarin::safety::mcp
