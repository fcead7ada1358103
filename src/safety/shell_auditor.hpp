// The shell auditor: every command of the shell tool passes it after the
// tool safety checker. Six case-sensitive patterns refuse acts on system
// directories, devices and the firewall; when the static analyser
// shellcheck is on the search path, each command that passes is also run
// through it and its findings are logged, never refused on. That run goes to
// a task group and Audit never waits for it: the patterns alone decide.
//
// The analyser gets a time limit (10 s by default) after which it is killed
// and its findings dropped, so that a hung analyser cannot hold up the
// shell tool. Log lines carry the command's length and hash, never the
// command (it may hold credentials).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "safety/mcp/safety_bridge.hpp"

namespace tovarin::safety {

struct ShellAuditorOptions {
  // The analyser's path; nullopt looks "shellcheck" up on PATH, "" runs none.
  std::optional<std::string> shellcheck_path;
  Duration shellcheck_limit = std::chrono::seconds(10);
  std::shared_ptr<Clock> clock;  // the limit's clock; the system clock when null
  // Where the analyser runs; ProcessTasks() when null. It must outlive the
  // auditor's use.
  TaskGroup* tasks = nullptr;
};

class ShellAuditor final : public mcp::ShellAuditor {
 public:
  explicit ShellAuditor(logging::Logger logger, ShellAuditorOptions opts = {});

  // No error lets the command run; "检测到系统目录危险操作: <match> (pattern:
  // <pattern>)" refuses it. Empty and blank commands pass unexamined. A
  // command that passes is handed to the analyser in the background.
  Status Audit(const std::string& command) override;

  const std::string& shellcheck_path() const { return shellcheck_cmd_; }

 private:
  logging::Logger logger_;
  std::string shellcheck_cmd_;
  Duration limit_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
};

std::shared_ptr<ShellAuditor> NewShellAuditor(logging::Logger logger);

}  // namespace tovarin::safety
