/*
 * Serves the HTTP endpoints for agent templates and for their background runs. The template
 * handlers build SQL with the caller's account condition appended, and rowOf turns the rows that
 * are read into JSON. Run takes a slot, records a "running" row, hands the work to a task group
 * and answers with a task id; the task writes the outcome later, and clients ask for it or cancel
 * it by that id. Handler and tasks share runs_, whose mutex guards both the slot count and the
 * cancel functions. SetRunDeps has to come before the first run.
 */
#include "agent/handler/agent_handler_lite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::agent::handler {

namespace {

constexpr int kCodeBadRequest = 40001;
constexpr int kCodeNotFound = 40400;
// Sent with both 500 and 503, so the HTTP status is what tells a failed query from a dependency
// that is not ready.
constexpr int kCodeServer = 50001;

// Every column rowOf reads must be listed here. Create and Update also write capabilities, which
// is not selected and so does not appear in the template JSON.
constexpr const char* kTemplateColumns =
    "id, name, display_name, description, system_prompt, tools, kb_id, session_id, state, is_system, created_at, "
    "updated_at";

struct createAgentRequest {
  static constexpr std::string_view kRecordName = "createAgentRequest";
  std::string name;
  std::string display_name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::vector<std::string> capabilities;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name, "required,min=1,max=64");
    v("DisplayName", "display_name", r.display_name);
    v("Description", "description", r.description);
    v("SystemPrompt", "system_prompt", r.system_prompt, "required,min=1");
    v("Tools", "tools", r.tools);
    v("Capabilities", "capabilities", r.capabilities);
  }
};

// A key counts as sent when present and not null.
struct updateAgentRequest {
  static constexpr std::string_view kRecordName = "updateAgentRequest";
  // Optional keeps "not sent" apart from "sent empty": a missing key leaves its column as it is,
  // while "" or [] is written.
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::string> state;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("DisplayName", "display_name", r.display_name);
    v("Description", "description", r.description);
    v("SystemPrompt", "system_prompt", r.system_prompt);
    v("Tools", "tools", r.tools);
    v("Capabilities", "capabilities", r.capabilities);
    v("State", "state", r.state);
  }
};

struct runAgentRequest {
  static constexpr std::string_view kRecordName = "runAgentRequest";
  std::string instruction;
  bool use_tools = false;
  // Counts only with use_tools set; left empty, the template's own list is used.
  std::vector<std::string> tools;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Instruction", "instruction", r.instruction, "required,min=1");
    v("UseTools", "use_tools", r.use_tools);
    v("Tools", "tools", r.tools);
  }
};

// The body into req; on failure answers 400 with the reader's own text.
template <class T>
bool readBody(net::Request& c, T& req) {
  // A failed read and a failed bind end in one status, so both get the same 400. The body is bound
  // only if it could be read.
  auto body = c.ReadBody();
  Status st = body ? response::BindBody(*body, req) : Status(Fail(body.error()));
  if (st) return true;
  response::ErrorResponse(c, 400, kCodeBadRequest, "请求参数错误: " + st.error().message());
  return false;
}

// Empty or unreadable text gives an empty list, so one bad tools column does not fail a whole
// listing.
std::vector<std::string> listOf(const std::string& text) {
  if (text.empty()) return {};
  auto list = FromJsonText<std::vector<std::string>>(text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Holds the finished JSON next to the few raw fields that Run and Delete need. Here tools is still
// the stored JSON text, which Run parses again with listOf.
struct templateRow {
  std::string id, name, system_prompt, tools;
  bool is_system = false;
  Json json;
};

templateRow rowOf(const storage::Row& r) {
  templateRow t;
  t.id = r.Text("id");
  t.name = r.Text("name");
  t.system_prompt = r.Text("system_prompt");
  t.tools = r.Text("tools");
  t.is_system = r.Bool("is_system");
  // Created as an array so that a template without tools shows [] and not null.
  Json tools = Json::array();
  for (auto& name : listOf(t.tools)) tools.push_back(std::move(name));
  t.json = Json{{"id", t.id},
                {"name", t.name},
                {"display_name", r.Text("display_name")},
                {"description", r.Text("description")},
                {"system_prompt", t.system_prompt},
                {"tools", std::move(tools)},
                {"kb_id", r.Text("kb_id")},
                {"session_id", r.Text("session_id")},
                {"state", r.Text("state")},
                {"is_system", t.is_system},
                {"created_at", FormatRFC3339Nano(r.TimeOf("created_at"))},
                {"updated_at", FormatRFC3339Nano(r.TimeOf("updated_at"))}};
  return t;
}

// The caller's account sees its own rows and those without an account; no
// account sees every row.
struct accountScope {
  // Begins with " AND", so it has to follow an existing condition, and its args must be appended
  // after those of the placeholders before it.
  std::string sql;
  storage::Args args;
};
accountScope agentAccountScope(const net::Request& c) {
  const std::string account = middleware::GetAccountID(c);
  if (account.empty()) return {};
  // The parentheses matter because AND binds tighter than OR: without them, a lookup by id would
  // also match every row that has no account.
  return {" AND (account_id = ? OR account_id IS NULL OR account_id = '')", {account}};
}

// An empty return means the 400 has been sent already; the caller must just return and not answer
// again.
std::string idParam(net::Request& c) {
  std::string id = c.Param("id");
  if (id.empty()) response::ErrorResponse(c, 400, kCodeBadRequest, "缺少 id 参数");
  return id;
}

}  // namespace

// A final status wins over the reason. The reason decides only when the status is none of the
// first three: a pending result with reason "cancelled" gives "cancelled", and one with no known
// reason stays "pending".
std::string mapSubagentStatus(const SubagentResult& r) {
  if (r.status == SubagentSuccess) return "success";
  if (r.status == SubagentFailed) return "failed";
  if (r.status == SubagentTimeout) return "timeout";
  if (r.reason == "error") return "failed";
  if (r.reason == "timeout") return "timeout";
  if (r.reason == "cancelled") return "cancelled";
  if (r.reason == "completed") return "success";
  if (r.status == SubagentPending) return "pending";
  if (r.status == SubagentRunning) return "running";
  return "unknown";
}

// The result follows the order of defs, not of names. Repeated names change nothing, names without
// a definition are dropped, and an empty list selects no tools.
std::vector<fc::FCToolDef> FilterToolDefs(const std::vector<fc::FCToolDef>& defs,
                                          const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<fc::FCToolDef> out;
  for (const auto& d : defs) {
    if (wanted.contains(d.function.name)) out.push_back(d);
  }
  return out;
}

std::string agentCapabilitiesJSON(const std::vector<std::string>& caps) {
  if (caps.empty()) return "[]";
  return Dump(ToJson(caps));
}

// Falls back to def when the key is missing, empty or not a number: "limit=abc" in ListRuns gives
// 20.
int64_t getQueryInt(const net::Request& c, std::string_view key, int64_t def) {
  const std::string v = c.Query(key);
  if (v.empty()) return def;
  auto n = ParseInt(v);
  return n ? *n : def;
}

// The statement cannot tell rows left by an earlier process from runs still going, so it belongs
// at start-up, before the first run is accepted. It also closes the rows that Run leaves as
// "running" at an orderly stop. Returns how many rows were ended.
Result<int64_t> EndInterruptedAgentRuns(const Context& ctx, storage::Querier& db) {
  TOVARIN_ASSIGN_OR_RETURN(auto r, db.Exec(ctx, "UPDATE agent_runs SET status = 'failed', error = ?, updated_at = ? "
                                                "WHERE status = 'running'",
                                           {std::string(kInterruptedRunError), Time::Now()}));
  return r.rows_affected;
}

AgentLiteHandler::AgentLiteHandler(storage::DBPtr db, logging::Logger logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

// Plain assignments without a lock, so call it before requests are served. Without an executor Run
// answers 503. Without a repository runs still start, but nothing is recorded and the history
// endpoints answer 503.
void AgentLiteHandler::SetRunDeps(std::shared_ptr<SubagentExecutor> exec,
                                  std::shared_ptr<storage::AgentRunRepository> run_repo,
                                  std::vector<fc::FCToolDef> all_tool_defs) {
  subagentExec_ = std::move(exec);
  runRepo_ = std::move(run_repo);
  allToolDefs_ = std::move(all_tool_defs);
}

// Run takes the parent context of its runs from this group, so ending the group's context ends
// them too.
TaskGroup& AgentLiteHandler::tasks() const { return tasks_ ? *tasks_ : ProcessTasks(); }

// Counts runs with a registered cancel function. A request that has its slot but is not yet
// registered is not included.
size_t AgentLiteHandler::ActiveRuns() const {
  std::lock_guard lock(runs_->cancelMu);
  return runs_->cancelFuncs.size();
}

namespace {

// One template under the caller's scope; answers the error itself and
// returns nullopt when there is none.
std::optional<templateRow> lookup(net::Request& c, const storage::DBPtr& db, const logging::Logger& log,
                                  const std::string& id) {
  auto scope = agentAccountScope(c);
  // The id comes first, then the account, in the order of the placeholders.
  storage::Args args{id};
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  auto row = db->QueryRow(c.Context(),
                          fmt::format("SELECT {} FROM agent_templates WHERE id = ?{} LIMIT 1", kTemplateColumns,
                                      scope.sql),
                          args);
  if (!row) {
    log.Warn("查询 agent 失败", {logging::F("id", id), logging::F("error", row.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "查询 agent 失败: " + row.error().message());
    return std::nullopt;
  }
  // A row of another account also ends here, so the answer does not reveal that the id exists.
  if (!row->has_value()) {
    response::ErrorResponse(c, 404, kCodeNotFound, "agent 不存在: " + id);
    return std::nullopt;
  }
  return rowOf(**row);
}

// As with idParam, false means that the error has been sent.
bool needDB(net::Request& c, const storage::DBPtr& db) {
  if (db) return true;
  response::ErrorResponse(c, 503, kCodeServer, "数据库未就绪");
  return false;
}

}  // namespace

void AgentLiteHandler::List(net::Request& c) {
  // Without a database the list is empty and the request succeeds, where the other template
  // endpoints answer 503.
  if (!db_) {
    response::SuccessResponse(c, Json{{"agents", Json::array()}, {"total", 0}});
    return;
  }
  auto scope = agentAccountScope(c);
  // "1 = 1" gives the scope's leading AND something to follow and keeps the statement valid when
  // the scope is empty.
  auto rows = db_->Query(c.Context(),
                         fmt::format("SELECT {} FROM agent_templates WHERE 1 = 1{} ORDER BY created_at ASC",
                                     kTemplateColumns, scope.sql),
                         scope.args);
  if (!rows) {
    logger_.Warn("查询 agent_templates 列表失败", {logging::F("error", rows.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "查询 agent 列表失败: " + rows.error().message());
    return;
  }
  Json agents = Json::array();
  for (const auto& r : *rows) agents.push_back(rowOf(r).json);
  // Counted before agents is moved into the reply on the next line.
  const auto total = static_cast<int64_t>(agents.size());
  response::SuccessResponse(c, Json{{"agents", std::move(agents)}, {"total", total}});
}

void AgentLiteHandler::Get(net::Request& c) {
  const std::string id = idParam(c);
  // The short circuit matters: with an empty id an answer is already out, and needDB must not send
  // a second one.
  if (id.empty() || !needDB(c, db_)) return;
  if (auto t = lookup(c, db_, logger_, id)) response::SuccessResponse(c, t->json);
}

void AgentLiteHandler::Create(net::Request& c) {
  if (!needDB(c, db_)) return;
  createAgentRequest req;
  if (!readBody(c, req)) return;
  const std::string tools = req.tools.empty() ? "[]" : Dump(ToJson(req.tools));
  const std::string id = "usr-" + NewUUID();
  const Time now = Time::Now();
  // Names are unique across all accounts; the table has no index for it, so
  // the insert itself checks, in the same statement.
  auto ins = db_->Exec(c.Context(),
                       "INSERT INTO agent_templates (id, name, display_name, description, system_prompt, tools, "
                       "capabilities, kb_id, session_id, is_system, state, account_id, created_at, updated_at) "
                       "SELECT ?, ?, ?, ?, ?, ?, ?, '', '', ?, 'IDLE', ?, ?, ? "
                       "WHERE NOT EXISTS (SELECT 1 FROM agent_templates WHERE name = ?)",
                       {id, req.name, req.display_name, req.description, req.system_prompt, tools,
                        agentCapabilitiesJSON(req.capabilities), false, middleware::GetAccountID(c), now, now,
                        req.name});
  // Two ways to fail share one answer. Zero affected rows means that the NOT EXISTS test found the
  // name taken; this is worded like SQLite's own constraint error.
  std::string failure;
  if (!ins) {
    failure = ins.error().message();
  } else if (ins->rows_affected == 0) {
    failure = "UNIQUE constraint failed: agent_templates.name";
  }
  if (!failure.empty()) {
    logger_.Warn("创建 agent 模板失败", {logging::F("name", req.name), logging::F("error", failure)});
    response::ErrorResponse(c, 500, kCodeServer, "创建 agent 失败: " + failure);
    return;
  }
  logger_.Info("创建用户自定义 Agent 模板成功", {logging::F("id", id), logging::F("name", req.name)});
  // Read back so that the reply shows the stored values, including those set by the statement
  // itself, such as the state. No scope is needed, as the id was made just above.
  auto row = db_->QueryRow(c.Context(), fmt::format("SELECT {} FROM agent_templates WHERE id = ?", kTemplateColumns),
                           {id});
  if (!row || !row->has_value()) {
    response::ErrorResponse(c, 500, kCodeServer,
                            "查询 agent 失败: " + (row ? std::string("record not found") : row.error().message()));
    return;
  }
  // This overload only builds the envelope, which lets the reply go out with 201.
  c.JSON(201, response::SuccessResponse(rowOf(**row).json, middleware::GetRequestID(c)).ToJson());
}

// Writes only the fields that were sent. A body with name and state gives "name = ?, state = ?,
// updated_at = ?", with the two values, the time, the id and then the account as arguments.
void AgentLiteHandler::Update(net::Request& c) {
  const std::string id = idParam(c);
  if (id.empty() || !needDB(c, db_)) return;
  updateAgentRequest req;
  if (!readBody(c, req)) return;
  Json updates = Json::object();
  storage::Args args;
  std::string set;
  // Adds to the column list and the arguments together, so placeholders and values stay in step.
  // Column names are literals from the calls below; values go in only as arguments.
  auto put = [&](std::string_view column, storage::Arg arg, Json shown) {
    if (!set.empty()) set += ", ";
    set += std::string(column) + " = ?";
    args.push_back(std::move(arg));
    updates[std::string(column)] = std::move(shown);
  };
  if (req.name) put("name", *req.name, *req.name);
  if (req.display_name) put("display_name", *req.display_name, *req.display_name);
  if (req.description) put("description", *req.description, *req.description);
  if (req.system_prompt) put("system_prompt", *req.system_prompt, *req.system_prompt);
  if (req.tools) {
    // Stored as JSON text, and the reply's updates object shows that same text, not an array.
    const std::string tools = Dump(ToJson(*req.tools));
    put("tools", tools, tools);
  }
  if (req.capabilities) {
    const std::string caps = agentCapabilitiesJSON(*req.capabilities);
    put("capabilities", caps, caps);
  }
  // Any text: the tool's state transitions do not apply over HTTP.
  if (req.state) put("state", *req.state, *req.state);
  // Has to come before updated_at is added, since after that the list is never empty.
  if (set.empty()) {
    response::ErrorResponse(c, 400, kCodeBadRequest, "没有需要更新的字段");
    return;
  }
  const Time now = Time::Now();
  put("updated_at", now, FormatRFC3339Nano(now));
  // The id is pushed after all SET values because its placeholder stands in the WHERE clause.
  args.push_back(id);
  auto scope = agentAccountScope(c);
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  auto r = db_->Exec(c.Context(), fmt::format("UPDATE agent_templates SET {} WHERE id = ?{}", set, scope.sql), args);
  if (!r) {
    logger_.Warn("更新 agent 失败", {logging::F("id", id), logging::F("error", r.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "更新 agent 失败: " + r.error().message());
    return;
  }
  // No row with this id is visible to the caller's account.
  if (r->rows_affected == 0) {
    response::ErrorResponse(c, 404, kCodeNotFound, "agent 不存在: " + id);
    return;
  }
  response::SuccessResponse(c, Json{{"id", id}, {"status", "updated"}, {"updates", std::move(updates)}});
}

void AgentLiteHandler::Delete(net::Request& c) {
  const std::string id = idParam(c);
  if (id.empty() || !needDB(c, db_)) return;
  // Read first because the DELETE alone could not tell a built-in from a missing row, and the log
  // line needs the name.
  auto t = lookup(c, db_, logger_, id);
  if (!t) return;
  if (t->is_system) {
    response::ErrorResponse(c, 403, kCodeBadRequest, "系统内置专家不可删除");
    return;
  }
  // The scope is applied again so that the DELETE is bound to the account by itself and does not
  // lean on the earlier read.
  auto scope = agentAccountScope(c);
  storage::Args args{id};
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  auto r = db_->Exec(c.Context(), "DELETE FROM agent_templates WHERE id = ?" + scope.sql, args);
  if (!r) {
    logger_.Warn("删除 agent 失败", {logging::F("id", id), logging::F("error", r.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "删除 agent 失败: " + r.error().message());
    return;
  }
  logger_.Info("删除 Agent 模板成功", {logging::F("id", id), logging::F("name", t->name)});
  response::SuccessResponse(c, Json{{"id", id}, {"status", "deleted"}});
}

// Answers as soon as the task is accepted, not when it ends. The refusals that need no slot come
// first, so they have nothing to undo.
void AgentLiteHandler::Run(net::Request& c) {
  const std::string id = idParam(c);
  if (id.empty() || !needDB(c, db_)) return;
  if (!subagentExec_) {
    response::ErrorResponse(c, 503, kCodeServer, "Agent 执行器未就绪");
    return;
  }
  runAgentRequest req;
  if (!readBody(c, req)) return;
  auto t = lookup(c, db_, logger_, id);
  if (!t) return;

  // Admission before any row is written; released on every way out below.
  {
    // Check and increment sit under one lock; apart, two requests could both take the last slot.
    std::lock_guard lock(runs_->cancelMu);
    if (runs_->reserved >= kMaxConcurrentAgentRuns) {
      response::ErrorResponse(c, 503, kCodeServer, std::string(kRunsAtLimitMessage));
      return;
    }
    ++runs_->reserved;
  }
  // Covers only the way out before the cancel function is registered; from there on finish does
  // the job. Exactly one of the two may run for each admitted run, as both lower the count.
  auto release = [runs = runs_] {
    std::lock_guard lock(runs->cancelMu);
    --runs->reserved;
  };

  const std::string task_id = "run-" + NewUUID();
  const Time now = Time::Now();
  storage::AgentRunRecordRow record;
  record.task_id = task_id;
  record.agent_id = id;
  record.agent_name = t->name;
  record.status = "running";
  record.input = req.instruction;
  record.created_at = now;
  record.updated_at = now;
  // Written before the task starts, so the task's later update has a row to fill and the id can be
  // queried as soon as the client has it.
  if (runRepo_) {
    if (auto st = runRepo_->Create(c.Context(), &record); !st) {
      release();
      logger_.Warn("创建 agent_runs 记录失败", {logging::F("task_id", task_id), logging::F("error", st.error().message())});
      response::ErrorResponse(c, 500, kCodeServer, "创建运行记录失败: " + st.error().message());
      return;
    }
  }

  std::vector<fc::FCToolDef> tools;
  // A list in the request replaces the template's list, it does not add to it. Without use_tools
  // the run gets none.
  if (req.use_tools) tools = FilterToolDefs(allToolDefs_, req.tools.empty() ? listOf(t->tools) : req.tools);

  SubagentSpec spec;
  spec.role = t->name;
  spec.system_prompt = t->system_prompt;
  spec.task = req.instruction;
  spec.tools = tools;
  spec.timeout = kAgentRunTimeout;

  // The run belongs to the process, not to the request that started it.
  TaskGroup& group = tasks();
  auto [run_ctx, cancel] = WithCancel(group.context());
  {
    // Registered before the task starts: a task that ended at once would otherwise erase nothing,
    // and the entry added afterwards would stay.
    std::lock_guard lock(runs_->cancelMu);
    runs_->cancelFuncs[task_id] = cancel;
  }
  // Drops the entry and frees the slot under one lock, so no reader sees one without the other. It
  // captures the shared state, not the handler.
  auto finish = [runs = runs_, task_id] {
    std::lock_guard lock(runs->cancelMu);
    runs->cancelFuncs.erase(task_id);
    --runs->reserved;
  };

  // Local copies keep the task from reaching through this, so it does not depend on the handler
  // still being there.
  auto exec = subagentExec_;
  auto repo = runRepo_;
  auto log = logger_;
  TaskGroup* group_ptr = &group;
  // The context handed in by the group is ignored in favour of run_ctx, which ends with the
  // group's context and also through cancel.
  auto started = group.Go("agent-run-" + task_id, [=, ctx = run_ctx](const Context&) mutable {
    // The destructor calls finish on every way out of the task, early returns and exceptions
    // included.
    struct onExit {
      std::function<void()> fn;
      ~onExit() { fn(); }
    } guard{finish};
    // The steady clock is not moved by changes to the system time, so the duration cannot turn
    // negative.
    const auto t0 = std::chrono::steady_clock::now();
    auto result = exec->Run(ctx, spec);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Both tests are needed: a cancel by a client ends the context as well, but the group is then
    // not stopped and the run is recorded as cancelled.
    if (ctx.Done() && group_ptr->Stopped()) return;  // the orderly stop: the next start ends the row
    storage::AgentRunRecordRow out = record;
    out.duration_ms = elapsed;
    // Checked before the result, so a cancelled run is recorded as such even if the executor still
    // returned something; that output is not kept.
    if (ctx.Done()) {
      out.status = "cancelled";
    } else if (!result) {
      out.status = "failed";
      out.error = result.error().message();
    } else {
      // Without a final output the partial one is stored, so what a run had produced before it
      // broke off is not lost.
      out.output = result->output.empty() ? result->partial_result : result->output;
      out.tokens_in = result->tokens_in;
      out.tokens_out = result->tokens_out;
      out.status = mapSubagentStatus(*result);
      out.error = result->error;
    }
    if (!repo) return;
    // A fresh limit: the run's own context may have ended.
    auto [wctx, wcancel] = WithTimeout(Context::Background(), kAgentRunWriteTimeout);
    if (auto st = repo->UpdateResult(wctx, task_id, out); !st) {
      log.Warn("回填 agent_runs 结果失败", {logging::F("task_id", task_id), logging::F("error", st.error().message())});
    }
    wcancel();
  });
  if (!started) {
    // Stopping: nothing will run; the row stays for the next start to end.
    finish();
    cancel();
    response::ErrorResponse(c, 503, kCodeServer, "Agent 执行器未就绪");
    return;
  }
  logger_.Info("启动专家智能体运行",
               {logging::F("task_id", task_id), logging::F("agent_id", id), logging::F("agent_name", t->name),
                logging::F("use_tools", req.use_tools), logging::F("tools_count", static_cast<int64_t>(tools.size()))});
  response::SuccessResponse(c, Json{{"task_id", task_id}, {"agent_id", id}, {"status", "running"}});
}

void AgentLiteHandler::ListRuns(net::Request& c) {
  const std::string id = idParam(c);
  if (id.empty()) return;
  if (!runRepo_) {
    response::ErrorResponse(c, 503, kCodeServer, "运行记录仓储未就绪");
    return;
  }
  // Needs only the repository, not db_; 20 rows are asked for unless the query says otherwise.
  auto runs = runRepo_->ListByAgent(c.Context(), id, getQueryInt(c, "limit", 20));
  if (!runs) {
    logger_.Warn("查询运行历史失败", {logging::F("agent_id", id), logging::F("error", runs.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "查询运行历史失败: " + runs.error().message());
    return;
  }
  Json list = Json::array();
  for (const auto& r : *runs) list.push_back(ToJson(r));
  const auto total = static_cast<int64_t>(list.size());
  response::SuccessResponse(c, Json{{"runs", std::move(list)}, {"total", total}});
}

// A run still going is found too, with the "running" status of its first write, so clients can
// poll here until it changes.
void AgentLiteHandler::GetRunResult(net::Request& c) {
  const std::string task_id = c.Param("taskId");
  if (task_id.empty()) {
    response::ErrorResponse(c, 400, kCodeBadRequest, "缺少 taskId 参数");
    return;
  }
  if (!runRepo_) {
    response::ErrorResponse(c, 503, kCodeServer, "运行记录仓储未就绪");
    return;
  }
  auto run = runRepo_->GetByTaskID(c.Context(), task_id);
  if (!run) {
    logger_.Warn("查询运行记录失败", {logging::F("task_id", task_id), logging::F("error", run.error().message())});
    response::ErrorResponse(c, 500, kCodeServer, "查询运行记录失败: " + run.error().message());
    return;
  }
  if (!run->has_value()) {
    response::ErrorResponse(c, 404, kCodeNotFound, "运行记录不存在: " + task_id);
    return;
  }
  response::SuccessResponse(c, ToJson(**run));
}

// Works in two steps: signal the live task, then mark the row. An id with no live task is no
// error; the first step then does nothing and the second touches only a row that still says
// "running".
void AgentLiteHandler::CancelRun(net::Request& c) {
  const std::string task_id = c.Param("taskId");
  if (task_id.empty()) {
    response::ErrorResponse(c, 400, kCodeBadRequest, "缺少 taskId 参数");
    return;
  }
  {
    std::lock_guard lock(runs_->cancelMu);
    // Called with the lock held so that finish cannot erase the entry meanwhile. The cancel
    // function must therefore not take this mutex itself.
    if (auto it = runs_->cancelFuncs.find(task_id); it != runs_->cancelFuncs.end()) it->second();
  }
  // Only a run still going is marked: a finished run keeps its real outcome.
  if (db_ && runRepo_) {
    auto r = db_->Exec(c.Context(),
                       "UPDATE agent_runs SET status = 'cancelled', updated_at = ? WHERE task_id = ? AND status = "
                       "'running'",
                       {Time::Now(), task_id});
    // Only logged: the signal has been given by now, and a live task records the cancellation
    // itself when it ends.
    if (!r) {
      logger_.Warn("更新运行状态为 cancelled 失败",
                   {logging::F("task_id", task_id), logging::F("error", r.error().message())});
    }
  }
  response::SuccessResponse(c, Json{{"task_id", task_id}, {"status", "cancelled"}});
}

// Paths are relative to the group. Each lambda holds its own shared pointer, so the handler lives
// as long as the routes do.
void MountAgentRoutes(net::RouterGroup& g, const std::shared_ptr<AgentLiteHandler>& h) {
  g.GET("", [h](net::Request& c) { h->List(c); });
  g.POST("", [h](net::Request& c) { h->Create(c); });
  g.GET("/:id", [h](net::Request& c) { h->Get(c); });
  g.PUT("/:id", [h](net::Request& c) { h->Update(c); });
  g.DELETE("/:id", [h](net::Request& c) { h->Delete(c); });
  g.POST("/:id/run", [h](net::Request& c) { h->Run(c); });
  g.GET("/:id/runs", [h](net::Request& c) { h->ListRuns(c); });
  g.GET("/:id/run/:taskId", [h](net::Request& c) { h->GetRunResult(c); });
  g.POST("/:id/run/:taskId/cancel", [h](net::Request& c) { h->CancelRun(c); });
}

}  // namespace tovarin::agent::handler
