/*
 * Reports the progress of sub-agents and decomposition runs to a live event sink and to stored
 * rows. The emit functions look up a sink with emitterSink; the step and node emitters store a row
 * before that, while the engine emitter stores only when it finds no sink. The DAG record
 * functions check for a repository and tenant, resolve a conversation with dagEventConvID, fill a
 * row and pass it to storeEvent. Activity rows take a separate path through storeActivity, which
 * accepts a conversation id from the context alone. Both store helpers write on a context from
 * sideWriteCtx and turn a failure into a warning.
 */
#include "agenttools/run_events.hpp"

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;

// A side write's own context: the caller's values, none of its cancellation,
// and its own limit.
std::pair<Context, CancelFunc> sideWriteCtx(const Context& ctx) {
  // The limit is added after the caller's cancellation is dropped, so a write can outlive the turn
  // but not hang on without end.
  return WithTimeout(ctx.WithoutCancel(), kSideWriteTimeout);
}

// The text under key when it holds one, else "".
std::string extraText(const SortedJson& extra, const char* key) {
  // An extra that isn't an object counts as having no keys, and a value of another type counts as
  // absent: {"event": 7} gives "".
  if (!extra.is_object()) return "";
  auto it = extra.find(key);
  return it != extra.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The node stream event of an engine bridge, as far as it is stored.
struct nodeStreamEvent {
  static constexpr std::string_view kRecordName = "NodeStreamEvent";
  std::string type;
  std::string node_id;
  std::string dag_id;
  std::string node_name;
  std::string content;
  std::string tool_name;
  std::string tool_args;
  std::string result;
  bool success = false;
  std::string error;
  int64_t index = 0;
  // Ties each member to its JSON key for FromJson. A missing key leaves the default above in
  // place, but a value of the wrong type, such as {"node_id": 5}, fails the whole event.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("NodeID", "node_id", r.node_id);
    v("DagID", "dag_id", r.dag_id);
    v("NodeName", "node_name", r.node_name);
    v("Content", "content", r.content);
    v("ToolName", "tool_name", r.tool_name);
    v("ToolArgs", "tool_args", r.tool_args);
    v("Result", "result", r.result);
    v("Success", "success", r.success);
    v("Error", "error", r.error);
    v("Index", "index", r.index);
  }
};

// Callers must have checked that dag_event_repo is set, as it is dereferenced here without a test.
// The row is taken by value because Record gets a pointer to it. The caller's log fields are
// copied into a vector so that the error can be appended.
void storeEvent(const FCToolDeps& deps, const Context& ctx, ports::DagRunEvent ev, std::string_view warning,
                std::initializer_list<logging::Field> fields) {
  auto [wctx, cancel] = sideWriteCtx(ctx);
  CancelGuard release(cancel);
  if (auto st = deps.dag_event_repo->Record(wctx, &ev); !st) {
    std::vector<logging::Field> all(fields);
    all.push_back(F("err", st.error()));
    deps.logger.Log(logging::Level::kWarn, warning, all);
  }
}

// A "dag_node" row of the conversation with the node's names and sub type.
ports::DagRunEvent nodeRow(const FCToolDeps& deps, const std::string& conv, const std::string& node_id,
                           const std::string& node_name, const std::string& sub_type) {
  // The task id stays unset here; of the node rows, only those from persistDAGNodeEvent get one.
  ports::DagRunEvent row;
  row.tenant_id = deps.tenant_id;
  row.conversation_id = conv;
  row.event_type = "dag_node";
  row.node_id = node_id;
  row.node_name = node_name;
  row.sub_type = sub_type;
  return row;
}

// Avoids doubling the prefix: "sys_dev_expert" becomes "专家·sys_dev_expert", "专家助手" stays as it is,
// and an empty role gives the bare "专家".
std::string activityLabel(const std::string& role) {
  if (role.empty()) return "专家";
  if (role.starts_with("专家")) return role;
  return "专家·" + role;
}

// Only for a context that carries a conversation id; no other source is tried.
void storeActivity(const FCToolDeps& deps, const Context& ctx, ports::AgentActivity row, std::string_view warning,
                   std::string_view id_key) {
  // A missing repository or tenant means storage is not set up, so the row is dropped without a
  // warning.
  if (!deps.activity_repo || deps.tenant_id.empty()) return;
  row.conversation_id = llmctx::ConversationIDFromContext(ctx);
  if (row.conversation_id.empty()) return;
  row.tenant_id = deps.tenant_id;
  // The limits count characters, not bytes, and a cut text gains "..." on top: a summary of 600
  // characters is stored as 503.
  row.task = TruncateRunes(row.task, 100);
  row.summary = TruncateRunes(row.summary, 500);
  row.error = TruncateRunes(row.error, 500);
  // The end time is the moment of storing, so callers should record an activity as soon as the
  // work is done.
  row.finished_at = Time::Now();
  auto [wctx, cancel] = sideWriteCtx(ctx);
  CancelGuard release(cancel);
  if (auto st = deps.activity_repo->Record(wctx, &row); !st) {
    // The same id is logged under the name the caller's domain uses, "tool_call_id" or "task_id".
    const std::string& id = row.tool_call_id;
    deps.logger.Warn(warning, {F(id_key, id), F("err", st.error())});
  }
}

}  // namespace

// A slot can exist without a callback, so both are tested. The empty callback returned at the end
// is the sign for the emitters that nobody is listening.
SSEEventCallback emitterSink(const FCToolDeps& deps, const Context& ctx) {
  if (deps.sse_callback) return deps.sse_callback;
  if (auto slot = fc::approval::ApprovalSlotFromContext(ctx); slot && slot->sse_callback) return slot->sse_callback;
  return nullptr;
}

// An empty id at one source moves on to the next instead of ending the search. The result is still
// empty when session_id is, and the record functions then store no row.
std::string dagEventConvID(const FCToolDeps& deps, const Context& ctx) {
  if (auto slot = fc::approval::ApprovalSlotFromContext(ctx); slot && slot->http_ctx) {
    if (std::string id = llmctx::ConversationIDFromContext(*slot->http_ctx); !id.empty()) return id;
  }
  if (std::string id = llmctx::ConversationIDFromContext(ctx); !id.empty()) return id;
  return deps.session_id;
}

void emitDAGStep(const FCToolDeps& deps, const Context& ctx, const std::string& status, const SortedJson& extra) {
  // Stored before the sink is looked up, so a run without a listener still leaves its row.
  recordDAGStepEvent(deps, ctx, status, extra);
  SSEEventCallback sink = emitterSink(deps, ctx);
  if (!sink) {
    // The two flags tell the cases apart: no slot at all, or a slot that carries no callback.
    deps.logger.Warn("TP-FC-SSE-DEBUG emitDAGStep SKIPPED: callback nil",
                     {F("has_deps_ssc", static_cast<bool>(deps.sse_callback)),
                      F("has_approval_slot", fc::approval::ApprovalSlotFromContext(ctx) != nullptr)});
    return;
  }
  SortedJson frame{{"type", "dag_step"}, {"status", status}};
  if (extra.is_object()) {
    // Extra keys win over the two set above. With status "completed" and an extra status "done",
    // the frame says "done" while the stored row keeps "completed".
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = *it;
  }
  (void)sink("dag_step", frame);
}

// The row gets the content for every sub type, whereas the frame carries it only for chunk and
// reasoning events. Content passed with "dag_node_tool_start" is therefore stored but not sent.
void emitDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                      const std::string& node_name, const std::string& sub_type, const std::string& content) {
  recordDAGNodeEvent(deps, ctx, node_id, node_name, sub_type, content);
  SSEEventCallback sink = emitterSink(deps, ctx);
  if (!sink) return;
  SortedJson frame{{"type", "dag_node_event"}, {"node_id", node_id}, {"node_name", node_name}, {"sub_type", sub_type}};
  if (sub_type == "dag_node_chunk" || sub_type == "dag_node_reasoning") {
    frame["content"] = content;
    frame["index"] = 0;
  }
  (void)sink("dag_node_event", frame);
}

Status emitDAGEngineEvent(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                          const std::string& event_type, std::string_view data) {
  SSEEventCallback sink = emitterSink(deps, ctx);
  if (!sink) {
    // Storing reports nothing back, so without a sink the engine gets success even when the data
    // can't be parsed or the write fails.
    persistDAGNodeEvent(deps, ctx, task_id, event_type, data);
    return {};
  }
  // No "type": the page dispatches by it, so these frames stay out of the
  // live view, as the stored rows already cover them.
  return sink("dag_step", SortedJson{{"task_id", task_id},
                                     {"event", event_type},
                                     {"raw", std::string(data)},
                                     {"status", "running"}});
}

void persistDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                         const std::string& event_type, std::string_view data) {
  // Engine events of another type, such as "node_start", are skipped silently; they have no node
  // stream record to parse.
  if (!deps.dag_event_repo || deps.tenant_id.empty() || event_type != "dag_node_event") return;
  auto parsed = ParseJson(data);
  // Broken JSON and a wrongly typed field end in the same warning. This comes before the
  // conversation lookup, so bad data is logged even for a run that has no conversation.
  Result<nodeStreamEvent> ev = parsed ? FromJson<nodeStreamEvent>(*parsed) : Fail(parsed.error());
  if (!ev) {
    deps.logger.Warn("R2-DEF-I-01: DAG 节点事件反序列化失败（不阻断）", {F("err", ev.error())});
    return;
  }
  const std::string conv = dagEventConvID(deps, ctx);
  if (conv.empty()) return;
  // The type inside the data becomes the row's sub type, for example "dag_node_chunk"; the row's
  // own event type is "dag_node".
  ports::DagRunEvent row = nodeRow(deps, conv, ev->node_id, ev->node_name, ev->type);
  row.task_id = task_id;
  row.content = ev->content;
  row.tool_name = ev->tool_name;
  row.tool_args = ev->tool_args;
  row.result = ev->result;
  row.success = ev->success;
  storeEvent(deps, ctx, std::move(row), "R2-DEF-I-01: dag_node 事件落库失败（不阻断）", {F("node_id", ev->node_id)});
}

void recordDAGStepEvent(const FCToolDeps& deps, const Context& ctx, const std::string& status,
                        const SortedJson& extra) {
  if (!deps.dag_event_repo || deps.tenant_id.empty()) return;
  const std::string task_id = extraText(extra, "task_id");
  const std::string conv = dagEventConvID(deps, ctx);
  // Unlike the node records, a step without a conversation is logged, because its loss would
  // otherwise go unnoticed.
  if (conv.empty()) {
    deps.logger.Warn("TP69: dag_step 事件无会话归属，落库跳过（不再静默）", {F("status", status), F("task_id", task_id)});
    return;
  }
  ports::DagRunEvent row;
  row.tenant_id = deps.tenant_id;
  row.conversation_id = conv;
  row.event_type = "dag_step";
  row.task_id = task_id;
  row.goal = extraText(extra, "goal");
  row.status = status;
  row.error = extraText(extra, "error");
  row.sub_type = extraText(extra, "event");
  // extraText checks for an object by itself, but these direct lookups need the check here. A
  // progress that isn't a number leaves the row's default, while steps of any JSON type are kept
  // as text.
  if (extra.is_object()) {
    if (auto it = extra.find("progress"); it != extra.end() && it->is_number()) row.progress = it->get<double>();
    if (auto it = extra.find("steps"); it != extra.end()) row.steps_json = Dump(*it);
  }
  storeEvent(deps, ctx, std::move(row), "TP-SIDEBAR-PERSIST: dag_step 事件落库失败（不阻断）", {F("task_id", task_id)});
}

// The content is stored uncut here; the byte limit applies only to tool arguments and results.
void recordDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                        const std::string& node_name, const std::string& sub_type, const std::string& content) {
  if (!deps.dag_event_repo || deps.tenant_id.empty()) return;
  const std::string conv = dagEventConvID(deps, ctx);
  if (conv.empty()) return;
  ports::DagRunEvent row = nodeRow(deps, conv, node_id, node_name, sub_type);
  row.content = content;
  storeEvent(deps, ctx, std::move(row), "TP-SIDEBAR-PERSIST: dag_node 事件落库失败（不阻断）", {F("node_id", node_id)});
}

void recordDAGNodeToolEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                            const std::string& node_name, const std::string& event_type, const std::string& tool_name,
                            const std::string& params, const std::string& result) {
  // A tool row without a tool name would say nothing, so it is dropped along with the cases where
  // storage is not set up.
  if (!deps.dag_event_repo || deps.tenant_id.empty() || tool_name.empty()) return;
  const std::string conv = dagEventConvID(deps, ctx);
  if (conv.empty()) return;
  ports::DagRunEvent row = nodeRow(deps, conv, node_id, node_name, event_type);
  row.tool_name = tool_name;
  // Cut at a character boundary so the stored text stays valid.
  row.tool_args = CutBytes(params, kToolEventTextBytes);
  row.result = CutBytes(result, kToolEventTextBytes);
  // Derived from the event type alone: a "tool_start" row has false, which there means not
  // finished rather than failed.
  row.success = event_type == "tool_end";
  storeEvent(deps, ctx, std::move(row), "DEF-R9-04: dag_node 工具事件落库失败（不阻断）",
             {F("node_id", node_id), F("tool", tool_name)});
}

void recordSubagentActivity(const FCToolDeps& deps, const Context& ctx, const std::string& step_id,
                            const std::string& role, const std::string& task, const std::string& status,
                            const std::string& session_id, const std::string& summary, const std::string& err_msg,
                            const Time& start_time) {
  // Tenant, conversation and finish time are left out because storeActivity fills them in, and it
  // also shortens the texts.
  storeActivity(deps, ctx,
                {.tool_call_id = step_id,
                 .kind = "expert",
                 .label = activityLabel(role),
                 .task = task,
                 .status = status,
                 .session_id = session_id,
                 .summary = summary,
                 .error = err_msg,
                 .started_at = start_time},
                "TP-SIDEBAR-PERSIST: spawn_subagent 活动落库失败（不阻断）", "tool_call_id");
}

void recordDecomposeActivity(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                             const std::string& goal, int64_t /*succeeded*/, int64_t failed,
                             const std::string& summary, const std::string& err_msg, const Time& start_time) {
  // An empty goal is replaced by the summary so that the row still has a task text. One failed
  // part is enough for "error": two succeeded and one failed is stored as "error", as is a run
  // with an error message and no failed part.
  storeActivity(deps, ctx,
                {.tool_call_id = task_id,
                 .kind = "decompose",
                 .label = "分解",
                 .task = goal.empty() ? summary : goal,
                 .status = (failed > 0 || !err_msg.empty()) ? "error" : "success",
                 .summary = summary,
                 .error = err_msg,
                 .started_at = start_time},
                "TP-SIDEBAR-PERSIST: task_decompose 活动落库失败（不阻断）", "task_id");
}

}  // namespace tovarin::agenttools
