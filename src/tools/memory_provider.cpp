/*
 * Keeps sandboxes as records in a map and runs their commands through the platform's job object
 * layer. CreateSandbox stores the options under a new id, which ExecInSandbox needs to find them
 * again; DestroySandbox and Close only erase records. The map is guarded by mu_, shared for
 * lookups and exclusive for changes. Before a command starts, restrictCommandPaths compares the
 * paths in its arguments with the configured file root.
 */
#include "tools/memory_provider.hpp"

#include <chrono>
#include <mutex>

#include "common/env.hpp"
#include "common/re.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "tools/exec_support.hpp"

namespace tovarin::tools {

namespace {

// \B before the slash demands that no word character precedes it, so "src/a.txt" doesn't match
// while "x=/etc/a" yields "/etc/a".
const Regex& reAbsUnixPath() {
  static const Regex re(R"(\B/(?:[a-zA-Z0-9._-]+/?){1,})");
  return re;
}
const Regex& reAbsWinPath() {
  static const Regex re(R"((?i)\b[a-z]:\\(?:[a-zA-Z0-9._-]+\\?){1,})");
  return re;
}
// ".." as a whole path component at the start or after a slash, and also
// after a blank when a slash follows ("cat ../x"); a bare ".." after a blank
// ("cd ..") names no path and passes.
const Regex& reTraversal() {
  static const Regex re(R"((?:^|[/\\])\.\.(?:[/\\]|$)|\s\.\.[/\\])");
  return re;
}
// The tilde counts only at the start or after a blank: "~", "~/x" and "ls ~/x" match, "notes~"
// does not.
const Regex& reHomePath() {
  static const Regex re(R"((?:^|\s)~(/[^\s]*)?)");
  return re;
}

Error NotFound(const std::string& id) { return Errorf("memory sandbox: not found {}", GoQuote(id)); }

}  // namespace

Status MemoryProvider::Close(const Context&) {
  std::unique_lock lock(mu_);
  sandboxes_.clear();
  return Ok();
}

Result<std::string> MemoryProvider::CreateSandbox(const Context&, const ports::SandboxOptions& options) {
  std::string id = NewUUID();
  {
    std::unique_lock lock(mu_);
    sandboxes_[id] = memorySandboxEntry{id, options, Time::Now()};
  }
  // Needs no lock, being atomic. DestroySandbox doesn't lower it, so it counts creations, not live
  // sandboxes.
  counter_.fetch_add(1);
  return id;
}

Status MemoryProvider::DestroySandbox(const Context&, const std::string& sandbox_id) {
  std::unique_lock lock(mu_);
  if (sandboxes_.erase(sandbox_id) == 0) return Fail(NotFound(sandbox_id));
  return Ok();
}

Result<ports::SandboxResult> MemoryProvider::ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                                           const std::vector<std::string>& argv) {
  // The options are copied under the lock and the lock is released before the run, so a long
  // command doesn't hold up creating or destroying other sandboxes.
  std::optional<ports::SandboxOptions> opts;
  {
    std::shared_lock lock(mu_);
    auto it = sandboxes_.find(sandbox_id);
    if (it == sandboxes_.end()) return Fail(NotFound(sandbox_id));
    opts = it->second.opts;
  }
  if (argv.empty()) return Fail("memory sandbox: empty command");
  TOVARIN_TRY(restrictCommandPaths(argv));

  const auto start = std::chrono::steady_clock::now();
  const int64_t timeout = opts ? opts->timeout : 0;
  Context run_ctx = ctx;
  CancelFunc cancel_run;
  // The timeout is in seconds; at zero or below only the caller's context bounds the run.
  if (timeout > 0) std::tie(run_ctx, cancel_run) = WithTimeout(ctx, std::chrono::seconds(timeout));
  CancelGuard run_guard(cancel_run);

  platform::jobobject::Options run_opts;
  if (opts && opts->memory_mb > 0) run_opts.memory_mb = opts->memory_mb;
  auto run = platform::jobobject::Run(run_ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                      opts ? opts->working_dir : std::string(), buildSandboxEnv(), run_opts);

  ports::SandboxResult res;
  res.sandbox_id = sandbox_id;
  res.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A failed run still returns a result, with exit code -1 and the reason as stderr text. Errors
  // are kept for an unknown id, an empty command and a refused path.
  if (!run) {
    res.exit_code = -1;
    res.stderr_text = run.error().message();
  } else {
    res.exit_code = run->exit_code;
    res.stdout_text = std::move(run->stdout_text);
    res.stderr_text = std::move(run->stderr_text);
  }
  return res;
}

Status MemoryProvider::HealthCheck(const Context&) { return Ok(); }

Result<std::vector<ports::SandboxInfo>> MemoryProvider::ListSandboxes(const Context&) {
  std::shared_lock lock(mu_);
  std::vector<ports::SandboxInfo> out;
  out.reserve(sandboxes_.size());
  for (const auto& [id, entry] : sandboxes_) {
    // The status is constant because a record exists only until it is destroyed or the provider
    // closes.
    out.push_back({.id = id, .status = "running", .image = "", .created_at = FormatRFC3339(entry.created_at)});
  }
  return out;
}

// Active unless the switch is "false" or "0", and only when a file root is set. The first matching
// rule decides the message, in the order home, traversal, outside path.
Status restrictCommandPaths(const std::vector<std::string>& argv) {
  const std::string restrict = Getenv("TOVARIN_SANDBOX_RESTRICT");
  if (restrict == "false" || restrict == "0") return Ok();
  const std::string root_env = Getenv(persistence::kFileRootEnv);
  if (root_env.empty()) return Ok();
  auto root = absPath(root_env);
  // A root that cannot be made absolute cannot contain anything.
  const std::string root_path = root ? *root : std::string();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (HasPrefix(arg, "-")) continue;
    if (reHomePath().Match(arg)) return Fail("沙箱拒绝 home 目录路径: " + arg);
    if (reTraversal().Match(arg)) return Fail("沙箱拒绝路径穿越: " + arg);
    if (root_path.empty() || isPathEscape(arg, root_path)) return Fail("沙箱拒绝外部绝对路径: " + arg);
  }
  return Ok();
}

// Looks for paths anywhere in the argument, since one argument may hold a whole shell line. With
// root "/data/ws", "cp /data/ws/a /tmp/b" yields two fragments, and "/tmp/b" makes it true.
bool isPathEscape(std::string_view arg, std::string_view root) {
  std::vector<std::string> fragments;
  for (const auto& [begin, end] : reAbsUnixPath().FindAllIndex(arg)) {
    const char prev = begin > 0 ? arg[begin - 1] : '\0';
    if (prev == '.' || prev == '/') continue;
    fragments.emplace_back(arg.substr(begin, end - begin));
  }
  for (const auto& [begin, end] : reAbsWinPath().FindAllIndex(arg)) fragments.emplace_back(arg.substr(begin, end - begin));
  if (fragments.empty()) {
    // A lone "/" has no name for the patterns to match, so an argument that starts like an
    // absolute path is checked whole.
    if (!HasPrefix(arg, "/") && !(arg.size() > 1 && arg[1] == ':')) return false;
    fragments.emplace_back(arg);
  }
  const std::string clean_root = persistence::detail::CleanPath(root);
  // The trailing slash keeps a sibling such as "/data/ws2" from passing as part of "/data/ws". A
  // root of "/" already ends in one; "//" would match no cleaned path.
  const std::string prefix = clean_root == "/" ? clean_root : clean_root + "/";
  for (const auto& f : fragments) {
    const std::string cleaned = persistence::detail::CleanPath(f);
    if (cleaned != clean_root && !HasPrefix(cleaned, prefix)) return true;
  }
  return false;
}

}  // namespace tovarin::tools
