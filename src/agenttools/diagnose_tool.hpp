// The merged self-diagnosis tool "diagnose": scores metrics against the
// watchdog, shows its thresholds, runs the self-healing runner, lists the
// healing history and the error records, keeps restore points, rolls back
// through the blue-green deployer and writes the doctor report. A component
// that was not handed in answers "degraded" instead of failing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agenttools/doctor_report.hpp"
#include "evolution/errors.hpp"
#include "evolution/guards.hpp"
#include "evolution/healing.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kDiagnoseCheckLimit = std::chrono::seconds(30);
inline constexpr Duration kRepairRunLimit = std::chrono::seconds(300);
inline constexpr Duration kRollbackDeployLimit = std::chrono::seconds(600);

// Every member may be empty. The lists are copied when the tool is built.
struct DiagnoseToolDeps {
  std::shared_ptr<evolution::Watchdog> watchdog;
  std::shared_ptr<evolution::SelfHealingTaskRunner> heal_runner;
  std::shared_ptr<evolution::BlueGreenDeployer> deployer;
  std::vector<evolution::ErrorRecordPtr> error_records;
  std::vector<std::shared_ptr<evolution::HealingStep>> healing_history;
  std::shared_ptr<Pinger> db_pinger;
  std::shared_ptr<Pinger> redis_pinger;
  std::shared_ptr<LLMPinger> llm_pinger;
  std::string working_dir;
  ErrorLogProvider error_log_provider;
  // The doctor's limits and readers (tests shorten and inject them).
  DoctorEnv doctor_env;
};

// {"status": "degraded", "message": message}: a successful answer.
Json degradedResult(const std::string& message);
// toFloat of the value when it reads one, else the fallback (also for no value).
double toFloatOr(const SortedJson* value, double fallback);

SortedJson diagnoseUnifiedSchema();
fc::mcp::ToolHandler makeDiagnoseTool(DiagnoseToolDeps deps);
// Registers "diagnose" without a toolset.
void RegisterDiagnoseTools(fc::mcp::ToolRegistry& reg, const DiagnoseToolDeps& deps);

}  // namespace tovarin::agenttools
