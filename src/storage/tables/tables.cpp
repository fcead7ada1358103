/*
 * Gives compile-time names to table definitions that are looked up by string at run time. Each
 * accessor passes its fixed key to one shared helper, which searches the catalogue and hands back
 * a reference to the entry found. Nothing is cached here, so each call searches again and sees the
 * catalogue as it stands then. The compiler cannot check the keys, so a misspelt one surfaces only
 * when its accessor is called.
 */
#include "storage/tables/tables.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tovarin::storage::tables {

namespace {
// Turns the pointer that Find returns into a reference, so callers need no null check.
const TableDef& Get(std::string_view name) {
  const TableDef* d = Catalogue::Get().Find(name);
  // A literal and a string_view cannot be joined with +, so the name is copied into a std::string;
  // the message then shows which key was missing.
  if (!d) throw std::logic_error("table not in the catalogue: " + std::string(name));
  // The caller gets a reference to the entry Find pointed at, not a copy, so it must not be used
  // once that entry is gone.
  return *d;
}
}  // namespace

const TableDef& AuthTenants() { return Get("auth.tenants"); }
const TableDef& AuthUsers() { return Get("auth.users"); }
const TableDef& AuthRefreshTokens() { return Get("auth.refresh_tokens"); }
const TableDef& AuthAPIKeys() { return Get("auth.api_keys"); }
const TableDef& ChatSessions() { return Get("chat.sessions"); }
const TableDef& ChatMessages() { return Get("chat.messages"); }
const TableDef& MemoryMemories() { return Get("memory.memories"); }
const TableDef& MemoryEmbeddings() { return Get("memory.memory_embeddings"); }
// Not the same key as knowledge_documents, which KnowledgeBaseDocuments looks up. The two differ
// only in a dot and an underscore, so swapping them would still compile.
const TableDef& KnowledgeDocuments() { return Get("knowledge.documents"); }
const TableDef& KnowledgeChunks() { return Get("knowledge.chunks"); }
const TableDef& EvolutionSkills() { return Get("evolution.skills"); }
const TableDef& AssetOwnerships() { return Get("asset.asset_ownerships"); }
const TableDef& GdprConsents() { return Get("gdpr.consents"); }
const TableDef& GdprConsentPolicies() { return Get("gdpr.consent_policies"); }
const TableDef& PersonaFiles() { return Get("persona_files"); }
const TableDef& AgentTemplates() { return Get("agent_templates"); }
const TableDef& AgentRuns() { return Get("agent_runs"); }
const TableDef& KnowledgeBases() { return Get("knowledge_bases"); }
const TableDef& KnowledgeBaseDocuments() { return Get("knowledge_documents"); }
const TableDef& SchedulerTasks() { return Get("scheduler_tasks"); }
const TableDef& DAGCheckpoints() { return Get("dag_checkpoints"); }
const TableDef& WorkflowBlueprintVersions() { return Get("workflow_blueprint_versions"); }
const TableDef& WorkflowExecutionTraces() { return Get("workflow_execution_traces"); }
const TableDef& WorkflowCategoryOverrides() { return Get("workflow_category_overrides"); }
const TableDef& WorkflowExecutionStats() { return Get("workflow_execution_stats"); }
const TableDef& EvolutionMeta() { return Get("evolution_meta"); }
const TableDef& SupervisorHeartbeats() { return Get("supervisor_heartbeats"); }
const TableDef& KanbanTasks() { return Get("kanban_tasks"); }
const TableDef& KanbanComments() { return Get("kanban_comments"); }
const TableDef& ChatTrajectories() { return Get("chat.trajectories"); }
const TableDef& ChatArtifacts() { return Get("chat.artifacts"); }
const TableDef& ChatAgentActivities() { return Get("chat.agent_activities"); }
const TableDef& ChatDagRunEvents() { return Get("chat.dag_run_events"); }
const TableDef& KnowledgeMiningResults() { return Get("knowledge.mining_results"); }
const TableDef& MaintenanceLog() { return Get("maintenance_log"); }
const TableDef& Channels() { return Get("channels"); }
const TableDef& BillingReconciliationLog() { return Get("billing_reconciliation_log"); }
const TableDef& ApprovalRequests() { return Get("approval_requests"); }
const TableDef& ContentCards() { return Get("content_cards"); }
const TableDef& ContentCardDismissals() { return Get("content_card_dismissals"); }
const TableDef& SchedulerExecutions() { return Get("scheduler_executions"); }
const TableDef& SchedulerRunClaims() { return Get("scheduler_run_claims"); }
const TableDef& AgentTasks() { return Get("agent_tasks"); }
// TaskInstructionRepositoryDB::AutoMigrate sets up its table from this entry, while the SQL in
// that class spells the table name out itself, so a rename has to be made in both places.
const TableDef& AgentTaskInstructions() { return Get("agent_task_instructions"); }
const TableDef& Goals() { return Get("goals"); }
const TableDef& Notifications() { return Get("notifications"); }
const TableDef& BillingTransactions() { return Get("billing_transactions"); }

}  // namespace tovarin::storage::tables
