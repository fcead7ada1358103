// The chat handler's collaborators that other parts of the system provide
// later: each is a small interface (or, for the caches and registries the
// chat turn fills in, an empty type) so the handler can hold it now.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent.hpp"
#include "chat/orchestrator.hpp"
#include "chat/skill_snapshot.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "evolution/engine.hpp"
#include "evolution/review.hpp"
#include "evolution/workflow_evolution.hpp"
#include "fc/loop_config.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/records.hpp"
#include "storage/goal/goal.hpp"
#include "storage/memory_repository.hpp"
#include "storage/memory_snapshot.hpp"
#include "storage/session_repository.hpp"
#include "workflow/handler/dag_lite_handler.hpp"
#include "workflow/plan_phase.hpp"

namespace tovarin::chat::handler {

// Makes a conversation's title from its first exchange.
class TitleGenerator {
 public:
  virtual ~TitleGenerator() = default;
  virtual Result<std::string> GenerateTitle(const Context& ctx, const std::string& user_message,
                                            const std::string& answer) = 0;
};

// Updates a conversation's running summary.
class SummaryGenerator {
 public:
  virtual ~SummaryGenerator() = default;
  virtual Result<std::string> GenerateSummary(const Context& ctx, const std::string& previous,
                                              const std::string& user_message, const std::string& answer) = 0;
};

// What the turn reviewer is told of an answered turn, and the reviewer.
using ReviewInput = evolution::ReviewInput;
using TurnReviewer = evolution::TurnReviewer;

// One memory extraction job.
struct ExtractionTask {
  std::string conversation_id;
  std::vector<std::string> messages;
  std::string user_id;
  std::string tenant_id;
  std::string kind;
  std::string memory_id;
  std::string content;
};

class ExtractionQueue {
 public:
  virtual ~ExtractionQueue() = default;
  // Fails when the task is refused (queue full or closed).
  virtual Status Submit(ExtractionTask task) = 0;
};

// One memory found for a query.
struct MemoryResult {
  storage::Memory memory;
  double score = 0;
  std::string layer;
};

class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual Status StoreConversation(const Context& ctx, const std::string& session_id, const std::string& user_id,
                                   const std::string& user_message, const std::string& answer) = 0;
  // Up to top_k memories of the user for the query. A manager without
  // retrieval finds nothing.
  virtual Result<std::vector<MemoryResult>> Search(const Context& ctx, const std::string& query,
                                                   const std::string& user_id, int top_k,
                                                   const std::string& session_id) {
    (void)ctx, (void)query, (void)user_id, (void)top_k, (void)session_id;
    return std::vector<MemoryResult>{};
  }
};

// The sub-agent executor the chat handler holds for the workers.
using SubagentExecutor = agent::SubagentExecutor;

// Held only: the chat service stores them and reads nothing of them. The
// DAG work implements them.
using DAGLiteHandler = workflow::handler::DAGLiteHandler;
using TaskDecomposer = fc::TaskDecomposer;
using PlanPhaseRunner = workflow::PlanPhaseRunner;
class SkillStore {
 public:
  virtual ~SkillStore() = default;
};

// Told of every exchange stored at stream end.
using EvolutionEngine = evolution::EvolutionEngine;
// Workflow evolution and its stores: decomposition runs feed and consume it.
using WorkflowEvolution = evolution::WorkflowEvolution;
using WorkflowVersionStore = storage::evolution::WorkflowVersionStore;
using ExecutionTraceStore = storage::evolution::ExecutionTraceStore;
using CategoryOverrideStore = storage::evolution::CategoryOverrideStore;
using GoalRepository = storage::goal::GoalRepository;
class PeakResolver {
 public:
  virtual ~PeakResolver() = default;
};
// The dispatcher of asynchronous workers: while the handler has one, a
// turn may hand spawn_worker jobs to the background and suspend on them.
class AsyncWorkerDispatcher {
 public:
  virtual ~AsyncWorkerDispatcher() = default;
};
// Mines finished conversations for knowledge.
class KnowledgeHandler {
 public:
  virtual ~KnowledgeHandler() = default;
  // The edition's switch for mining after chats.
  virtual bool AutoMineEnabled() const = 0;
  // (imported, pending).
  virtual Result<std::pair<int64_t, int64_t>> AutoMineConversation(const Context& ctx, const std::string& tenant_id,
                                                                   const std::string& conversation_id,
                                                                   const std::vector<Message>& messages) = 0;
};
// One related earlier conversation.
struct SessionSearchResult {
  std::shared_ptr<const storage::Session> Session;  // shared, read only
  double Similarity = 0;
  std::string Summary;
};
// Results by reference; a missing (null) result may occur and is kept.
using SessionSearchResults = std::vector<std::shared_ptr<SessionSearchResult>>;

// Finds the user's earlier conversations related to a text.
class SessionSearcher {
 public:
  virtual ~SessionSearcher() = default;
  virtual Result<SessionSearchResults> Search(const Context& ctx, const std::string& user_id,
                                              const std::string& query, int limit) = 0;
};

// The per-user memory snapshot cache (24 h entries), shared with the memory
// endpoints, which drop a user's entry whenever they change a memory.
class MemorySnapshotCache {
 public:
  virtual ~MemorySnapshotCache() = default;
  // A copy of the fresh items; nullopt when none are held.
  virtual std::optional<std::vector<storage::MemorySnapshotItem>> Get(const std::string& user_id) = 0;
  virtual void Set(const std::string& user_id, const std::vector<storage::MemorySnapshotItem>& items) = 0;
  // Drops the user's entry, so that the next Get misses.
  virtual void Invalidate(const std::string& user_id) = 0;
};

// What the conversation side services add to the prompt: the older
// per-conversation prefix cache (used while frozen prompts are off) and the
// rebuilt block 4 of a frozen prompt (mask 1: memory snapshot, 2: related
// conversations).
class PromptSideServices {
 public:
  virtual ~PromptSideServices() = default;
  virtual std::vector<fc::FCMessage> applyPrefixCache(const std::string& conversation_id,
                                                      std::vector<fc::FCMessage> messages) = 0;
  virtual std::vector<fc::FCMessage> refreshBlock4(const Context& ctx, const std::string& conversation_id,
                                                   const std::string& user_id, const std::string& message,
                                                   int mask) = 0;
};

// The evolved skills chosen at start-up.
using SkillSnapshot = chat::SkillSnapshot;

}  // namespace tovarin::chat::handler
