// The append-only side records of a conversation, each in its own table of
// the chat file: the function-calling trajectory, delegated-run activities,
// DAG run events and produced files (artifacts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "foundation/ports/activity.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// One event of a function-calling loop run.
struct TrajectoryEvent {
  std::string id;
  std::string tenant_id;
  std::string session_id;
  int64_t turn = 0;
  int64_t round = 0;
  std::string event_type;             // "turn", "thought", "tool_call", "tool_result", "task_redirected"
  std::optional<SortedJson> payload;  // an object; absent when the event has none
  int64_t seq = 0;
  Time created_at;
};

// The loop's recorder.
class TrajectoryRecorder {
 public:
  virtual ~TrajectoryRecorder() = default;
  // Null: an error. Sets the event's stored id and seq.
  virtual Status Append(const Context& ctx, TrajectoryEvent* event) = 0;
};

// The trajectory endpoint's reader.
class TrajectoryStore {
 public:
  virtual ~TrajectoryStore() = default;
  virtual Result<std::vector<TrajectoryEvent>> ListBySession(const Context& ctx, const std::string& session_id,
                                                             int64_t limit, int64_t offset) = 0;
};

class TrajectoryRepository final : public TrajectoryRecorder, public TrajectoryStore {
 public:
  explicit TrajectoryRepository(DBPtr db) : db_(std::move(db)) {}
  // In one transaction: the session's highest seq, then the row with seq + 1
  // (1, 2, 3 ... per session) and the time of the append.
  Status Append(const Context& ctx, TrajectoryEvent* event) override;
  // By seq; limit <= 0 or above 1000 is 1000; negative offset is 0.
  Result<std::vector<TrajectoryEvent>> ListBySession(const Context& ctx, const std::string& session_id, int64_t limit,
                                                     int64_t offset) override;

 private:
  DBPtr db_;
};

class AgentActivityRepository final : public ports::AgentActivityRepository {
 public:
  explicit AgentActivityRepository(DBPtr db) : db_(std::move(db)) {}
  // An empty id gets a new UUID; created_at is now and stands in for an
  // unset start or finish time.
  Status Record(const Context& ctx, ports::AgentActivity* activity) override;
  // By start time; limit <= 0 or above 500 is 500.
  Result<std::vector<ports::AgentActivity>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                               int64_t limit, int64_t offset) override;

 private:
  DBPtr db_;
};

class DagRunEventRepository final : public ports::DagRunEventRepository {
 public:
  explicit DagRunEventRepository(DBPtr db) : db_(std::move(db)) {}
  Status Record(const Context& ctx, ports::DagRunEvent* event) override;
  // Oldest first; limit <= 0 or above 1000 is 1000.
  Result<std::vector<ports::DagRunEvent>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                             int64_t limit, int64_t offset) override;

 private:
  DBPtr db_;
};

// A file produced for a conversation (also the row of chat.artifacts).
struct ArtifactRow {
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string file_name;
  std::string file_path;
  std::string ext;
  int64_t size = 0;
  std::string mime_type;
  std::string source_agent;
  std::string source_task;
  Time created_at;
};

class ArtifactRepository {
 public:
  explicit ArtifactRepository(DBPtr db) : db_(std::move(db)) {}
  // An empty id gets a new UUID and an unset time the current one, both
  // written back.
  Status Create(const Context& ctx, ArtifactRow* row);
  // Newest first; limit <= 0 or above 500 is 500.
  Result<std::vector<ArtifactRow>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                      int64_t limit, int64_t offset);
  // Oldest first; a limit outside 1..100 is 50.
  Result<std::vector<ArtifactRow>> ListBySourceTask(const Context& ctx, const std::string& source_task, int64_t limit);
  // nullopt and no error for an empty or unknown id.
  Result<std::optional<ArtifactRow>> GetByID(const Context& ctx, const std::string& id);
  // Newest first; limit as ListByConversation.
  Result<std::vector<ArtifactRow>> ListByTenant(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                                int64_t offset);

 private:
  DBPtr db_;
};

std::shared_ptr<TrajectoryRepository> NewTrajectoryRepository(DBPtr db);
std::shared_ptr<AgentActivityRepository> NewAgentActivityRepository(DBPtr db);
std::shared_ptr<DagRunEventRepository> NewDagRunEventRepository(DBPtr db);
std::shared_ptr<ArtifactRepository> NewArtifactRepository(DBPtr db);

}  // namespace tovarin::storage
