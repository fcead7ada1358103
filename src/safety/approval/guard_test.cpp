/*
 * Drives the guard's decisions and its approval wait with an in-memory store, a recorded event
 * stream and a clock moved by hand. The fixture puts the sandbox root in a temporary folder, so
 * backups are real files below .trash. Confirm blocks, so tests that wait start it on another
 * thread through Ask. They then take the approval id from the stream's announcement, or wait for a
 * sleeper on the clock, before they answer, cancel or advance time. Results and stored rows are
 * compared once the future has finished.
 */
#include "safety/approval/guard.hpp"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::safety::approval {
namespace {

namespace fs = std::filesystem;
using fc::mcp::ApprovalRequest;

// Records what the guard stores; the first final status stands, as in the
// repository.
class MemoryStore : public storage::ApprovalStore {
 public:
  // Returns copies, so the caller keeps no reference into rows after the lock is released.
  Result<std::vector<storage::PendingApproval>> ListPending(const Context&, const std::string&) override {
    std::lock_guard lock(mu);
    std::vector<storage::PendingApproval> out;
    for (auto& [id, r] : rows) {
      if (r.status == "pending") out.push_back(r);
    }
    return out;
  }
  Status Resolve(const Context&, const std::string& id, const std::string& status, const std::string& message,
                 const std::string& by) override {
    std::lock_guard lock(mu);
    auto& r = rows[id];
    if (r.status != "pending") return Fail(storage::ErrApprovalAlreadyResolved());
    r.status = status;
    r.message = message;
    // An empty name leaves the one already in the row.
    if (!by.empty()) r.authorized_by = by;
    return Ok();
  }
  // The gate is copied under the lock but waited on outside it. Waiting with mu held would also
  // block AwaitHeld and the other store calls, and the test could not go on.
  Status SavePending(const Context&, const storage::PendingApproval* record) override {
    std::shared_future<void> hold;
    {
      std::lock_guard lock(mu);
      hold = gate;
      // Counted before the wait starts, so that AwaitHeld can see a save that is about to hang.
      if (hold.valid()) ++held;
    }
    saving.notify_all();
    if (hold.valid()) hold.wait();  // a store call that hangs until the test lets it go
    std::lock_guard lock(mu);
    if (fail_save) return Fail(Error::New("disk full"));
    rows[record->approval_id] = *record;
    return Ok();
  }
  // Makes every later save hang until the returned promise is set.
  std::promise<void> Hold() {
    std::promise<void> release;
    std::lock_guard lock(mu);
    gate = release.get_future().share();
    return release;
  }
  // Affects later saves. One that is already waiting has its own copy of the gate and needs the
  // promise to be set.
  void Unhold() {
    std::lock_guard lock(mu);
    gate = {};
  }
  // True once n saves are hanging in the gate.
  bool AwaitHeld(int n) {
    // The five seconds turn a guard that never reaches the store into a failed test instead of a
    // hanging one. held is not lowered again, so it counts the saves that have reached the gate so
    // far.
    std::unique_lock lock(mu);
    return saving.wait_for(lock, std::chrono::seconds(5), [&] { return held >= n; });
  }
  storage::PendingApproval Row(const std::string& id) {
    std::lock_guard lock(mu);
    return rows[id];
  }

  std::mutex mu;
  std::map<std::string, storage::PendingApproval> rows;
  bool fail_save = false;
  std::shared_future<void> gate;
  std::condition_variable saving;
  int held = 0;
};

// The turn's event stream: events in order, and the approval id once announced.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SortedJson> events;
  std::promise<std::string> announced;
  // The callback keeps a pointer to this object, so the stream must outlive the wait. A promise
  // can be set once, so one Stream serves one Confirm; the bulk test makes a new one for its
  // second question.
  fc::approval::SSEEventCallback Callback() {
    return [this](const std::string& name, const SortedJson& payload) {
      std::lock_guard lock(mu);
      // Recorded before the id is announced, so a test woken by the announcement already finds the
      // event in the list.
      events.push_back(payload);
      cv.notify_all();
      if (name == "approval_required") announced.set_value(payload["approval_id"].get<std::string>());
      return Ok();
    };
  }
  size_t Count(const std::string& type) {
    std::lock_guard lock(mu);
    return CountLocked(type);
  }
  // The caller must hold mu. The predicate in AwaitCount runs with it held, and calling Count
  // there would lock the same mutex twice.
  size_t CountLocked(const std::string& type) {
    return std::count_if(events.begin(), events.end(), [&](const SortedJson& e) { return e["type"] == type; });
  }
  bool AwaitCount(const std::string& type, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return CountLocked(type) >= n; });
  }
};

SortedJson Bash(const std::string& c) { return {{"command", c}}; }
SortedJson FileCall(const std::string& action, const std::string& path) { return {{"action", action}, {"path", path}}; }

class Guard : public ::testing::Test {
 protected:
  // The path is resolved first, so that it does not differ from resolved sandbox paths where the
  // temporary folder is reached through a link.
  void SetUp() override {
    char buf[PATH_MAX];
    root_ = std::string(::realpath(tmp_.path().string().c_str(), buf)) + "/sandbox";
    fs::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
    // No session callback is given, so the guard takes the session from the conversation id that
    // Session puts in the context.
    guard_ = NewDefaultApprovalGuard(registry_, store_, nullptr, logging::NewCaptureLogger(log_), clock_);
    guard_->SetTaskIDExtractor([](const Context&) { return std::string("task-1"); });
  }
  // Plays the tool's part: Check decides about a write but does not carry it out.
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Context Session(const std::string& s, const std::string& mode = "") const {
    return fc::approval::WithApprovalMode(Context().WithValue(ports::kConversationIDKey, s), mode);
  }
  Context WithStream(const Context& ctx, Stream& stream) const {
    return fc::approval::WithApprovalSlot(ctx, "req-1", std::nullopt, stream.Callback());
  }
  // Starts Confirm on its own thread.
  std::future<Result<ApprovalDecision>> Ask(const Context& ctx, const ApprovalRequest& req) {
    // The context and request are copied into the task, so the pointer handed to Confirm stays
    // valid after the caller's objects are gone. The future's destructor waits for the task, so a
    // test has to give the wait an end by an answer, a cancel or the limit.
    return std::async(std::launch::async, [this, ctx, req] { return guard_->Confirm(ctx, &req); });
  }
  Delivery Answer(const std::string& id, bool approved, const std::string& by = "user:u1") {
    // An id that is not registered gives the same result as a closed slot, which is how a late
    // answer shows up.
    auto slot = registry_->Resolve(id);
    if (!slot) return Delivery::kClosed;
    return slot->Offer({.approved = approved, .message = approved ? "ok" : "no", .authorized_by = by});
  }

  testutil::TempDir tmp_;
  std::string root_;
  ScopedEnv env_;
  std::shared_ptr<logging::LogCapture> log_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ApprovalRegistry> registry_ = NewApprovalRegistry();
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<DefaultApprovalGuard> guard_;
};

TEST_F(Guard, BulkWritingAsksFromThe51stCallUntilApproved) {
  const Context ctx = Session("s1");
  // The last of these calls brings the count to 50, which is not yet above the threshold, so no
  // request appears.
  for (int i = 0; i < 50; ++i) {
    auto r = guard_->Check(ctx, "bash_exec", Bash("echo hi"));
    ASSERT_TRUE(r && !r->has_value()) << i;
  }
  // Reading the web is not a write-class call, so the count stays at 50.
  EXPECT_TRUE(guard_->Check(ctx, "web_fetch", SortedJson{{"url", "x"}}).value() == std::nullopt);
  EXPECT_EQ(guard_->SessionWriteCount("s1"), 50);

  auto req = guard_->Check(ctx, "bash_exec", Bash("echo hi"));
  ASSERT_TRUE(req && req->has_value());
  EXPECT_EQ((*req)->category, "H3_bulk_write");
  EXPECT_EQ((*req)->tier, "T3_destructive");
  EXPECT_EQ((*req)->operation, "本会话累计第 51 次写类动作（阈值 50 次），继续执行需确认");

  // Rejected: every further write-class call asks again.
  {
    Stream stream;
    auto fut = Ask(WithStream(ctx, stream), **req);
    // Waiting for the announcement is enough before answering, since the guard registers the slot
    // before it sends that event.
    ASSERT_EQ(Answer(stream.announced.get_future().get(), false), Delivery::kDelivered);
    auto d = fut.get();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->approved);
  }
  // The rejected 51st call stays counted, and this Check adds one more.
  auto again = guard_->Check(ctx, "bash_exec", Bash("echo hi"));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->operation, "本会话累计第 52 次写类动作（阈值 50 次），继续执行需确认");

  // Approved: the counter starts again.
  {
    Stream stream;
    auto fut = Ask(WithStream(ctx, stream), **again);
    ASSERT_EQ(Answer(stream.announced.get_future().get(), true), Delivery::kDelivered);
    auto d = fut.get();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->approved);
    EXPECT_EQ(d->channel, "sse");
  }
  EXPECT_EQ(guard_->SessionWriteCount("s1"), 0);
  // After the reset this call is number 1, so it runs without a question.
  EXPECT_FALSE(guard_->Check(ctx, "bash_exec", Bash("echo hi")).value().has_value());
}

TEST_F(Guard, AutoModeRefusesDestructiveCallsAtOnce) {
  const Context ctx = Session("s1", "auto");
  // Fifty writes to names that do not exist yet raise the count without a refusal, which makes the
  // shell call below the 51st.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(guard_->Check(ctx, "file", FileCall("write", "n" + std::to_string(i))));
  auto r = guard_->Check(ctx, "bash_exec", Bash("echo hi"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrAutoModeRejected()));
  EXPECT_EQ(r.error().message(),
            ErrAutoModeRejected().message() + ": 本会话累计第 51 次写类动作（阈值 50 次），继续执行需确认");
  auto del = guard_->Check(ctx, "file", FileCall("delete", "a.txt"));
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsError(del.error(), ErrAutoModeRejected()));
  // The refusals come from Check, before Confirm could have stored a row.
  EXPECT_TRUE(store_->rows.empty());
}

TEST_F(Guard, OverwriteIsBackedUpFirstAndAFailedBackupRefuses) {
  Put("notes/a.md", "old");
  const Context ctx = Session("s1");
  auto r = guard_->Check(ctx, "file", FileCall("write", "notes/a.md"));
  ASSERT_TRUE(r) << r.error().message();
  // An overwrite that can be undone runs without a question; the copy takes the place of asking.
  EXPECT_FALSE(r->has_value());
  // One line has to carry all four parts: the decision, the backup's place in the trash and the
  // task id from the extractor.
  auto lines = log_->Find({"TierDecision", "auto_allow", ".trash/", "task-1"});
  ASSERT_EQ(lines.size(), 1u);
  size_t backups = 0;
  // Looks for the original file name inside the backup's name and expects exactly one copy.
  for (auto& e : fs::directory_iterator(root_ + "/.trash"))
    backups += e.path().filename().string().find("_overwrite_a.md") != std::string::npos;
  EXPECT_EQ(backups, 1u);

  // The trash cannot be made: refused, the file untouched.
  fs::remove_all(root_ + "/.trash");
  Put(".trash", "not a folder");
  Put("notes/b.md", "keep");
  // An edit takes the same route through the backup as a write.
  auto refused = guard_->Check(ctx, "file", FileCall("edit", "notes/b.md"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), ErrTierBackupFailed()));
  EXPECT_TRUE(refused.error().message().starts_with(ErrTierBackupFailed().message() + ": "));
  EXPECT_EQ(Read("notes/b.md"), "keep");
}

// Follows the order of a real call: Check, the write itself, RegisterCreatedFile, and then a
// second Check that meets an existing file.
TEST_F(Guard, FilesTheSessionCreatedAreOverwrittenWithoutBackup) {
  const Context ctx = Session("s1");
  ASSERT_FALSE(guard_->Check(ctx, "file", FileCall("write", "new.md")).value().has_value());
  Put("new.md", "v1");
  guard_->RegisterCreatedFile(ctx, "file", FileCall("write", "new.md"));
  ASSERT_FALSE(guard_->Check(ctx, "file", FileCall("write", "new.md")).value().has_value());
  EXPECT_FALSE(fs::exists(root_ + "/.trash"));
  // One line, because the first Check had no file to overwrite and so needed no exemption.
  EXPECT_EQ(log_->Find({"H2 豁免放行"}).size(), 1u);
}

TEST_F(Guard, ForbiddenTargetsAndReadOnlyMode) {
  const Context ctx = Session("s1");
  // Given first, to show that a forbidden target is refused even in a session whose deletes are
  // exempt.
  guard_->ApproveSession("s1", "H1_delete");
  auto t4 = guard_->Check(ctx, "file", FileCall("delete", "logs/audit_log.txt"));
  ASSERT_FALSE(t4);
  EXPECT_TRUE(IsError(t4.error(), ErrForbiddenAction()));
  EXPECT_EQ(log_->Find({"TierDecision: T4 硬阻断", "T4_forbidden"}).size(), 1u);
  // The exemption covers other deletes of the session.
  EXPECT_FALSE(guard_->Check(ctx, "file", FileCall("delete", "x.txt")).value().has_value());

  struct Case {
    std::string tool;
    SortedJson args;
    std::string error;  // "" when the call runs
  };
  Put(".trash/old.txt", "x");
  Put("exists.md", "x");
  // The two writes are refused at different steps with the same text: fresh.md has no high-risk
  // class, while exists.md is an overwrite that is stopped before its backup. Deleting from the
  // trash runs even in readonly mode.
  const std::vector<Case> cases = {
      {"file", FileCall("write", "fresh.md"), "只读模式（readonly）：该写类操作已被拒绝: file/write fresh.md"},
      {"file", FileCall("write", "exists.md"), "只读模式（readonly）：该写类操作已被拒绝: file/write exists.md"},
      {"bash_exec", Bash("ls"), "只读模式（readonly）：该写类操作已被拒绝: bash_exec: ls"},
      {"file", FileCall("delete", ".trash/old.txt"), ""},
      {"file", FileCall("read", "exists.md"), ""},
      {"web_fetch", SortedJson{{"url", "u"}}, ""},
  };
  const Context ro = Session("s2", "readonly");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = guard_->Check(ro, c.tool, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsError(r.error(), ErrReadOnlyMode()));
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(Read("exists.md"), "x");
}

TEST_F(Guard, ConfirmWithoutAnyChannelOrIdRefuses) {
  ApprovalRequest req{.category = "H1_delete", .tool = "file", .operation = "删除", .risk = "high"};
  // A null request means there is nothing to ask, so it counts as approved.
  auto none = guard_->Confirm(Session("s1"), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->approved);
  EXPECT_EQ(none->message, "无需确认");
  EXPECT_EQ(none->channel, "none");

  // No store, and a context without a stream: there is nobody to ask.
  auto bare = NewDefaultApprovalGuard(registry_, nullptr, nullptr, logging::NewCaptureLogger(log_), clock_);
  auto r = bare->Confirm(Session("s1"), &req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrNoApprovalChannel()));

  // The store alone does not help here, because without a registry an answer could not reach the
  // waiting call.
  auto no_registry = NewDefaultApprovalGuard(nullptr, store_, nullptr, logging::NewCaptureLogger(log_), clock_);
  EXPECT_TRUE(IsError(no_registry->Confirm(Session("s1"), &req).error(), ErrNoApprovalChannel()));

  // The id is made before anything is stored, so its failure leaves the store empty.
  guard_->SetIDSource([]() -> Result<std::string> { return Fail(Error::New("entropy gone")); });
  auto no_id = guard_->Confirm(Session("s1"), &req);
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(IsError(no_id.error(), ErrNoApprovalChannel()));
  EXPECT_TRUE(store_->rows.empty());

  store_->fail_save = true;
  // Brings back the default ids, so that the refusal below comes from the failed save and not from
  // the source set above.
  guard_->SetIDSource(nullptr);
  auto unsaved = guard_->Confirm(Session("s1"), &req);  // no stream, nothing stored: no channel
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(IsError(unsaved.error(), ErrNoApprovalChannel()));
}

TEST_F(Guard, UnansweredWaitTimesOutWithHeartbeats) {
  // One call sets both limits, so the 60 s also hold for this wait with a stream.
  guard_->SetTimings(std::chrono::seconds(15), std::chrono::seconds(60));
  Stream stream;
  ApprovalRequest req{.category = "H1_delete", .tool = "file", .operation = "删除 a", .risk = "high"};
  auto fut = Ask(WithStream(Session("s1"), stream), req);
  const std::string id = stream.announced.get_future().get();
  // The clock moves only once drain is asleep; moving it before the start time is taken would
  // shift the beats. Waiting for the event then makes sure this beat is done before the next step.
  for (size_t beat = 1; beat <= 3; ++beat) {
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(std::chrono::seconds(15));
    ASSERT_TRUE(stream.AwaitCount("approval_status", beat));
  }
  // This step reaches 60 s, where both a beat and the limit are due, and the limit wins.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(std::chrono::seconds(15));
  auto d = fut.get();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->approved);
  EXPECT_EQ(d->message, "等待用户确认超时（60 秒），该高危操作未执行（无人响应超时，非用户拒绝）");
  EXPECT_EQ(stream.Count("approval_required"), 1u);
  EXPECT_EQ(stream.Count("approval_status"), 3u);  // at 15, 30 and 45 s; the limit ends it at 60
  // Confirm writes the final status before it returns, so the row is complete once the future is
  // done.
  auto row = store_->Row(id);
  EXPECT_EQ(row.status, "timeout");
  EXPECT_EQ(row.authorized_by, "timeout");
  EXPECT_EQ(row.task_id, "task-1");
  EXPECT_EQ(row.scope_json, R"({"category":"H1_delete","session_scoped":false,"tool":"file"})");
  EXPECT_EQ(Answer(id, true), Delivery::kClosed);  // late answers find nothing
  EXPECT_EQ(registry_->Resolve(id), nullptr);
}

TEST_F(Guard, StoppedTurnEndsTheWaitAsRejectedBySystem) {
  auto [ctx, cancel] = WithCancel(Session("s1"));
  CancelGuard g(cancel);
  ApprovalRequest req{.category = "H1_delete", .tool = "file", .operation = "删除 a", .risk = "high"};
  auto fut = Ask(ctx, req);  // no stream: the stored queue is the channel
  // Makes sure that the cancel hits a call that is already waiting, and not one still on its way
  // there.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  cancel();
  auto d = fut.get();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->approved);
  EXPECT_EQ(d->channel, "async");
  EXPECT_NE(d->message.find("执行上下文被取消"), std::string::npos);
  ASSERT_EQ(store_->rows.size(), 1u);
  // Read without the store's lock, which is fine because the thread that wrote the row has
  // finished.
  auto row = store_->rows.begin()->second;
  EXPECT_EQ(row.status, "rejected");
  // The status alone looks like a refusal; the authorizer shows that no person gave it.
  EXPECT_EQ(row.authorized_by, "system");
}

TEST_F(Guard, AnApprovalWaitingOnItsStoreDoesNotHoldUpOtherSessions) {
  // Set before the question is asked, so that the first save runs into the gate.
  auto release = store_->Hold();
  Stream stream;
  ApprovalRequest req{.category = "H1_delete", .tool = "file", .operation = "删除 a", .risk = "high"};
  auto fut = Ask(WithStream(Session("s1"), stream), req);
  // Lets the stuck save go on every way out, before the end of fut waits for it.
  struct LetGo {
    std::promise<void>& p;
    // Declared after fut and therefore destroyed before it. In the other order the future's
    // destructor would wait for a save that nothing releases.
    ~LetGo() {
      try {
        // On the normal way out the promise has already been set, and setting it again throws
        // future_error. It is caught here because it must not leave a destructor.
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } let_go{release};
  ASSERT_TRUE(store_->AwaitHeld(1));
  // Another session's Check needs the guard's memory while the first call hangs in its save. A
  // lock held across that save would keep this call from finishing.
  auto other = std::async(std::launch::async, [&] { return guard_->Check(Session("s2"), "bash_exec", Bash("rm x")); });
  auto r = other.get();  // completes while the first call is stuck in its store
  ASSERT_TRUE(r && r->has_value());
  // Opens the gate for later saves; the one already stuck goes on through the promise on the next
  // line.
  store_->Unhold();
  release.set_value();
  // The event is sent after the save, so the id can arrive only now that the save has been let go.
  ASSERT_EQ(Answer(stream.announced.get_future().get(), true), Delivery::kDelivered);
  EXPECT_TRUE(fut.get()->approved);
}

}  // namespace
}  // namespace tovarin::safety::approval
