/*
 * Keeps background agent tasks in agent_tasks and answers questions about what a task left behind.
 * Both status updates share one private routine, which first appends a result to the progress log
 * and then builds a single UPDATE; progress notes go through the same append step. The private
 * routines rely on their public callers to have checked the database handle. The last part touches
 * no table: it turns a claimed path into candidate paths under the sandbox root and looks at the
 * files on disk.
 */
#include "storage/agent_task_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

// Shared by the INSERT and both task reads. Create binds fifteen values in exactly this order,
// while FromRow looks them up by name.
constexpr const char* kColumns =
    "task_id, conversation_id, parent_task_id, task_type, status, model, account_id, title, progress_json, "
    "tokens_in, tokens_out, cost_points, error, created_at, updated_at";

agent::AgentTask FromRow(const Row& r) {
  agent::AgentTask t;
  t.task_id = r.Text("task_id");
  t.conversation_id = r.Text("conversation_id");
  t.parent_task_id = r.Text("parent_task_id");
  t.task_type = r.Text("task_type");
  t.status = r.Text("status");
  t.model = r.Text("model");
  t.account_id = r.Text("account_id");
  t.title = r.Text("title");
  t.progress_json = r.Text("progress_json");
  t.tokens_in = r.Int("tokens_in");
  t.tokens_out = r.Int("tokens_out");
  t.cost_points = r.Int("cost_points");
  t.error = r.Text("error");
  t.created_at = r.TimeOf("created_at");
  t.updated_at = r.TimeOf("updated_at");
  return t;
}

}  // namespace

std::shared_ptr<AgentTaskRepository> NewAgentTaskRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<AgentTaskRepository>(std::move(db), std::move(logger));
}

Status AgentTaskRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::AgentTasks(), true);
}

// Unset times are written back into the caller's task before the INSERT. The status gets no
// default and is stored as given.
Status AgentTaskRepository::Create(const Context& ctx, agent::AgentTask* task) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!task) return Fail("agent_tasks: task is nil");
  const Time t_now = now();
  if (task->created_at.IsZero()) task->created_at = t_now;
  if (task->updated_at.IsZero()) task->updated_at = t_now;
  auto r = db_->Exec(
      ctx, fmt::format("INSERT INTO agent_tasks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns),
      {task->task_id, task->conversation_id, task->parent_task_id, task->task_type, task->status, task->model,
       task->account_id, task->title, task->progress_json, task->tokens_in, task->tokens_out, task->cost_points,
       task->error, task->created_at, task->updated_at});
  if (!r) {
    log_.Warn("agent_tasks: create failed", {F("task_id", task->task_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

// Reads the stored JSON array, adds one entry and writes the whole array back, all in one
// transaction so that the write stays tied to the read it builds on. An unknown task id ends in
// success with nothing written.
Status AgentTaskRepository::appendEntryLocked(const Context& ctx, const std::string& task_id, taskProgressEntry entry) {
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    TOVARIN_ASSIGN_OR_RETURN(const auto row,
                             tx.QueryRow(ctx, "SELECT progress_json FROM agent_tasks WHERE task_id = ?", {task_id}));
    if (!row) return Ok();  // no such task: nothing to append to
    std::vector<taskProgressEntry> entries;
    if (const std::string text = row->Text(size_t{0}); !text.empty()) {
      auto decoded = FromJsonText<std::vector<taskProgressEntry>>(text);
      // When the text cannot be decoded, entries stays empty, so the UPDATE below replaces the old
      // text with an array holding just the new entry.
      if (decoded) {
        entries = std::move(*decoded);
      } else {
        log_.Warn("agent_tasks: progress_json 解析失败，重建进度数组",
                  {F("task_id", task_id), logging::Err(decoded.error())});
      }
    }
    // The entry is stamped here, whatever ts the caller passed; going to the back keeps the log
    // oldest first.
    entry.ts = now().UTC();
    entries.push_back(std::move(entry));
    TOVARIN_TRY(tx.Exec(ctx, "UPDATE agent_tasks SET progress_json = ?, updated_at = ? WHERE task_id = ?",
                        {Dump(ToJson(entries)), now(), task_id}));
    return Ok();
  });
}

Status AgentTaskRepository::AppendProgress(const Context& ctx, const std::string& task_id, const std::string& summary) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return appendEntryLocked(ctx, task_id,
                           taskProgressEntry{.ts = {}, .kind = "progress", .summary = summary, .detail = {}});
}

// Does the work of both public status updates and returns the number of rows changed. A null
// `from` means the former status does not matter; a null outcome leaves error, tokens and cost
// untouched.
Result<int64_t> AgentTaskRepository::updateStatus(const Context& ctx, const std::string& task_id,
                                                  const std::vector<std::string>* from, const std::string& status,
                                                  const agent::TaskOutcome* outcome) {
  if (outcome && !outcome->result.empty()) {
    taskProgressEntry e{.ts = {}, .kind = "result", .summary = outcome->result, .detail = {}};
    // With a clean summary "done" and a long result, the entry has "done" as summary and the long
    // text as detail. Without one, the result itself is the summary and detail stays empty.
    if (!outcome->clean_summary.empty()) {
      e.summary = outcome->clean_summary;
      e.detail = outcome->result;
    }
    // The result entry is its own step: a failure here still lets the
    // status change through.
    if (auto st = appendEntryLocked(ctx, task_id, std::move(e)); !st) {
      log_.Warn("agent_tasks: 追加终态结果到 progress_json 失败（状态仍回写）",
                {F("task_id", task_id), logging::Err(st.error())});
    }
  }
  // The SQL text and args grow side by side, and the placeholders are positional: a clause added
  // to one needs its value added to the other at the same point.
  std::string sql = "UPDATE agent_tasks SET status = ?, updated_at = ?";
  Args args{status, now()};
  if (outcome) {
    if (!outcome->error.empty()) {
      sql += ", error = ?";
      args.emplace_back(outcome->error);
    }
    // Unlike the error text, these figures are written even when zero, so an outcome with default
    // figures resets the stored ones.
    sql += ", tokens_in = ?, tokens_out = ?, cost_points = ?";
    args.emplace_back(outcome->tokens_in);
    args.emplace_back(outcome->tokens_out);
    args.emplace_back(outcome->cost_points);
  }
  Where where;
  where.And("task_id = ?", {task_id});
  if (from) where.And(InList("status", *from));
  sql += where.SQL();
  // The WHERE values must come after the SET values, as their placeholders do: status, time,
  // optional error, three figures, then task id and the former statuses.
  for (const auto& a : where.args()) args.push_back(a);
  TOVARIN_ASSIGN_OR_RETURN(const auto r, db_->Exec(ctx, sql, args));
  return r.rows_affected;
}

// Sets the status whatever it was before. The row count is dropped, so an unknown task id still
// gives Ok; UpdateStatusIfLive is the variant that reports it.
Status AgentTaskRepository::UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status,
                                         const agent::TaskOutcome* outcome) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = updateStatus(ctx, task_id, nullptr, status, outcome);
  if (!r) {
    log_.Warn("agent_tasks: update status failed",
              {F("task_id", task_id), F("status", status), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

// The former status is tested inside the UPDATE itself, not by an earlier read, so no other change
// can slip in between test and write. A result of 0 means the task is unknown or its status was
// not in `from`.
Result<int64_t> AgentTaskRepository::UpdateStatusIfLive(const Context& ctx, const std::string& task_id,
                                                        const std::vector<std::string>& from, const std::string& status,
                                                        const agent::TaskOutcome* outcome) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = updateStatus(ctx, task_id, &from, status, outcome);
  if (!r) {
    log_.Warn("agent_tasks: update status if live failed",
              {F("task_id", task_id), F("status", status), logging::Err(r.error())});
  }
  return r;
}

Result<std::optional<agent::AgentTask>> AgentTaskRepository::Get(const Context& ctx, const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row =
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM agent_tasks WHERE task_id = ? LIMIT 1", kColumns), {task_id});
  if (!row) {
    log_.Warn("agent_tasks: get failed", {F("task_id", task_id), logging::Err(row.error())});
    return Fail(row.error());
  }
  // Two layers are unwrapped: the outer one is query failure, handled above, and the inner one is
  // a missing row, which is a success with an empty optional.
  if (!*row) return std::optional<agent::AgentTask>();
  return std::optional<agent::AgentTask>(FromRow(**row));
}

Result<agent::TaskList> AgentTaskRepository::List(const Context& ctx, const agent::TaskListFilter& filter) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  if (!filter.status.empty()) where.And("status = ?", {filter.status});
  if (!filter.conversation_id.empty()) where.And("conversation_id = ?", {filter.conversation_id});
  where.And(AccountScopeFor(filter.account_id));

  agent::TaskList out;
  // The count uses the same conditions as the page query but no limit or offset, so total can
  // exceed the number of tasks returned.
  auto total = db_->QueryInt(ctx, "SELECT COUNT(*) FROM agent_tasks" + where.SQL(), where.args());
  if (!total) {
    log_.Warn("agent_tasks: list count failed", {logging::Err(total.error())});
    return Fail(total.error());
  }
  out.total = *total;
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM agent_tasks{} ORDER BY created_at DESC LIMIT ? OFFSET ?", kColumns, where.SQL()),
      where.ArgsWith({ClampLimit(filter.limit, 50, 200), ClampOffset(filter.offset)}));
  if (!rows) {
    log_.Warn("agent_tasks: list failed", {logging::Err(rows.error())});
    return Fail(rows.error());
  }
  out.tasks.reserve(rows->size());
  for (const auto& r : *rows) out.tasks.push_back(FromRow(r));
  return out;
}

// Closes tasks left over from an earlier process. It takes running and pending rows without asking
// who owns them, so it has to run before this process starts tasks of its own.
Result<int64_t> AgentTaskRepository::MarkInterruptedOnStartup(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  int64_t total = 0;
  // One pass for each former status lets the error text name it. A row changed in the first pass
  // is "interrupted" by the second, so none is counted twice. The passes are separate statements:
  // if the second fails, the caller gets the error and not the first pass's count.
  for (std::string_view former : {agent::kTaskRunning, agent::kTaskPending}) {
    auto r = db_->Exec(ctx, "UPDATE agent_tasks SET status = ?, error = ?, updated_at = ? WHERE status = ?",
                       {agent::kTaskInterrupted,
                        fmt::format("进程重启，任务被标记为 interrupted（原状态 {}；执行上下文已随进程丢失，无法重试，"
                                    "需要重新发起）",
                                    former),
                        now(), former});
    if (!r) {
      log_.Warn("agent_tasks: mark interrupted on startup failed", {logging::Err(r.error())});
      return Fail(r.error());
    }
    total += r->rows_affected;
  }
  if (total > 0) log_.Info("agent_tasks: 重启恢复——遗留 running 任务已标记 interrupted", {F("count", total)});
  return total;
}

Result<agent::SubagentUsage> AgentTaskRepository::SumSubagentUsageSince(const Context& ctx,
                                                                        const std::string& conversation_id,
                                                                        const Time& since) {
  // An aggregate without GROUP BY gives one row even when nothing matches, and COALESCE turns the
  // NULL of an empty SUM into 0. A conversation with no calls therefore yields 0, 0, 0 and not an
  // error.
  if (!db_) return Fail(ErrDBNotInitialized());
  // Stored times and the bound compare as text; Arg writes both in one zone.
  auto row = db_->First(ctx,
                        "SELECT COUNT(*), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) "
                        "FROM llm_token_usage_log WHERE conversation_id = ? AND created_at >= ?",
                        {conversation_id, since});
  if (!row) {
    log_.Warn("agent_tasks: SumSubagentUsageSince 查询失败（fail-open）",
              {F("conversation_id", conversation_id), logging::Err(row.error())});
    return Fail(row.error());
  }
  // Read by position, so this order must follow the SELECT list: calls, prompt tokens, completion
  // tokens.
  return agent::SubagentUsage{row->Int(size_t{0}), row->Int(size_t{1}), row->Int(size_t{2})};
}

// Counts over whole tables by creation time alone, with no condition on task, conversation or
// account. The first failing count ends the call, and no partial figures are returned.
Result<agent::SideEffectCounts> AgentTaskRepository::SideEffectCountsSince(const Context& ctx, const Time& since) {
  if (!db_) return Fail(ErrDBNotInitialized());
  agent::SideEffectCounts out;
  const Arg bound(since);
  // A placeholder cannot stand for a table name, so the names are formatted into the SQL; they
  // come from this fixed list only.
  const std::pair<const char*, int64_t*> counts[] = {
      {"kanban_tasks", &out.kanban_tasks}, {"goals", &out.goals}, {"chat.artifacts", &out.artifacts}};
  for (const auto& [table, slot] : counts) {
    TOVARIN_ASSIGN_OR_RETURN(
        *slot, db_->QueryInt(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE created_at >= ?", table), {bound}));
  }
  return out;
}

// ---- the sandbox file check --------------------------------------------------------------

namespace {

// A drive path ("C:/x") or a UNC path ("//host/share"), backslashes already
// turned into slashes.
bool IsWindowsAbsolute(std::string_view p) {
  // The slash after the colon is required: "C:/x" matches, "C:x" does not.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && p[2] == '/') {
    return true;
  }
  // The shortest match is "//h/s", five characters. "//host/" has no share and "///x/y" no host,
  // so neither counts as a UNC path.
  if (p.size() < 5 || !p.starts_with("//") || p[2] == '/') return false;
  const size_t host_end = p.find('/', 2);
  return host_end != std::string_view::npos && host_end + 1 < p.size() && p[host_end + 1] != '/';
}

// Splits on either kind of slash and drops empty parts: "/srv//box/" gives "srv" and "box".
std::vector<std::string> SplitSegments(std::string_view root) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : root) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next segment is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Lists the paths a claim may mean, in the order to try them: the claim under the root, then the
// claim without leading segments that repeat the root's tail. For root "/data/sandbox" and claim
// "sandbox/a.txt" these are "/data/sandbox/sandbox/a.txt" and "/data/sandbox/a.txt". The root
// should arrive already cleaned, because candidates are compared with it as text.
Result<std::vector<std::string>> sandboxPathCandidates(const std::string& root, const std::string& rel_path) {
  const std::string claim = TrimSpace(ReplaceAll(rel_path, "\\", "/"));
  if (claim.empty()) return Fail("空路径");
  if (IsWindowsAbsolute(claim)) return Fail(Errorf("拒绝绝对路径: {}", rel_path));

  // A claim such as "/a.txt" is thus taken as relative to the root. The view points into claim,
  // which must outlive it.
  std::string_view trimmed = claim;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::vector<std::string> segments = Split(trimmed, "/");
  const std::vector<std::string> root_segments = SplitSegments(root);
  // The closing slash keeps a sibling out: "/data/box2/a" starts with "/data/box" but not with
  // "/data/box/".
  const std::string prefix = root.ends_with('/') ? root : root + "/";

  std::vector<std::string> out;
  auto add = [&](size_t skip) -> Status {
    std::string joined;
    for (size_t i = skip; i < segments.size(); ++i) {
      if (i > skip) joined += '/';
      joined += segments[i];
    }
    // Cleaning comes before the test because "a/../../x" shows its escape only once reduced to
    // "../x".
    const std::string cleaned = persistence::detail::CleanPath(joined);
    if (cleaned == ".." || cleaned.starts_with("../")) return Fail(Errorf("路径越出沙箱根: {}", rel_path));
    std::string candidate = persistence::detail::JoinPath({root, cleaned});
    // "." is the root itself, which lacks the prefix's closing slash and so is exempt.
    if (cleaned != "." && !candidate.starts_with(prefix)) return Fail(Errorf("路径越出沙箱根: {}", rel_path));
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    return Ok();
  };

  TOVARIN_TRY(add(0));
  // Tries the longest repeated tail first and stops at the first match, so at most one more
  // candidate is added. Ending at 1 also keeps the unsigned k from wrapping below zero.
  for (size_t k = root_segments.size(); k >= 1; --k) {
    if (k >= segments.size()) continue;  // at least one claimed segment must remain
    bool match = true;
    for (size_t i = 0; i < k && match; ++i) {
      // Compares with the last k root segments, ignoring case: for three root segments and k = 2,
      // indexes 1 and 2.
      match = EqualFold(segments[i], root_segments[root_segments.size() - k + i]);
    }
    if (match) {
      // A refusal here fails the whole claim although the first candidate passed: "sandbox/../x"
      // under "/data/sandbox" becomes "../x" once "sandbox" is skipped.
      TOVARIN_TRY(add(k));
      break;
    }
  }
  return out;
}

Result<bool> AgentTaskRepository::SandboxFileWrittenSince(const Context&, const std::string& rel_path,
                                                          const Time& since) {
  const std::string raw_root = persistence::ResolveSandboxRoot();
  if (TrimSpace(raw_root).empty()) return Fail("sandbox root 未解析");
  const std::string root = persistence::detail::CleanPath(raw_root);
  TOVARIN_ASSIGN_OR_RETURN(const auto candidates, sandboxPathCandidates(root, rel_path));
  // The first candidate that is a regular file with content decides the answer, even if it is too
  // old; later ones are not tried then.
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Copied at once, since the calls made while building the message could change errno.
      const int err = errno;
      // Absence just moves on to the next candidate. Other failures, such as a denied permission,
      // are returned as errors so they are not mistaken for a missing file.
      if (err == ENOENT) continue;
      return Fail(Errorf("stat {}: stat {}: {}", rel_path, path, std::generic_category().message(err)));
    }
    // Only a regular file with content counts (links are followed): an
    // empty file or a folder says nothing about the claim.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const Time modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A file modified exactly at `since` counts as written.
    return !modified.Before(since);
  }
  return false;
}

}  // namespace tovarin::storage
