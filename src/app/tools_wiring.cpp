#include "app/tools_wiring.hpp"

#include <utility>
#include <vector>

#include "agenttools/browser_tool.hpp"
#include "agenttools/computer_use_tool.hpp"
#include "agenttools/media_tools.hpp"
#include "app/local_token.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "fc/catalogue.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "fc/round_tools.hpp"
#include "llm/agent/model_resolve.hpp"
#include "foundation/ports/agent_context.hpp"
#include "llm/router_llm_client.hpp"
#include "safety/shell_auditor.hpp"
#include "safety/write_boundary.hpp"
#include "tools/connector_tools.hpp"
#include "tools/memory_provider.hpp"
#include "tools/productivity.hpp"
#include "tools/registration.hpp"
#include "tools/web_fetch.hpp"
#include "tools/web_search.hpp"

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

std::string InstallSessionModelRules(const Context& ctx, const std::shared_ptr<llm::ModelRegistryStore>& store,
                                     logging::Logger log, Duration lookup_limit) {
  if (!store) return "";
  std::string default_model;
  auto def = store->GetDefault(ctx);
  if (!def) {
    log.Warn("读取默认模型失败，直连默认模型未设置", {logging::Err(def.error())});
  } else if (*def && (*def)->enabled) {
    default_model = (*def)->name;
  }
  llm::agent::SetModelExistenceChecker(
      [weak = std::weak_ptr<llm::ModelRegistryStore>(store), lookup_limit](const std::string& name) {
        auto s = weak.lock();
        if (!s) return false;
        // Its own limit: a resolution must not wait on a busy database for long.
        auto [lookup_ctx, cancel] = WithTimeout(Context::Background(), lookup_limit);
        CancelGuard done(cancel);
        auto row = s->Get(lookup_ctx, name);
        return row && row->has_value();
      },
      [log](const std::string& message) { log.Warn(message); });
  if (!default_model.empty()) llm::agent::SetDirectDefaultModel(default_model);
  return default_model;
}

std::shared_ptr<ports::SandboxProvider> ChooseSandboxProvider(const std::string& mode,
                                                              const SandboxFactories& factories,
                                                              const logging::Logger& log) {
  const char* host_risk = "模型执行的代码以宿主进程运行，可读取后端自身的文件（含密钥与数据库）";
  if (mode == "gvisor") {
    Error why = Error::New("远程沙箱客户端未构建");
    if (factories.remote) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kRemoteSandboxConnectLimit);
      CancelGuard done(cancel);
      auto remote = factories.remote(ctx);
      if (remote && *remote) {
        log.Info("sandbox mode: gvisor（gRPC 沙箱已连接）");
        return *remote;
      }
      if (!remote) why = remote.error();
    }
    log.Warn("gVisor 不可用，降级为 MemoryProvider", {logging::Err(why), F("risk", host_risk)});
    return std::make_shared<tools::MemoryProvider>();
  }
  if (mode == "appcontainer" || mode == "bubblewrap") {
    Error why = Error::New("隔离 Provider 未构建");
    if (factories.isolated) {
      auto isolated = factories.isolated();
      if (isolated && *isolated) {
        log.Info("sandbox mode: 平台隔离 Provider 已启用", {F("mode", mode), F("isolated", true)});
        return *isolated;
      }
      if (!isolated) why = isolated.error();
    }
    log.Warn("TP20: 平台隔离 Provider 不可用，降级为 MemoryProvider（非隔离）",
             {F("mode", mode), logging::Err(why), F("risk", host_risk)});
    return std::make_shared<tools::MemoryProvider>();
  }
  log.Info("sandbox mode: memory（开发环境兜底，宿主机 exec + CWD 锁定）",
           {F("hint", "设置 SANDBOX_MODE=gvisor 启用 gVisor 隔离")});
  return std::make_shared<tools::MemoryProvider>();
}

std::shared_ptr<llm::MediaProvider> ChooseMediaProvider(const config::LLMConfig& keys, const logging::Logger& log) {
  if (!keys.dashscope_api_key.empty()) {
    log.Info("TP-TOOL-02: MediaProvider 已注入（DashScope）");
    return llm::NewDashScopeMediaProvider(keys.dashscope_api_key);
  }
  if (!keys.llm_api_key.empty()) {
    log.Info("TP-TOOL-02: MediaProvider 已注入（OpenAI 备选）");
    return llm::NewOpenAIMediaProvider(keys.llm_api_key, "");
  }
  log.Warn("TP-TOOL-02: MediaProvider 未注入（缺 DASHSCOPE_API_KEY / OPENAI_API_KEY，media 工具降级返回错误）");
  return nullptr;
}

std::function<std::string()> NewAccountIDResolver(std::shared_ptr<const cloud::cloudaccount::LocalStore> store) {
  return [store = std::move(store)] { return cloud::cloudaccount::CurrentAccountID(store, nullptr); };
}

// The phase's steps in their order; a step whose service is built by other
// work is marked where it belongs, and its registration joins there.
ToolWiring BuildToolWiring(const ToolWiringDeps& deps) {
  ToolWiring w;
  const logging::Logger& log = deps.log;
  // 1. The chat registry lists only what the stored profile admits, from the
  //    first tool on.
  w.profiles = deps.profiles ? deps.profiles : std::make_shared<fc::mcp::ProfileStore>(deps.profile_path);
  w.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
  const fc::mcp::Profile profile = w.profiles->Current();
  w.chat_registry->SetProfile(profile);
  // 2. The profile routes are mounted by the phase (they need the route group).
  // 3. The supervisor registry, filled by the background-work phase.
  w.supervisor_registry = std::make_shared<fc::mcp::ToolRegistry>();

  // 4. The utility tools, then the engine tools.
  tools::RegisterBuiltinTools(w.chat_registry.get());
  fc::handler::RegisterV4ToolWrappers(w.chat_registry.get(), fc::handler::V4ToolWrappers{.share_hdl = deps.share_handler, .log = log});

  // 5. The shell tool's checks: the eight blocked patterns and the auditor.
  w.safety_checker = std::make_shared<safety::mcp::DefaultToolSafetyChecker>(
      safety::mcp::DefaultBlockedCommandPatterns(), std::vector<Regex>{});
  w.shell_auditor = safety::NewShellAuditor(log);
  //    The evolved-skill adapters join here with the skill work.
  w.sandbox_provider = ChooseSandboxProvider(deps.sandbox_mode, deps.sandbox, log);

  // 6. The search and skill tools whose handlers exist (the web tools and
  //    the skill adapters bring theirs).
  tools::EnhancedToolDeps enhanced{.web_search = tools::toolWebSearch,
                                   .web_fetch = tools::toolWebFetch,
                                   .evolved_skill = deps.evolved_skill,
                                   .safety_checker = w.safety_checker,
                                   .sandbox_provider = w.sandbox_provider,
                                   .shell_auditor = w.shell_auditor};
  tools::RegisterEnhancedTools(w.chat_registry.get(), enhanced);
  //    The shell and Python tools run through that provider after both
  //    checks; task_control answers that its service is not ready until the
  //    background-work phase installs its provider.
  tools::RegisterLiteTools(w.chat_registry.get(), enhanced);

  // 7. task_control is offered on every model call besides the selection.
  fc::SetExtraCoreTools({"task_control"});

  // 8. The file, request and code-review tools.
  tools::RegisterBaseTools(w.chat_registry.get());
  // 9. The media provider and the media tool, registered in every case.
  agenttools::SetMediaProvider(ChooseMediaProvider(deps.llm_keys, log));
  agenttools::RegisterMediaTools(*w.chat_registry);
  // 10. The vision tool reads images through the model router.
  if (deps.router) {
    agenttools::SetVisionLLMClient(llm::NewRouterLLMClientAdapter(deps.router));
    agenttools::RegisterVisionTools(*w.chat_registry);
    log.Info("TP-VISION-FIX: vision_analyze 识图工具已注册（Worker 可读图）");
  } else {
    log.Warn("TP-VISION-FIX: llmHandler.Router() 为 nil，vision_analyze 未注册");
  }
  // 11-12. The cloud web search provider and the goal tool ("lite-admin")
  //    join here, each with its own work.
  // 13. The diagnose tool joins here. No connector registry: no connector tool.
  tools::RegisterConnectorTools(w.chat_registry.get(), {});
  //    The session tools (with w.account_id_fn), the memory tools and the
  //    persona tools join here.
  w.account_id_fn = NewAccountIDResolver(deps.local_store);

  // 14. The productivity tools over the router's completion client.
  //     Translation uses the utility model.
  w.productivity_llm = llm::NewRouterLLMClientAdapter(deps.router);
  tools::ProductivityToolDeps productivity;
  if (deps.router) productivity.LLMClient = w.productivity_llm;
  productivity.TranslateModelFn = [](const Context&) { return fc::UtilityModelName(); };
  tools::RegisterProductivityTools(w.chat_registry.get(), std::move(productivity));
  //     The computer-use and browser tools reach the desktop and browser
  //     routes on the server's own port with an access token minted for
  //     the local user at each call.
  agenttools::RegisterComputerUseTool(*w.chat_registry,
                                      {.token = LocalAccessTokenMinter(deps.jwt), .listen_port = deps.listen_port});
  agenttools::RegisterBrowserTools(*w.chat_registry,
                                   {.token = LocalAccessTokenMinter(deps.jwt), .listen_port = deps.listen_port});

  // 15-16. The default model and the session-model rules of the registry.
  w.agent_default_model = InstallSessionModelRules(Context::Background(), deps.model_registry, log);
  // 17-18. The default model's usability check (90 s) and the network
  //     watcher start in the phase, which owns the groups they run in.

  // 19-21. The message store, the executors with the notifier and the loop's
  //     model-call adapter.
  if (deps.db) w.message_repo = storage::NewMessageRepository(deps.db);
  w.artifacts = deps.artifacts;
  if (!w.artifacts && deps.db) w.artifacts = storage::NewArtifactRepository(deps.db);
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
  w.fc_caller = fc::NewFCCallerAdapter(deps.router);

  std::vector<std::string> names;
  for (const auto& def : w.chat_registry->ListTools()) names.push_back(def.name);
  log.Info("chat 工具注册表已就绪", {F("profile", fc::mcp::String(profile.level)),
                                     F("listed", static_cast<int64_t>(names.size())), F("tools", Join(names, ","))});
  return w;
}

}  // namespace tovarin::app
