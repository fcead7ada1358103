#include "app/stores.hpp"

#include <array>
#include <string_view>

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

// Writes each default persona file of the agent "default" that does not
// exist yet; an edited file is left as it is. The start-up context carries
// no account, so the files are the shared defaults every account sees.
void SeedDefaultPersona(const StoreDeps& deps, storage::PersonaRepository& repo) {
  for (const auto& d : kDefaultPersona) {
    const std::string path(d.path);
    auto existing = repo.Get(deps.ctx, "default", path);
    if (!existing) {
      deps.log.Warn("查询默认 persona 文件失败", {F("path", path), logging::Err(existing.error())});
      continue;
    }
    // Without an account a shared file is found first; an account's own
    // file alone does not stand in for the missing shared default.
    if (*existing && (*existing)->account_id.empty()) continue;
    persona::PersonaFile file;
    file.agent_id = "default";
    file.path = path;
    file.content = std::string(d.content);
    if (auto st = repo.Save(deps.ctx, &file); !st) {
      deps.log.Warn("写入默认 persona 文件失败", {F("path", path), logging::Err(st.error())});
    }
  }
}

}  // namespace

void BuildRuntimeStores(const StoreDeps& deps, RuntimeStores& out) {
  const auto& db = deps.db;
  const auto& log = deps.log;

  // Persona: the store (its unique index rebuilt), the prompt service, the
  // default files, then the repair of the former assistant name.
  out.persona_repo = storage::NewPersonaRepository(db, log);
  out.persona_service = persona::NewPersonaService(out.persona_repo);
  SeedDefaultPersona(deps, *out.persona_repo);
  if (auto rows = storage::RenamePersonaBrand(db, std::string(kOldBrandName), std::string(kBrandName)); !rows) {
    log.Warn("persona 品牌名存量修正失败（不阻断启动）", {logging::Err(rows.error())});
  } else if (*rows > 0) {
    log.Info("persona 品牌名存量修正完成", {F("rows", *rows)});
  }
  log.Info("Persona 子系统已初始化（默认人格已播种）");

  // DAG checkpoints: stored when the table is ready, else the engine keeps them in memory.
  out.checkpoints = storage::NewDBCheckpointManager(db, log);
  if (auto st = out.checkpoints->AutoMigrate(deps.ctx); !st) {
    log.Warn("dag_checkpoints 表 AutoMigrate 失败（断点将降级为内存）", {logging::Err(st.error())});
  } else {
    out.checkpoints_ready = true;
    log.Info("dag_checkpoints 表已就绪（DAG 断点持久化已启用，跨重启可续传）");
  }

  // Scheduler persistence: the run history, then the schedules.
  out.scheduler_executions = storage::NewSchedulerExecutionRepository(db, log);
  if (auto st = out.scheduler_executions->AutoMigrate(deps.ctx); !st) {
    log.Warn("scheduler_executions 表 AutoMigrate 失败（执行历史将不落库）", {logging::Err(st.error())});
  } else {
    out.scheduler_executions_ready = true;
    log.Info("scheduler_executions 表已就绪，执行历史将持久化");
  }
  out.scheduler_tasks = storage::NewSchedulerTaskRepository(db, log);
  if (auto st = out.scheduler_tasks->AutoMigrate(deps.ctx); !st) {
    log.Warn("scheduler_tasks 表 AutoMigrate 失败（任务将不持久化）", {logging::Err(st.error())});
  } else {
    out.scheduler_tasks_ready = true;
  }
  out.scheduler_history = storage::NewSchedulerExecutionRepository(db, log);

  // Notifications.
  out.notifications = storage::NewNotificationRepository(db, log);
  if (auto st = out.notifications->AutoMigrate(deps.ctx); !st) {
    log.Warn("notifications 表 AutoMigrate 失败（通知系统将不可用）", {logging::Err(st.error())});
  } else {
    out.notifications_ready = true;
    log.Info("notifications 表已就绪");
  }

  // The supervisor, skills, evolution counters and workflow records have no
  // start-up work; their users take them from here.
  out.heartbeats = storage::NewSupervisorHeartbeatRepo(db);
  out.supervisor_logger = std::make_shared<storage::LoggerAdapter>(log);
  out.supervisor_notifier = std::make_shared<storage::NotifierAdapter>(log);
  out.skills = storage::NewSkillRepository(db, log);
  out.evolution_meta = storage::NewEvolutionMetaRepository(db, log);
  out.execution_stats = storage::NewExecutionStatRecorder(db);
  out.workflow_versions = storage::NewWorkflowVersionStore(db, log);
  out.workflow_overrides = storage::NewWorkflowCategoryOverrideStore(db, log);
  out.workflow_traces = storage::NewExecutionTraceStore(db, log);
}

}  // namespace tovarin::app
