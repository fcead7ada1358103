// The main assistant's spawn_worker tool: its definition, the synchronous
// run of a lite worker, the hand-over of every other level to the
// background dispatcher, the specialist path that derives a domain expert
// through spawn_subagent, and one activity record per background run. The
// spawn runner of the main tool chain is its only caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/dispatcher.hpp"
#include "agent/spawn_guard_port.hpp"
#include "agent/worker_session.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/activity.hpp"

namespace tovarin::agent {

class SpawnWorkerTool final : public SpawnWorkerGuardPort {
 public:
  SpawnWorkerTool(std::shared_ptr<WorkerSessionManager> session_mgr, logging::Logger logger,
                  std::shared_ptr<Clock> clock = nullptr);

  fc::FCToolDef ToolDef() override;
  std::vector<fc::ToolInfo> ToolInfos();
  Result<std::optional<fc::handler::SpawnWorkerValue>> Execute(const Context& ctx, const SortedJson& args) override;
  // The worker result itself (the port's Execute wraps it).
  Result<WorkerResult> ExecuteWorker(const Context& ctx, const SortedJson& args);
  Status ExecuteAsync(const Context& ctx, const SortedJson& args, const std::string& task_id) override;

  void SetAsyncDispatcher(std::shared_ptr<AsyncWorkerDispatcher> d) { asyncDispatcher_ = std::move(d); }
  bool HasAsyncDispatcher() const { return asyncDispatcher_ != nullptr; }
  void SetToolRunner(std::shared_ptr<fc::ToolRunner> r) { toolRunner_ = std::move(r); }
  void SetActivityRepository(std::shared_ptr<ports::AgentActivityRepository> r) { activityRepo_ = std::move(r); }
  void SetTenantID(std::string id) { tenantID_ = std::move(id); }
  // The built-in expert types (the expert_type enum, in guide order) and
  // their one-line capability guide, from the expert catalogue.
  void SetExpertCatalog(std::vector<std::string> types, std::string guide) {
    expertTypes_ = std::move(types);
    expertGuide_ = std::move(guide);
  }

  Result<WorkerResult> executeSpecialist(const Context& ctx, const SortedJson& args, const std::string& task,
                                         const std::string& worker_context);
  void recordActivity(const Context& ctx, const std::string& conv_id, const std::string& tool_call_id,
                      const std::string& level, const std::string& task, const WorkerResult* result,
                      const Error& err, const Time& started);

 private:
  // The run of one level, the self-delegation check left to the caller;
  // nullopt for an unknown level.
  std::optional<Result<WorkerResult>> runLevel(const Context& ctx, const std::string& conv_id, const std::string& level,
                                               const std::string& task, const std::string& worker_context,
                                               const SortedJson& args);

  std::shared_ptr<WorkerSessionManager> sessionMgr_;
  logging::Logger logger_;
  std::shared_ptr<AsyncWorkerDispatcher> asyncDispatcher_;
  std::shared_ptr<fc::ToolRunner> toolRunner_;
  std::shared_ptr<ports::AgentActivityRepository> activityRepo_;
  std::string tenantID_;
  std::vector<std::string> expertTypes_;
  std::string expertGuide_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<SpawnWorkerTool> NewSpawnWorkerTool(std::shared_ptr<WorkerSessionManager> session_mgr,
                                                    logging::Logger logger);

// "Pro", "Expert", "Specialist", else "Lite".
std::string workerLevelLabel(const std::string& level);

}  // namespace tovarin::agent
