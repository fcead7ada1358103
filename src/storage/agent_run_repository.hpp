// One row per expert-agent run started over HTTP (agent_runs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// One expert-agent run; also its JSON form in the expert-agent answers.
struct AgentRunRecordRow {
  static constexpr std::string_view kRecordName = "AgentRunRecordRow";
  std::string task_id;
  std::string agent_id;
  std::string agent_name;
  std::string status;  // "running", then "success", "failed", "cancelled", "timeout", ...
  std::string input;
  std::string output;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t duration_ms = 0;
  std::string error;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("AgentID", "agent_id", r.agent_id);
    v("AgentName", "agent_name", r.agent_name);
    v("Status", "status", r.status);
    v("Input", "input", r.input);
    v("Output", "output", r.output);
    v("TokensIn", "tokens_in", r.tokens_in);
    v("TokensOut", "tokens_out", r.tokens_out);
    v("DurationMs", "duration_ms", r.duration_ms);
    v("Error", "error", r.error);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

class AgentRunRepository {
 public:
  explicit AgentRunRepository(DBPtr db) : db_(std::move(db)) {}

  // Inserts the row; an empty status is "running", unset times now (all
  // written back).
  Status Create(const Context& ctx, AgentRunRecordRow* row);
  // nullopt and no error for an unknown id.
  Result<std::optional<AgentRunRecordRow>> GetByTaskID(const Context& ctx, const std::string& task_id);
  // Newest first; a limit outside 1..100 is 20.
  Result<std::vector<AgentRunRecordRow>> ListByAgent(const Context& ctx, const std::string& agent_id, int64_t limit);
  // status, output, tokens, duration and error as given (zeros included).
  Status UpdateResult(const Context& ctx, const std::string& task_id, const AgentRunRecordRow& row);
  Status UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status);

 private:
  DBPtr db_;
};

std::shared_ptr<AgentRunRepository> NewAgentRunRepository(DBPtr db);

}  // namespace tovarin::storage
