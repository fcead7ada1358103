// Router phase 8: the callable tools. Builds both tool registries with every
// tool that exists, registered in a fixed order under the stored profile,
// the shell tool's checks, the model adapters the later phases reuse, the
// default model and the session-model rules, the artifact notifier and the
// two executors, then puts the approval guard of phase 7 on both executors.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "agenttools/goal_tool.hpp"
#include "agenttools/memory_tools.hpp"
#include "agenttools/persona_tools.hpp"
#include "app/skill_adapters.hpp"
#include "agenttools/session_tool.hpp"
#include "common/env.hpp"
#include "tools/bwrap_provider.hpp"
#include "tools/remote_sandbox.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseMCPTools(routerCtx& rc) {
  const auto* models = rc.stores ? &rc.stores->models : nullptr;
  rc.tools = BuildToolWiring({.db = rc.db,
                              .log = rc.logger,
                              .profiles = rc.profileStore,
                              .router = models && models->llm ? models->llm->Router() : nullptr,
                              .model_registry = models ? models->model_registry_store : nullptr,
                              .artifacts = rc.artifactRepo,
                              .local_store = rc.cloud.local_store,
                              .sandbox_mode = Getenv("SANDBOX_MODE"),
                              .sandbox = {.isolated = []() -> Result<std::shared_ptr<ports::SandboxProvider>> {
                                            TOVARIN_ASSIGN_OR_RETURN(auto p,
                                                                     tools::NewBubblewrapProvider(Context::Background()));
                                            return std::shared_ptr<ports::SandboxProvider>(std::move(p));
                                          },
                                          .remote = [](const Context& ctx)
                                              -> Result<std::shared_ptr<ports::SandboxProvider>> {
                                            TOVARIN_ASSIGN_OR_RETURN(
                                                auto p, tools::NewGVisorProvider(ctx, tools::StderrLineLogger("[sandbox] ")));
                                            return std::shared_ptr<ports::SandboxProvider>(std::move(p));
                                          }},
                              // Registration 3: only with phase 1's gate, else the
                              // answer would report a check that never ran.
                              .evolved_skill = NewEvolvedSkillHandler(
                                  rc.stores ? rc.stores->runtime.skills : nullptr, rc.gate),
                              .share_handler = rc.shareHandler});
  *rc.mcpRegistrySlot = rc.tools.chat_registry;
  // Step 12 and registration 8: the goal tool, acting for the one local user.
  if (rc.tools.chat_registry) {
    agenttools::SetGoalUserID("lite-admin");
    agenttools::RegisterGoalTools(*rc.tools.chat_registry);
  }
  // Registration 11: the session tool over the conversation and message
  // stores, with a channel manager that has no adapters (every send names
  // the missing channel) and the signed-in cloud account read at each call.
  if (rc.tools.chat_registry) {
    agenttools::RegisterSessionTools(*rc.tools.chat_registry,
                                     {.session_repo = rc.sessionRepo,
                                      .message_repo = rc.tools.message_repo,
                                      .user_id = "lite-admin",
                                      .tenant_id = "default",
                                      .channel_mgr = std::make_shared<ws::ChannelAdapterManager>(rc.logger),
                                      .account_id_fn = rc.tools.account_id_fn});
  }
  // Step 13, registration 12: memory, task_status, skill and dag_status for
  // the one local user of the default tenant.
  if (rc.tools.chat_registry) {
    agenttools::RegisterMemoryTools(*rc.tools.chat_registry,
                                    {.MemoryMgr = rc.memManager,
                                     .MemoryStore = rc.stores ? rc.stores->memory.memories : nullptr,
                                     .SkillStore = rc.stores ? rc.stores->runtime.skills : nullptr,
                                     .DAGEngine = rc.r ? rc.r->dagEngine : nullptr,
                                     .UserID = "lite-admin",
                                     .TenantID = "default"});
  }
  // Registration 13: the persona file tools, only over an existing store.
  if (rc.tools.chat_registry && rc.stores && rc.stores->runtime.persona_repo) {
    agenttools::RegisterPersonaTools(*rc.tools.chat_registry, {.Repo = rc.stores->runtime.persona_repo});
  }
  // PROFILE ROUTES: GET /api/v4/profile and POST /api/v4/profile/switch on
  // the "/api/v4" group, over rc.tools.chat_registry and rc.tools.profiles,
  // with the "Profile 管理 API 路由已挂载" line, are mounted here once the
  // profile handler exists.
  InstallApprovalGuard(rc.tools, rc.approvals.guard, rc.logger);
}

}  // namespace tovarin::app
