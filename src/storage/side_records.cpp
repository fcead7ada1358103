/*
 * Stores and lists records kept beside a conversation: trajectory events, agent activities, DAG
 * run events and artifacts, each in its own table. The write methods reject a null record and a
 * missing database, make an id if there is none, insert the row and leave the generated values in
 * the caller's object. The list methods demand a non-empty key, bound the page and turn rows back
 * into structs. Trajectory events are numbered per session inside a transaction, while the other
 * three are ordered by time. The artifact readers share one column list and one row mapper.
 */
#include "storage/side_records.hpp"

#include "common/uuid.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

// A null handle is not rejected here or in the factories below; it shows up as an error when a
// method is called.
std::shared_ptr<TrajectoryRepository> NewTrajectoryRepository(DBPtr db) {
  return std::make_shared<TrajectoryRepository>(std::move(db));
}
std::shared_ptr<AgentActivityRepository> NewAgentActivityRepository(DBPtr db) {
  return std::make_shared<AgentActivityRepository>(std::move(db));
}
std::shared_ptr<DagRunEventRepository> NewDagRunEventRepository(DBPtr db) {
  return std::make_shared<DagRunEventRepository>(std::move(db));
}
std::shared_ptr<ArtifactRepository> NewArtifactRepository(DBPtr db) {
  return std::make_shared<ArtifactRepository>(std::move(db));
}

// ---- trajectories -----------------------------------------------------------------------

Status TrajectoryRepository::Append(const Context& ctx, TrajectoryEvent* event) {
  if (!event) return Fail("trajectory event is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Kept in a local so that the caller's event stays unchanged if the transaction fails.
  const std::string id = event->id.empty() ? NewUUID() : event->id;
  int64_t seq = 0;
  TOVARIN_TRY(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // MAX over no rows is NULL, which COALESCE turns into 0, so a session's first event gets 1;
    // after a highest seq of 7 the next gets 8. The lookup shares a transaction with the insert,
    // so number and row belong to one unit of work.
    auto max = tx.QueryInt(ctx, "SELECT COALESCE(MAX(seq), 0) FROM chat.trajectories WHERE session_id = ?",
                           {event->session_id});
    if (!max) return Fail(Wrap(max.error(), "查询 max seq 失败"));
    seq = *max + 1;
    // A missing payload is stored as empty text, which ListBySession reads back as no payload.
    std::string payload = event->payload ? Dump(*event->payload) : std::string();
    auto r = tx.Exec(ctx,
                     "INSERT INTO chat.trajectories (id, tenant_id, session_id, turn, round, event_type, payload, seq, "
                     "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {id, event->tenant_id, event->session_id, event->turn, event->round, event->event_type, payload,
                      seq, Time::Now()});
    if (!r) return Fail(Wrap(r.error(), "写入轨迹事件失败"));
    return Ok();
  }));
  // Written back after the transaction has succeeded. The stored creation time is not copied to
  // the event.
  event->id = id;
  event->seq = seq;
  return Ok();
}

Result<std::vector<TrajectoryEvent>> TrajectoryRepository::ListBySession(const Context& ctx,
                                                                         const std::string& session_id, int64_t limit,
                                                                         int64_t offset) {
  // The argument is checked before the database, so an empty id gets this error even without a
  // handle.
  if (session_id.empty()) return Fail("session_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Sorted by seq, the number given by Append, so the order does not depend on clock times.
  auto rows = db_->Query(ctx,
                         "SELECT id, tenant_id, session_id, turn, round, event_type, payload, seq, created_at "
                         "FROM chat.trajectories WHERE session_id = ? ORDER BY seq ASC LIMIT ? OFFSET ?",
                         {session_id, LimitOrDefault(limit, 1000, 1000), ClampOffset(offset)});
  if (!rows) return Fail(Wrap(rows.error(), "查询轨迹事件失败 (session_id={})", session_id));
  std::vector<TrajectoryEvent> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    TrajectoryEvent e;
    e.id = r.Text("id");
    e.tenant_id = r.Text("tenant_id");
    e.session_id = r.Text("session_id");
    e.turn = r.Int("turn");
    e.round = r.Int("round");
    e.event_type = r.Text("event_type");
    if (std::string text = r.Text("payload"); !text.empty()) {
      // Text that does not parse, or parses to something other than an object, leaves the payload
      // unset; the event is still returned, so one bad row does not spoil the list.
      auto p = ParseSortedJson(text);
      if (p && p->is_object()) e.payload = std::move(*p);
    }
    e.seq = r.Int("seq");
    e.created_at = r.TimeOf("created_at");
    out.push_back(std::move(e));
  }
  return out;
}

// ---- agent activities --------------------------------------------------------------------

Status AgentActivityRepository::Record(const Context& ctx, ports::AgentActivity* a) {
  if (!a) return Fail("agent activity is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Set on the caller's object before the insert, so unlike in TrajectoryRepository::Append a
  // generated id remains there after a failure.
  if (a->id.empty()) a->id = NewUUID();
  // One reading of the clock serves all three times. An activity without start and finish is
  // stored with both equal to its creation time.
  const Time now = Time::Now();
  auto r = db_->Exec(ctx,
                     "INSERT INTO chat.agent_activities (id, tenant_id, conversation_id, tool_call_id, kind, label, "
                     "task, status, session_id, summary, error, started_at, finished_at, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {a->id, a->tenant_id, a->conversation_id, a->tool_call_id, a->kind, a->label, a->task, a->status,
                      a->session_id, a->summary, a->error, a->started_at.IsZero() ? now : a->started_at,
                      a->finished_at.IsZero() ? now : a->finished_at, now});
  if (!r) return Fail(Wrap(r.error(), "写入 agent_activity 失败"));
  // Just the creation time is written back; a start or finish filled in for the insert stays zero
  // in the caller's object.
  a->created_at = now;
  return Ok();
}

Result<std::vector<ports::AgentActivity>> AgentActivityRepository::ListByConversation(
    const Context& ctx, const std::string& conversation_id, int64_t limit, int64_t offset) {
  if (conversation_id.empty()) return Fail("conversation_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Sorted by the start time, which the caller may supply, so the order can differ from the order
  // of recording.
  auto rows = db_->Query(ctx,
                         "SELECT id, tenant_id, conversation_id, tool_call_id, kind, label, task, status, session_id, "
                         "summary, error, started_at, finished_at, created_at FROM chat.agent_activities "
                         "WHERE conversation_id = ? ORDER BY started_at ASC LIMIT ? OFFSET ?",
                         {conversation_id, LimitOrDefault(limit, 500, 500), ClampOffset(offset)});
  if (!rows) return Fail(Wrap(rows.error(), "查询 agent_activities 失败 (conversation_id={})", conversation_id));
  std::vector<ports::AgentActivity> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Built by position, in the order in which ports::AgentActivity declares its fields. Most are
    // strings, so two swapped ones would still compile and end up in the wrong place.
    out.push_back(ports::AgentActivity{r.Text("id"), r.Text("tenant_id"), r.Text("conversation_id"),
                                       r.Text("tool_call_id"), r.Text("kind"), r.Text("label"), r.Text("task"),
                                       r.Text("status"), r.Text("session_id"), r.Text("summary"), r.Text("error"),
                                       r.TimeOf("started_at"), r.TimeOf("finished_at"), r.TimeOf("created_at")});
  }
  return out;
}

// ---- DAG run events -------------------------------------------------------------------------

Status DagRunEventRepository::Record(const Context& ctx, ports::DagRunEvent* e) {
  if (!e) return Fail("dag run event is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  if (e->id.empty()) e->id = NewUUID();
  // The creation time is taken here whatever the caller's event holds, and it is what
  // ListByConversation sorts by.
  const Time now = Time::Now();
  auto r =
      db_->Exec(ctx,
                "INSERT INTO chat.dag_run_events (id, tenant_id, conversation_id, event_type, task_id, goal, "
                "status, progress, error, node_id, node_name, sub_type, content, tool_name, tool_args, result, "
                "success, steps_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {e->id, e->tenant_id, e->conversation_id, e->event_type, e->task_id, e->goal, e->status, e->progress,
                 e->error, e->node_id, e->node_name, e->sub_type, e->content, e->tool_name, e->tool_args, e->result,
                 e->success, e->steps_json, now});
  if (!r) return Fail(Wrap(r.error(), "写入 dag_run_event 失败"));
  // Set after the insert has succeeded, so a failed call leaves the old value; a generated id
  // stays in either case.
  e->created_at = now;
  return Ok();
}

Result<std::vector<ports::DagRunEvent>> DagRunEventRepository::ListByConversation(const Context& ctx,
                                                                                  const std::string& conversation_id,
                                                                                  int64_t limit, int64_t offset) {
  if (conversation_id.empty()) return Fail("conversation_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Oldest first, so a run reads in the order in which its events were recorded.
  auto rows = db_->Query(ctx,
                         "SELECT id, tenant_id, conversation_id, event_type, task_id, goal, status, progress, error, "
                         "node_id, node_name, sub_type, content, tool_name, tool_args, result, success, steps_json, "
                         "created_at FROM chat.dag_run_events WHERE conversation_id = ? "
                         "ORDER BY created_at ASC LIMIT ? OFFSET ?",
                         {conversation_id, LimitOrDefault(limit, 1000, 1000), ClampOffset(offset)});
  if (!rows) return Fail(Wrap(rows.error(), "查询 dag_run_events 失败 (conversation_id={})", conversation_id));
  std::vector<ports::DagRunEvent> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Filled field by field from named columns, so the order of the struct does not matter here.
    // tool_args and steps_json are handed back as stored text and are not parsed, unlike a
    // trajectory payload.
    ports::DagRunEvent e;
    e.id = r.Text("id");
    e.tenant_id = r.Text("tenant_id");
    e.conversation_id = r.Text("conversation_id");
    e.event_type = r.Text("event_type");
    e.task_id = r.Text("task_id");
    e.goal = r.Text("goal");
    e.status = r.Text("status");
    e.progress = r.Real("progress");
    e.error = r.Text("error");
    e.node_id = r.Text("node_id");
    e.node_name = r.Text("node_name");
    e.sub_type = r.Text("sub_type");
    e.content = r.Text("content");
    e.tool_name = r.Text("tool_name");
    e.tool_args = r.Text("tool_args");
    e.result = r.Text("result");
    e.success = r.Bool("success");
    e.steps_json = r.Text("steps_json");
    e.created_at = r.TimeOf("created_at");
    out.push_back(std::move(e));
  }
  return out;
}

// ---- artifacts --------------------------------------------------------------------------------

namespace {

// Used by the INSERT in Create as well as by the SELECTs. Create binds its values by position, so
// reordering or extending this list means changing its eleven arguments and placeholders too.
constexpr const char* kArtifactColumns =
    "id, tenant_id, conversation_id, file_name, file_path, ext, size, mime_type, source_agent, source_task, "
    "created_at";

// Reads by column name but fills ArtifactRow by position, so the order must follow that struct's
// declaration.
ArtifactRow ArtifactFromRow(const Row& r) {
  return ArtifactRow{r.Text("id"),          r.Text("tenant_id"),   r.Text("conversation_id"),
                     r.Text("file_name"),   r.Text("file_path"),   r.Text("ext"),
                     r.Int("size"),         r.Text("mime_type"),   r.Text("source_agent"),
                     r.Text("source_task"), r.TimeOf("created_at")};
}

// where_column and order become part of the SQL text and have to be fixed words such as
// "source_task" and "ASC"; value, limit and offset are bound. Limit and offset are used as given,
// so callers adjust them and check the database first.
Result<std::vector<ArtifactRow>> ArtifactList(const Context& ctx, DB& db, const std::string& where_column,
                                              const std::string& value, const char* order, int64_t limit,
                                              int64_t offset) {
  auto rows = db.Query(ctx,
                       std::string("SELECT ") + kArtifactColumns + " FROM chat.artifacts WHERE " + where_column +
                           " = ? ORDER BY created_at " + order + " LIMIT ? OFFSET ?",
                       {value, limit, offset});
  if (!rows) return Fail(Wrap(rows.error(), "查询 artifacts 失败 ({}={})", where_column, value));
  std::vector<ArtifactRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ArtifactFromRow(r));
  return out;
}

}  // namespace

Status ArtifactRepository::Create(const Context& ctx, ArtifactRow* row) {
  if (!row) return Fail("artifact is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  // The id and the time are filled in on the caller's row before the insert, so they remain there
  // even if it fails.
  if (row->id.empty()) row->id = NewUUID();
  // A time set by the caller is kept, unlike in the Record methods above, and decides the
  // artifact's place in the lists.
  if (row->created_at.IsZero()) row->created_at = Time::Now();
  auto r = db_->Exec(
      ctx,
      std::string("INSERT INTO chat.artifacts (") + kArtifactColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row->id, row->tenant_id, row->conversation_id, row->file_name, row->file_path, row->ext, row->size,
       row->mime_type, row->source_agent, row->source_task, row->created_at});
  if (!r) return Fail(Wrap(r.error(), "写入 artifact 失败"));
  return Ok();
}

Result<std::vector<ArtifactRow>> ArtifactRepository::ListByConversation(const Context& ctx,
                                                                        const std::string& conversation_id,
                                                                        int64_t limit, int64_t offset) {
  if (conversation_id.empty()) return Fail("conversation_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // DESC puts the newest artifact first, so a short page shows the latest files.
  return ArtifactList(ctx, *db_, "conversation_id", conversation_id, "DESC", LimitOrDefault(limit, 500, 500),
                      ClampOffset(offset));
}

Result<std::vector<ArtifactRow>> ArtifactRepository::ListBySourceTask(const Context& ctx,
                                                                      const std::string& source_task, int64_t limit) {
  if (source_task.empty()) return Fail("source_task is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Oldest first, the reverse of the other two artifact lists. There is no offset to pass, so a
  // caller gets the earliest artifacts of the task up to the limit.
  return ArtifactList(ctx, *db_, "source_task", source_task, "ASC", LimitOrDefault(limit, 50, 100), 0);
}

Result<std::optional<ArtifactRow>> ArtifactRepository::GetByID(const Context& ctx, const std::string& id) {
  // Comes before the database check: an empty id means not found, and gives no error even without
  // a handle.
  if (id.empty()) return std::optional<ArtifactRow>();
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row =
      db_->QueryRow(ctx, std::string("SELECT ") + kArtifactColumns + " FROM chat.artifacts WHERE id = ? LIMIT 1", {id});
  if (!row) return Fail(Wrap(row.error(), "查询 artifact 失败 (id={})", id));
  // Three outcomes are kept apart: a failed query is an error, no match is an empty optional, and
  // a match is the mapped row.
  if (!*row) return std::optional<ArtifactRow>();
  return std::optional<ArtifactRow>(ArtifactFromRow(**row));
}

Result<std::vector<ArtifactRow>> ArtifactRepository::ListByTenant(const Context& ctx, const std::string& tenant_id,
                                                                  int64_t limit, int64_t offset) {
  if (tenant_id.empty()) return Fail("tenant_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  // Newest first across the tenant's conversations, with the same paging as ListByConversation.
  return ArtifactList(ctx, *db_, "tenant_id", tenant_id, "DESC", LimitOrDefault(limit, 500, 500), ClampOffset(offset));
}

}  // namespace tovarin::storage
