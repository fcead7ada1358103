/*
 * Prepares the surroundings of a command or Python run and words its result. The folder,
 * environment and argument list are worked out before a run, and truncateOutput and
 * finishPythonExec shape the text after it. The watchdog prologue and finishPythonExec are a pair:
 * the first makes the child print a marker on standard error, the second searches the output for
 * that same marker. The functions keep no state between calls.
 */
#include "tools/exec_support.hpp"

#include <array>
#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "tools/registration.hpp"

namespace tovarin::tools {

namespace {

using persistence::detail::CleanPath;

// The edition's sandbox kind: without a root, commands must not fall back to
// the backend's own folder.
constexpr std::string_view kEditionSandbox = "appcontainer";

}  // namespace

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE. Any other error ends
  // the loop, since a larger buffer would not cure it.
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Errorf("getwd: {}", SysErrorText(errno)));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the unused zero bytes: for "/a" the length drops from 4096 to 2. Without this the
  // appended path would sit behind a run of NUL bytes.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

bool hasInlineScriptFlag(std::string_view command) {
  const std::vector<std::string> words = Fields(command);
  if (words.empty() || inlineScriptInterpreters().count(words[0]) == 0) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-c" || w == "-e" || w == "--command" || w == "--eval") return true;
    // These forms carry the script in the same word, so "python -c=x" is caught as "python -c x"
    // is.
    if (HasPrefix(w, "-c=") || HasPrefix(w, "--eval=")) return true;
  }
  return false;
}

Result<std::string> resolveSandboxCWD(std::string_view working_dir) {
  const std::string root_env = Getenv(persistence::kFileRootEnv);
  if (!root_env.empty()) {
    auto root = absPath(root_env);
    if (!root) return Fail(Wrap(root.error(), "invalid TOVARIN_MCP_FILE_ROOT"));
    if (working_dir.empty()) return *root;
    // Cleaning folds ".." before the containment test: root "/r" with "../x" becomes "/x", which
    // then fails it.
    const std::string candidate =
        working_dir[0] == '/' ? CleanPath(working_dir) : CleanPath(*root + "/" + std::string(working_dir));
    auto [resolved, resolved_root] = persistence::resolveExistingThenSymlink(candidate, *root);
    // Compared with the root handed back by the same call rather than with *root, so both sides
    // have gone through the same resolution.
    if (persistence::isPathWithin(resolved, resolved_root)) return resolved;
    return Fail("working directory escapes sandbox");
  }
  if (!working_dir.empty()) {
    auto abs = absPath(working_dir);
    if (!abs) return Fail(Wrap(abs.error(), "invalid working_dir"));
    return *abs;
  }
  // kEditionSandbox is a constant equal to this word, so a SANDBOX_MODE with any non-empty value
  // refuses. A given working_dir has already returned above.
  if (!Getenv("SANDBOX_MODE").empty() && kEditionSandbox == "appcontainer") {
    return Fail(
        "沙箱根未配置（TOVARIN_MCP_FILE_ROOT 为空）：已拒绝以进程工作目录执行命令（禁止以仓库根作为 cwd "
        "运行 shell/脚本）。请先配置沙箱根后重试（blocked）");
  }
  return std::string();
}

bool isSensitiveEnvKey(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kWords = {"KEY",        "SECRET",  "TOKEN", "PASSWORD", "PASSWD",
                                                             "CREDENTIAL", "PRIVATE"};
  // Upper-casing first lets "my_api_key" match KEY. The match is a plain substring, so a harmless
  // name such as "KEYBOARD" is dropped as well.
  const std::string upper = ASCIIUpper(key);
  for (auto w : kWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> buildSandboxEnv() {
  std::vector<std::string> out;
  for (const auto& [key, value] : Environ()) {
    if (key.empty() || isSensitiveEnvKey(key)) continue;
    out.push_back(key + "=" + value);
  }
  return out;
}

std::string execTmpExplicitRoot() {
  const std::string root = persistence::ResolveSandboxRoot();
  if (root.empty()) return std::string();
  // The default folder counts as chosen only when the variable is set, which covers a user who
  // names that very folder. A root that differs from the default must have been chosen somewhere.
  if (root != CleanPath("./data/files") || !Getenv(persistence::kFileRootEnv).empty()) return root;
  return std::string();
}

std::string pythonExecTmpDir() {
  const std::string root = execTmpExplicitRoot();
  if (root.empty()) return std::string();
  const std::string dir = CleanPath(root + "/.exec_tmp");
  // A folder that cannot be made is not an error: with "" the script file goes to the system
  // temporary folder instead.
  if (!platform::MkdirAll(dir, 0700)) return std::string();
  return dir;
}

std::string findPython() {
  for (const char* name : {"python3", "python"}) {
    if (auto path = platform::jobobject::LookPath(name)) return *path;
  }
  return std::string();
}

std::string findBash() {
  auto path = platform::jobobject::LookPath("bash");
  return path ? *path : std::string();
}

// The command stays one argument after "-c", so quotes, pipes and redirections are read by the
// shell and not split here.
std::vector<std::string> buildShellCommand(std::string_view command) {
  std::string bash = findBash();
  if (!bash.empty()) return {std::move(bash), "-c", std::string(command)};
  return {"sh", "-c", std::string(command)};
}

std::string truncateOutput(std::string output) {
  // Exactly 524288 bytes pass unchanged. A cut text ends up longer than the limit by the length of
  // the marker.
  if (output.size() <= kHostOutputLimit) return output;
  output.resize(kHostOutputLimit);
  output += "\n...[output truncated at 512KB]";
  return output;
}

// The text is a fmt format string in which {0} stands for the limit twice, so a literal brace
// added to the Python code has to be doubled. The reported figure is rounded down: 256.5 MiB in
// use is written as 256MB.
std::string memoryWatchdogPrologue(int64_t limit_mb) {
  // Traced allocations are polled every 5 ms by a daemon thread; past the
  // limit it says so on standard error and interrupts the main thread.
  return fmt::format(
      "import tracemalloc as _tovarin_tracemalloc\n"
      "_tovarin_tracemalloc.start(1)\n"
      "def _tovarin_mem_watchdog():\n"
      "    import sys as _sys, threading as _threading, time as _time, _thread as _thread_mod\n"
      "    LIMIT = {0} * 1024 * 1024\n"
      "    def _watch():\n"
      "        while True:\n"
      "            current, _peak = _tovarin_tracemalloc.get_traced_memory()\n"
      "            if current > LIMIT:\n"
      "                _sys.stderr.write(\"TOVARIN_MEMORY_LIMIT_EXCEEDED: \" + str(current // 1024 // 1024) + "
      "\"MB > {0}MB\\n\")\n"
      "                _sys.stderr.flush()\n"
      "                _thread_mod.interrupt_main()\n"
      "                return\n"
      "            _time.sleep(0.005)\n"
      "    _threading.Thread(target=_watch, daemon=True).start()\n"
      "_tovarin_mem_watchdog()\n"
      "# === 用户代码开始 ===\n",
      limit_mb);
}

std::string finishPythonExec(std::string_view start_error, std::string_view output, int64_t exit_code,
                             bool timed_out, int64_t timeout_seconds) {
  // Tested first because a program killed at its time limit normally also has a failing exit code,
  // which would otherwise hide the cause.
  if (timed_out) {
    return fmt::format("[沙箱超时] Python 代码执行超过 {} 秒被终止。建议: 拆分任务或减少操作量。\n{}", timeout_seconds,
                       output);
  }
  const bool failed = !start_error.empty() || exit_code != 0;
  // The marker counts only for a failed run, so a program that merely prints these words and exits
  // with 0 keeps its normal answer.
  if (failed && output.find("TOVARIN_MEMORY_LIMIT_EXCEEDED") != std::string_view::npos) {
    return fmt::format("[沙箱内存超限] Python 进程超过 {}MB 内存限制。建议: 优化代码或分批处理数据。\n{}",
                       kPythonMemoryMB, output);
  }
  // Goes before the exit code, since a failed start may leave that at 0.
  if (!start_error.empty()) return fmt::format("ERROR: {}\n{}", start_error, output);
  if (exit_code != 0) return fmt::format("ERROR: exit code {}\n{}", exit_code, output);
  // Only a successful run is trimmed; the failure texts above keep the output as it came.
  std::string trimmed = TrimSpace(output);
  return trimmed.empty() ? std::string("(no output)") : trimmed;
}

}  // namespace tovarin::tools
