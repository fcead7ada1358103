// The sandbox provider that isolates nothing: a sandbox is a record of
// options kept in memory, and a command runs as an ordinary process tree on
// the host with the sandbox's time-out, memory limit and working folder and
// the scrubbed environment. Before it runs a command it refuses arguments
// that name the home folder, climb out with "..", or hold an absolute path
// outside the sandbox root.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "foundation/ports/sandbox.hpp"

namespace tovarin::tools {

class MemoryProvider final : public ports::SandboxProvider {
 public:
  MemoryProvider() = default;

  Status Close(const Context& ctx) override;
  Result<std::string> CreateSandbox(const Context& ctx, const ports::SandboxOptions& options) override;
  Status DestroySandbox(const Context& ctx, const std::string& sandbox_id) override;
  Result<ports::SandboxResult> ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                             const std::vector<std::string>& argv) override;
  Status HealthCheck(const Context& ctx) override;
  bool Isolated() override { return false; }
  Result<std::vector<ports::SandboxInfo>> ListSandboxes(const Context& ctx) override;

 private:
  struct memorySandboxEntry {
    std::string id;
    std::optional<ports::SandboxOptions> opts;
    Time created_at;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, memorySandboxEntry> sandboxes_;
  std::atomic<uint64_t> counter_{0};
};

// Refuses, with the whole offending argument in the text, an argument after
// the first (switches beginning with "-" skipped) that names the home folder,
// climbs with "..", or holds an absolute path outside the root in
// TOVARIN_MCP_FILE_ROOT. Off when TOVARIN_SANDBOX_RESTRICT is "false" or "0",
// or when no root is set.
Status restrictCommandPaths(const std::vector<std::string>& argv);

// Whether arg names a place outside root (an absolute, cleaned path): an
// absolute path fragment not following "." or "/" (so ./a/b and the path of
// a web address are ignored), a drive-letter path, or the whole argument when
// it is absolute, that is neither root nor below it.
bool isPathEscape(std::string_view arg, std::string_view root);

}  // namespace tovarin::tools
