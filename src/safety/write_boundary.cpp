#include "safety/write_boundary.hpp"

#include <algorithm>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"

namespace tovarin::safety {
namespace {

using persistence::detail::CleanPath;


bool IsTextArg(const SortedJson& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string();
}

struct PreparedPath {
  std::string given;    // the path argument as it came
  std::string cleaned;  // trimmed and cleaned with "/" separators
  bool escapes = false;
  std::string ext;  // lower-cased, with its dot; "" when none
};

PreparedPath PreparePath(const SortedJson& args) {
  PreparedPath p;
  p.given = StringArg(args, "path");
  p.cleaned = CleanPath(TrimSpace(p.given));
  // On this platform a leading "/" makes a path absolute, so it escapes too.
  p.escapes = p.cleaned == "." || p.cleaned == ".." || p.cleaned == "/" || HasPrefix(p.cleaned, "../") ||
              HasPrefix(p.cleaned, "/");
  const size_t dot = p.cleaned.rfind('.');
  if (dot != std::string::npos && p.cleaned.find_first_of("/\\", dot) == std::string::npos) {
    p.ext = ToLower(std::string_view(p.cleaned).substr(dot));
  }
  return p;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The lite per-file limit; 0 means none.
int64_t LiteMaxFileBytes() {
  auto [bytes, set] = persistence::parseByteSizeEnv(kLiteMaxFileBytesEnv);
  if (!set) return LiteMaxFileBytesDefault;
  return bytes > 0 ? bytes : 0;
}

void CountNotes(const std::string& dir, int64_t& count) {
  auto names = platform::FolderNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string child = dir + "/" + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CountNotes(child, count);
      continue;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = ToLower(std::string_view(name).substr(dot));
    if (ext == ".md" || ext == ".txt") ++count;
  }
}

}  // namespace

Context WithWorkerLevel(const Context& ctx, const std::string& level) { return ctx.WithValue(kWorkerLevelKey, level); }

std::string WorkerLevelFromContext(const Context& ctx) { return ctx.Text(kWorkerLevelKey); }

const std::set<std::string>& ReadOnlyActions() {
  static const std::set<std::string> set{"read", "list", "search", "get", "history", "info"};
  return set;
}

const std::map<std::string, std::set<std::string>>& LiteWritePolicy() {
  static const std::map<std::string, std::set<std::string>> policy{
      {"file", {"write", "edit"}},
      {"memory", {"set"}},
  };
  return policy;
}

const std::set<std::string>& ExpertWriteActions() {
  static const std::set<std::string> set{"write"};
  return set;
}

const std::map<std::string, std::set<std::string>>& ToolWriteActions() {
  static const std::map<std::string, std::set<std::string>> table{
      {"agent", {"create", "update", "delete"}},
      {"diagnose", {"repair", "restore", "rollback"}},
      {"file", {"write", "edit", "delete", "create_directory"}},
      {"goal", {"create", "update", "plan", "clarify"}},
      {"kanban", {"create", "complete", "block", "comment"}},
      {"memory", {"set", "delete"}},
      {"session", {"send"}},
      {"skill", {"create", "update", "delete"}},
  };
  return table;
}

const std::set<std::string>& liteWriteDeniedExtensions() {
  static const std::set<std::string> set{".exe", ".dll", ".com", ".scr", ".bat", ".cmd", ".ps1",
                                         ".vbs", ".vbe", ".jar", ".sh",  ".py",  ".js"};
  return set;
}

Status preCheckTierWriteBoundary(const Context& ctx, std::string_view tool, const SortedJson& args) {
  if (WorkerLevelFromContext(ctx) != "lite") return Ok();
  const std::string action = StringArg(args, "action");
  if (action.empty()) return Ok();
  TOVARIN_TRY(rejectWriteActionForLite(ctx, tool, action));
  if (tool == "file" && (action == "write" || action == "edit")) return enforceLiteFileWriteBoundary(ctx, args);
  return Ok();
}

Status rejectWriteActionForLite(const Context& ctx, std::string_view tool, std::string_view action) {
  if (ReadOnlyActions().contains(std::string(action))) return Ok();
  if (WorkerLevelFromContext(ctx) != "lite") return Ok();
  const auto& policy = LiteWritePolicy();
  auto it = policy.find(std::string(tool));
  if (it != policy.end() && it->second.contains(std::string(action))) return Ok();
  return Fail(
      Errorf("level=lite 禁止写类 action: tool={} action={} (二元组白名单外 action 对 Lite 档关闭)", tool, action));
}

Status rejectWriteActionForExpert(const Context& ctx, std::string_view tool, std::string_view action,
                                  const SortedJson& args) {
  if (ReadOnlyActions().contains(std::string(action))) return Ok();
  if (WorkerLevelFromContext(ctx) != "expert") return Ok();
  if (ExpertWriteActions().contains(std::string(action))) {
    if (tool == "file") return enforceExpertFileWriteBoundary(ctx, args);
    return Fail(Errorf("level=expert 仅允许 file 工具写类 action: tool={} action={}", tool, action));
  }
  return Fail(
      Errorf("level=expert 禁止写类 action: tool={} action={} (expert 仅放行 file write，落盘限 notes/ 下 .md/.txt)",
             tool, action));
}

Status enforceLiteFileWriteBoundary(const Context& /*ctx*/, const SortedJson& args) {
  const PreparedPath p = PreparePath(args);
  if (p.escapes) {
    return Fail(Errorf("level=lite 落盘边界④（sandbox 边界）：路径必须落在工作区沙箱内且不得逃逸（收到 {}）",
                       GoQuote(p.given)));
  }
  if (liteWriteDeniedExtensions().contains(p.ext)) {
    return Fail(
        Errorf("level=lite 落盘边界①（sandbox 边界）：禁止写可执行/脚本类扩展名 {}（收到 {}），如需脚本请派 pro 档",
               GoQuote(p.ext), GoQuote(p.given)));
  }
  int64_t payload = 0;
  if (const std::string content = StringArg(args, "content"); !content.empty()) {
    payload = static_cast<int64_t>(content.size());
  } else if (IsTextArg(args, "new_text")) {
    payload = static_cast<int64_t>(StringArg(args, "new_text").size());
  }
  if (const int64_t limit = LiteMaxFileBytes(); limit > 0 && payload > limit) {
    return Fail(Errorf("level=lite 落盘边界③（sandbox 边界）：禁止写超限文件，单文件 ≤{:.0f} KB（本次 {} 字节）",
                       static_cast<double>(limit) / 1024.0, payload));
  }
  auto resolved = persistence::resolveSandboxPath(p.cleaned);
  if (!resolved) {
    return Fail(Wrap(resolved.error(), "level=lite 落盘边界④（sandbox 边界）：路径解析失败，必须落在工作区沙箱内"));
  }
  if (Exists(*resolved)) return Ok();  // overwrites and edits add no file
  const std::string root = resolveSandboxRootMust();
  if (const int64_t max_files = persistence::LiteMaxSandboxFiles(); max_files > 0) {
    const int64_t files = persistence::SandboxUsage(root).files;
    if (files >= max_files) {
      return Fail(
          Errorf("level=lite 落盘边界②（sandbox 边界）：禁止写超量文件，≤{} 个（沙箱内已有 {} 个）", max_files, files));
    }
  }
  return persistence::CheckSandboxQuota(root, payload);
}

Status enforceExpertFileWriteBoundary(const Context& /*ctx*/, const SortedJson& args) {
  const PreparedPath p = PreparePath(args);
  if (p.escapes || !(HasPrefix(p.cleaned, "notes/") || p.cleaned == "notes")) {
    return Fail(Errorf("level=expert 落盘边界①：write 仅允许 notes/ 子目录（收到 {}）", GoQuote(p.given)));
  }
  if (p.ext != ".md" && p.ext != ".txt") {
    return Fail(Errorf("level=expert 落盘边界②：仅允许 .md/.txt（收到 {}）", GoQuote(p.given)));
  }
  if (const auto size = static_cast<int64_t>(StringArg(args, "content").size()); size > ExpertMaxFileBytes) {
    return Fail(Errorf("level=expert 落盘边界③：单文件 ≤64KB（本次 {} 字节）", size));
  }
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, persistence::resolveSandboxPath(p.cleaned));
  if (Exists(resolved)) return Ok();
  const int64_t notes = countExpertNotesFiles(resolveSandboxRootMust() + "/notes");
  if (notes >= ExpertMaxFilesPerSandbox) {
    return Fail(Errorf("level=expert 落盘边界④：≤{} 文件（notes/ 下已有 {} 个）", ExpertMaxFilesPerSandbox, notes));
  }
  return Ok();
}

int64_t countExpertNotesFiles(const std::string& dir) {
  int64_t count = 0;
  CountNotes(dir, count);
  return count;
}

std::string resolveSandboxRootMust() {
  std::string root = Getenv(persistence::kFileRootEnv);
  return TrimSpace(root).empty() ? "." : root;
}

}  // namespace tovarin::safety
