/*
 * Finds files that tools leave in the sandbox and hands them to a notifier. A single path is
 * filtered by name, resolved inside the sandbox, checked on disk and then reported. For scripts, a
 * snapshot taken before the run is compared with a fresh one, and each new or changed path goes
 * down that same single-path route. Both reporting steps log their failures and swallow
 * exceptions, so the tool call goes on regardless. The context helpers carry and detach the stream
 * callback under one shared key.
 */
#include "fc/mcp/artifacts.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "common/env.hpp"
#include "common/mime.hpp"
#include "common/text.hpp"
#include "fc/mcp/executor.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "foundation/ports/agent_context.hpp"
#include "platform/files.hpp"

namespace tovarin::fc::mcp {

namespace {

using logging::F;

const ContextKey<ArtifactSSECallback>& artifactCtxKey() {
  static const ContextKey<ArtifactSSECallback> key("tovarin_artifact_sse_callback");
  return key;
}

// Compares exactly, letter case included; extensions reach it already lower-cased by artifactExt.
bool inList(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Time modTime(const struct stat& st) { return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0); }

// The entry names of a folder in byte order; empty when it cannot be read.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes it predictable which files are kept when a scan is
  // cut short.
  std::sort(names.begin(), names.end());
  return names;
}

// One instance is passed by reference through the whole recursion, so setting stopped in a deep
// folder also ends the loops of the folders above it.
struct walkState {
  artifactScan* scan;
  Clock* clock;
  SteadyTime deadline;
  bool stopped = false;
};

void walkDir(walkState& w, const std::string& abs_dir, const std::string& rel_dir) {
  for (const auto& name : sortedNames(abs_dir)) {
    if (w.stopped) return;
    // Checked before each name, so files that don't qualify still use up time, though only
    // recorded ones count towards the entry limit. Reaching the deadline exactly already stops the
    // walk.
    if (static_cast<int64_t>(w.scan->entries.size()) >= maxArtifactScanEntries || w.clock->SteadyNow() >= w.deadline) {
      w.stopped = true;
      return;
    }
    const std::string abs = abs_dir + "/" + name;
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    struct stat st {};
    // Links are looked at, not followed: a linked folder is never entered.
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Compared with the path relative to the root, so only the top-level folder is skipped;
      // docs/.tool_outputs is still walked.
      if (rel == kExternalizedOutputDir) continue;
      walkDir(w, abs, rel);
      continue;
    }
    // A link with a qualifying name is recorded with the link's own time and size, since st comes
    // from lstat.
    if (isCandidateArtifactPath(rel)) w.scan->entries[rel] = artifactFingerprint(modTime(st), st.st_size);
  }
}

// Needs a non-null exception pointer, so it is called from inside a catch block. Rethrowing is the
// way to get at the message of an exception of unknown type.
std::string describeException(std::exception_ptr p) {
  try {
    std::rethrow_exception(std::move(p));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Context WithArtifactSSECallback(const Context& ctx, ArtifactSSECallback callback) {
  return ctx.WithValue(artifactCtxKey(), std::move(callback));
}

ArtifactSSECallback ArtifactSSECallbackFromContext(const Context& ctx) {
  const ArtifactSSECallback* cb = ctx.Value(artifactCtxKey());
  return cb ? *cb : ArtifactSSECallback();
}

Context withoutArtifactSSECallback(const Context& ctx) {
  const ArtifactSSECallback* cb = ctx.Value(artifactCtxKey());
  if (cb == nullptr || !*cb) return ctx;
  // The empty function hides the outer callback in the new context only; ctx keeps its own.
  return ctx.WithValue(artifactCtxKey(), ArtifactSSECallback());
}

const std::vector<sseCtxCallbackCleaner>& sseCtxCallbackCleaners() {
  static const std::vector<sseCtxCallbackCleaner> cleaners = {
      {"ArtifactSSECallbackFromContext", withoutArtifactSSECallback},
  };
  return cleaners;
}

const std::vector<std::string>& artifactExtWhitelist() {
  static const std::vector<std::string> exts = {".md",  ".txt", ".docx", ".xlsx", ".csv",  ".html", ".json",
                                                ".png", ".jpg", ".jpeg", ".pdf",  ".py",   ".go",   ".js",
                                                ".ts",  ".tsx", ".vue",  ".sh",   ".yaml", ".yml",  ".sql"};
  return exts;
}

const std::vector<std::string>& scriptArtifactTools() {
  static const std::vector<std::string> tools = {"python_exec", "bash_exec"};
  return tools;
}

bool isTempArtifactPath(std::string_view path) {
  if (path.empty()) return false;
  const std::string lowered = ToLower(path);
  // The slashes on both sides matter: "a/tmp/x.md" matches, while "tmp/x.md" does not. Backslashes
  // are turned round first, so "A\TMP\x.md" is tested as "a/tmp/x.md".
  if (Contains(ReplaceAll(lowered, "\\", "/"), "/tmp/") || Contains(lowered, "\\tmp\\")) return true;
  std::string_view name = path;
  const size_t sep = path.find_last_of("/\\");
  // When nothing follows the last separator, as in "dir/", the name tests below run on the whole
  // path.
  if (sep != std::string_view::npos && sep + 1 < path.size()) name = path.substr(sep + 1);
  const std::string lname = ToLower(name);
  return HasPrefix(lname, "._") || HasPrefix(lname, "temp") || HasPrefix(lname, "tmp");
}

std::string artifactExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    // Stopping at the slash keeps a folder's dot from counting: "a.b/c" has no extension, while
    // "archive.tar.yml" gives ".yml".
    if (c == '/') break;
    if (c == '.') return ToLower(path.substr(i - 1));
  }
  return "";
}

bool isCandidateArtifactPath(std::string_view rel_path) {
  if (rel_path.empty() || isTempArtifactPath(rel_path)) return false;
  // A path without an extension yields "", which is not on the list, so "Makefile" is refused
  // here.
  return inList(artifactExtWhitelist(), artifactExt(rel_path));
}

std::string artifactMimeTypeByExt(std::string_view ext) { return MimeTypeByExt(ext); }

std::string artifactFingerprint(const Time& mod_time, int64_t size) {
  // Converting to UTC first gives the same instant the same text whatever offset the time carries.
  return FormatRFC3339Nano(mod_time.UTC()) + "|" + std::to_string(size);
}

std::optional<artifactScan> snapshotWorkspaceArtifacts(Clock* clock) {
  std::string root = Getenv("TOVARIN_MCP_FILE_ROOT");
  if (root.empty()) return std::nullopt;
  if (root[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) root = std::string(buf) + "/" + root;
  }
  root = persistence::detail::CleanPath(root);
  struct stat st {};
  // stat follows links, so the root itself may be a link to a folder, unlike the folders met
  // during the walk.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

  // Owns the system clock until the function returns, because clock and the walk state hold only
  // raw pointers.
  std::shared_ptr<Clock> system;
  if (clock == nullptr) {
    system = SystemClock();
    clock = system.get();
  }
  artifactScan scan;
  scan.started_at = clock->Now();
  scan.root = root;
  walkState w{&scan, clock, clock->SteadyNow() + scriptArtifactScanDeadline};
  walkDir(w, root, "");
  // An empty result within the time limit is a valid snapshot of a sandbox with no candidates.
  // After a timeout it would be misleading: as a baseline it would make existing files look new. A
  // scan cut short with some entries is still returned.
  if (scan.entries.empty() && clock->SteadyNow() >= w.deadline) return std::nullopt;
  return scan;
}

// ---- the executor's two reporting steps ---------------------------------------------------

void MCPToolExecutor::notifyArtifactByPath(const Context& ctx, const std::string& path,
                                           const ArtifactNotifierFunc& notifier) {
  // Taken outside the try block so that the catch handler can use it as well.
  auto log = logging::L();
  try {
    // The name checks come first, so a path that can't be an artifact costs no disk access and
    // logs nothing.
    if (!notifier || path.empty() || isTempArtifactPath(path)) return;
    const std::string name = platform::BaseName(path);
    const std::string ext = artifactExt(name);
    if (!inList(artifactExtWhitelist(), ext)) return;
    auto abs = persistence::resolveSandboxPath(path);
    if (!abs) {
      log.Warn("TP-SIDEBAR-2: resolveSandboxPath 失败，跳过产物拦截", {F("rel_path", path), logging::Err(abs.error())});
      return;
    }
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) {
      // Saved at once, because later calls may overwrite errno before it is turned into an error.
      const int err = errno;
      log.Warn("TP-SIDEBAR-2: os.Stat 失败，跳过产物拦截",
               {F("abs_path", *abs), logging::Err(platform::OsError("stat", *abs, err))});
      return;
    }
    if (S_ISDIR(st.st_mode)) return;
    Artifact a;
    a.file_name = name;
    // The path stays as given; the resolved absolute one is used only for reading the file's size
    // and type.
    a.file_path = path;
    a.ext = ext;
    a.size = st.st_size;
    a.mime_type = artifactMimeTypeByExt(ext);
    a.source_agent = ctx.Text(ports::kWorkerLevelKey);
    a.source_task = ctx.Text(ports::kArtifactSourceTaskKey);
    if (auto st2 = notifier(ctx, a); !st2) {
      log.Warn("TP-SIDEBAR-2: artifact notifier 报错（已忽略，不影响 file_write 返回）",
               {F("file_name", name), logging::Err(st2.error())});
    }
  } catch (...) {
    log.Warn("TP-SIDEBAR-2: artifact notifier panic recovered",
             {F("error", describeException(std::current_exception()))});
  }
}

void MCPToolExecutor::notifyScriptArtifacts(const Context& ctx, const std::optional<artifactScan>& before,
                                            const ArtifactNotifierFunc& notifier, Clock* clock) {
  auto log = logging::L();
  try {
    // Without a baseline nothing can be told apart as new, so no second scan is made.
    if (!before || !notifier) return;
    auto after = snapshotWorkspaceArtifacts(clock);
    if (!after) return;
    int64_t registered = 0;
    for (const auto& [rel, fingerprint] : after->entries) {
      auto it = before->entries.find(rel);
      // For a file recorded as "T|3" before, "T|13" afterwards counts as changed. Files present
      // only in the earlier snapshot are never visited, so deletions go unreported.
      if (it != before->entries.end() && it->second == fingerprint) continue;
      notifyArtifactByPath(ctx, rel, notifier);
      // Counts paths handed on, including those that notifyArtifactByPath then drops or the
      // notifier refuses.
      ++registered;
    }
    if (registered > 0) {
      log.Debug("A-1: 脚本类工具产物扫描完成",
                {F("root", after->root), F("before", static_cast<int64_t>(before->entries.size())),
                 F("after", static_cast<int64_t>(after->entries.size())), F("registered", registered)});
    }
  } catch (...) {
    log.Warn("A-1: 脚本产物扫描 panic recovered", {F("error", describeException(std::current_exception()))});
  }
}

}  // namespace tovarin::fc::mcp
