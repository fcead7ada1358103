/*
 * Builds the two handlers that run a shell command or a Python program. Each reads its arguments,
 * refuses NUL bytes, runs the content checks, resolves the folder, and then goes to the sandbox
 * provider or to a process on the host. Two time limits are nested: call_ctx spans the call from
 * the checks on, and run_ctx, derived from it, carries the requested timeout for host runs. A
 * refusal or a broken preparation is a failed Result, whereas a program that exits non-zero or
 * runs out of time is answered as text. Guards do the cleaning up, so their order of declaration
 * matters.
 */
#include "tools/exec_tools.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/files.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "safety/mcp/python_path_guard.hpp"
#include "tools/exec_support.hpp"
#include "tools/registration.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

using safety::mcp::SafetyBlockError;

constexpr int64_t kBashDefaultTimeout = 30;
constexpr int64_t kPythonDefaultTimeout = 120;
// In seconds, and below kExecCallDeadline: the longest run of 300 seconds leaves 60 for checks and
// clean-up.
constexpr int64_t kMaxTimeout = 300;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The refusal reason of a check: the pattern of a safety block, else the
// error's text.
std::string BlockReason(const Error& err) {
  if (auto block = AsError<SafetyBlockError>(err)) return block->pattern;
  return err.message();
}

int64_t TimeoutSeconds(const SortedJson& args, int64_t fallback) {
  const SortedJson* v = FindArg(args, "timeout");
  if (v == nullptr) return fallback;
  auto n = toInt(*v);
  // Values out of range are not clamped: 301 gives the fallback, not 300.
  if (!n || *n < 1 || *n > kMaxTimeout) return fallback;
  return *n;
}

// Tells a deadline from a cancellation, so a call stopped by its caller is not reported as a
// time-out.
bool DeadlinePassed(const Context& ctx) { return IsError(ctx.Err(), ErrDeadlineExceeded()); }

// Destroys the call's sandbox when the call ends, whichever way it ends.
class SandboxGuard {
 public:
  SandboxGuard(std::shared_ptr<ports::SandboxProvider> provider, Context ctx, std::string id)
      : provider_(std::move(provider)), ctx_(std::move(ctx)), id_(std::move(id)) {}
  // A copy would destroy the same sandbox a second time.
  SandboxGuard(const SandboxGuard&) = delete;
  SandboxGuard& operator=(const SandboxGuard&) = delete;
  // A destructor has no way to report a failure, so the status is dropped. The guard is declared
  // after the one that cancels the call context, and so runs while that context has not yet been
  // cancelled by it.
  ~SandboxGuard() { (void)provider_->DestroySandbox(ctx_, id_); }

 private:
  std::shared_ptr<ports::SandboxProvider> provider_;
  Context ctx_;
  std::string id_;
};

// Deletes the script file when the call ends.
class FileGuard {
 public:
  FileGuard() = default;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

// A new file "tovarin_py_<digits>.py" in dir (the system temporary folder
// when empty), only ours to read and write.
Result<int> CreateScriptFile(std::string dir, FileGuard& guard) {
  if (dir.empty()) dir = Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  for (int attempt = 0;; ++attempt) {
    std::string digits;
    // One decimal digit for each of the eight bytes: 7 gives "7" and 255 gives "5".
    for (unsigned char b : RandomBytes(8)) digits += std::to_string(b % 10);
    const std::string path = dir + "/tovarin_py_" + digits + ".py";
    // O_EXCL refuses a name that already exists, a symbolic link included, so the program never
    // lands in someone else's file. O_CLOEXEC keeps the descriptor out of child processes that are
    // started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Set only once the file is ours, so a failed open leaves the guard nothing to delete.
      guard.path = path;
      return fd;
    }
    // Only a name already taken is worth another try. Attempts count from 0 to 100, so the 101st
    // clash gives up.
    if (errno != EEXIST || attempt >= 100) return Fail(platform::OsError("open", path, errno));
  }
}

Result<Json> Text(std::string s) { return Json(std::move(s)); }

}  // namespace

fc::mcp::ToolHandler makeBashExec(BashExecDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string command =
        ArgText(args, "command").value_or(FirstArgText(args, {"cmd", "shell", "script", "exec", "run", "input"}));
    if (command.empty()) return Fail("command required");
    const std::string working_dir = ArgText(args, "working_dir").value_or("");
    // Nothing holding a NUL byte can reach the system unchanged.
    if (HasNul(command)) return Fail("command must not contain a NUL byte");
    if (HasNul(working_dir)) return Fail("working_dir must not contain a NUL byte");

    auto [call_ctx, cancel_call] = WithTimeout(ctx, kExecCallDeadline);
    CancelGuard call_guard(cancel_call);

    // The checker goes first, so its specific reason wins: "python -c 'x' | sh" is refused for "|
    // sh" and not for the inline script.
    if (auto checked = deps.checker->Check(call_ctx, command); !checked) {
      return Fail(fmt::format("[沙箱安全拦截] 检测到危险命令。原因: {}。建议: 使用更安全的方式（如 file_* 工具）完成操作。",
                              BlockReason(checked.error())));
    }
    if (deps.auditor) {
      if (auto audited = deps.auditor->Audit(command); !audited) {
        return Fail(Wrap(audited.error(),
                         "[沙箱安全拦截] 命令可能修改系统目录。建议: 使用 file_* 工具操作沙箱根下的文件（直接相对路径，如 "
                         "report.md，不要加 data/files/ 前缀）。原因"));
      }
    }
    const int64_t timeout = TimeoutSeconds(args, kBashDefaultTimeout);
    // Resolved before the first-word gate and before anything is created. The result may be empty
    // when no root is set.
    auto dir = resolveSandboxCWD(working_dir);
    if (!dir) return Fail(Wrap(dir.error(), "sandbox 工作目录解析失败"));
    TOVARIN_TRY(checkCommandWhitelist(command));

    const std::vector<std::string> argv = buildShellCommand(command);
    // On this path the timeout is only handed over in opts. The run context and the output cut
    // further down belong to host runs.
    if (deps.provider) {
      ports::SandboxOptions opts;
      opts.working_dir = *dir;
      opts.timeout = timeout;
      opts.network = false;
      auto id = deps.provider->CreateSandbox(call_ctx, opts);
      if (!id) return Fail(Wrap(id.error(), "sandbox 创建失败"));
      // Made only after a successful creation. From here on the early return of a failed run
      // destroys the sandbox too.
      SandboxGuard destroy(deps.provider, call_ctx, *id);
      auto res = deps.provider->ExecInSandbox(call_ctx, *id, argv);
      if (!res) return Fail(Wrap(res.error(), "sandbox 执行失败"));
      std::string text = res->stdout_text;
      if (!res->stderr_text.empty()) text += "\n[stderr] " + res->stderr_text;
      // The exit line is put in front and the tagged error stream stays: code 2 with "out" and
      // "warn" gives "EXIT 2", "out", "[stderr] warn" on three lines.
      if (res->exit_code != 0) return Text(fmt::format("EXIT {}\n{}", res->exit_code, text));
      return Text(std::move(text));
    }

    // A child of call_ctx, so the run ends at whichever limit comes first.
    auto [run_ctx, cancel_run] = WithTimeout(call_ctx, std::chrono::seconds(timeout));
    CancelGuard run_guard(cancel_run);
    auto run = platform::jobobject::Run(run_ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                        *dir, buildSandboxEnv(), {});
    std::string output;
    if (run) output = run->stdout_text + run->stderr_text;
    output = truncateOutput(std::move(output));
    // Asked before the result is examined, because a run killed at its deadline can look like a
    // failed start or a non-zero exit.
    if (DeadlinePassed(run_ctx)) {
      return Text(fmt::format("[沙箱超时] 命令执行超过 {} 秒被终止。建议: 拆分任务或减少操作量。\n{}", timeout, output));
    }
    // A run that could not be carried out has no exit code, so the error text takes its place and
    // is repeated as standard error.
    if (!run) return Text(fmt::format("EXIT {}\n{}\n[stderr] {}", run.error().message(), output, run.error().message()));
    if (run->exit_code != 0) return Text(fmt::format("EXIT {}\n{}", run->exit_code, output));
    return Text(std::move(output));
  };
}

fc::mcp::ToolHandler makePythonExec(PythonExecDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string code =
        ArgText(args, "code").value_or(FirstArgText(args, {"script", "python", "py", "source", "input", "content"}));
    if (code.empty()) return Fail("code required");
    if (HasNul(code)) return Fail("code must not contain a NUL byte");

    auto [call_ctx, cancel_call] = WithTimeout(ctx, kExecCallDeadline);
    CancelGuard call_guard(cancel_call);

    // Only the model's code is checked, never the prologues added below.
    if (auto checked = deps.checker->Check(call_ctx, code); !checked) {
      return Fail(fmt::format(
          "[沙箱安全拦截] Python 代码使用了受限制的模块/函数。原因: {}。建议: "
          "使用白名单模块（math/json/datetime/random/re/string/collections/numpy/pandas/matplotlib/requests）。",
          BlockReason(checked.error())));
    }
    const int64_t timeout = TimeoutSeconds(args, kPythonDefaultTimeout);
    // There is no folder argument here: the program runs in the sandbox root, or wherever an empty
    // working_dir leads.
    auto dir = resolveSandboxCWD("");
    if (!dir) return Fail(Wrap(dir.error(), "python_exec 工作目录解析失败"));

    // The model's code goes last, so the guard and the memory watchdog are in place before its
    // first statement.
    const std::string program =
        safety::mcp::BuildPythonSandboxGuardForCWD(*dir) + memoryWatchdogPrologue(kPythonMemoryMB) + code;

    // Declared ahead of the file's creation, so each later return, failed writes included, deletes
    // the script.
    FileGuard script;
    auto fd = CreateScriptFile(pythonExecTmpDir(), script);
    if (!fd) return Fail(Wrap(fd.error(), "failed to create temp file"));
    {
      Status written = platform::WriteAll(*fd, program, script.path);
      // Closed even after a failed write, so the descriptor does not leak. An error from the write
      // is kept over one from the close.
      const int closed = ::close(*fd);
      if (written && closed != 0) written = Fail(platform::OsError("close", script.path, errno));
      if (!written) return Fail(Wrap(written.error(), "failed to write temp file"));
    }
    const std::string python = findPython();
    if (python.empty()) return Fail("python not found (tried python3, python)");

    auto [run_ctx, cancel_run] = WithTimeout(call_ctx, std::chrono::seconds(timeout));
    CancelGuard run_guard(cancel_run);

    std::string output;
    std::string start_error;
    int64_t exit_code = 0;
    bool timed_out = false;
    // An optional, so that the sandbox can be destroyed at a chosen point below while early
    // returns still destroy it.
    std::optional<SandboxGuard> destroy;
    if (deps.provider && deps.provider->Isolated()) {
      ports::SandboxOptions opts;
      opts.working_dir = *dir;
      opts.timeout = timeout;
      opts.memory_mb = kPythonMemoryMB;
      opts.network = false;
      auto id = deps.provider->CreateSandbox(call_ctx, opts);
      if (!id) return Fail(Wrap(id.error(), "sandbox 创建失败"));
      destroy.emplace(deps.provider, call_ctx, *id);
      auto res = deps.provider->ExecInSandbox(call_ctx, *id, {python, script.path});
      if (!res) return Fail(Wrap(res.error(), "sandbox 执行失败"));
      output = res->stdout_text + res->stderr_text;
      exit_code = res->exit_code;
      // The provider's result is not asked for a time-out flag, so one is inferred from a failing
      // exit within a second of the limit. With a timeout of 5 a failed run of 4000 ms or more
      // counts.
      timed_out = res->exit_code != 0 && res->duration_ms >= timeout * 1000 - 1000;
      // Exit code -1 stands for a start that failed. The error stream then serves as the message
      // and is also part of output, so it appears twice in the answer.
      if (res->exit_code == -1) start_error = res->stderr_text;
    } else {
      platform::jobobject::Options opts;
      opts.memory_mb = kPythonMemoryMB;
      auto run = platform::jobobject::Run(run_ctx, python, {script.path}, *dir, buildSandboxEnv(), opts);
      if (run) {
        output = run->stdout_text + run->stderr_text;
        exit_code = run->exit_code;
      } else {
        // output stays empty and exit_code 0 here, so this text is the only sign of failure
        // finishPythonExec receives.
        start_error = run.error().message();
      }
      timed_out = DeadlinePassed(run_ctx);
    }
    std::string answer = finishPythonExec(start_error, output, exit_code, timed_out, timeout);
    // Clean-up order: the sandbox, the run context, the script file, the
    // call context.
    destroy.reset();
    return Text(std::move(answer));
  };
}

}  // namespace tovarin::tools
