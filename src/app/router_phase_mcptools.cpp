// Router phase 8: the callable tools. Builds both tool registries with every
// tool that exists, registered in a fixed order under the stored profile,
// the shell tool's checks, the model adapters the later phases reuse, the
// default model and the session-model rules, the artifact notifier and the
// two executors, then puts the approval guard of phase 7 on both executors.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "agenttools/diagnose_tool.hpp"
#include "agenttools/goal_tool.hpp"
#include "app/diag_pingers.hpp"
#include "agenttools/memory_tools.hpp"
#include "agenttools/persona_tools.hpp"
#include "app/skill_adapters.hpp"
#include "agenttools/session_tool.hpp"
#include "common/env.hpp"
#include "llm/handler/default_model_check.hpp"
#include "llm/handler/net_watcher.hpp"
#include "market/handler/profile.hpp"
#include "tools/bwrap_provider.hpp"
#include "tools/remote_sandbox.hpp"

namespace tovarin::app {

namespace {
// The start-up check covers the default and a few candidates.
constexpr std::chrono::seconds kStartupDefaultModelCheckLimit{90};
}  // namespace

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
                              // Step 9: the media provider by the model keys.
                              .llm_keys = rc.llmKeys,
                              // Registration 16: the browser tool's token and the
                              // port the server takes once it listens.
                              .jwt = rc.jwt,
                              .listen_port = [r = rc.r]() -> int { return r ? r->listening_port.load() : 0; },
                              .share_handler = rc.shareHandler});
  *rc.mcpRegistrySlot = rc.tools.chat_registry;
  // Steps 17 and 18. The default model (already the direct default) is
  // checked once in the background within 90 s, and the network watcher
  // starts; the ordered stop ends both before the database closes.
  if (models && models->llm) {
    auto router = models->llm->Router();
    auto store = models->model_registry_store;
    if (!rc.tools.agent_default_model.empty() && router && store) {
      // In the heartbeat group when there is one: the ordered stop cancels
      // it with the other loops, and nothing of it outlives the runner.
      TaskGroup& group = rc.heartbeat ? *rc.heartbeat : ProcessTasks();
      Status started = group.Go(
          "default-model-check", [router, store, log = rc.logger, prefer = rc.tools.agent_default_model](
                                     const Context& group_ctx) {
            auto [ctx, cancel] = WithTimeout(group_ctx, kStartupDefaultModelCheckLimit);
            CancelGuard release(cancel);
            (void)llm::handler::EnsureDefaultModelUsable(ctx, router.get(), store.get(), log, prefer);
          });
      if (!started) rc.logger.Warn("默认模型检查未启动", {logging::Err(started.error())});
    }
    if (rc.heartbeat) llm::handler::StartNetWatcher(*rc.heartbeat, store, rc.logger);
  }
  // Step 12 and registration 8: the goal tool, acting for the one local user.
  if (rc.tools.chat_registry) {
    agenttools::SetGoalUserID("lite-admin");
    agenttools::RegisterGoalTools(*rc.tools.chat_registry);
  }
  // Step 13, registration 9: the diagnose tool with the watchdog and the
  // probes of the database handle and the model-call router; the healing
  // runner, the deployer and the record lists stay empty.
  if (rc.tools.chat_registry) {
    agenttools::DiagnoseToolDeps diagnose;
    diagnose.watchdog = rc.watchdog;
    diagnose.db_pinger = dbPingerOrNil(rc.db);
    diagnose.llm_pinger = llmPingerOrNil(models && models->llm ? models->llm->Router() : nullptr);
    agenttools::RegisterDiagnoseTools(*rc.tools.chat_registry, diagnose);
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
  // Step 2: GET /api/v4/profile and POST /api/v4/profile/switch on the
  // "/api/v4" group, over the chat registry and the profile store.
  if (rc.v4Auth) {
    auto profiles = market::handler::NewProfileHandler(rc.tools.chat_registry, rc.tools.profiles);
    rc.v4Auth->GET("/profile", [profiles](net::Request& c) { profiles->GetProfile(c); });
    rc.v4Auth->POST("/profile/switch", [profiles](net::Request& c) { profiles->SwitchProfile(c); });
    const std::string current =
        rc.tools.profiles ? fc::mcp::String(rc.tools.profiles->Current().level) : std::string("full");
    rc.logger.Info("Profile 管理 API 路由已挂载", {logging::F("endpoints", "GET /api/v4/profile, POST /api/v4/profile/switch"),
                                              logging::F("current_profile", current)});
  }
  InstallApprovalGuard(rc.tools, rc.approvals.guard, rc.logger);
}

}  // namespace tovarin::app
