/*
 * Exercises the session tables against a real temporary folder and a fake clock, so that file
 * probes are genuine while hours pass instantly. The fixture points the sandbox root at that
 * folder, and its Create helper plays the full sequence of marking, writing and registering. The
 * tests then move the clock or fill the tables and check what is remembered for the same session,
 * for other sessions and for the sandbox as a whole.
 */
#include "safety/approval/session_memory.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"

namespace tovarin::safety::approval {
namespace {

namespace fs = std::filesystem;

SortedJson Write(const std::string& path) { return {{"action", "write"}, {"path", path}}; }

// Each test gets a fresh folder, clock and memory. The clock starts wherever FakeClock does and
// moves only through Advance, so entries made without an Advance between them share one time.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // realpath resolves symbolic links in the temporary path, so root_ is a canonical absolute
    // path.
    root_ = std::string(::realpath(tmp_.path().string().c_str(), buf)) + "/sandbox";
    fs::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
  }
  void Put(const std::string& rel) const {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "x";
  }
  // Check saw the write, the tool created the file, the executor reports it.
  void Create(const std::string& session, const std::string& rel) {
    mem_.markPendingCreation(session, Write(rel));
    // The file has to appear between the two calls: an earlier Put would make markPendingCreation
    // see an existing file and skip it.
    Put(rel);
    mem_.registerCreatedFile(session, "file", Write(rel));
  }

  testutil::TempDir tmp_;
  std::string root_;
  ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Built from clock_, which therefore has to be declared above it.
  SessionMemory mem_{clock_};
};

TEST_F(Memory, CreatedFilesCountInTheirSessionAndSandboxWideFor24Hours) {
  Create("A", "notes/a.md");
  EXPECT_TRUE(mem_.isSessionCreatedWrite("A", "file", Write("notes/a.md")));
  // An edit is not a write, so the lookup gives up before it consults any table.
  EXPECT_FALSE(mem_.isSessionCreatedWrite("A", "file", SortedJson{{"action", "edit"}, {"path", "notes/a.md"}}));
  clock_->Advance(std::chrono::hours(23));
  EXPECT_TRUE(mem_.isSessionCreatedWrite("B", "file", Write("notes/a.md")));
  // Now 25 hours after creation: B's lookup finds the mark expired and removes it, which brings
  // the count to 0. A still finds the file in its own set, since no table change has triggered a
  // sweep that would forget A.
  clock_->Advance(std::chrono::hours(2));
  EXPECT_FALSE(mem_.isSessionCreatedWrite("B", "file", Write("notes/a.md")));
  EXPECT_EQ(mem_.SandboxCreatedCount(), 0u);
  EXPECT_TRUE(mem_.isSessionCreatedWrite("A", "file", Write("notes/a.md")));  // its own session still
}

TEST_F(Memory, IdleSessionsAreForgottenAndTheTablesStayBounded) {
  mem_.bumpWriteCount("idle");
  mem_.ApproveSession("idle", "overwrite");
  mem_.bumpWriteCount("busy");
  clock_->Advance(std::chrono::hours(23));
  // This call sweeps at 23 hours, when "idle" is still within its 24. The same call two hours
  // later finds it idle for 25 hours and forgets it, while "busy" has been idle for only 2.
  mem_.bumpWriteCount("busy");
  EXPECT_EQ(mem_.SessionWriteCount("idle"), 1);  // within its idle time
  EXPECT_TRUE(mem_.IsSessionApproved("idle", "overwrite"));
  clock_->Advance(std::chrono::hours(2));
  mem_.bumpWriteCount("busy");
  EXPECT_EQ(mem_.SessionWriteCount("idle"), 0);
  EXPECT_FALSE(mem_.IsSessionApproved("idle", "overwrite"));
  EXPECT_EQ(mem_.SessionWriteCount("busy"), 3);
  EXPECT_EQ(mem_.SessionCount(), 1u);

  // Past the cap the longest idle session goes first.
  for (size_t i = 0; i < kMaxSessions; ++i) {
    // One millisecond apart gives each session a distinct time, so the eviction order is certain.
    // The loop covers about 4 seconds, too short for a sweep; "busy" goes because it is the oldest
    // of 4097 sessions.
    clock_->Advance(std::chrono::milliseconds(1));
    mem_.bumpWriteCount("s" + std::to_string(i));
  }
  EXPECT_EQ(mem_.SessionCount(), kMaxSessions);
  EXPECT_EQ(mem_.SessionWriteCount("busy"), 0);
  EXPECT_EQ(mem_.SessionWriteCount("s0"), 1);
  EXPECT_EQ(mem_.SessionWriteCount("s" + std::to_string(kMaxSessions - 1)), 1);
}

TEST_F(Memory, OnlyWritesThatCreatedAFileAreMarked) {
  Put("old.md");
  // Nothing became pending, so the registration that follows has nothing to convert, even though
  // it reports success.
  mem_.markPendingCreation("A", Write("old.md"));  // exists: not pending
  mem_.registerCreatedFile("A", "file", Write("old.md"));
  EXPECT_FALSE(mem_.isSessionCreatedWrite("A", "file", Write("old.md")));

  mem_.markPendingCreation("A", Write("failed.md"));  // the write failed: never registered
  EXPECT_FALSE(mem_.isSessionCreatedWrite("A", "file", Write("failed.md")));

  mem_.markPendingCreation("", Write("nobody.md"));  // no session: never marked
  Put("nobody.md");
  mem_.registerCreatedFile("", "file", Write("nobody.md"));
  // Asked as session B because a sandbox-wide mark, had one been made, would show up for any
  // session.
  EXPECT_FALSE(mem_.isSessionCreatedWrite("B", "file", Write("nobody.md")));
}

TEST_F(Memory, FullSandboxTableEvictsOnlyTheOldestMark) {
  // f0.md gets the earliest time, and the 1023 files after it fill the table to exactly 1024. The
  // next new file must push out f0.md and spare f1.md, the second oldest.
  Create("A", "f0.md");
  for (size_t i = 1; i < kMaxSandboxCreatedFiles; ++i) {
    clock_->Advance(std::chrono::milliseconds(1));
    Create("B", "f" + std::to_string(i) + ".md");
  }
  ASSERT_EQ(mem_.SandboxCreatedCount(), kMaxSandboxCreatedFiles);
  clock_->Advance(std::chrono::milliseconds(1));
  Create("B", "new.md");
  EXPECT_EQ(mem_.SandboxCreatedCount(), kMaxSandboxCreatedFiles);
  EXPECT_FALSE(mem_.isSessionCreatedWrite("C", "file", Write("f0.md")));
  EXPECT_TRUE(mem_.isSessionCreatedWrite("C", "file", Write("f1.md")));
  EXPECT_TRUE(mem_.isSessionCreatedWrite("C", "file", Write("new.md")));
  EXPECT_TRUE(mem_.isSessionCreatedWrite("A", "file", Write("f0.md")));  // its own session's mark stays
}

TEST_F(Memory, ExemptionsArePerSessionAndCategoryAndExpire) {
  mem_.ApproveSession("A", "H1_delete");
  mem_.ApproveSession("AB", "H1_delete");
  // Neither of these two calls may store anything, as the pair needs both a session and a
  // category.
  mem_.ApproveSession("", "H1_delete");
  mem_.ApproveSession("A", "");
  EXPECT_TRUE(mem_.IsSessionApproved("A", "H1_delete"));
  EXPECT_FALSE(mem_.IsSessionApproved("A", "H2_overwrite"));
  EXPECT_FALSE(mem_.IsSessionApproved("A", "H3_bulk_write"));
  EXPECT_FALSE(mem_.IsSessionApproved("B", "H1_delete"));
  EXPECT_FALSE(mem_.IsSessionApproved("", "H1_delete"));

  // The expiry is inclusive: at exactly 24 hours the exemption holds, and one second later it is
  // gone.
  clock_->Advance(std::chrono::hours(24));
  EXPECT_TRUE(mem_.IsSessionApproved("A", "H1_delete"));  // not after its expiry
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(mem_.IsSessionApproved("A", "H1_delete"));
  mem_.ApproveSession("A", "H1_delete");  // a new answer renews it
  EXPECT_TRUE(mem_.IsSessionApproved("A", "H1_delete"));
}

// "AB" begins with "A", so it would be lost if clearing compared session ids by plain prefix.
TEST_F(Memory, ClearSessionLeavesLongerIdsAndSandboxMarks) {
  mem_.ApproveSession("A", "H1_delete");
  mem_.ApproveSession("AB", "H1_delete");
  mem_.bumpWriteCount("A");
  mem_.bumpWriteCount("AB");
  Create("A", "a.md");
  mem_.markPendingCreation("A", Write("later.md"));

  mem_.ClearSession("A");
  EXPECT_FALSE(mem_.IsSessionApproved("A", "H1_delete"));
  EXPECT_TRUE(mem_.IsSessionApproved("AB", "H1_delete"));
  EXPECT_EQ(mem_.SessionWriteCount("A"), 0);
  EXPECT_EQ(mem_.SessionWriteCount("AB"), 1);
  EXPECT_TRUE(mem_.isSessionCreatedWrite("B", "file", Write("a.md")));  // sandbox-wide mark stays
  // The file now exists and its registration arrives, but clearing A removed the pending entry, so
  // it counts for nobody.
  Put("later.md");
  mem_.registerCreatedFile("A", "file", Write("later.md"));  // pending creation was dropped
  EXPECT_FALSE(mem_.isSessionCreatedWrite("A", "file", Write("later.md")));
}

// Exemptions and created files refuse an empty session, whereas the write counter accepts it as an
// ordinary key.
TEST_F(Memory, CallsWithoutSessionShareOneCounter) {
  EXPECT_EQ(mem_.bumpWriteCount(""), 1);
  EXPECT_EQ(mem_.bumpWriteCount(""), 2);
  EXPECT_EQ(mem_.SessionWriteCount(""), 2);
  mem_.resetWriteCount("");
  EXPECT_EQ(mem_.SessionWriteCount(""), 0);
}

}  // namespace
}  // namespace tovarin::safety::approval
