/*
 * Audits a shell command in two stages. Audit first matches it against a fixed set of patterns and
 * fails on a hit; a command that gets through goes, if shellcheck was found, to a background task
 * whose findings are only logged. The constructor settles the analyser path, clock and task group
 * once for the object's life. RunShellcheck pairs the analyser with a timer task that cancels it
 * at the limit.
 */
#include "safety/shell_auditor.hpp"

#include <atomic>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/context.hpp"
#include "common/env.hpp"
#include "common/re.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "foundation/logging/json_field.hpp"
#include "platform/jobobject/jobobject.hpp"

namespace tovarin::safety {
namespace {

using logging::F;

// Compiled once, on the first call, and tried in this order. The first pattern wants a separator
// or the end after the slash: "rm -rf /; ls" matches, "rm -rf /tmp" does not.
const std::vector<Regex>& SystemDirDangerPatterns() {
  static const std::vector<Regex> patterns = {
      Regex(R"(rm\s+-rf\s+/(\s|;|\||$|\n|&))"),
      Regex(R"(chmod\s+777\s+/(etc|bin|proc|sys|usr))"),
      Regex(R"(dd\s+if=\s*(/dev/\w+))"),
      Regex(R"(mkfs\.)"),
      Regex(R"(mount\s)"),
      Regex(R"(iptables\s)"),
  };
  return patterns;
}

const Regex& ShellcheckWarningPattern() {
  static const Regex re(R"(SC(\d+))");
  return re;
}

// The full path of an executable regular file named name on PATH, or "".
std::string FindOnPath(std::string_view name) {
  for (const auto& dir : Split(Getenv("PATH"), ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // never run a program found relative to the working folder
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file counts; a directory with its
    // execute bit set does not.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

std::string OperatingSystem() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return ASCIILower(u.sysname);
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Runs the analyser over command under ctx, killed at limit; logs its
// findings. Takes everything by value: it outlives the Audit call.
void RunShellcheck(const Context& ctx, const logging::Logger& logger, const std::string& shellcheck_cmd,
                   Duration limit_d, const std::shared_ptr<Clock>& clock, const std::string& command) {
  auto [run_ctx, cancel_run] = WithCancel(ctx);
  CancelGuard run_guard(cancel_run);
  std::atomic<bool> timed_out{false};
  TaskGroup limit("shellcheck-limit");
  CancelFunc cancel = cancel_run;
  auto started = limit.Go("shellcheck-limit", [&timed_out, clock, limit_d, cancel](const Context& c) {
    if (!clock->Sleep(c, limit_d)) {
      // The flag is set before the cancel, so that code woken by the cancel can already see the
      // reason.
      timed_out = true;
      cancel();
    }
  });
  if (!started) {
    // Without its time limit the analyser could run forever.
    logger.Warn("shellcheck 未运行：无法启动限时任务", {logging::Err(started.error())});
    return;
  }
  platform::jobobject::Options opts;
  // The command is only text on the analyser's standard input, which the "-" argument selects; it
  // is not executed here.
  opts.stdin_text = command;
  auto res =
      platform::jobobject::Run(run_ctx, shellcheck_cmd, {"-s", "bash", "-f", "gcc", "-"}, "", std::nullopt, opts);
  (void)limit.Stop(std::chrono::seconds(5));
  // Checked before the result, so that output cut short by the limit is not reported as findings.
  if (timed_out) {
    logger.Warn("shellcheck 超时，已终止（仅告警，不阻断）",
                {F("limit", limit_d), logging::TextLen("command", command), logging::TextSha8("command", command)});
    return;
  }
  // A failure to start and the exit status say nothing about the command:
  // shellcheck ends non-zero whenever it has findings.
  if (!res || res->stdout_text.empty()) return;
  Json codes = Json::array();
  for (auto& code : ShellcheckWarningPattern().FindAll(res->stdout_text)) codes.push_back(std::move(code));
  if (codes.empty()) return;
  logger.Warn(
      "shellcheck 检测到潜在问题（仅告警，不阻断）",
      {F("warnings", std::move(codes)), logging::TextLen("command", command), logging::TextSha8("command", command)});
}

}  // namespace

// A given path is used as it is, and an empty one turns the analyser off; PATH is searched only
// when no path is given.
ShellAuditor::ShellAuditor(logging::Logger logger, ShellAuditorOptions opts)
    : logger_(std::move(logger)),
      shellcheck_cmd_(opts.shellcheck_path ? *opts.shellcheck_path : FindOnPath("shellcheck")),
      limit_(opts.shellcheck_limit),
      clock_(opts.clock ? std::move(opts.clock) : SystemClock()),
      tasks_(opts.tasks != nullptr ? opts.tasks : &ProcessTasks()) {
  if (!shellcheck_cmd_.empty()) {
    logger_.Info("shellcheck 可用，启用静态分析", {F("path", shellcheck_cmd_)});
  } else {
    logger_.Info("shellcheck 不可用，降级为纯正则匹配", {F("os", OperatingSystem())});
  }
}

Status ShellAuditor::Audit(const std::string& command) {
  if (Blank(command)) return Ok();
  for (const auto& re : SystemDirDangerPatterns()) {
    // The error quotes just the matched part: in "cd /; rm -rf /; ls" the match spans offsets 6 to
    // 15, which gives "rm -rf /;".
    if (auto where = re.FindIndex(command)) {
      return Fail(Errorf("检测到系统目录危险操作: {} (pattern: {})",
                         command.substr(where->first, where->second - where->first), re.pattern()));
    }
  }
  if (!shellcheck_cmd_.empty()) {
    // The captures are copies and leave out this, since the task may still be running after Audit
    // has returned and the auditor is gone.
    auto started = tasks_->Go("shellcheck", [logger = logger_, cmd = shellcheck_cmd_, limit = limit_, clock = clock_,
                                             command](const Context& ctx) {
      RunShellcheck(ctx, logger, cmd, limit, clock, command);
    });
    if (!started) logger_.Warn("shellcheck 未运行：无法启动限时任务", {logging::Err(started.error())});
  }
  // Ok means that no pattern matched; the analyser may not have finished, and its findings do not
  // change this answer.
  return Ok();
}

std::shared_ptr<ShellAuditor> NewShellAuditor(logging::Logger logger) {
  return std::make_shared<ShellAuditor>(std::move(logger));
}

}  // namespace tovarin::safety
