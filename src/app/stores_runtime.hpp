// The stores of schedules, notifications, supervisor heartbeats, skills, evolution counters, workflow versions, DAG
// checkpoints and persona files.
#pragma once

#include <memory>

#include "foundation/persona/persona.hpp"
#include "storage/dag_checkpoint_repository.hpp"
#include "storage/evolution_meta_repository.hpp"
#include "storage/notification_repository.hpp"
#include "storage/persona_repository.hpp"
#include "storage/scheduler_repository.hpp"
#include "storage/skill_repository.hpp"
#include "storage/supervisor/supervisor.hpp"
#include "storage/logger_adapter.hpp"
#include "storage/notifier_adapter.hpp"
#include "storage/supervisor_repository.hpp"
#include "storage/workflow_version_store.hpp"

namespace tovarin::app {

struct RuntimeStores {
  // Persona files and the persona layer of the system prompt (built, seeded
  // and repaired by the infrastructure start-up).
  std::shared_ptr<storage::PersonaRepository> persona_repo;
  std::shared_ptr<persona::PersonaService> persona_service;

  // DAG checkpoints (prepared by the infrastructure start-up); when its
  // table could not be prepared the engine keeps checkpoints in memory instead
  // (Stores::readiness names "dag_checkpoints").
  std::shared_ptr<storage::DBCheckpointManager> checkpoints;

  // Scheduler persistence: only a store whose table is ready goes to the
  // engine (Stores::readiness tells which are); the run-history endpoint
  // reads scheduler_history in any case.
  std::shared_ptr<storage::SchedulerExecutionRepository> scheduler_executions;
  std::shared_ptr<storage::SchedulerTaskRepository> scheduler_tasks;
  std::shared_ptr<storage::SchedulerExecutionRepository> scheduler_history;

  // The notification service is built over this store only when its table
  // is ready.
  std::shared_ptr<storage::NotificationRepository> notifications;

  // The supervisor's services. The notifier logs only until the notification
  // service exists (then a NotificationNotifier, tenant "default", actor
  // "supervisor", takes its place).
  std::shared_ptr<storage::SupervisorHeartbeatRepo> heartbeats;
  std::shared_ptr<storage::supervisor::Logger> supervisor_logger;
  std::shared_ptr<storage::supervisor::Notifier> supervisor_notifier;

  // Self-evolution.
  std::shared_ptr<storage::SkillRepository> skills;
  std::shared_ptr<storage::EvolutionMetaRepository> evolution_meta;
  std::shared_ptr<storage::ExecutionStatRecorder> execution_stats;
  std::shared_ptr<storage::WorkflowVersionStoreImpl> workflow_versions;
  std::shared_ptr<storage::WorkflowVersionStoreImpl> workflow_overrides;
  std::shared_ptr<storage::ExecutionTraceStoreImpl> workflow_traces;
};

}  // namespace tovarin::app
