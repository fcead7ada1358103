// Three tools that give the model the engines of other subsystems: the
// scheduled tasks ("scheduler"), share texts ("share_create") and the
// knowledge base ("knowledge"). Each reads its arguments, checks the
// required ones, calls one engine operation under a deadline and returns a
// short confirmation or the engine's data. The engines are ports the root
// wires; a tool whose engine is absent answers that it is not configured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/knowledge_repository.hpp"

namespace tovarin::fc::handler {

// A scheduled task as the engine's callers see it.
struct EngineTask {
  static constexpr std::string_view kRecordName = "EngineTask";
  std::string id;
  std::string title;
  std::string description;    // the instruction that is run
  std::string cron_expr;      // expression, or the event name of an event task
  std::string schedule_type;  // "cron", "interval", "once", "event" or another kind text
  std::string status;         // "active", "paused", "running", "error", "completed"
  Time next_run_at;           // fire time of a one-shot task; zero for every other kind
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("Description", "description", r.description);
    v("CronExpr", "cron_expr", r.cron_expr);
    v("ScheduleType", "schedule_type", r.schedule_type);
    v("Status", "status", r.status);
    v("NextRunAt", "next_run_at", r.next_run_at);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// The scheduled-task engine, each operation for one tenant. An unknown id
// or another tenant's task is refused.
class ScheduleEngine {
 public:
  virtual ~ScheduleEngine() = default;
  // The tenant's tasks (every tenant's for an empty tenant), never absent.
  virtual Result<std::vector<EngineTask>> List(const Context& ctx, const std::string& tenant_id) = 0;
  // The new (or reused identical) task's id. Schedule type "" is "cron"; an
  // empty cron expression is derived from the description.
  virtual Result<std::string> Create(const Context& ctx, const std::string& tenant_id, const std::string& description,
                                     const std::string& schedule_type, const std::string& cron_expr) = 0;
  virtual Status Update(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id,
                        const std::string& description, const std::string& schedule_type,
                        const std::string& cron_expr) = 0;
  virtual Status Delete(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) = 0;
  virtual Status Pause(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) = 0;
  virtual Status Resume(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) = 0;
  virtual Status ExecuteNow(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) = 0;
};

// The share-text generator.
class ShareHandler {
 public:
  virtual ~ShareHandler() = default;
  // The generated cards as the JSON record {"cards", "model_used",
  // "tokens_used"}, each card {"platform", "title", "body", "hashtags",
  // "image_prompt"}.
  virtual Result<Json> GenerateShareCards(const Context& ctx, const std::string& content,
                                          const std::vector<std::string>& platforms) = 0;
};

// The knowledge engine.
class RAGEngine {
 public:
  virtual ~RAGEngine() = default;
  // The new document's id; metadata null when none.
  virtual Result<std::string> AddDocument(const Context& ctx, const std::string& tenant_id, const std::string& title,
                                          const std::string& content, const std::string& source,
                                          const SortedJson& metadata) = 0;
  // top_k of 0 or less means 10; filters null when none.
  virtual Result<std::vector<storage::SearchResult>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                            const SortedJson& filters) = 0;
  virtual Status DeleteDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Status UpdateDocument(const Context& ctx, const std::string& tenant_id, const std::string& doc_id,
                                const std::string& title, const std::string& content) = 0;
};

struct V4ToolWrappers {
  std::shared_ptr<ScheduleEngine> sched_engine;
  std::shared_ptr<ShareHandler> share_hdl;
  std::shared_ptr<RAGEngine> rag_engine;
  logging::Logger log;  // the default discards
};

// Registers "scheduler" (toolset "scheduler"), "share_create"
// ("productivity") and "knowledge" ("knowledge"), also when an engine is
// absent. Nothing without a registry.
void RegisterV4ToolWrappers(mcp::ToolRegistry* registry, const V4ToolWrappers& w);

// The handlers. "scheduler" and "knowledge" act for the tenant of the call
// context ("default" when it carries none).
mcp::ToolHandler makeScheduler(std::shared_ptr<ScheduleEngine> engine);
mcp::ToolHandler makeShareCreate(std::shared_ptr<ShareHandler> handler);
mcp::ToolHandler makeKnowledge(std::shared_ptr<RAGEngine> engine);

// The knowledge search's result count: 5 when absent; a number's integer
// part (a number beyond the 64-bit range counts as below 0, which the engine
// reads as its own default); a decimal text's value, 5 when it does not
// parse or is not above 0; 5 for any other kind.
int64_t knowledgeSearchLimit(const SortedJson& args);

}  // namespace tovarin::fc::handler
