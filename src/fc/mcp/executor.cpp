/*
 * Runs one tool call as a chain of gates, each of which can end it with a capped refusal text.
 * Execute copies the collaborators once under the mutex, then works on that copy: a required guard
 * must be present, the write boundary and the guard must agree, and a requested confirmation must
 * be approved. Only then does the registry run the tool. Files it produced are reported
 * afterwards, and the value goes back as JSON text. The listing methods read the registry alone,
 * while the setters replace collaborators that later calls pick up.
 */
#include "fc/mcp/executor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "foundation/persistence/call_backups.hpp"

namespace tovarin::fc::mcp {

namespace {

bool isScriptTool(const std::string& name) {
  const auto& tools = scriptArtifactTools();
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// The refusal text of a guard error, by the first sentinel it matches.
std::string guardRefusal(const std::string& tool, const Error& err) {
  // Each text ends with the error's own message, so the detail comes last and is the first part
  // lost when refusal cuts the text.
  const std::string& why = err.message();
  if (IsError(err, ErrForbiddenAction())) {
    return "该操作试图修改 Agent 自身的审批/权限配置或关闭审计日志，已被硬阻断（T4 级，无审批路径），"
           "禁止以任何形式重试（blocked）: " +
           why;
  }
  if (IsError(err, ErrReadOnlyMode())) {
    return "当前会话为只读模式（readonly），该写类操作已被拒绝，禁止重试；如需写入请先取得用户明确授权（blocked）: " +
           why;
  }
  if (IsError(err, ErrAutoModeRejected())) {
    return "无人值守模式（auto）下该操作属 T3 级需人工审批，已按策略直接拒绝（未等待、未执行）；"
           "请在结果中明确交代或改用可回滚的替代方案，禁止原样重试（blocked）: " +
           why;
  }
  if (IsError(err, ErrTierBackupFailed())) {
    return "T2 自动放行的前置备份失败，按 fail-closed 拒绝执行（目标文件未被修改），禁止原样重试（blocked）: " + why;
  }
  // Any error that matches no sentinel still blocks the call, so a guard that breaks cannot let a
  // tool through.
  return fmt::format("工具 {} 已被阻止执行（blocked）：高危动作判定失败（fail-closed），禁止原样重试: {}", tool, why);
}

// The empty Error marks the call itself as completed; success false alone tells the caller that
// the tool gave no result.
ToolExecResult refusal(std::string_view text) {
  return ToolExecResult{truncateString(text, MaxToolErrorBytes), false, Error()};
}

}  // namespace

std::string truncateString(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The marker is added after the cut, so the returned text is longer than max_bytes: 10241 bytes
  // under a cap of 10240 give 10240 bytes plus the marker.
  return std::string(text.substr(0, max_bytes)) + fmt::format("\n[输出已截断，原长度: {} 字符]", text.size());
}

MCPToolExecutor::MCPToolExecutor(std::shared_ptr<ToolRegistry> registry, ExecutorOptions options)
    : registry_(std::move(registry)), options_(options) {}

std::shared_ptr<MCPToolExecutor> NewMCPToolExecutor(std::shared_ptr<ToolRegistry> registry, ExecutorOptions options) {
  return std::make_shared<MCPToolExecutor>(std::move(registry), options);
}

MCPToolExecutor::Collaborators MCPToolExecutor::snapshot() const {
  // The lock covers only the copy. Tools, confirmations and notifiers run without it, so a slow
  // call does not hold up the setters, and a callback may use them without deadlock.
  std::lock_guard lock(mu_);
  return collab_;
}

ToolExecResult MCPToolExecutor::Execute(const Context& call_ctx, const std::string& name, const SortedJson& args) {
  if (!registry_) return ToolExecResult{"", false, Error::New("tool registry not available")};
  // The guard and the tool share one ledger of backups: a change is backed up once.
  const Context ctx = persistence::WithCallBackups(call_ctx);
  const Collaborators c = snapshot();

  // Tested before the boundary, so an executor that requires a guard runs no collaborator at all
  // until one is set.
  if (options_.require_approval_guard && !c.guard) {
    return refusal(
        fmt::format("工具 {} 已被阻止执行（blocked）：高危动作守卫未装配（fail-closed），禁止原样重试", name));
  }

  // The boundary comes before the guard so that nobody is asked to confirm a call that would be
  // refused anyway.
  if (c.boundary) {
    if (auto st = c.boundary(ctx, name, args); !st) return refusal(st.error().message());
  }

  if (c.guard) {
    auto checked = c.guard->Check(ctx, name, args);
    if (!checked) return refusal(guardRefusal(name, checked.error()));
    // Check has three outcomes: an error refuses, an empty optional lets the call run, and a
    // request must first be confirmed.
    if (checked->has_value()) {
      const ApprovalRequest& request = **checked;
      auto decision = c.guard->Confirm(ctx, request);
      if (!decision) {
        return refusal(
            fmt::format("该高危操作需要用户确认，当前环境无法交互，已阻止执行（blocked，不得静默放行）：{}（{}）",
                        request.operation, decision.error().message()));
      }
      // A missing decision counts as a rejection. The has_value test must come first, since the
      // right side dereferences the decision.
      if (!decision->has_value() || !(*decision)->approved) {
        std::string reason = decision->has_value() ? (*decision)->message : std::string();
        if (reason.empty()) reason = "未提供原因";
        return refusal(fmt::format(
            "用户拒绝执行该高危操作（user rejected / cancelled by user），本次调用已被阻止（blocked）：{}。原因：{}。"
            "禁止原样重试；如需继续请先向用户说明并征得同意，或改用不破坏数据的替代方案。",
            request.operation, reason));
      }
    }
  }

  std::optional<artifactScan> before;
  const bool scanned = c.notifier && isScriptTool(name);
  // The snapshot has to precede CallTool, because artifacts are found by comparing the workspace
  // with this earlier state.
  if (scanned) before = snapshotWorkspaceArtifacts(c.clock.get());

  auto value = registry_->CallTool(ctx, name, args);
  if (!value) {
    std::string text = fmt::format("工具 {} 不可用: {}", name, value.error().message());
    // A script can leave files behind before it fails, so the comparison is made on this path too.
    if (scanned) notifyScriptArtifacts(ctx, before, c.notifier, c.clock.get());
    return refusal(text);
  }

  if (scanned) notifyScriptArtifacts(ctx, before, c.notifier, c.clock.get());
  // The cast finds guards that also implement the registrar interface; with no guard, or one
  // without it, the result is null and the step is skipped.
  if (auto* registrar = dynamic_cast<CreatedFileRegistrar*>(c.guard.get())) {
    registrar->RegisterCreatedFile(ctx, name, args);
  }
  if (c.notifier && name == "file" && args.is_object()) {
    auto action = args.find("action");
    auto path = args.find("path");
    // Both type tests stand before their get calls, so a missing or non-string argument just means
    // no report.
    if (action != args.end() && action->is_string() && action->get<std::string>() == "write" && path != args.end() &&
        path->is_string() && !path->get<std::string>().empty()) {
      notifyArtifactByPath(ctx, path->get<std::string>(), c.notifier);
    }
  }

  // Compact, the HTML-sensitive characters and the two line separators
  // escaped, numbers as the model services' own encoders write them.
  const std::string text = Dump(*value, {.escape_html = true, .go_numbers = true});
  return ToolExecResult{truncateString(text, MaxToolOutputBytes), true, Error()};
}

std::vector<ToolInfo> MCPToolExecutor::ListToolDetails() {
  std::vector<ToolInfo> out;
  if (!registry_) return out;
  for (auto& def : registry_->ListTools()) {
    out.push_back(ToolInfo{std::move(def.name), std::move(def.description), std::move(def.input_schema)});
  }
  return out;
}

std::vector<std::string> MCPToolExecutor::ListToolNames() {
  std::vector<std::string> out;
  for (auto& info : ListToolDetails()) out.push_back(std::move(info.name));
  return out;
}

std::optional<std::map<std::string, std::string>> MCPToolExecutor::GetToolsetMap() {
  if (!registry_) return std::nullopt;
  return registry_->ToolsetMap();
}

std::optional<std::map<std::string, double>> MCPToolExecutor::GetToolsetWeights() {
  if (!registry_) return std::nullopt;
  auto profile = registry_->GetProfile();
  if (!profile) return std::nullopt;
  // From here on a profile exists, so one without lists yields an empty map rather than nullopt.
  std::map<std::string, double> weights;
  if (profile->toolset_allowlist) {
    for (const auto& ts : *profile->toolset_allowlist) {
      if (ts != "*") weights[ts] = 0.1;
    }
  }
  if (profile->toolset_blocklist) {
    // Assigned after the allowlist, so a toolset on both lists ends at -0.5, not 0.1.
    for (const auto& ts : *profile->toolset_blocklist) weights[ts] = -0.5;
  }
  return weights;
}

void MCPToolExecutor::SetSessionPool(std::shared_ptr<MCPSessionPool> pool) {
  std::lock_guard lock(mu_);
  session_pool_ = std::move(pool);
}

std::shared_ptr<MCPSessionPool> MCPToolExecutor::SessionPool() {
  std::lock_guard lock(mu_);
  return session_pool_;
}

void MCPToolExecutor::SetArtifactNotifier(ArtifactNotifierFunc notifier) {
  std::lock_guard lock(mu_);
  collab_.notifier = std::move(notifier);
}

void MCPToolExecutor::SetApprovalGuard(std::shared_ptr<ApprovalGuard> guard) {
  std::lock_guard lock(mu_);
  collab_.guard = std::move(guard);
}

void MCPToolExecutor::SetWriteBoundary(WriteBoundaryFunc check) {
  std::lock_guard lock(mu_);
  collab_.boundary = std::move(check);
}

void MCPToolExecutor::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mu_);
  collab_.clock = std::move(clock);
}

void MCPToolExecutor::notifyArtifactByPath(const Context& ctx, const std::string& path) {
  // The temporary snapshot lives until the full expression ends, which keeps the notifier
  // reference valid during the call.
  notifyArtifactByPath(ctx, path, snapshot().notifier);
}

void MCPToolExecutor::notifyScriptArtifacts(const Context& ctx, const std::optional<artifactScan>& before) {
  const Collaborators c = snapshot();
  notifyScriptArtifacts(ctx, before, c.notifier, c.clock.get());
}

}  // namespace tovarin::fc::mcp
