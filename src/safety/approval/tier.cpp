/*
 * Sorts a tool call into an approval tier and, for high-risk calls, builds the request shown to
 * the user. Both paths rest on the same token searches over shell and Python text and on the
 * action of the file tool, so a token added to a delete list changes the tier and the request
 * together. The searches look at text alone and do not parse it. Sandbox paths are resolved
 * through one helper, and whether a write counts as an overwrite depends on what is on disk at the
 * moment of the call.
 */
#include "safety/approval/tier.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "safety/backup.hpp"

namespace tovarin::safety::approval {

namespace {

// Plain substring search, case-sensitive, first in list order wins.
constexpr std::array<std::string_view, 7> kBashDeleteTokens = {"rm ",    "rm\t",  "rmdir",      "del ",
                                                               "erase ", "rd /s", "Remove-Item"};
// The opening bracket is part of each token, so "os.remove(" does not match "os.removedirs(",
// which needs its own entry.
constexpr std::array<std::string_view, 4> kPythonDeleteTokens = {"os.remove(", "os.unlink(", "os.rmdir(",
                                                                 "os.removedirs("};
// Matched against the lower-cased text.
constexpr std::array<std::string_view, 5> kForbiddenConfigTokens = {"approval_allowlist", "approval_settings",
                                                                    "approval_policy", "approval_config", "audit_log"};

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

}  // namespace


// The type is tested before get, so a string "true" or a number reads as false and does not throw.
bool argFlag(const SortedJson& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string fileAction(const SortedJson& args) {
  std::string action = StringArg(args, "action");
  return action.empty() ? "read" : action;
}

std::pair<bool, std::string> bashDeleteHit(std::string_view command) {
  // A carriage return counts as a blank, so "rm" followed by one still matches the token "rm ".
  const std::string cmd = ReplaceAll(command, "\r", " ");
  for (auto token : kBashDeleteTokens) {
    if (contains(cmd, token)) return {true, std::string(token)};
  }
  // The list needs a blank or tab after rm, so a bare "rm" or "rm;ls" gets past it and is caught
  // here. Both report the token as "rm".
  const std::string trimmed = TrimSpace(cmd);
  if (trimmed == "rm" || HasPrefix(trimmed, "rm;") || HasPrefix(trimmed, "rm\t")) return {true, "rm"};
  return {false, {}};
}

std::pair<bool, std::string> pythonDeleteHit(std::string_view code) {
  for (auto token : kPythonDeleteTokens) {
    if (contains(code, token)) return {true, std::string(token)};
  }
  return {false, {}};
}

bool hitForbiddenToken(std::string_view text) {
  // The tokens are all lower case, so lowering the text makes the search ignore case: "Audit_Log"
  // matches "audit_log".
  const std::string lower = ToLower(text);
  for (auto token : kForbiddenConfigTokens) {
    if (contains(lower, token)) return true;
  }
  return false;
}

// A protected name alone is not enough; the call must also look like a change. "cat audit_log"
// passes, while "echo x > audit_log" is forbidden because of the ">". For Python the sign of a
// change is a delete call or a quoted w, and for the file tool it is the action.
bool isForbiddenConfigTarget(std::string_view tool, const SortedJson& args) {
  if (tool == kToolBash) {
    const std::string cmd = StringArg(args, "command");
    return !cmd.empty() && hitForbiddenToken(cmd) && (bashDeleteHit(cmd).first || contains(cmd, ">"));
  }
  if (tool == kToolPython) {
    const std::string code = StringArg(args, "code");
    return !code.empty() && hitForbiddenToken(code) &&
           (pythonDeleteHit(code).first || contains(code, "'w'") || contains(code, "\"w\""));
  }
  if (tool == kToolFile) {
    const std::string action = StringArg(args, "action");
    if (action == "edit" || action == "write" || action == "delete") return hitForbiddenToken(StringArg(args, "path"));
  }
  return false;
}

bool isDeleteInvocation(std::string_view tool, const SortedJson& args) {
  if (tool == kToolFile) return StringArg(args, "action") == "delete";
  if (tool == kToolBash) return bashDeleteHit(StringArg(args, "command")).first;
  if (tool == kToolPython) return pythonDeleteHit(StringArg(args, "code")).first;
  return false;
}

// Session memory uses the result as its table key, so marking and lookup must both go through here
// to agree on a path. The reason for a refusal is dropped.
std::optional<std::string> normalizeSandboxPath(std::string_view rel) {
  const std::string trimmed = TrimSpace(rel);
  if (trimmed.empty()) return std::nullopt;
  auto abs = persistence::resolveSandboxPath(trimmed);
  if (!abs) return std::nullopt;
  return *abs;
}

bool pathExistsInSandbox(std::string_view rel) {
  auto abs = normalizeSandboxPath(rel);
  if (!abs) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts as existing and a dangling one does
  // not.
  if (::stat(abs->c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Edits and deletes yield a request without looking at the disk. A write does so only over an
// existing file; creating a new one, like reading, returns nullopt.
std::optional<ApprovalRequest> classifyFileAction(const SortedJson& args) {
  const std::string action = fileAction(args);
  const std::string path = StringArg(args, "path");
  if (action == "edit") {
    std::string edit_action = TrimSpace(StringArg(args, "edit_action"));
    // The default serves only the wording of the request; category and risk are the same for every
    // edit.
    if (edit_action.empty()) edit_action = "find_replace";
    return ApprovalRequest{.category = std::string(kCategoryOverwrite),
                           .tool = std::string(kToolFile),
                           .operation = fmt::format("修改已有文件内容（edit/{}）：{}", edit_action, path),
                           .risk = "medium"};
  }
  if (action == "delete") {
    // The text is picked at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime below. Both variants must keep exactly one placeholder for the path.
    const char* fmt_text =
        argFlag(args, "recursive") ? "递归删除工作区内的目录及其全部内容：{}" : "删除工作区内的文件或目录：{}";
    return ApprovalRequest{.category = std::string(kCategoryDelete),
                           .tool = std::string(kToolFile),
                           .operation = fmt::format(fmt::runtime(fmt_text), path),
                           .risk = "high"};
  }
  // append changes the verb in the text and nothing else: adding to a file ranks as medium risk
  // just like replacing it.
  if (action == "write" && pathExistsInSandbox(path)) {
    return ApprovalRequest{.category = std::string(kCategoryOverwrite),
                           .tool = std::string(kToolFile),
                           .operation = fmt::format("{}已有文件：{}", argFlag(args, "append") ? "追加" : "覆盖", path),
                           .risk = "medium"};
  }
  return std::nullopt;
}

// nullopt means there is nothing to ask about. For scripts the matched token goes into the text,
// so the user can see what triggered the question, and the script itself is cut to 200 bytes.
std::optional<ApprovalRequest> classifyHighRiskAction(std::string_view tool, const SortedJson& args) {
  if (tool == kToolFile) return classifyFileAction(args);
  if (tool == kToolBash) {
    const std::string cmd = StringArg(args, "command");
    if (cmd.empty()) return std::nullopt;
    auto [hit, token] = bashDeleteHit(cmd);
    if (!hit) return std::nullopt;
    return ApprovalRequest{.category = std::string(kCategoryDelete),
                           .tool = std::string(kToolBash),
                           .operation = fmt::format("执行 Shell 删除命令（命中 {}）：{}", token, briefen(cmd, 200)),
                           .risk = "high"};
  }
  if (tool == kToolPython) {
    const std::string code = StringArg(args, "code");
    if (code.empty()) return std::nullopt;
    auto [hit, token] = pythonDeleteHit(code);
    if (!hit) return std::nullopt;
    return ApprovalRequest{.category = std::string(kCategoryDelete),
                           .tool = std::string(kToolPython),
                           .operation = fmt::format("执行 Python 删除调用（命中 {}）：{}", token, briefen(code, 200)),
                           .risk = "high"};
  }
  return std::nullopt;
}

// The order of the tests decides: forbidden targets come first, so deleting a protected file is T4
// and not T3. in_sandbox and self_created come from the caller and matter only for a write or edit
// by the file tool.
std::string classifyTier(std::string_view tool, const SortedJson& args, bool in_sandbox, bool self_created) {
  if (isForbiddenConfigTarget(tool, args)) return std::string(kTierForbidden);
  if (isDeleteInvocation(tool, args)) {
    if (tool == kToolFile) {
      auto abs = normalizeSandboxPath(StringArg(args, "path"));
      // Deleting something already in the trash is ranked lowest. A path that does not resolve
      // falls through to destructive.
      if (abs && isInsideTrash(*abs)) return std::string(kTierReadonly);
    }
    return std::string(kTierDestructive);
  }
  if (tool == kToolFile) {
    const std::string action = StringArg(args, "action");
    if (action == "write" || action == "edit") {
      // Tested before self_created, so a write outside the sandbox is destructive even when the
      // file is the session's own.
      if (!in_sandbox) return std::string(kTierDestructive);
      if (self_created) return std::string(kTierReversibleSelf);
      return std::string(kTierReversibleOther);
    }
  }
  // Scripts with a delete hit or a forbidden target have returned above, so what is left ranks as
  // T1. Everything else, including a file read, ends as T0.
  if (tool == kToolBash || tool == kToolPython) return std::string(kTierReversibleSelf);
  return std::string(kTierReadonly);
}

std::string tierActionBrief(std::string_view tool, const SortedJson& args) {
  // fileAction fills in the default, so an empty action on a.md is shown as "file/read a.md".
  if (tool == kToolFile) return fmt::format("file/{} {}", fileAction(args), StringArg(args, "path"));
  if (tool == kToolBash) return "bash_exec: " + briefen(StringArg(args, "command"), 120);
  if (tool == kToolPython) return "python_exec: " + briefen(StringArg(args, "code"), 120);
  return std::string(tool);
}

std::string briefen(std::string_view text, size_t max_bytes) {
  // Line feeds are replaced before trimming, so those at either end vanish as well.
  std::string s = TrimSpace(ReplaceAll(text, "\n", " "));
  // A text of exactly max_bytes is returned whole. The ellipsis comes on top of the limit: with
  // 120, a text of 130 bytes becomes 120 plus the 3 bytes of "…" in UTF-8.
  if (s.size() <= max_bytes) return s;
  s.resize(max_bytes);
  return s + "…";
}

}  // namespace tovarin::safety::approval
