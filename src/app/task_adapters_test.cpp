// The root's task adapters over a migrated database: the conversation owner
// behind task control, the decomposition runs kept as tasks, the bodies of a
// task's files, and the context background workers run under.
#include "app/task_adapters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/env.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/session_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;
using storage::agent::AgentTask;

// Gives a test its own task repository over the database DBFixture sets up, and a logger that
// writes into cap_, so it can check both what a row says and what was or was not logged.
class TaskAdaptersTest : public storage::testing::DBFixture {
 protected:
  // Carries the conversation id and no user, so an owner returned by resolveUserID can only have
  // come from the stored session.
  Context InConversation(const std::string& conv) const {
    return Context().WithValue(ports::kConversationIDKey, conv);
  }
  void AddSession(const std::string& id, const std::string& user) {
    storage::Session s{.id = id, .tenant_id = "default", .user_id = user};
    ASSERT_TRUE(storage::NewSessionRepository(db_)->Create(Context(), &s));
  }
  // A failed read is reported here and then looks like a missing row, so dereference the result
  // directly only for an id already recorded.
  std::optional<AgentTask> Task(const std::string& id) {
    auto t = tasks_->Get(Context(), id);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }

  // The base set-up comes first because the repository is built on its db_; AutoMigrate must
  // succeed before a test writes a task.
  void SetUp() override {
    DBFixture::SetUp();
    tasks_ = storage::NewAgentTaskRepository(db_, logging::Logger());
    ASSERT_TRUE(tasks_->AutoMigrate(Context()));
  }

  // Declared before log_, whose initializer uses it: members are initialized in declaration order.
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_ = logging::NewCaptureLogger(cap_);
  std::shared_ptr<storage::AgentTaskRepository> tasks_;
};

TEST_F(TaskAdaptersTest, TheCallerIsTheConversationsOwnerOrNobody) {
  AddSession("c-own", "u-1");
  AddSession("c-blank", "");
  struct Case {
    Context ctx;
    std::string want;  // the user id, or the error text
  };
  // An absent and an empty conversation id get the same refusal. So do an unknown conversation and
  // one whose owner is empty: the text names the conversation but does not tell the two apart.
  const Case cases[] = {
      {Context(), "task_control 需在会话上下文中调用（ctx 无 conversation_id），无法校验任务归属"},
      {Context().WithValue(ports::kConversationIDKey, std::string()),
       "task_control 需在会话上下文中调用（ctx 无 conversation_id），无法校验任务归属"},
      {InConversation("c-404"), "task_control 会话不存在（conv=c-404），无法校验任务归属"},
      {InConversation("c-blank"), "task_control 会话不存在（conv=c-blank），无法校验任务归属"},
      {InConversation("c-own"), "u-1"},
  };
  for (const auto& c : cases) {
    auto got = resolveUserID(c.ctx, db_, &log_);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  // A store that cannot answer refuses too, and says so in the log.
  ASSERT_TRUE(db_->Close());
  // The same conversation resolved to u-1 in the loop above, so the closed database alone accounts
  // for this refusal.
  auto broken = resolveUserID(InConversation("c-own"), db_, &log_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("task_control 会话属主解析失败: ")) << broken.error().message();
  EXPECT_FALSE(cap_->Find({"TP78: task_control 会话属主解析失败", "c-own"}).empty());
  db_.reset();
}

TEST_F(TaskAdaptersTest, DecompositionRunsAreTasksAndOnlyAFailureReachesTheParent) {
  dagTaskSinkAdapter sink(tasks_, log_);
  // The parent is stored as "running" so that a later change to "failed" can be seen.
  AgentTask parent{.task_id = "w-1", .conversation_id = "c", .task_type = "worker", .status = "running"};
  ASSERT_TRUE(tasks_->Create(Context(), &parent));

  sink.RecordDAGSubmitted("d-1", "c", "w-1");
  auto run = Task("d-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->task_type, "task_decompose");
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->parent_task_id, "w-1");

  // Cancelled: the run's own row only.
  sink.RecordDAGFinished("d-1", "c", "cancelled", "", "stopped");
  EXPECT_EQ(Task("d-1")->status, "cancelled");
  // Must be checked before the failing run below, which shares this parent: once w-1 is "failed",
  // it could no longer show that a cancellation leaves the parent alone.
  EXPECT_EQ(Task("w-1")->status, "running");

  // Failed: the parent fails with it.
  sink.RecordDAGSubmitted("d-2", "c", "w-1");
  sink.RecordDAGFinished("d-2", "c", "failed", "", "node 3 timed out");
  EXPECT_EQ(Task("d-2")->status, "failed");
  EXPECT_EQ(Task("d-2")->error, "node 3 timed out");
  EXPECT_EQ(Task("w-1")->status, "failed");
  // The parent's error is a fixed prefix followed by the run's message, while the run's own row
  // keeps the bare message. RecordDAGFinished is not passed a parent; the link is the one given
  // when the run was submitted.
  EXPECT_EQ(Task("w-1")->error, "编排链执行失败：node 3 timed out");

  // Failed without a parent: nothing else changes.
  sink.RecordDAGSubmitted("d-3", "c", "");
  sink.RecordDAGFinished("d-3", "c", "failed", "", "x");
  EXPECT_EQ(Task("d-3")->status, "failed");
  // The sink's failure messages carry this marker, so an empty search means that the run without a
  // parent did not cause a failed store call either.
  EXPECT_TRUE(cap_->Find({"fail-open"}).empty());
}

// A store that fails every call and keeps the deadline of the context it got.
class FailingTasks final : public storage::agent::TaskRepository {
 public:
  // Fails without going through Seen, as do List and MarkInterruptedOnStartup, so a call to one of
  // these adds nothing to deadlines.
  Status AppendProgress(const Context&, const std::string&, const std::string&) override { return Fail("down"); }
  Status Create(const Context& ctx, AgentTask*) override { return Seen(ctx); }
  // The run itself can be read: it names its parent.
  Result<std::optional<AgentTask>> Get(const Context& ctx, const std::string&) override {
    (void)Seen(ctx);
    // The failure from Seen is dropped on purpose: the sink has to learn the parent "w" here, or
    // it would not go on to the parent update, the fourth call the test expects.
    return std::optional<AgentTask>(AgentTask{.task_id = "d", .parent_task_id = "w"});
  }
  Result<storage::agent::TaskList> List(const Context&, const storage::agent::TaskListFilter&) override {
    return Fail("down");
  }
  Result<int64_t> MarkInterruptedOnStartup(const Context&) override { return Fail("down"); }
  Status UpdateStatus(const Context& ctx, const std::string&, const std::string&,
                      const storage::agent::TaskOutcome*) override {
    return Seen(ctx);
  }
  // One entry for each Create, Get or UpdateStatus call, in call order; it is empty when the
  // context had no deadline.
  std::vector<std::optional<SteadyTime>> deadlines;

 private:
  Status Seen(const Context& ctx) {
    deadlines.push_back(ctx.Deadline());
    return Fail("database is locked");
  }
};

TEST_F(TaskAdaptersTest, TheSinkBoundsEveryStoreCallAndOnlyLogsItsFailures) {
  auto store = std::make_shared<FailingTasks>();
  dagTaskSinkAdapter sink(store, log_);
  // Taken before the first call, so a 5 s limit must end at least 5 s after it; the check below
  // allows 100 ms less. The upper bound needs no such slack, since it reads the clock after the
  // calls were made.
  const SteadyTime before = std::chrono::steady_clock::now();
  sink.RecordDAGSubmitted("d", "c", "w");
  sink.RecordDAGFinished("d", "c", "failed", "", "boom");
  ASSERT_EQ(store->deadlines.size(), 4u);  // create, update, get, parent update
  for (const auto& d : store->deadlines) {
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, before + std::chrono::milliseconds(4900));
    EXPECT_LE(*d, std::chrono::steady_clock::now() + dagTaskSinkAdapter::kStoreTimeout);
  }
  // Four calls leave three log lines, because the read of the run succeeded. A failed create does
  // not keep the later calls from being made.
  EXPECT_EQ(cap_->Find({"R2-DEF-K-04: 异步 DAG 提交落库失败（fail-open）", "database is locked"}).size(), 1u);
  EXPECT_EQ(cap_->Find({"R2-DEF-K-04: 异步 DAG 终态回写失败（fail-open）", "\"status\":\"failed\""}).size(), 1u);
  EXPECT_EQ(cap_->Find({"TP161-D03: parent worker 状态联动失败（fail-open）", "\"parent\":\"w\""}).size(), 1u);

  // Without a logger the same failures pass silently.
  dagTaskSinkAdapter quiet(std::make_shared<FailingTasks>(), std::nullopt);
  // Passes by returning: the sink must cope with an absent logger on these failure paths.
  quiet.RecordDAGSubmitted("d", "c", "w");
  quiet.RecordDAGFinished("d", "c", "failed", "", "boom");
}

TEST_F(TaskAdaptersTest, ArtifactBodiesQuoteTheTasksReadableFilesInsideTheSandbox) {
  const fs::path root = dir_ / "sandbox";
  fs::create_directories(root / "out");
  std::ofstream(root / "out/a.md") << "alpha";
  // Ten ASCII bytes and two characters of three bytes each make 16. A cut at 11 would fall inside
  // the first of those characters, so it moves back to 10.
  std::ofstream(root / "out/long.txt") << std::string(10, 'x') << "中文";
  // This file exists and can be read, so only its place outside the sandbox root can keep it out
  // of the result.
  std::ofstream(dir_ / "secret.txt") << "outside";
  std::ofstream(root / "out/b.md") << "beta";
  // The provider is given no root of its own, so the variable must be set before bodies are asked
  // for.
  ScopedEnv env(persistence::kFileRootEnv, root.string());

  auto repo = storage::NewArtifactRepository(db_);
  // The rows get creation times one second apart, which gives the files a definite order for the
  // indexed checks below.
  const Time start = Time::FromUnix(1700000000);
  int i = 0;
  for (const char* path : {"out/a.md", "out/gone.md", "../secret.txt", "", "out/long.txt", "out/b.md"}) {
    storage::ArtifactRow row{.tenant_id = "lite-admin", .conversation_id = "c", .file_path = path,
                             .source_task = "t-1", .created_at = start.Add(std::chrono::seconds(++i))};
    ASSERT_TRUE(repo->Create(Context(), &row));
  }
  // Points at a file that t-1 also produced. If rows were not selected by task, beta would be
  // quoted twice and the count would be four.
  storage::ArtifactRow other{.tenant_id = "lite-admin", .conversation_id = "c", .file_path = "out/b.md",
                             .source_task = "t-2"};
  ASSERT_TRUE(repo->Create(Context(), &other));

  // Each file is cut at 11 bytes (back to a whole character): the long one
  // keeps its ten x's.
  sandboxArtifactBodyProvider bodies(repo, 11, 100);
  auto got = bodies.ArtifactBodiesForTask(Context(), "t-1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "out/a.md");
  EXPECT_EQ(got[0].body, "alpha");
  EXPECT_EQ(got[1].path, "out/long.txt");
  EXPECT_EQ(got[1].body, std::string(10, 'x'));
  EXPECT_EQ(got[2].body, "beta");

  // The call's budget ends the quoting: 5 + 10 bytes, then nothing is left.
  auto bounded = sandboxArtifactBodyProvider(repo, 11, 15).ArtifactBodiesForTask(Context(), "t-1");
  ASSERT_EQ(bounded.size(), 2u);

  // An empty task id and a missing repository both give an empty list, not an error.
  EXPECT_TRUE(bodies.ArtifactBodiesForTask(Context(), "").empty());
  EXPECT_TRUE(sandboxArtifactBodyProvider(nullptr).ArtifactBodiesForTask(Context(), "t-1").empty());
}

TEST_F(TaskAdaptersTest, WorkersRunUnattendedAndOutsideThePagesStream) {
  int sent = 0;
  // Starts from the opposite of what a worker should have, mode "ask" and a live callback, so that
  // the checks below can only pass if the sanitizer changed both.
  Context ctx = fc::approval::WithApprovalMode(Context(), "ask");
  ctx = fc::approval::WithApprovalSlot(ctx, "req-1", Context(), [&](const std::string&, const SortedJson&) {
    ++sent;
    return Ok();
  });
  // Without this check, the one for a missing callback below could also pass on a slot that had
  // none to begin with.
  ASSERT_TRUE(fc::approval::ApprovalSlotFromContext(ctx)->sse_callback);

  const Context worker = workerCtxSanitizer(ctx);
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(worker), "auto");
  auto slot = fc::approval::ApprovalSlotFromContext(worker);
  // The worker still has a slot; it is the callback inside it that is empty.
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->sse_callback);
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(ctx), "ask");  // the caller's context is unchanged
}

}  // namespace
}  // namespace tovarin::app
