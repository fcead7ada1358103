// One accessor per table of the catalogue: the declaration the catalogue
// holds (after any Register or AddColumns), for a table's own set-up and for
// statement builders that check their columns. A table missing from the
// catalogue is a programming error and throws std::logic_error.
#pragma once

#include "storage/catalogue.hpp"

namespace tovarin::storage::tables {

const TableDef& AuthTenants();
const TableDef& AuthUsers();
const TableDef& AuthRefreshTokens();
const TableDef& AuthAPIKeys();
const TableDef& ChatSessions();
const TableDef& ChatMessages();
const TableDef& MemoryMemories();
const TableDef& MemoryEmbeddings();
const TableDef& KnowledgeDocuments();
const TableDef& KnowledgeChunks();
const TableDef& EvolutionSkills();
const TableDef& AssetOwnerships();
const TableDef& GdprConsents();
const TableDef& GdprConsentPolicies();
const TableDef& PersonaFiles();
const TableDef& AgentTemplates();
const TableDef& AgentRuns();
const TableDef& KnowledgeBases();
const TableDef& KnowledgeBaseDocuments();  // knowledge_documents (main file)
const TableDef& SchedulerTasks();
const TableDef& DAGCheckpoints();
const TableDef& WorkflowBlueprintVersions();
const TableDef& WorkflowExecutionTraces();
const TableDef& WorkflowCategoryOverrides();
const TableDef& WorkflowExecutionStats();
const TableDef& EvolutionMeta();
const TableDef& SupervisorHeartbeats();
const TableDef& KanbanTasks();
const TableDef& KanbanComments();
const TableDef& ChatTrajectories();
const TableDef& ChatArtifacts();
const TableDef& ChatAgentActivities();
const TableDef& ChatDagRunEvents();
const TableDef& KnowledgeMiningResults();
const TableDef& MaintenanceLog();
// Made by their repositories' own set-up.
const TableDef& Channels();
const TableDef& BillingReconciliationLog();
const TableDef& ApprovalRequests();
const TableDef& ContentCards();
const TableDef& ContentCardDismissals();
const TableDef& SchedulerExecutions();
const TableDef& SchedulerRunClaims();
const TableDef& AgentTasks();
const TableDef& AgentTaskInstructions();
const TableDef& Goals();
const TableDef& Notifications();
const TableDef& BillingTransactions();

}  // namespace tovarin::storage::tables
