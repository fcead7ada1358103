// The shell auditor: every command of the shell tool passes it after the
// tool safety checker. Six case-sensitive patterns refuse acts on system
// directories, devices and the firewall; when the static analyser
// shellcheck is on the search path, each command that passes is also run
// through it and its findings are logged, never refused on.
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
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "safety/mcp/safety_bridge.hpp"

namespace tovarin::safety {

struct ShellAuditorOptions {
  // The analyser's path; nullopt looks "shellcheck" up on PATH, "" runs none.
  std::optional<std::string> shellcheck_path;
  Duration shellcheck_limit = std::chrono::seconds(10);
  std::shared_ptr<Clock> clock;  // the limit's clock; the system clock when null
};

class ShellAuditor final : public mcp::ShellAuditor {
 public:
  explicit ShellAuditor(logging::Logger logger, ShellAuditorOptions opts = {});

  // No error lets the command run; "检测到系统目录危险操作: <match> (pattern:
  // <pattern>)" refuses it. Empty and blank commands pass unexamined.
  Status Audit(const std::string& command) override;

  const std::string& shellcheck_path() const { return shellcheck_cmd_; }

 private:
  void RunShellcheck(const std::string& command) const;

  logging::Logger logger_;
  std::string shellcheck_cmd_;
  Duration limit_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<ShellAuditor> NewShellAuditor(logging::Logger logger);

}  // namespace tovarin::safety
