/*
 * Connects the task tools and DAG runs to the task store and the sandbox files. The task_control
 * methods first resolve the user behind the conversation, then call the service and turn its
 * answer into Json or a readable failure. The DAG sink records a run's start and end, and reports
 * store trouble only in the log. The artifact provider reads the files a task produced, within one
 * limit per file and one for the whole answer.
 */
#include "app/task_adapters.hpp"

#include <fstream>

#include "common/text.hpp"
#include "common/time_layout.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// Reads at most limit bytes of the file; nullopt when it cannot be opened or
// read. The answer is cut back to a character boundary when the file is
// longer (a few bytes more are read so the character at the cut is whole).
std::optional<std::string> ReadBounded(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body(limit + 4, '\0');
  // A file shorter than the buffer ends the read with eofbit and failbit, which is normal here, so
  // only bad() counts as an error and gcount() gives the true length. With limit 10, a 10-byte
  // file comes back whole, while 14 bytes of a 20-byte file are read and then cut.
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  if (in.bad()) return std::nullopt;
  body.resize(static_cast<size_t>(in.gcount()));
  if (body.size() > limit) return CutBytes(body, limit);
  return body;
}

}  // namespace

// Finds the owner through the conversation id carried by the context, not through an argument. A
// success never holds an empty id: a failed query, a missing row and an empty column each end in a
// failure.
Result<std::string> resolveUserID(const Context& ctx, const storage::DBPtr& db, const logging::Logger* log) {
  const std::string conv_id = ctx.Text(ports::kConversationIDKey);
  if (conv_id.empty()) {
    return Fail("task_control 需在会话上下文中调用（ctx 无 conversation_id），无法校验任务归属");
  }
  if (!db) return Fail("task_control 会话属主解析失败: 数据库未就绪");
  auto row = db->QueryRow(ctx, "SELECT user_id FROM chat.sessions WHERE id = ?", {conv_id});
  if (!row) {
    if (log) log->Warn("TP78: task_control 会话属主解析失败", {F("conv_id", conv_id), logging::Err(row.error())});
    return Fail(Wrap(row.error(), "task_control 会话属主解析失败"));
  }
  std::string user_id = *row ? (*row)->Text(size_t{0}) : std::string();
  if (user_id.empty()) return Fail("task_control 会话不存在（conv=" + conv_id + "），无法校验任务归属");
  return user_id;
}

namespace {

// The service's failure as the tool shows it: the user text when the error
// is a known one, else the error itself.
Error taskControlFailure(const Error& err, const std::string& task_id) {
  auto [text, known] = agent::handler::TaskControlErrorText(err, task_id);
  return known ? Error::New(text) : err;
}

std::string wallClock(const Time& t) { return FormatLayout(t, kLayoutDateTime, ""); }

}  // namespace

Result<Json> taskControlProviderAdapter::List(const Context& ctx, const std::string&, const std::string& status,
                                              const std::string&, const std::string&) {
  // Only the success of the lookup matters here; the id is dropped, and the service gets the
  // account instead, which is empty when accountIDFn_ is unset.
  TOVARIN_TRY(resolveUserID(ctx, db_, log()));
  if (!svc()) return Fail("task_control 服务未就绪");
  const std::string account = accountIDFn_ ? accountIDFn_() : std::string();
  auto list = svc()->List(ctx, status, 50, 0, account);
  if (!list) return Fail(taskControlFailure(list.error(), ""));
  Json tasks = Json::array();
  for (const auto& t : list->tasks) {
    tasks.push_back(Json{{"task_id", t.task_id},
                         {"summary", t.title.empty() ? t.task_id : t.title},
                         {"task_type", t.task_type},
                         {"status", t.status},
                         {"conversation_id", t.conversation_id},
                         {"created_at", wallClock(t.created_at)},
                         {"updated_at", wallClock(t.updated_at)}});
  }
  // Elements of a braced list are evaluated left to right, so size() is read before tasks is moved
  // from; swapping the two pairs would count a moved-from array.
  return Json{{"count", static_cast<int64_t>(tasks.size())}, {"tasks", std::move(tasks)}};
}

Result<Json> taskControlProviderAdapter::Stop(const Context& ctx, const std::string& task_id, const std::string&) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string user, resolveUserID(ctx, db_, log()));
  if (!svc()) return Fail("task_control 服务未就绪");
  if (auto st = svc()->Stop(ctx, task_id, user); !st) return Fail(taskControlFailure(st.error(), task_id));
  return Json{{"task_id", task_id}, {"status", "cancelled"}, {"message", "停止信号已发出，任务将级联终止"}};
}

Result<Json> taskControlProviderAdapter::Instruct(const Context& ctx, const std::string& task_id, const std::string&,
                                                  const std::string& text) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string user, resolveUserID(ctx, db_, log()));
  if (!svc()) return Fail("task_control 服务未就绪");
  auto r = svc()->Instruct(ctx, task_id, user, text);
  if (!r) return Fail(taskControlFailure(r.error(), task_id));
  return Json{{"task_id", task_id},
              {"instruction_id", r->instruction_id},
              {"status", "pending"},
              {"message", "方向指令已投递，将在任务下一次推理前生效"}};
}

void dagTaskSinkAdapter::RecordDAGSubmitted(const std::string& task_id, const std::string& conversation_id,
                                            const std::string& parent_task_id) {
  if (!repo_) return;
  // Its own deadline: the caller's context may end with the request, and the
  // run must not wait on the store longer than this.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStoreTimeout);
  CancelGuard done(cancel);
  storage::agent::AgentTask task;
  task.task_id = task_id;
  task.conversation_id = conversation_id;
  // RecordDAGFinished later reads this link back from the stored row to find the parent of a
  // failed run.
  task.parent_task_id = parent_task_id;
  task.task_type = "task_decompose";
  task.status = "running";
  if (auto st = repo_->Create(ctx, &task); !st && logger_) {
    logger_->Warn("R2-DEF-K-04: 异步 DAG 提交落库失败（fail-open）", {F("task_id", task_id), logging::Err(st.error())});
  }
}

void dagTaskSinkAdapter::RecordDAGFinished(const std::string& task_id, const std::string& /*conversation_id*/,
                                           const std::string& status, const std::string& result_json,
                                           const std::string& error_message) {
  if (!repo_) return;
  // One deadline covers the status update, the read of the task and the update of its parent, so a
  // slow first call leaves less time for the others.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStoreTimeout);
  CancelGuard done(cancel);
  storage::agent::TaskOutcome outcome;
  outcome.result = result_json;
  outcome.error = error_message;
  // A failed write is logged without returning, so a failed run still goes on to mark its parent.
  if (auto st = repo_->UpdateStatus(ctx, task_id, status, &outcome); !st && logger_) {
    logger_->Warn("R2-DEF-K-04: 异步 DAG 终态回写失败（fail-open）",
                  {F("task_id", task_id), F("status", status), logging::Err(st.error())});
  }
  // Only a failure travels up the chain; a cancelled run leaves its parent alone.
  if (status != "failed") return;
  // The parent is not an argument, so it comes from the row stored at submission; a failed read, a
  // missing row or an empty parent ends the method quietly. Only the direct parent is updated, not
  // its own parent.
  auto task = repo_->Get(ctx, task_id);
  if (!task || !*task || (*task)->parent_task_id.empty()) return;
  const std::string parent = (*task)->parent_task_id;
  storage::agent::TaskOutcome parent_outcome;
  parent_outcome.error = "编排链执行失败：" + error_message;
  if (auto st = repo_->UpdateStatus(ctx, parent, "failed", &parent_outcome); !st && logger_) {
    logger_->Warn("TP161-D03: parent worker 状态联动失败（fail-open）", {F("parent", parent), logging::Err(st.error())});
  }
}

// The mode is set to "auto" first and the approval SSE is then removed from that result, so the
// returned context carries both changes, while ctx itself is taken by const reference.
Context workerCtxSanitizer(const Context& ctx) {
  return fc::approval::WithoutApprovalSSE(fc::approval::WithApprovalMode(ctx, "auto"));
}

std::vector<TaskArtifactBody> sandboxArtifactBodyProvider::ArtifactBodiesForTask(const Context& ctx,
                                                                                 const std::string& task_id) const {
  std::vector<TaskArtifactBody> out;
  if (!repo_ || task_id.empty()) return out;
  auto rows = repo_->ListBySourceTask(ctx, task_id, kMaxArtifacts);
  if (!rows) return out;
  size_t total = 0;
  for (const auto& row : *rows) {
    // Stopping here keeps the subtraction below from passing zero. With max_file_ 60 and
    // max_total_ 100, two 80-byte ASCII files give 60 and 40 bytes, and a third is not opened.
    if (total >= max_total_) break;
    if (row.file_path.empty()) continue;
    // A path that does not resolve or a file that cannot be read is skipped without using up the
    // budget, so the answer may hold fewer entries than there are rows.
    auto abs = persistence::resolveSandboxPath(row.file_path);
    if (!abs) continue;
    auto body = ReadBounded(*abs, std::min(max_file_, max_total_ - total));
    if (!body) continue;
    total += body->size();
    // The entry carries the path as stored in the row, not the resolved absolute one.
    out.push_back({row.file_path, std::move(*body)});
  }
  return out;
}

}  // namespace tovarin::app
