/*
 * Exercises the task repository against the database the fixture provides, then the sandbox path
 * rules on plain strings, and the file check on real files in a temporary folder. Most tests store
 * rows through Create, call one method, and read the row back through Get, so what is judged is
 * the stored state and not just the returned status. Where the repository has no way to make the
 * needed rows, they are put in by raw SQL. Log lines count as results too: a capture shared with
 * the repository's logger lets tests search for the exact text.
 */
#include "storage/agent_task_repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/env.hpp"
#include "common/record.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/goal_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using agent::AgentTask;
using agent::TaskOutcome;

// Fixture for the tests that need a migrated agent_tasks table. The helpers below build a task,
// read it back and decode its progress log.
class AgentTasks : public testing::DBFixture {
 protected:
  // The base set-up comes first because it supplies db_, and the capture must exist before the
  // logger that writes to it. A failed migration is fatal here, so googletest skips the test body.
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewAgentTaskRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }

  // Leaves the times unset, so Create stamps them and writes them back into the caller's object.
  // Later comparisons with t.updated_at depend on that.
  AgentTask Make(std::string id, std::string status = "running", std::string account = "") {
    AgentTask t;
    t.task_id = std::move(id);
    t.conversation_id = "conv-1";
    t.task_type = "worker";
    t.status = std::move(status);
    t.account_id = std::move(account);
    return t;
  }
  // A missing row is recorded as a failure and an empty task is returned, so the caller's own
  // comparisons still run instead of dereferencing nothing.
  AgentTask Stored(const std::string& id) {
    auto t = repo_->Get(Context(), id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : AgentTask{};
  }
  // Meant for a task that has at least one entry; tests that expect no log compare progress_json
  // with the empty string instead.
  std::vector<taskProgressEntry> Log(const std::string& id) {
    auto entries = FromJsonText<std::vector<taskProgressEntry>>(Stored(id).progress_json);
    EXPECT_TRUE(entries) << Stored(id).progress_json;
    return entries ? *entries : std::vector<taskProgressEntry>{};
  }

  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<AgentTaskRepository> repo_;
};

// Runs each outcome against a fresh task whose error text and figures are already filled, so that
// "kept", "replaced" and "written as zero" can be told apart.
TEST_F(AgentTasks, OutcomeRules) {
  struct Case {
    const char* what;
    TaskOutcome outcome;
    std::string want_error;
    size_t want_entries;
    std::string want_summary;
    std::string want_detail;
  };
  // The three strings of an outcome are error, result and clean_summary, in that order. Only a
  // result creates a log entry: with a clean summary the entry's summary is "short" and its detail
  // "full result"; without one the result itself becomes the summary and the detail stays empty.
  const Case cases[] = {
      {"empty error keeps the stored text, zero tokens are written", {"", "", "", 0, 0, 0}, "old error", 0, "", ""},
      {"an error replaces the text", {"boom", "", "", 7, 8, 9}, "boom", 0, "", ""},
      {"clean summary and result make one entry",
       {"", "full result", "short", 1, 2, 3},
       "old error",
       1,
       "short",
       "full result"},
      {"a result alone is the summary", {"", "just result", "", 1, 2, 3}, "old error", 1, "just result", ""},
      {"a clean summary without result adds nothing", {"", "", "short", 1, 2, 3}, "old error", 0, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case, t-0 to t-4, because the log is append-only and entries from one case
    // would otherwise show up in the next.
    AgentTask t = Make("t-" + std::to_string(n++));
    t.error = "old error";
    // Starting from 5 makes the first case meaningful: its zeros must overwrite the stored
    // figures, where an update that skipped zeros would leave 5.
    t.tokens_in = t.tokens_out = t.cost_points = 5;
    ASSERT_TRUE(repo_->Create(Context(), &t));
    ASSERT_TRUE(repo_->UpdateStatus(Context(), t.task_id, "succeeded", &c.outcome)) << c.what;
    AgentTask got = Stored(t.task_id);
    EXPECT_EQ(got.status, "succeeded") << c.what;
    EXPECT_EQ(got.error, c.want_error) << c.what;
    EXPECT_EQ(got.tokens_in, c.outcome.tokens_in) << c.what;
    EXPECT_EQ(got.tokens_out, c.outcome.tokens_out) << c.what;
    EXPECT_EQ(got.cost_points, c.outcome.cost_points) << c.what;
    // Not strictly greater, since both stamps may fall on the same clock reading.
    EXPECT_GE(got.updated_at, t.updated_at) << c.what;
    if (c.want_entries == 0) {
      EXPECT_EQ(got.progress_json, "") << c.what;
      continue;
    }
    auto entries = Log(t.task_id);
    ASSERT_EQ(entries.size(), c.want_entries) << c.what;
    EXPECT_EQ(entries[0].kind, "result");
    EXPECT_EQ(entries[0].summary, c.want_summary) << c.what;
    EXPECT_EQ(entries[0].detail, c.want_detail) << c.what;
    // The detail key must be present exactly when there is a detail; this looks at the raw text
    // because a decoded entry shows an absent key and an empty one alike.
    EXPECT_EQ(got.progress_json.find("\"detail\"") != std::string::npos, !c.want_detail.empty()) << c.what;
  }

  // Without an outcome only the status moves.
  AgentTask plain = Make("plain");
  // A non-zero figure that must survive: a null outcome may not be treated as an outcome full of
  // zeros.
  plain.tokens_in = 4;
  ASSERT_TRUE(repo_->Create(Context(), &plain));
  ASSERT_TRUE(repo_->UpdateStatus(Context(), "plain", "cancelled", nullptr));
  EXPECT_EQ(Stored("plain").tokens_in, 4);
  EXPECT_TRUE(repo_->UpdateStatus(Context(), "no-such-task", "failed", nullptr));
}

// Checks the guard that keeps a late "failed" from overwriting a task that has already finished.
TEST_F(AgentTasks, UpdateStatusIfLiveMovesOnlyLiveTasks) {
  AgentTask done = Make("done", "succeeded");
  done.error = "";
  ASSERT_TRUE(repo_->Create(Context(), &done));
  AgentTask live = Make("live", "pending");
  ASSERT_TRUE(repo_->Create(Context(), &live));
  const std::vector<std::string> from = {"running", "pending"};
  TaskOutcome stalled{.error = "stalled", .result = {}, .clean_summary = {}};

  auto n = repo_->UpdateStatusIfLive(Context(), "done", from, "failed", &stalled);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  AgentTask after = Stored("done");
  EXPECT_EQ(after.status, "succeeded");
  EXPECT_EQ(after.error, "");
  // An unchanged stamp shows that the row was not written at all, which the status and error alone
  // would not prove.
  EXPECT_EQ(after.updated_at, done.updated_at);

  n = repo_->UpdateStatusIfLive(Context(), "live", from, "failed", &stalled);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Stored("live").status, "failed");
  EXPECT_EQ(Stored("live").error, "stalled");
  // An unknown id and a task that is no longer live give the same answer, 0 rows; a caller can't
  // tell them apart by the count.
  EXPECT_EQ(repo_->UpdateStatusIfLive(Context(), "missing", from, "failed", nullptr).value(), 0);
}

// Appending means reading the JSON array, adding to it and writing it back. If that were not one
// transaction, two threads could read the same array and the later write would drop the other's
// entry.
TEST_F(AgentTasks, ConcurrentAppendsLoseNoEntry) {
  AgentTask t = Make("busy");
  ASSERT_TRUE(repo_->Create(Context(), &t));
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and stays valid until the joins below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        EXPECT_TRUE(repo_->AppendProgress(Context(), "busy", fmt::format("{}-{}", i, j)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto entries = Log("busy");
  // 8 threads with 50 appends each must leave 400 entries.
  ASSERT_EQ(entries.size(), size_t{kThreads * kEach});
  std::set<std::string> seen;
  for (const auto& e : entries) {
    EXPECT_EQ(e.kind, "progress");
    EXPECT_EQ(e.ts.Offset(), 0);
    seen.insert(e.summary);
  }
  // Summaries such as "3-17" are unique, so equal sizes rule out a lost entry being hidden by one
  // stored twice.
  EXPECT_EQ(seen.size(), entries.size());
  // The stored ts is UTC with the "Z" suffix and no detail key.
  auto raw = ParseJson(Stored("busy").progress_json);
  ASSERT_TRUE(raw);
  EXPECT_TRUE((*raw)[0]["ts"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE((*raw)[0].contains("detail"));
  EXPECT_GT(Stored("busy").updated_at, t.updated_at);
}

// A damaged log must not block further progress: it is replaced by a new array holding just the
// appended entry, and the old content is gone.
TEST_F(AgentTasks, UnreadableLogIsRebuiltAndUnknownTaskIsNoError) {
  AgentTask t = Make("broken");
  t.progress_json = "{not json";
  ASSERT_TRUE(repo_->Create(Context(), &t));
  ASSERT_TRUE(repo_->AppendProgress(Context(), "broken", "after"));
  auto entries = Log("broken");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary, "after");
  // The rebuild has to leave exactly one log line that names the task, as it is the only sign that
  // earlier entries were dropped.
  EXPECT_EQ(capture_->Find({"progress_json 解析失败，重建进度数组", "broken"}).size(), 1u);

  AgentTask wrong_shape = Make("shape");
  // Well-formed JSON that still can't be decoded, because "yesterday" is no time. It takes the
  // same path as broken syntax, so entry "x" is discarded and one entry remains.
  wrong_shape.progress_json = R"([{"ts":"yesterday","kind":"progress","summary":"x"}])";
  ASSERT_TRUE(repo_->Create(Context(), &wrong_shape));
  ASSERT_TRUE(repo_->AppendProgress(Context(), "shape", "fresh"));
  EXPECT_EQ(Log("shape").size(), 1u);

  EXPECT_TRUE(repo_->AppendProgress(Context(), "nobody", "x"));
  // value() unwraps the Result, so what is tested as false is the optional inside: the call
  // succeeded and found nothing.
  EXPECT_FALSE(repo_->Get(Context(), "nobody").value());
}

// An account filter also returns rows that belong to no account, whether the column is empty or
// NULL, but not those of another account.
TEST_F(AgentTasks, ListScopesByAccountAndClampsPages) {
  const std::pair<const char*, const char*> rows[] = {{"a1-task", "a1"}, {"empty-task", ""}, {"a2-task", "a2"}};
  for (const auto& [id, account] : rows) {
    AgentTask t = Make(id, "running", account);
    ASSERT_TRUE(repo_->Create(Context(), &t));
  }
  AgentTask null_account = Make("null-task");
  ASSERT_TRUE(repo_->Create(Context(), &null_account));
  // Make can only give the account as text, so the NULL has to be set by SQL.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_tasks SET account_id = NULL WHERE task_id = 'null-task'"));

  // Collects the ids into a set, so these checks are about membership only; the order is checked
  // with the pages below.
  auto ids = [&](agent::TaskListFilter f) {
    auto page = repo_->List(Context(), f);
    EXPECT_TRUE(page);
    std::set<std::string> out;
    for (const auto& t : page->tasks) out.insert(t.task_id);
    return out;
  };
  EXPECT_EQ(ids({.account_id = "a1"}), (std::set<std::string>{"a1-task", "empty-task", "null-task"}));
  EXPECT_EQ(ids({}).size(), 4u);
  EXPECT_EQ(ids({.status = "pending"}).size(), 0u);

  // 250 more rows, created one second apart, for the paging bounds.
  ASSERT_TRUE(db_->Transaction(Context(), [&](Tx& tx) -> Status {
    // Rising creation times give newest-first a single right answer: bulk-249 leads and bulk-000
    // is last.
    const Time base = Time::Now().Add(std::chrono::hours(1));
    for (int i = 0; i < 250; ++i) {
      TOVARIN_TRY(tx.Exec(Context(),
                          "INSERT INTO agent_tasks (task_id, conversation_id, task_type, status, account_id, "
                          "created_at, updated_at) VALUES (?, 'conv-2', 'worker', 'succeeded', '', ?, ?)",
                          {fmt::format("bulk-{:03}", i), base.Add(std::chrono::seconds(i)), base}));
    }
    return Ok();
  }));
  struct PageCase {
    int64_t offset, limit;
    size_t want;
    std::string first;
  };
  // An offset of -5 counts as 0, and limits 0 and 500 become 50 and 200. Offset 10 skips bulk-249
  // to bulk-240, so the page begins at bulk-239; offset 249 leaves only the oldest row, although
  // 10 were asked for.
  const PageCase pages[] = {
      {-5, 0, 50, "bulk-249"}, {0, 500, 200, "bulk-249"}, {10, 3, 3, "bulk-239"}, {249, 10, 1, "bulk-000"}};
  for (const auto& p : pages) {
    auto page = repo_->List(Context(), {.conversation_id = "conv-2", .offset = p.offset, .limit = p.limit});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 250);
    ASSERT_EQ(page->tasks.size(), p.want) << p.offset << "/" << p.limit;
    EXPECT_EQ(page->tasks.front().task_id, p.first);
  }
}

// Running and pending tasks are both taken over, each with its own former status in the error,
// while a finished task is left alone.
TEST_F(AgentTasks, StartupRecoveryNamesTheFormerStatus) {
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "running"}, {"r2", "running"}, {"p1", "pending"}, {"s1", "succeeded"}}) {
    // r2 gets an account so that the test also shows recovery is not limited to tasks without one.
    AgentTask t = Make(id, status, id == "r2" ? "a1" : "");
    ASSERT_TRUE(repo_->Create(Context(), &t));
  }
  auto n = repo_->MarkInterruptedOnStartup(Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  for (const char* id : {"r1", "r2"}) {
    EXPECT_EQ(Stored(id).status, "interrupted");
    EXPECT_EQ(Stored(id).error,
              "进程重启，任务被标记为 interrupted（原状态 running；执行上下文已随进程丢失，无法重试，需要重新发起）");
  }
  EXPECT_NE(Stored("p1").error.find("原状态 pending"), std::string::npos);
  EXPECT_EQ(Stored("s1").status, "succeeded");
  // One line reports both statuses together: two running and one pending make the count 3.
  EXPECT_EQ(capture_->Find({"重启恢复——遗留 running 任务已标记 interrupted", "\"count\":3"}).size(), 1u);
  // A second run finds nothing left to change, so recovery may be repeated without touching the
  // rows again.
  EXPECT_EQ(repo_->MarkInterruptedOnStartup(Context()).value(), 0);
}

// The lower bound is inclusive: a row stamped exactly at `since` counts, one a millisecond earlier
// does not.
TEST_F(AgentTasks, AuditCountsStartAtSince) {
  // Needed for its migration, which sets up the goals table that the rows below go into and the
  // audit counts.
  auto goals = NewGoalRepository(db_, logging::Logger());
  ASSERT_TRUE(goals->AutoMigrate(Context()));
  const Time since = Time::Now().Add(std::chrono::minutes(-10));
  const Time before = since.Add(std::chrono::milliseconds(-1));
  // The bound is read in UTC by the caller: still compared as the same instant.
  const Time since_utc = since.UTC();
  for (const auto& [id, at] : std::vector<std::pair<std::string, Time>>{{"at", since}, {"old", before}}) {
    ASSERT_TRUE(
        db_->Exec(Context(), "INSERT INTO kanban_tasks (id, title, created_at) VALUES (?, 't', ?)", {"k-" + id, at}));
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO chat.artifacts (id, tenant_id, conversation_id, file_name, file_path, "
                          "created_at) VALUES (?, 'default', 'c', 'f', 'p', ?)",
                          {"a-" + id, at}));
  }
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO goals (id, user_id, objective, created_at) VALUES (?, 'u', 'o', ?)",
                        {"g-at", since}));
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO goals (id, user_id, objective, created_at) VALUES (?, 'u', 'o', ?)",
                        {"g-late", since.Add(std::chrono::seconds(1))}));
  auto counts = repo_->SideEffectCountsSince(Context(), since_utc);
  ASSERT_TRUE(counts) << counts.error().message();
  // Of the two kanban rows only k-at is counted and of the artifacts only a-at; both goals count,
  // one on the bound and one a second after it.
  EXPECT_EQ(counts->kanban_tasks, 1);
  EXPECT_EQ(counts->goals, 2);
  EXPECT_EQ(counts->artifacts, 1);

  // The ledger belongs to the model-call area: missing, the check fails open.
  ASSERT_TRUE(db_->Exec(Context(), "DROP TABLE IF EXISTS llm_token_usage_log"));
  auto missing = repo_->SumSubagentUsageSince(Context(), "conv", since);
  EXPECT_FALSE(missing);
  EXPECT_EQ(capture_->Find({"SumSubagentUsageSince 查询失败（fail-open）", "conv"}).size(), 1u);
  // A small stand-alone ledger with just the columns this test fills, made after the failing call
  // so that both situations are covered.
  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TABLE llm_token_usage_log (id integer PRIMARY KEY AUTOINCREMENT, "
                        "conversation_id TEXT NOT NULL DEFAULT '', prompt_tokens INTEGER NOT NULL DEFAULT 0, "
                        "completion_tokens INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL)"));
  // An empty ledger is a valid answer of zeros, unlike the missing table above. SQL's SUM over no
  // rows yields NULL, which must not reach the caller as an error.
  auto none = repo_->SumSubagentUsageSince(Context(), "conv", since);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->calls, 0);
  EXPECT_EQ(none->tokens_in, 0);
  // Only the first two rows match both conversation and time: 100 + 50 = 150 tokens in and 10 + 5
  // = 15 out. The third is a millisecond too early, the fourth belongs to another conversation.
  const std::tuple<const char*, int, int, Time> calls[] = {{"conv", 100, 10, since},
                                                           {"conv", 50, 5, since.Add(std::chrono::seconds(3))},
                                                           {"conv", 999, 99, before},
                                                           {"other", 7, 7, since}};
  for (const auto& [conv, in, out, at] : calls) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO llm_token_usage_log (conversation_id, prompt_tokens, completion_tokens, "
                          "created_at) VALUES (?, ?, ?, ?)",
                          {conv, in, out, at}));
  }
  auto usage = repo_->SumSubagentUsageSince(Context(), "conv", since_utc);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->calls, 2);
  EXPECT_EQ(usage->tokens_in, 150);
  EXPECT_EQ(usage->tokens_out, 15);
}

// A holder of the plain TaskRepository pointer discovers the extra abilities by dynamic_cast to a
// sibling base. That works only while the class inherits those interfaces publicly; dropping one
// would still compile here and give null at run time.
TEST_F(AgentTasks, OptionalAbilitiesAreFoundOnTheStore) {
  std::shared_ptr<agent::TaskRepository> store = repo_;
  EXPECT_NE(dynamic_cast<agent::statusConditionalUpdater*>(store.get()), nullptr);
  EXPECT_NE(dynamic_cast<agent::SubagentUsageSummarizer*>(store.get()), nullptr);
  EXPECT_NE(dynamic_cast<agent::TaskSandboxFileVerifier*>(store.get()), nullptr);
  EXPECT_NE(dynamic_cast<agent::TaskSideEffectVerifier*>(store.get()), nullptr);

  // Without a database the calls must return an error before touching the pointer.
  AgentTaskRepository no_db(nullptr, logging::Logger());
  AgentTask t = Make("x");
  EXPECT_EQ(no_db.Create(Context(), &t).error().message(), "db not initialized");
  EXPECT_EQ(no_db.List(Context(), {}).error().message(), "db not initialized");
  EXPECT_EQ(no_db.MarkInterruptedOnStartup(Context()).error().message(), "db not initialized");
}

// Works on strings alone, so the roots named here need not exist.
TEST(SandboxPathCandidates, OverlapWithTheRootGivesASecondCandidate) {
  auto c = sandboxPathCandidates("/r/data/sandbox", "sandbox/reports/a.md");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<std::string>{"/r/data/sandbox/sandbox/reports/a.md", "/r/data/sandbox/reports/a.md"}));
  // The overlap may span several folders and ignores case, but the first candidate keeps the
  // claim's own spelling, "Sandbox".
  c = sandboxPathCandidates("/r/data/sandbox", "data\\Sandbox\\x.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<std::string>{"/r/data/sandbox/data/Sandbox/x.txt", "/r/data/sandbox/x.txt"}));
  c = sandboxPathCandidates("/r/sandbox", "sandbox");  // one segment must remain: no overlap
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<std::string>{"/r/sandbox/sandbox"}));
  // Cleaning goes step by step: x, then ".." back to the root, then x and y, with the doubled and
  // trailing slashes dropped.
  c = sandboxPathCandidates("/r/sandbox", "x/./../x//y/");  // candidates are cleaned and kept once
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<std::string>{"/r/sandbox/x/y"}));
}

// Adds a real sandbox folder and a cut-off time to the repository fixture.
class SandboxFileCheck : public AgentTasks {
 protected:
  // The repository is built before the root is set, so the check has to look the root up when it
  // is called. The root ends in "data/Sandbox" with a capital S to exercise the case-blind
  // overlap, and the cut-off lies a minute back so that files written now count as new.
  void SetUp() override {
    AgentTasks::SetUp();
    root_ = files_.File("data/Sandbox");
    env_.Set("TOVARIN_HOME", files_.File("home"));
    env_.Set("TOVARIN_MCP_FILE_ROOT", root_);
    since_ = Time::Now().Add(std::chrono::minutes(-1));
  }
  // With `old`, the file's times are moved to an hour before the cut-off; otherwise it keeps the
  // time of writing. A failed assertion here ends only this helper, not the calling test.
  void Put(const std::string& rel, const std::string& text, bool old = false) {
    auto p = files_.Write("data/Sandbox/" + rel, text);
    if (old) {
      const Time t = since_.Add(std::chrono::hours(-1));
      timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
  }

  testutil::TempDir files_;
  ScopedEnv env_;
  std::string root_;
  Time since_;
};

TEST_F(SandboxFileCheck, ClaimsAgainstRealFiles) {
  Put("reports/a.md", "report");
  Put("x.md", "x");
  Put("empty.txt", "");
  Put("old.md", "old", true);
  // Together with the fresh report.md in the root this gives one claim two existing candidates.
  // The old one is tried first and decides, so the answer is false despite the fresh file.
  Put("Sandbox/report.md", "stale copy", true);
  Put("report.md", "fresh");
  // The counterpart: this first candidate is empty and is passed over, so hollow.md in the root
  // decides and the answer is true.
  Put("Sandbox/hollow.md", "");
  Put("hollow.md", "content");
  Put("folder/inner.txt", "inside");
  std::filesystem::create_symlink(root_ + "/x.md", root_ + "/link.md");

  struct Case {
    std::string claim;
    std::string error;  // "" when the call succeeds
    bool written = false;
  };
  // Refusals quote the claim as it was given, backslashes included. Leaving the root is judged on
  // the path text: "a/../x.md" passes although no folder "a" exists, while "a/../../x.md" climbs
  // one level too far.
  const Case cases[] = {
      {"   ", "空路径"},
      {"C:\\x.txt", "拒绝绝对路径: C:\\x.txt"},
      {"d:/x.txt", "拒绝绝对路径: d:/x.txt"},
      {"//host/share/x.txt", "拒绝绝对路径: //host/share/x.txt"},
      {"\\\\host\\share\\x.txt", "拒绝绝对路径: \\\\host\\share\\x.txt"},
      {"../x.md", "路径越出沙箱根: ../x.md"},
      {"a/../../x.md", "路径越出沙箱根: a/../../x.md"},
      {"/reports/a.md", "", true},       // a single leading slash is the root
      {"reports\\a.md", "", true},       // backslashes are separators
      {" reports/a.md ", "", true},      // blanks around are dropped
      {"sandbox/x.md", "", true},        // the root's last folder, in another case
      {"data/sandbox/x.md", "", true},   // two of the root's folders
      {"a/../x.md", "", true},           // dots inside the root
      {"link.md", "", true},             // a link to a file is followed
      {"empty.txt", "", false},          // zero bytes
      {"folder", "", false},             // a directory
      {"old.md", "", false},             // written before `since`
      {"missing.md", "", false},         // not there
      {"Sandbox/report.md", "", false},  // the first existing non-empty candidate decides
      {"Sandbox/hollow.md", "", true},   // an empty first candidate gives way to the next
  };
  for (const auto& c : cases) {
    auto r = repo_->SandboxFileWrittenSince(Context(), c.claim, since_);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.claim;
      EXPECT_EQ(r.error().message(), c.error) << c.claim;
    } else {
      ASSERT_TRUE(r) << c.claim << ": " << r.error().message();
      EXPECT_EQ(*r, c.written) << c.claim;
    }
  }

  // A file inside a folder that cannot be searched is an error, not an absence.
  if (geteuid() != 0) {
    // Skipped for the superuser, whom permission bits do not stop from searching the folder.
    ASSERT_EQ(chmod((root_ + "/folder").c_str(), 0), 0);
    auto r = repo_->SandboxFileWrittenSince(Context(), "folder/inner.txt", since_);
    // Restored before the assertions, because a failing ASSERT returns at once and would leave a
    // folder that can't be searched or emptied.
    chmod((root_ + "/folder").c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("stat folder/inner.txt: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace tovarin::storage
