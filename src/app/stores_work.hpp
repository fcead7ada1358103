// The stores of agent tasks, task instructions, expert templates, goals, kanban, content cards and channels.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/agent_task_repository.hpp"
#include "storage/channel_repository.hpp"
#include "storage/cloud/wl_channel.hpp"
#include "storage/content_card_repository.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/goal_repository.hpp"
#include "storage/kanban_repository.hpp"
#include "storage/agent_run_repository.hpp"
#include "storage/task_instruction_repository.hpp"

namespace tovarin::app {

// A store whose table could not be prepared is named in Stores::readiness
// (and left empty here where no feature can use it without its table): the
// feature that needs it runs degraded.
struct WorkStores {
  // Empty when agent_tasks could not be migrated: task lifecycles are then
  // not persisted.
  std::shared_ptr<storage::AgentTaskRepository> agent_tasks;
  // Tasks the previous process left running or pending, now interrupted.
  int64_t interrupted_on_startup = 0;
  // Always built (the task center lists instructions with it); when its
  // table could not be migrated the dispatcher takes no instructions
  // (Stores::readiness names "agent_task_instructions").
  std::shared_ptr<storage::TaskInstructionRepositoryDB> task_instructions;
  std::shared_ptr<storage::AgentRunRepository> agent_runs;
  std::shared_ptr<storage::ExpertAgentTemplateRepository> expert_templates;
  // Empty when goals could not be migrated: no goal routes, no goal tool.
  std::shared_ptr<storage::GoalRepository> goals;
  std::shared_ptr<storage::KanbanRepository> kanban;
  // Empty when the reconciliation log could not be migrated.
  std::shared_ptr<storage::ReconcilerRepository> reconciliation;
  // Empty when the card tables could not be migrated: no card service.
  std::shared_ptr<storage::ContentCardRepository> content_cards;
  // Always built (the channel routes use it); the snapshot loader is empty
  // when the channels table could not be migrated, so the white-label push
  // skips every channel snapshot.
  std::shared_ptr<storage::ChannelRepository> channels;
  storage::cloud::WLSnapshotLoader channel_snapshot_loader;
};

}  // namespace tovarin::app
