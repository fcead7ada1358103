// The port of the places where shell and Python code run, and its records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::ports {

// Every key is left out when empty.
struct SandboxOptions {
  static constexpr std::string_view kRecordName = "SandboxOptions";
  std::string image;
  // In the JSON form a limit of 0 and a limit never set look the same, because both leave the key
  // out.
  int64_t cpu_limit = 0;
  int64_t memory_mb = 0;
  int64_t timeout = 0;
  std::map<std::string, std::string> env;
  std::string working_dir;
  bool network = false;

  // R is deduced as a const or a mutable record, so one listing can serve visitors that read the
  // members and visitors that fill them. Each call gives a name, the JSON key with its options,
  // and the member itself.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Image", "image,omitempty", r.image);
    v("CPULimit", "cpu_limit,omitempty", r.cpu_limit);
    v("MemoryMB", "memory_mb,omitempty", r.memory_mb);
    v("Timeout", "timeout,omitempty", r.timeout);
    v("Env", "env,omitempty", r.env);
    v("WorkingDir", "working_dir,omitempty", r.working_dir);
    v("Network", "network,omitempty", r.network);
  }
};

// No key here is optional: an exit code of 0 and empty output are still written, so a reader can
// tell a quiet success from a lost field.
struct SandboxResult {
  static constexpr std::string_view kRecordName = "SandboxResult";
  std::string sandbox_id;
  int64_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  int64_t duration_ms = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SandboxID", "sandbox_id", r.sandbox_id);
    v("ExitCode", "exit_code", r.exit_code);
    // The key differs from the member name because stdout and stderr are macros in the C standard
    // library and make poor member names.
    v("Stdout", "stdout", r.stdout_text);
    v("Stderr", "stderr", r.stderr_text);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

// id and status are written even when empty; the image and the creation time are left out then.
struct SandboxInfo {
  static constexpr std::string_view kRecordName = "SandboxInfo";
  std::string id;
  std::string status;
  std::string image;
  std::string created_at;  // a time written as text

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Status", "status", r.status);
    v("Image", "image,omitempty", r.image);
    v("CreatedAt", "created_at,omitempty", r.created_at);
  }
};

// Operations in slot order (alphabetical).
class SandboxProvider {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~SandboxProvider() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Result<std::string> CreateSandbox(const Context& ctx, const SandboxOptions& options) = 0;
  virtual Status DestroySandbox(const Context& ctx, const std::string& sandbox_id) = 0;
  // The command is a list of separate arguments, not one line to split. The program's exit code
  // travels in SandboxResult, apart from the error of the call itself.
  virtual Result<SandboxResult> ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                              const std::vector<std::string>& argv) = 0;
  virtual Status HealthCheck(const Context& ctx) = 0;
  // True when code runs isolated from the host.
  virtual bool Isolated() = 0;
  virtual Result<std::vector<SandboxInfo>> ListSandboxes(const Context& ctx) = 0;
};

}  // namespace tovarin::ports
