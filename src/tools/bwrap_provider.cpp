/*
 * Runs commands under bubblewrap with no network, a read-only system and one writable host folder,
 * the sandbox root. A sandbox is just an id with stored options: nothing runs between calls, and
 * each ExecInSandbox builds the mounts anew and starts a new bwrap process. A provider is handed
 * out after bwrap was found and a trial run succeeded. mu_ guards opts_map_ and is not held while
 * a command runs. An unknown id or an empty command is an error, whereas a refused folder or a
 * failed start comes back as a result with exit code -1.
 */
#include "tools/bwrap_provider.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "platform/files.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "tools/exec_support.hpp"

namespace tovarin::tools {

namespace {

namespace fs = std::filesystem;
using persistence::detail::CleanPath;

Error NotFound(const std::string& id) { return Errorf("bubblewrap sandbox: not found {}", GoQuote(id)); }

// path made absolute and cleaned, with its links resolved as far as the path
// exists.
std::string CanonicalPath(const std::string& path) {
  // An empty string means that no absolute path could be made, and callers must test for it. If
  // the links cannot be resolved, the plain absolute path is returned instead.
  auto abs = absPath(path);
  if (!abs) return std::string();
  std::error_code ec;
  const auto canon = std::filesystem::weakly_canonical(*abs, ec);
  if (ec) return *abs;
  return CleanPath(canon.string());
}

// Compares text, so both paths must already be canonical. The added "/" keeps "/srv/box2" out of
// "/srv/box"; for "/" it is left off, because no clean path starts with "//".
bool IsWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  return HasPrefix(path, dir == "/" ? dir : dir + "/");
}

// target receives the link's text as stored, which may be relative, and is meaningful only when
// the answer is true.
bool IsSymlink(const std::string& path, std::string& target) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return false;
  target = std::filesystem::read_symlink(path, ec).string();
  return !ec;
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Folders of the backend that must never be visible inside a sandbox: its
// data folder (database, master key, token-signing secret) and the instance
// home.
std::vector<std::string> HiddenFolders() {
  std::vector<std::string> out;
  // "data" is relative, so it means the folder under the backend's current working directory.
  for (const std::string& dir : {std::string("data"), persistence::sandboxHomeDir()}) {
    std::string canon = CanonicalPath(dir);
    if (!canon.empty()) out.push_back(std::move(canon));
  }
  return out;
}

// The namespaces and the read-only system part of every run.
std::vector<std::string> BaseArgs() {
  // bwrap applies its mount arguments in order, later ones on top, so callers append to this list.
  // --die-with-parent ends the sandbox together with the process that started it, and
  // --new-session cuts it off from the caller's terminal.
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-net",
                                   "--unshare-ipc",     "--unshare-uts", "--unshare-cgroup-try"};
  // An ordinary user may create the other namespaces only inside a user namespace of its own.
  if (::geteuid() != 0) {
    args.emplace_back("--unshare-user");
  } else {
    // Root inside keeps no capability, so it cannot undo the mounts below.
    args.insert(args.end(), {"--cap-drop", "ALL"});
  }
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr"});
  // Merged-/usr systems have these as links into /usr; older ones as folders.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
    std::string target;
    if (IsSymlink(top, target)) {
      // The link is made again with the same text: "/bin" pointing to "usr/bin" then leads into
      // the /usr bound above.
      args.insert(args.end(), {"--symlink", target, top});
    } else if (Exists(top)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  // From /etc only what programs need to start.
  for (const char* file : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives",
                           "/etc/localtime", "/etc/passwd", "/etc/group"}) {
    // The "-try" form skips files this system does not have.
    args.insert(args.end(), {"--ro-bind-try", file, file});
  }
  // The new /proc matches the new process namespace. /tmp starts empty and is gone after the run.
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  return args;
}

// Runs "true" with the same base arguments as a real command, so a kernel or a system setting that
// forbids the namespaces shows here.
Status RunProbe(const Context& ctx, const std::string& bwrap) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, kBubblewrapProbeTimeout);
  CancelGuard guard(cancel);
  std::vector<std::string> args = BaseArgs();
  args.insert(args.end(), {"--remount-ro", "/", "--chdir", "/", "--", "true"});
  auto run = platform::jobobject::Run(probe_ctx, bwrap, args, "", buildSandboxEnv(), {});
  if (!run) return Fail(Wrap(run.error(), "bubblewrap: 无法启动 {}", bwrap));
  // Tested before the exit code, so a probe that was cut off is reported as a timeout and not as a
  // namespace failure.
  if (probe_ctx.Done()) return Fail(Wrap(probe_ctx.Err(), "bubblewrap: 探测超时"));
  if (run->exit_code != 0) {
    std::string reason = TrimSpace(run->stderr_text);
    if (reason.empty()) reason = "no output";
    return Fail(Errorf("bubblewrap: 无法创建命名空间 (exit {}): {}", run->exit_code, reason));
  }
  return Ok();
}

// Without a configured path, "bwrap" is searched for. The result is absolute, so later runs do not
// depend on the search path or the working folder.
Result<std::string> FindBwrap(const BubblewrapConfig& cfg) {
  const std::string name = cfg.bwrap_path.empty() ? std::string("bwrap") : cfg.bwrap_path;
  auto path = platform::jobobject::LookPath(name);
  if (!path) return Fail(Wrap(path.error(), "bubblewrap: 找不到 bwrap"));
  std::string abs = CanonicalPath(*path);
  if (abs.empty() || ::access(abs.c_str(), X_OK) != 0) {
    return Fail(Errorf("bubblewrap: 找不到 bwrap: {} 不可执行", GoQuote(*path)));
  }
  return abs;
}

// For refusals before the command starts: the call itself succeeds, and the reason stands where a
// program's error output would.
ports::SandboxResult FailClosed(const std::string& id, std::string text) {
  ports::SandboxResult res;
  res.sandbox_id = id;
  res.exit_code = -1;
  res.stderr_text = std::move(text);
  return res;
}

}  // namespace

Result<std::shared_ptr<BubblewrapProvider>> NewBubblewrapProvider(const Context& ctx, const BubblewrapConfig& cfg) {
  TOVARIN_ASSIGN_OR_RETURN(std::string bwrap, FindBwrap(cfg));
  TOVARIN_TRY(RunProbe(ctx, bwrap));
  auto provider = std::shared_ptr<BubblewrapProvider>(new BubblewrapProvider(std::move(bwrap)));
  // The process limit needs the control group's process controller; without
  // it every run would only note that the limit was not applied.
  platform::jobobject::Options limits;
  limits.active_process_limit = kBubblewrapProcessLimit;
  if (platform::jobobject::ProbeControlGroup(limits).pids) provider->process_limit_ = kBubblewrapProcessLimit;
  return provider;
}

Status ProbeBubblewrap(const Context& ctx, const BubblewrapConfig& cfg) {
  TOVARIN_ASSIGN_OR_RETURN(std::string bwrap, FindBwrap(cfg));
  return RunProbe(ctx, bwrap);
}

// root and dir must be canonical with dir inside root, and argv must not be empty, since its first
// element is read and perhaps rewritten below. ExecInSandbox checks all of this.
std::vector<std::string> BubblewrapProvider::buildBwrapArgs(const std::string& root, const std::string& dir,
                                                            const std::vector<std::string>& argv) const {
  std::vector<std::string> args = BaseArgs();
  // Bound at its own path, so a path under the root means the same inside and outside. Coming
  // after the /tmp mount, it stays visible even when the root lies under /tmp.
  args.insert(args.end(), {"--bind", root, root});
  for (const std::string& hidden : HiddenFolders()) {
    // With the root at /srv/app, an empty folder is laid over /srv/app/data. It has to follow the
    // root's bind, which would otherwise cover it again.
    if (hidden != root && IsWithin(hidden, root)) args.insert(args.end(), {"--tmpfs", hidden});
  }
  // A .env file of the backend holds settings and keys.
  const std::string env_file = CanonicalPath(".env");
  if (!env_file.empty() && env_file != root && IsWithin(env_file, root) && Exists(env_file)) {
    args.insert(args.end(), {"--ro-bind", "/dev/null", env_file});
  }
  // Nothing outside the bound folders can be written, not even the
  // sandbox's own top folder.
  args.insert(args.end(), {"--remount-ro", "/", "--chdir", dir, "--"});
  // Everything after "--" belongs to the command, even words that start with "-".
  args.insert(args.end(), argv.begin(), argv.end());
  // A program given by a path the sandbox does not show (an interpreter
  // under a home folder, say) is looked up by its name on the sandbox's PATH.
  std::string& program = args[args.size() - argv.size()];
  if (program.find('/') != std::string::npos) {
    const std::string canon = CanonicalPath(program);
    // With a root of /srv/box, "/home/u/venv/bin/python3" becomes "python3", while
    // "/usr/bin/python3" is kept.
    if (!IsWithin(canon, "/usr") && !IsWithin(canon, root)) program = fs::path(program).filename().string();
  }
  return args;
}

// Forgets all ids. Commands already running work on copies of their options and are not stopped.
Status BubblewrapProvider::Close(const Context&) {
  std::unique_lock lock(mu_);
  opts_map_.clear();
  return Ok();
}

Result<std::string> BubblewrapProvider::CreateSandbox(const Context& ctx, const ports::SandboxOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());
  // Refused openly, since the base arguments cut off the network in every run and the option could
  // not be honoured.
  if (options.network) return Fail("bubblewrap: 沙箱不提供网络，拒绝 Network=true");
  std::string id = NewUUID();
  std::unique_lock lock(mu_);
  opts_map_[id] = options;
  return id;
}

// There is no process to stop here, only the entry to remove; a second call for the same id fails
// as not found.
Status BubblewrapProvider::DestroySandbox(const Context&, const std::string& sandbox_id) {
  std::unique_lock lock(mu_);
  if (opts_map_.erase(sandbox_id) == 0) return Fail(NotFound(sandbox_id));
  return Ok();
}

Result<ports::SandboxResult> BubblewrapProvider::ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                                               const std::vector<std::string>& argv) {
  std::optional<ports::SandboxOptions> opts;
  {
    std::shared_lock lock(mu_);
    auto it = opts_map_.find(sandbox_id);
    if (it == opts_map_.end()) return Fail(NotFound(sandbox_id));
    // Copied under the lock, so the sandbox may be destroyed while its command runs.
    opts = it->second;
  }
  if (argv.empty()) return Fail("bubblewrap sandbox: empty command");
  for (const auto& arg : argv) {
    // Program arguments are C strings and would end at the NUL, so the command run would differ
    // from the one given.
    if (arg.find('\0') != std::string::npos) {
      return FailClosed(sandbox_id, "bubblewrap: 命令含 NUL 字节 (fail-closed)");
    }
  }

  // Resolved for each command, before the folder need exist, so a changed root takes effect on the
  // next run.
  const std::string root = CanonicalPath(persistence::ResolveSandboxRoot());
  if (root.empty() || root == "/") return FailClosed(sandbox_id, "bubblewrap: 沙箱根无效 (fail-closed): " + root);
  for (const std::string& hidden : HiddenFolders()) {
    // Covering the root itself would leave nothing to work in.
    if (root == hidden) return FailClosed(sandbox_id, "bubblewrap: 沙箱根是后端数据目录 (fail-closed): " + root);
  }
  // bwrap can bind only a folder that exists.
  if (auto made = platform::MkdirAll(root, 0755); !made) {
    return FailClosed(sandbox_id, "bubblewrap: 沙箱根无法创建 (fail-closed): " + made.error().message());
  }
  const std::string wanted_dir = opts && !opts->working_dir.empty() ? opts->working_dir : root;
  if (wanted_dir.find('\0') != std::string::npos) {
    return FailClosed(sandbox_id, "bubblewrap: 命令含 NUL 字节 (fail-closed)");
  }
  // Links and ".." are resolved before the test: with the root /srv/box, "/srv/box/../etc" becomes
  // /srv/etc and is refused.
  const std::string dir = CanonicalPath(wanted_dir);
  if (dir.empty() || !IsWithin(dir, root)) {
    return FailClosed(sandbox_id, fmt::format("bubblewrap: WorkingDir 不在沙箱根内 (fail-closed): {}", GoQuote(wanted_dir)));
  }

  const auto start = std::chrono::steady_clock::now();
  // In seconds; with 0 or less, only the caller's context limits the run.
  const int64_t timeout = opts ? opts->timeout : 0;
  Context run_ctx = ctx;
  CancelFunc cancel_run;
  if (timeout > 0) std::tie(run_ctx, cancel_run) = WithTimeout(ctx, std::chrono::seconds(timeout));
  CancelGuard run_guard(cancel_run);

  platform::jobobject::Options run_opts;
  if (opts && opts->memory_mb > 0) run_opts.memory_mb = opts->memory_mb;
  run_opts.active_process_limit = process_limit_;
  // bwrap itself starts in "/"; the command's folder is set by --chdir among the arguments.
  auto run = platform::jobobject::Run(run_ctx, bwrap_, buildBwrapArgs(root, dir, argv), "/", buildSandboxEnv(),
                                      run_opts);

  ports::SandboxResult res;
  res.sandbox_id = sandbox_id;
  res.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A bwrap that could not be run is reported as a result, like the refusals above.
  if (!run) {
    res.exit_code = -1;
    res.stderr_text = run.error().message();
    return res;
  }
  res.exit_code = run->exit_code;
  res.stdout_text = std::move(run->stdout_text);
  res.stderr_text = std::move(run->stderr_text);
  // The run was stopped at the end of its context: the tree is gone, and the
  // answer says why.
  if (run_ctx.Done()) {
    // Replaces the exit code and the error output, while the standard output collected so far is
    // kept.
    res.exit_code = -1;
    res.stderr_text = run_ctx.Err().message();
  }
  return res;
}

// Makes a real trial run with the path found at construction, so it also notices when bwrap has
// been removed since.
Status BubblewrapProvider::HealthCheck(const Context& ctx) { return RunProbe(ctx, bwrap_); }

Result<std::vector<ports::SandboxInfo>> BubblewrapProvider::ListSandboxes(const Context&) {
  std::shared_lock lock(mu_);
  std::vector<ports::SandboxInfo> out;
  out.reserve(opts_map_.size());
  // "running" means that the id is known, not that a command is active.
  for (const auto& [id, _] : opts_map_) out.push_back({.id = id, .status = "running", .image = "", .created_at = ""});
  return out;
}

}  // namespace tovarin::tools
