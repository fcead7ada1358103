// The conversation read endpoints: a session's loop trajectory, a
// sub-agent's messages, and the activities and task-progress events shown
// beside a conversation.
#include "chat/handler/chat_lite_handler.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// A paging value of the query: an integer above 0 (limit) or at least 0
// (offset), else the fallback.
int64_t queryInt(const net::Request& c, std::string_view key, int64_t fallback, int64_t lowest) {
  auto n = ParseInt(c.Query(key));
  // A value below the lowest takes the fallback and is not raised to the lowest: with a fallback
  // of 200, limit=0 gives 200 and not 1. Missing or unreadable text does the same.
  return n && *n >= lowest ? *n : fallback;
}
int64_t queryLimit(const net::Request& c, int64_t fallback) { return queryInt(c, "limit", fallback, 1); }
int64_t queryOffset(const net::Request& c) { return queryInt(c, "offset", 0, 0); }

// Converts to UTC and drops the fraction: 16:15:00.5 at +08:00 becomes 08:15:00Z.
std::string utcSeconds(const Time& t) { return FormatRFC3339(t.UTC()); }

// Writes every field, with null for an absent payload, so clients can rely on the keys. Unlike the
// two forms below, the time keeps its fraction and is not converted to UTC here.
Json trajectoryEventJSON(const storage::TrajectoryEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["tenant_id"] = e.tenant_id;
  j["session_id"] = e.session_id;
  j["turn"] = e.turn;
  j["round"] = e.round;
  j["event_type"] = e.event_type;
  j["payload"] = e.payload ? Json(*e.payload) : Json(nullptr);
  j["seq"] = e.seq;
  j["created_at"] = FormatRFC3339Nano(e.created_at);
  return j;
}

// The session and tool call IDs are left out when empty, while summary and error stay as empty
// strings. An activity that has not finished still gets finished_at, as the zero time
// 0001-01-01T00:00:00Z.
Json activityDTO(const ports::AgentActivity& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["label"] = a.label;
  j["task"] = a.task;
  j["status"] = a.status;
  if (!a.session_id.empty()) j["session_id"] = a.session_id;
  j["summary"] = a.summary;
  j["error"] = a.error;
  if (!a.tool_call_id.empty()) j["tool_call_id"] = a.tool_call_id;
  j["started_at"] = utcSeconds(a.started_at);
  j["finished_at"] = utcSeconds(a.finished_at);
  return j;
}

// Leaves out what is empty, so a bare event is just id, event_type and created_at. The keys appear
// in the order they are assigned, so moving a line changes the text sent.
Json dagRunEventDTO(const ports::DagRunEvent& e) {
  Json j = Json::object();
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = e.id;
  j["event_type"] = e.event_type;
  text("task_id", e.task_id);
  text("goal", e.goal);
  text("status", e.status);
  // Zero progress and a false success are left out too; a client has to read a missing key as 0 or
  // false.
  if (e.progress != 0) j["progress"] = e.progress;
  text("error", e.error);
  text("node_id", e.node_id);
  text("node_name", e.node_name);
  text("sub_type", e.sub_type);
  text("content", e.content);
  text("tool_name", e.tool_name);
  text("tool_args", e.tool_args);
  text("result", e.result);
  if (e.success) j["success"] = true;
  text("steps_json", e.steps_json);
  j["created_at"] = utcSeconds(e.created_at);
  return j;
}

// Within this template F is the type of the converter and hides logging::F.
template <class T, class F>
Json listJSON(const std::vector<T>& items, F convert) {
  // Starts as an array, so an empty list is sent as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

// A missing store is reported before the parameters are looked at, so without one even a request
// lacking session_id gets 503 and not 400. The other read endpoints check in the same order.
void ChatLiteHandler::GetTrajectory(net::Request& c) {
  if (!trajectory_repo_) {
    response::ErrorResponse(c, 503, 50001, "轨迹查询未启用（trajectoryRepo 未注入）");
    return;
  }
  const std::string session_id = c.Query("session_id");
  if (session_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少必填参数 session_id");
    return;
  }
  // There is no upper bound here: limit=5000 goes to the store as 5000, and the store decides how
  // many rows come back.
  const int64_t limit = queryLimit(c, 1000);
  const int64_t offset = queryOffset(c);
  auto events = trajectory_repo_->ListBySession(c.Context(), session_id, limit, offset);
  if (!events) {
    logger_.Warn("查询轨迹失败", {F("session_id", session_id), logging::Err(events.error())});
    response::ErrorResponse(c, 500, 50001, "查询轨迹失败: " + events.error().message());
    return;
  }
  Json data = Json::object();
  data["session_id"] = session_id;
  data["events"] = listJSON(*events, trajectoryEventJSON);
  // The rows of this page, not the total for the session. With the limit reported as asked, 5000
  // may stand beside a count of 1000.
  data["count"] = events->size();
  data["limit"] = limit;
  data["offset"] = offset;
  response::SuccessResponse(c, std::move(data));
}

// Looks the messages up by sessionId. The conversation ID has to be present and is then logged and
// echoed in the answer, but it is not part of the query.
void ChatLiteHandler::GetAgentMessages(net::Request& c) {
  if (!message_repo_) {
    response::ErrorResponse(c, 503, 50001, "消息查询未启用（messageRepo 未注入）");
    return;
  }
  const std::string conversation_id = c.Param("id");
  const std::string session_id = c.Param("sessionId");
  if (conversation_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少路径参数 :id（conversation_id）");
    return;
  }
  if (session_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少路径参数 :sessionId");
    return;
  }
  // The fallback is applied first and the cap second: no limit gives 200, 5000 gives 1000. The
  // answer reports the capped number.
  const int64_t limit = std::min<int64_t>(queryLimit(c, 200), 1000);
  const int64_t offset = queryOffset(c);
  auto messages = message_repo_->ListBySession(c.Context(), session_id, limit, offset);
  if (!messages) {
    logger_.Warn("TP-SIDEBAR-01: 查询子智能体会话历史失败", {F("conversation_id", conversation_id),
                                                          F("session_id", session_id), logging::Err(messages.error())});
    response::ErrorResponse(c, 500, 50001, "查询会话历史失败: " + messages.error().message());
    return;
  }
  Json data = Json::object();
  data["session_id"] = session_id;
  data["conversation_id"] = conversation_id;
  data["messages"] = listJSON(*messages, [](const ports::MessageEntry& m) { return ToJson(m); });
  data["count"] = messages->size();
  data["limit"] = limit;
  data["offset"] = offset;
  response::SuccessResponse(c, std::move(data));
}

// Pages like the others, but the limit and offset used are not echoed. The missing store has the
// code 50300 here, where the two endpoints above use 50001.
void ChatLiteHandler::ListActivities(net::Request& c) {
  if (!activity_repo_) {
    response::ErrorResponse(c, 503, 50300, "智能体活动历史未启用（activityRepo 未注入）");
    return;
  }
  const std::string conversation_id = c.Param("id");
  if (conversation_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少路径参数 :id（conversation_id）");
    return;
  }
  // The limit falls back to 200 and is not capped here, so limit=900 reaches the store as 900.
  auto activities = activity_repo_->ListByConversation(c.Context(), conversation_id, queryLimit(c, 200), queryOffset(c));
  if (!activities) {
    logger_.Warn("TP-SIDEBAR-PERSIST: ListActivities 查询失败",
                 {F("conversation_id", conversation_id), logging::Err(activities.error())});
    response::ErrorResponse(c, 500, 50001, "查询智能体活动历史失败: " + activities.error().message());
    return;
  }
  Json data = Json::object();
  data["conversation_id"] = conversation_id;
  data["activities"] = listJSON(*activities, activityDTO);
  data["count"] = activities->size();
  response::SuccessResponse(c, std::move(data));
}

// Sends progress events under "events", the key GetTrajectory also uses, but in the sparse form of
// dagRunEventDTO, where empty fields are missing.
void ChatLiteHandler::ListTasks(net::Request& c) {
  if (!dag_event_repo_) {
    response::ErrorResponse(c, 503, 50300, "任务进度历史未启用（dagEventRepo 未注入）");
    return;
  }
  const std::string conversation_id = c.Param("id");
  if (conversation_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少路径参数 :id（conversation_id）");
    return;
  }
  // The default page is 500 events, larger than the 200 for activities and messages.
  auto events = dag_event_repo_->ListByConversation(c.Context(), conversation_id, queryLimit(c, 500), queryOffset(c));
  if (!events) {
    logger_.Warn("TP-SIDEBAR-PERSIST: ListTasks 查询失败",
                 {F("conversation_id", conversation_id), logging::Err(events.error())});
    response::ErrorResponse(c, 500, 50001, "查询任务进度历史失败: " + events.error().message());
    return;
  }
  Json data = Json::object();
  data["conversation_id"] = conversation_id;
  data["events"] = listJSON(*events, dagRunEventDTO);
  data["count"] = events->size();
  response::SuccessResponse(c, std::move(data));
}

// Answers 501 to whatever is sent and touches no store.
void ChatLiteHandler::ListConversations(net::Request& c) {
  response::ErrorResponse(c, 501, 50001, "会话列表持久化在 lite 版未实现，待后续迭代接入 SQLite MessageRepository");
}

}  // namespace tovarin::chat::handler
