#include "app/tools_wiring.hpp"

#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "fc/catalogue.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "foundation/ports/agent_context.hpp"
#include "llm/router_llm_client.hpp"
#include "safety/write_boundary.hpp"
#include "tools/connector_tools.hpp"
#include "tools/productivity.hpp"
#include "tools/registration.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// Artifacts of the personal edition all belong to its one tenant.
constexpr const char* kArtifactTenant = "lite-admin";

}  // namespace

fc::mcp::ArtifactNotifierFunc NewArtifactNotifier(std::shared_ptr<storage::ArtifactRepository> repo) {
  return [repo](const Context& ctx, const fc::mcp::Artifact& a) -> Status {
    const std::string conversation_id = ctx.Text(ports::kConversationIDKey);
    if (conversation_id.empty() || !repo) return Ok();
    storage::ArtifactRow row;
    row.tenant_id = kArtifactTenant;
    row.conversation_id = conversation_id;
    row.file_name = a.file_name;
    row.file_path = a.file_path;
    row.ext = a.ext;
    row.size = a.size;
    row.mime_type = a.mime_type;
    row.source_agent = a.source_agent;
    row.source_task = a.source_task;
    if (auto st = repo->Create(ctx, &row); !st) return Fail(Wrap(st.error(), "artifact repo create"));

    auto callback = fc::mcp::ArtifactSSECallbackFromContext(ctx);
    if (!callback) return Ok();
    SortedJson artifact = {
        {"id", row.id},
        {"tenant_id", row.tenant_id},
        {"conversation_id", row.conversation_id},
        {"file_name", row.file_name},
        {"file_path", row.file_path},
        {"ext", row.ext},
        {"size", row.size},
        {"mime_type", row.mime_type},
        {"created_at", FormatRFC3339(row.created_at)},
    };
    if (!row.source_agent.empty()) artifact["source_agent"] = row.source_agent;
    if (!row.source_task.empty()) artifact["source_task"] = row.source_task;
    if (auto st = callback(SortedJson{{"type", "artifact_created"}, {"artifact", std::move(artifact)}}); !st) {
      return Fail(Wrap(st.error(), "artifact sse callback"));
    }
    return Ok();
  };
}

void InstallApprovalGuard(const ToolWiring& tools, std::shared_ptr<fc::mcp::ApprovalGuard> guard,
                          const logging::Logger& log) {
  if (!guard) {
    log.Error("E2: 高危动作守卫缺失 —— 高危动作无执行前拦截，请检查路由装配顺序");
    return;
  }
  for (const auto& exec : {tools.chat_executor, tools.supervisor_executor}) {
    if (exec) exec->SetApprovalGuard(guard);
  }
  log.Info("E2: 高危动作守卫已挂载到 MCPToolExecutor（执行前拦截已生效）");
}

ToolWiring BuildToolWiring(const ToolWiringDeps& deps) {
  ToolWiring w;
  w.profiles = deps.profiles ? deps.profiles : std::make_shared<fc::mcp::ProfileStore>(deps.profile_path);

  w.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
  const fc::mcp::Profile profile = w.profiles->Current();
  w.chat_registry->SetProfile(profile);
  w.supervisor_registry = std::make_shared<fc::mcp::ToolRegistry>();

  fc::handler::RegisterV4ToolWrappers(w.chat_registry.get(), fc::handler::V4ToolWrappers{.log = deps.log});
  // The core tools the model sees on every turn. Translation completes over
  // the model router with the utility model.
  tools::RegisterBuiltinTools(w.chat_registry.get());
  tools::RegisterBaseTools(w.chat_registry.get());
  tools::RegisterConnectorTools(w.chat_registry.get(), {});
  tools::ProductivityToolDeps productivity;
  if (deps.router) productivity.LLMClient = llm::NewRouterLLMClientAdapter(deps.router);
  productivity.TranslateModelFn = [](const Context&) { return fc::UtilityModelName(); };
  tools::RegisterProductivityTools(w.chat_registry.get(), std::move(productivity));

  if (deps.db) w.artifacts = storage::NewArtifactRepository(deps.db);
  w.artifact_notifier = NewArtifactNotifier(w.artifacts);

  // Both executors refuse every call until the approval guard is set on
  // them: a risky action never runs unchecked because of a wiring gap.
  const fc::mcp::ExecutorOptions guarded{.require_approval_guard = true};
  w.chat_executor = fc::mcp::NewMCPToolExecutor(w.chat_registry, guarded);
  w.supervisor_executor = fc::mcp::NewMCPToolExecutor(w.supervisor_registry, guarded);
  for (const auto& exec : {w.chat_executor, w.supervisor_executor}) {
    exec->SetArtifactNotifier(w.artifact_notifier);
    exec->SetWriteBoundary(safety::preCheckTierWriteBoundary);
  }

  std::vector<std::string> names;
  for (const auto& def : w.chat_registry->ListTools()) names.push_back(def.name);
  deps.log.Info("chat 工具注册表已就绪",
                {F("profile", fc::mcp::String(profile.level)), F("listed", static_cast<int64_t>(names.size())),
                 F("tools", Join(names, ","))});
  return w;
}

}  // namespace tovarin::app
