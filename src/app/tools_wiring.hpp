// The callable tools of the running program, built once at start-up (router
// phase 8) and kept in one place: the tool-profile store over
// "data/profile.json", the chat and supervisor registries with the tools
// registered in a fixed order, the shell tool's static checks, the model
// adapters that the sub-agents and workers reuse, the default model, the
// artifact notifier and the two guarded executors. The approval guard is set
// on both executors (InstallApprovalGuard), which refuse every call until then.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/cloudaccount/local_store.hpp"
#include "common/time.hpp"
#include "fc/mcp/artifacts.hpp"
#include "fc/mcp/executor.hpp"
#include "fc/mcp/profile.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "fc/model_adapter.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/sandbox.hpp"
#include "llm/media_provider.hpp"
#include "llm/registry.hpp"
#include "llm/router.hpp"
#include "llm/router_llm_client.hpp"
#include "safety/mcp/safety_bridge.hpp"
#include "storage/db.hpp"
#include "storage/message_repository.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

struct ToolWiring {
  std::shared_ptr<fc::mcp::ProfileStore> profiles;
  // The only registry with a profile: the store's current one.
  std::shared_ptr<fc::mcp::ToolRegistry> chat_registry;
  std::shared_ptr<fc::mcp::ToolRegistry> supervisor_registry;
  std::shared_ptr<storage::ArtifactRepository> artifacts;
  fc::mcp::ArtifactNotifierFunc artifact_notifier;
  // Over the chat registry: the runner of workers, sub-agents and DAG nodes,
  // and the one the chat turn's gate wraps.
  std::shared_ptr<fc::mcp::MCPToolExecutor> chat_executor;
  std::shared_ptr<fc::mcp::MCPToolExecutor> supervisor_executor;

  // The shell tool's two static checks: the eight blocked patterns, then the
  // auditor. The sandbox in which shell and Python code run is chosen with
  // them; empty until the shell tools' providers exist.
  std::shared_ptr<safety::mcp::ToolSafetyChecker> safety_checker;
  std::shared_ptr<safety::mcp::ShellAuditor> shell_auditor;
  std::shared_ptr<ports::SandboxProvider> sandbox_provider;
  // The plain completion client over the model router (built even without a
  // router), shared by the productivity tools and the sub-agent executor.
  std::shared_ptr<llm::RouterLLMClientAdapter> productivity_llm;
  // The loop's model-call adapter over the same router.
  std::shared_ptr<fc::FCCallerAdapter> fc_caller;
  std::shared_ptr<storage::MessageRepository> message_repo;
  // The registry's enabled default model at start-up, or "" (agents then
  // resolve their model per call).
  std::string agent_default_model;
  // The stored cloud account's id, read anew at each call ("" when none).
  std::function<std::string()> account_id_fn;
};

// The sandbox providers that can be built on this machine. An empty
// function means that kind of provider is not available here.
struct SandboxFactories {
  // The isolated provider of the modes "appcontainer" and "bubblewrap"; an
  // error says why it cannot run (no bwrap, user namespaces refused).
  std::function<Result<std::shared_ptr<ports::SandboxProvider>>()> isolated;
  // The remote sandbox of the mode "gvisor", reached within the context.
  std::function<Result<std::shared_ptr<ports::SandboxProvider>>(const Context&)> remote;
};

// How long the remote sandbox may take to answer at start-up.
inline constexpr Duration kRemoteSandboxConnectLimit = std::chrono::seconds(10);

// Where shell and Python code runs, by SANDBOX_MODE (compared exactly):
// "appcontainer" and "bubblewrap" the isolated provider, "gvisor" the remote
// one, anything else the host-process provider. An isolated or remote
// provider that cannot be had falls back to the host-process provider with a
// warning saying why, and that model-run code can then read the backend's files.
std::shared_ptr<ports::SandboxProvider> ChooseSandboxProvider(const std::string& mode,
                                                              const SandboxFactories& factories,
                                                              const logging::Logger& log);

struct ToolWiringDeps {
  storage::DBPtr db;
  logging::Logger log;
  std::string profile_path = "data/profile.json";
  // The store router phase 4 loaded; null: one is loaded from profile_path.
  std::shared_ptr<fc::mcp::ProfileStore> profiles;
  // The model service's router: the completion client of "translate" (the
  // utility model). Null: translation answers that it is not configured.
  std::shared_ptr<llm::ModelRouter> router;
  // The model registry: the default model and the existence test of
  // session models. Null: neither is installed.
  std::shared_ptr<llm::ModelRegistryStore> model_registry;
  // The artifact repository of the notifier; null builds one over db.
  std::shared_ptr<storage::ArtifactRepository> artifacts;
  // The local cloud-account store of the account-id resolver (may be null).
  std::shared_ptr<cloud::cloudaccount::LocalStore> local_store;
  // SANDBOX_MODE as the runner left it ("appcontainer" when it was empty).
  std::string sandbox_mode;
  SandboxFactories sandbox;
  // The evolved_skill handler; null leaves the tool unregistered.
  fc::mcp::ToolHandler evolved_skill;
  // The model keys of the environment: the media provider is chosen by them.
  config::LLMConfig llm_keys;
  // The token service whose access tokens the browser tool carries on its
  // loopback calls (null: each call fails to get one), and the port the
  // server listens on, asked at the tool's first call.
  std::shared_ptr<const auth::JWTService> jwt;
  std::function<int()> listen_port;
  // The share texts' generator of "share_create"; null: not configured.
  std::shared_ptr<fc::handler::ShareHandler> share_handler;
};

// The media provider of the media tool and of the browser tool's vision
// action: DashScope's with its key when set, else OpenAI's with the general
// model key (base from OPENAI_BASE_URL), else none; each choice logged.
std::shared_ptr<llm::MediaProvider> ChooseMediaProvider(const config::LLMConfig& keys, const logging::Logger& log);

// Builds everything above, registering the tools that exist in their fixed
// order: the utility tools, the engine tools ("scheduler", "share_create",
// "knowledge", answering "... 未配置" until their engines are wired), the
// search and skill tools whose handlers exist, the file/request/review
// tools, media (always) and vision_analyze (with a model router), the
// connector tools (none: no connector registry), the productivity tools and
// the browser tool. Sets "task_control" as an extra core tool of the loop
// and installs the session-model rules of the registry.
ToolWiring BuildToolWiring(const ToolWiringDeps& deps);

// Each registry lookup of the session-model existence test.
inline constexpr Duration kModelExistenceLookupLimit = std::chrono::seconds(3);

// The session-model rules over the registry: a name exists only when the
// store returns its row within the limit (a lookup that fails answers no).
// The registry's default model, when enabled, becomes the direct default and
// is returned; otherwise "" and the direct default is left as it was.
std::string InstallSessionModelRules(const Context& ctx, const std::shared_ptr<llm::ModelRegistryStore>& store,
                                     logging::Logger log, Duration lookup_limit = kModelExistenceLookupLimit);

// The stored cloud account's id at the time of the call, or "" when there is
// no store, no account or it cannot be read. Quiet: the session tools call
// it on every use.
std::function<std::string()> NewAccountIDResolver(std::shared_ptr<const cloud::cloudaccount::LocalStore> store);

// Sets the approval guard on both executors and says so; without a guard
// logs that tool calls stay refused.
void InstallApprovalGuard(const ToolWiring& tools, std::shared_ptr<fc::mcp::ApprovalGuard> guard,
                          const logging::Logger& log);

// Stores every file a tool produced for a conversation (the call context's
// conversation id; nothing without one) and, while the chat turn's stream is
// open, sends it to the page as an "artifact_created" frame.
fc::mcp::ArtifactNotifierFunc NewArtifactNotifier(std::shared_ptr<storage::ArtifactRepository> repo);

}  // namespace tovarin::app
