// Sub-agent activities and DAG-run events shown in a conversation: records
// (no JSON form) and their repositories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::ports {

// One sub-agent or worker run of a conversation.
struct AgentActivity {
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string tool_call_id;
  std::string kind;
  std::string label;
  std::string task;
  std::string status;
  std::string session_id;
  std::string summary;
  std::string error;
  Time started_at;
  Time finished_at;
  Time created_at;
};

// One event of a DAG run shown in a conversation.
struct DagRunEvent {
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string event_type;
  std::string task_id;
  std::string goal;
  std::string status;
  double progress = 0;
  std::string error;
  std::string node_id;
  std::string node_name;
  std::string sub_type;
  std::string content;
  std::string tool_name;
  std::string tool_args;
  std::string result;
  bool success = false;
  std::string steps_json;
  Time created_at;
};

class AgentActivityRepository {
 public:
  virtual ~AgentActivityRepository() = default;
  virtual Result<std::vector<AgentActivity>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                                int64_t limit, int64_t offset) = 0;
  // Null: an error. Writes the stored id and creation time back.
  virtual Status Record(const Context& ctx, AgentActivity* activity) = 0;
};

class DagRunEventRepository {
 public:
  virtual ~DagRunEventRepository() = default;
  virtual Result<std::vector<DagRunEvent>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                              int64_t limit, int64_t offset) = 0;
  // Null: an error. Writes the stored id and creation time back.
  virtual Status Record(const Context& ctx, DagRunEvent* event) = 0;
};

}  // namespace tovarin::ports
