// The isolated local sandbox provider: every command runs as one bubblewrap
// (bwrap) process in fresh PID, network, IPC, UTS and cgroup namespaces (and a
// user namespace when the backend is not root). Inside, the system's programs
// are visible read-only, the sandbox root read-write at its own path, and
// nothing else of the machine: no home folder, no data folder of the backend,
// no instance home. A sandbox is only an entry in a table; there is nothing
// on the system to create or delete for it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/ports/sandbox.hpp"

namespace tovarin::tools {

// How long the start-up probe (one trivial sandboxed command) may take.
inline constexpr std::chrono::seconds kBubblewrapProbeTimeout{5};
// At most this many processes of one run alive at once, where the control
// group's process controller is available.
inline constexpr uint32_t kBubblewrapProcessLimit = 256;

struct BubblewrapConfig {
  // The bwrap program: empty searches "bwrap" on PATH once; a path with a
  // slash is used as given.
  std::string bwrap_path;
};

class BubblewrapProvider final : public ports::SandboxProvider {
 public:
  Status Close(const Context& ctx) override;
  Result<std::string> CreateSandbox(const Context& ctx, const ports::SandboxOptions& options) override;
  Status DestroySandbox(const Context& ctx, const std::string& sandbox_id) override;
  Result<ports::SandboxResult> ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                             const std::vector<std::string>& argv) override;
  // Runs the start-up probe again.
  Status HealthCheck(const Context& ctx) override;
  bool Isolated() override { return true; }
  Result<std::vector<ports::SandboxInfo>> ListSandboxes(const Context& ctx) override;

  const std::string& bwrapPath() const { return bwrap_; }

  // The bwrap arguments (without the program itself) that run argv in dir
  // with root bound read-write; root and dir are absolute and cleaned.
  std::vector<std::string> buildBwrapArgs(const std::string& root, const std::string& dir,
                                          const std::vector<std::string>& argv) const;

 private:
  friend Result<std::shared_ptr<BubblewrapProvider>> NewBubblewrapProvider(const Context& ctx,
                                                                           const BubblewrapConfig& cfg);
  explicit BubblewrapProvider(std::string bwrap) : bwrap_(std::move(bwrap)) {}

  std::string bwrap_;
  uint32_t process_limit_ = 0;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::optional<ports::SandboxOptions>> opts_map_;
};

// Finds bwrap and runs one trivial sandboxed command (kBubblewrapProbeTimeout);
// fails with the reason when bwrap is missing or the system refuses the
// namespaces.
Result<std::shared_ptr<BubblewrapProvider>> NewBubblewrapProvider(const Context& ctx,
                                                                  const BubblewrapConfig& cfg = {});

// Whether the isolated provider can run here, without building one: no error,
// or the reason it cannot.
Status ProbeBubblewrap(const Context& ctx, const BubblewrapConfig& cfg = {});

}  // namespace tovarin::tools
