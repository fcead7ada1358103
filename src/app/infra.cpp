// Infrastructure start-up: everything the router phases stand on, in a fixed
// order. Only the database, its migration, the master key and the sandbox
// root can stop start-up; every other problem degrades one feature.
#include <array>
#include <string_view>

#include "app/health.hpp"
#include "app/infra_providers.hpp"
#include "app/runner.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "fc/externalizer.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "interop/plugin/plugin.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// The former assistant name, replaced in stored persona files at start.
constexpr std::string_view kOldBrandName = "小T";
constexpr std::string_view kBrandName = "托瓦儿";

struct DefaultPersonaFile {
  std::string_view path;
  std::string_view content;
};

constexpr std::array<DefaultPersonaFile, 3> kDefaultPersona = {{
    {"SOUL.md",
     "你是托瓦儿，Tovarin AI 助手。你简洁、高效、直接，不做无谓的寒暄。\n"
     "\n"
     "系统中有一个后台监督智能体（L1），定期扫描所有长任务执行状态，发现问题会自动干预。用户可通过通知中心查看 L1 "
     "的决策记录。"},
    {"RULES.md", "1. 不确定就问\n2. 不外泄隐私\n3. 回答要有依据\n4. 保持专业语气"},
    {"IDENTITY.md", "名称：托瓦儿\n定位：Tovarin AI 助手\n版本：3.0"},
}};

// The sandbox root's default, relative to the working directory.
constexpr std::string_view kDefaultSandboxRoot = "data/files";

// Writes each default persona file of the agent "default" that does not
// exist yet; an edited file is left as it is. The start-up context carries
// no account, so the files are the shared defaults every account sees.
void SeedDefaultPersona(const Context& ctx, storage::PersonaRepository& repo, const logging::Logger& log) {
  for (const auto& d : kDefaultPersona) {
    const std::string path(d.path);
    auto existing = repo.Get(ctx, "default", path);
    if (!existing) {
      log.Warn("查询默认 persona 文件失败", {F("path", path), logging::Err(existing.error())});
      continue;
    }
    // Without an account a shared file is found first; an account's own
    // file alone does not stand in for the missing shared default.
    if (*existing && (*existing)->account_id.empty()) continue;
    persona::PersonaFile file;
    file.agent_id = "default";
    file.path = path;
    file.content = std::string(d.content);
    if (auto st = repo.Save(ctx, &file); !st) {
      log.Warn("写入默认 persona 文件失败", {F("path", path), logging::Err(st.error())});
    }
  }
}

}  // namespace

Status LiteRunner::initInfrastructure() {
  const Context ctx = Context::Background();

  // 1. The logger.
  logger = logging::SetupLiteLogger();
  const logging::Logger& log = logger;
  log.Info("Tovarin 个人版 all-in-one 启动中",
           {F("edition", "personal"), F("version", kAppVersion), F("mode", "all-in-one")});
  ProcessTasks().SetFailureCallback(on_panic);

  // 2. Variables that no longer do anything: say so, nothing else.
  for (const char* name : {"LLM_MODEL", "TOVARIN_SUPERVISOR_L1_MODEL"}) {
    if (std::string value = Getenv(name); !value.empty()) {
      log.Warn("检测到已废弃的环境变量，已被 model_registry 替代，请通过模型管理界面设置默认模型",
               {F("env_var", name), F("value", value)});
    }
  }

  // 3. The infrastructure bundle: the database under the single-instance
  // lock, the semantic cache, the event bus, the DAG engine, the MCP server
  // and the WebSocket hub.
  auto bundle = InitializeLiteServer(*cfg, log);
  if (!bundle) return Fail(Wrap(bundle.error(), "基础设施初始化失败"));
  cfg = bundle->config;
  wsHub = bundle->ws_hub;
  eventBus = bundle->event_bus;
  dagEngine = bundle->dag_engine;
  stores.models.semantic_cache = bundle->cache;
  auto bundled_mcp = bundle->mcp_server;
  log.Info("基础设施已初始化（配置、日志、数据库、WebSocket Hub）");

  // 4. The database handle (one handle serves both the repositories and
  // raw statements).
  db = bundle->db;

  // 5. The migration.
  if (auto st = storage::RunMigrations(ctx, *db); !st) return Fail(Wrap(st.error(), "数据库迁移失败"));
  log.Info("数据库迁移完成");

  // Stored keys are encrypted under the master key: it exists before any
  // repository that stores a key.
  if (auto mk = crypto::InitMasterKey("data"); !mk) return Fail(Wrap(mk.error(), "主密钥初始化失败"));

  // 6. The sandbox root, published for the tools (left alone when set).
  auto root = persistence::InitSandboxRootEnv();
  if (!root) {
    log.Error("创建文件沙箱根目录失败", {F("path", persistence::ResolveSandboxRoot()), logging::Err(root.error())});
    return Fail(Wrap(root.error(), "创建文件沙箱根目录失败"));
  }
  if (root->set_now) {
    log.Info("文件沙箱根目录已设置", {F("path", root->root), F("from_home_file", root->root != kDefaultSandboxRoot)});
  }
  // Oversized tool outputs are stored inside the sandbox, where the file tool can read them back.
  fc::SetToolOutputSandboxRoot(root->root);

  // 7. The sandbox mode.
  if (Getenv("SANDBOX_MODE").empty()) Setenv("SANDBOX_MODE", "appcontainer");
  log.Info("TP84-A2: 沙箱模式已就位",
           {F("sandbox_mode", Getenv("SANDBOX_MODE")), F("file_root", Getenv(persistence::kFileRootEnv))});

  // 8. The persona store (its unique index rebuilt) and the prompt service.
  auto& runtime = stores.runtime;
  runtime.persona_repo = storage::NewPersonaRepository(db, log);
  runtime.persona_service = persona::NewPersonaService(runtime.persona_repo);
  // 9. The default persona files.
  SeedDefaultPersona(ctx, *runtime.persona_repo, log);
  // 10. The former assistant name in stored files.
  if (auto rows = storage::RenamePersonaBrand(db, std::string(kOldBrandName), std::string(kBrandName)); !rows) {
    log.Warn("persona 品牌名存量修正失败（不阻断启动）", {logging::Err(rows.error())});
  } else if (*rows > 0) {
    log.Info("persona 品牌名存量修正完成", {F("rows", *rows)});
  }
  log.Info("Persona 子系统已初始化（默认人格已播种）");

  // 11. The DAG engine of the bundle; its collaborators follow in 12-14.

  // The one writer of the DAG side writes (progress rows, duration samples).
  dagSideWriter = workflow::NewSideWriter(log);
  if (auto st = dagSideWriter->Start(ProcessTasks()); !st) {
    log.Warn("dag side writer not started", {logging::Err(st.error())});
  }

  // 12. DAG checkpoints: stored when the table is ready, else kept in memory.
  // 13. Progress events: persisted over the shared connection when there is one.
  auto dag_stores = ProvideDAGStores(ctx, db, log, dagSideWriter);
  runtime.checkpoints = dag_stores.stored;
  if (!dag_stores.stored_error.ok()) stores.readiness.NotReady("dag_checkpoints", dag_stores.stored_error);
  dagCheckpoints = dag_stores.checkpoints;
  dagProgress = dag_stores.progress;

  // 14. Duration statistics, refilled from the stored samples, and the
  // completion detector.
  dagStats = workflow::NewExecutionStatsManager();
  dagStats->SetWriter(dagSideWriter);
  dagStats->SetRecorder(storage::NewExecutionStatRecorder(db));
  if (auto st = dagStats->LoadFromDB(ctx); !st) {
    log.Warn("工作流执行耗时历史回填失败（降级纯内存）", {logging::Err(st.error())});
  } else {
    log.Info("TP-WF-EVO: 执行耗时历史已从 SQLite 回填（P90 跨重启保留）");
  }
  dagCompletion = dag_stores.completion;
  log.Info("TP-DAG-RETRY-FALLBACK P1-3: ExecutionStatsManager 已注入 DAGEngine（P90 耗时估算已启用）");
  // No capability resolver: expert lookups stay off.
  dagEngine->SetCheckpointManager(dagCheckpoints);
  dagEngine->SetProgressTracker(dagProgress);
  dagEngine->SetExecutionStats(dagStats);
  dagEngine->SetCompletionDetector(dagCompletion);

  // 15. The DAG handler over the engine and the bundle's event bus.
  dagHandler = workflow::handler::NewDAGLiteHandler(dagEngine, eventBus, log);
  // 16. The job queue, listed by the handler; phase 12 starts its workers.
  taskQueue = workflow::NewAsyncTaskQueue(workflow::TaskWorkersFromEnv());
  dagHandler->SetTaskQueue(taskQueue);
  log.Info("P2C-5: AsyncTaskQueue 已注入 DAG Handler（异步任务队列已启用）");

  // 17. The MCP server of the bundle and its endpoint handler.
  mcpServer = std::move(bundled_mcp);
  mcpHandler = interop::mcp::NewMCPLiteHandler(mcpServer, log);
  log.Info("MCP Server 已初始化");
  // The tool-plugin schemas are registered with the Protocol Buffers run
  // time; naming them here keeps their generated code in the program.
  log.Debug("tool-plugin schemas registered", {F("files", Join(interop::plugin::RegisteredSchemaFiles(), ","))});

  // 18. The hub's event loop runs from now until the stop.
  wsTasks = std::make_shared<TaskGroup>("ws-hub", on_panic);
  if (auto st = wsTasks->Go("ws-hub-run", [hub = wsHub](const Context& c) { hub->Run(c); }); !st) {
    return Fail(Wrap(st.error(), "基础设施初始化失败"));
  }
  log.Info("WebSocket Hub 已启动");
  return Ok();
}

}  // namespace tovarin::app
