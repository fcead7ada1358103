/*
 * Runs the database layer against real files in temporary folders and against ":memory:", from
 * taking the instance lock through queries and transactions to Close. Tests about paths, lock
 * files or folder modes call NewDB themselves, while the TEST_F cases work on the open db_ that
 * DBFixture supplies. Results convert to bool, so a test asserts success before it dereferences
 * and prints the error message otherwise. The waiting and cancelling tests depend on contexts with
 * short deadlines, and one holds the connection from a second thread.
 */
#include "storage/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using testing::DBFixture;
using testing::TempDir;

using testutil::ReadFile;

TEST(InstanceLock, SecondOpenFailsWhileFirstIsOpenAndSucceedsAfterClose) {
  TempDir dir;
  const std::string path = dir.File("data/tovarin.db");
  const std::string lock_path = path + ".instance.lock";

  auto first = NewDB(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->Info().lock_path, lock_path);
  // The whole content is compared, so the file must hold the bare pid with no newline after it.
  EXPECT_EQ(ReadFile(lock_path), std::to_string(getpid()));

  // Both opens come from this one process, so the pid in the lock file is the caller's own. That
  // must still count as a running instance and not as a stale lock.
  auto second = NewDB(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "检测到另一个 Tovarin 实例正在运行（pid=" + std::to_string(getpid()) +
                                          "，锁文件 " + lock_path +
                                          "）——同一批 SQLite 库不允许并发双实例，请先退出已运行实例（C4）");
  // The refused open left the holder's lock alone.
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_TRUE((*first)->Exec(Context(), "SELECT 1"));

  // The DB object outlives Close: it gives up the lock file, and later statements get ErrDBClosed
  // instead of touching a closed connection.
  ASSERT_TRUE((*first)->Close());
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_TRUE(IsError((*first)->Exec(Context(), "SELECT 1").error(), ErrDBClosed()));

  auto third = NewDB(path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE((*third)->Close());
}

TEST(InstanceLock, FileLeftByADeadProcessIsTakenOver) {
  TempDir dir;
  const std::string path = dir.File("tovarin.db");
  // One content does not parse as a number. The other parses but lies above 4194304, the highest
  // pid limit Linux allows, so no such process can be alive there.
  for (const char* content : {"not a pid", "999999999"}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // NewDB reads the file.
    std::ofstream(path + ".instance.lock") << content;
    auto db = NewDB(path);
    ASSERT_TRUE(db) << content << ": " << db.error().message();
    EXPECT_EQ(ReadFile(path + ".instance.lock"), std::to_string(getpid()));
    ASSERT_TRUE((*db)->Close());
  }
}

TEST(InstanceLock, UnusableLockFileStopsTheOpen) {
  TempDir dir;
  const std::string path = dir.File("tovarin.db");
  // A folder where the lock file should be: no lock can be taken, and there
  // is no open without one.
  std::filesystem::create_directories(path + ".instance.lock");
  auto db = NewDB(path);
  ASSERT_FALSE(db);
  // Only the start is compared, because the rest comes from the system error; the full message is
  // printed if the prefix differs.
  EXPECT_TRUE(HasPrefix(db.error().message(), "单实例锁读取失败（" + path + ".instance.lock）: "))
      << db.error().message();
}

TEST(NewDB, OpensEightFilesInWALModeAndKeepsStaleShm) {
  TempDir dir;
  const std::string path = dir.File("data/tovarin.db");
  std::filesystem::create_directories(dir.File("data"));
  // The file is planted before the open and its inode noted. Comparing inodes rather than contents
  // tells a reused file from one deleted and made again, while SQLite stays free to rewrite the
  // bytes.
  const std::string shm = dir.File("data/tovarin.chat.db-shm");
  std::ofstream(shm) << "left over";
  struct stat before {};
  ASSERT_EQ(stat(shm.c_str(), &before), 0);

  auto db = NewDB(path);
  ASSERT_TRUE(db) << db.error().message();
  // A leftover shared-memory file is never deleted (SQLite reuses it).
  struct stat after {};
  ASSERT_EQ(stat(shm.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (const char* schema : {"main", "auth", "chat", "memory", "knowledge", "evolution", "gdpr", "asset"}) {
    auto mode = (*db)->QueryRow(Context(), std::string("PRAGMA ") + schema + ".journal_mode");
    // Two checks in one: the result says whether the query ran, and the optional inside it whether
    // a row came back.
    ASSERT_TRUE(mode && *mode) << schema;
    EXPECT_EQ((*mode)->Text(size_t{0}), "wal") << schema;
    // NORMAL (1) in every file, not only the main one.
    EXPECT_EQ((*db)->QueryInt(Context(), std::string("PRAGMA ") + schema + ".synchronous").value_or(-1), 1) << schema;
  }
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE asset.t (x)"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("data/tovarin.asset.db")));
  // Both settings belong to the connection and are not stored in the file, so they have to be set
  // on each open. The fallback 0 differs from both wanted values, which turns a failed query into
  // a failed check.
  EXPECT_EQ((*db)->QueryInt(Context(), "PRAGMA busy_timeout").value_or(0), 5000);
  EXPECT_EQ((*db)->QueryInt(Context(), "PRAGMA foreign_keys").value_or(0), 1);
  ASSERT_TRUE((*db)->Close());
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// EXPECT is used because ASSERT cannot return from a function with a value; after a failed stat
// the zeroed struct makes the result 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The main file carries no schema name and the seven attached ones do, which gives eight paths,
// the same number the permission log line reports.
std::vector<std::string> DatabaseFiles(const std::string& folder) {
  std::vector<std::string> files = {folder + "/tovarin.db"};
  for (const char* s : {"auth", "chat", "memory", "knowledge", "evolution", "gdpr", "asset"}) {
    files.push_back(folder + "/tovarin." + s + ".db");
  }
  return files;
}

TEST(NewDB, DataFolderAndDatabaseFilesAreTheOwnersAlone) {
  TempDir dir;
  // Even with a permissive umask nothing is left readable by others.
  const mode_t old_mask = umask(0);
  auto db = NewDB(dir.File("a/b/tovarin.db"));
  // The umask is process-wide, so it is put back before the first assertion, which could leave the
  // test early.
  umask(old_mask);
  ASSERT_TRUE(db) << db.error().message();
  // Writing to an attached schema brings its -wal and -shm files into being, so their modes can be
  // checked below.
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE chat.t (x)"));
  EXPECT_EQ(ModeOf(dir.File("a")), 0755u);    // a parent made on the way
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);  // the data folder
  for (const auto& f : DatabaseFiles(dir.File("a/b"))) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
  }
  // SQLite creates these side files with the mode of their database file, so 0600 there carries
  // over. They are looked at before Close because closing the last connection normally removes
  // them.
  for (const char* journal : {"a/b/tovarin.chat.db-wal", "a/b/tovarin.chat.db-shm", "a/b/tovarin.db-wal"}) {
    EXPECT_EQ(ModeOf(dir.File(journal)), 0600u) << journal;
  }
  ASSERT_TRUE((*db)->Close());
}

TEST(NewDB, ExistingOpenDataFolderIsTightenedOnceWithALogLine) {
  TempDir dir;
  const std::string folder = dir.File("data");
  {
    auto db = NewDB(folder + "/tovarin.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE chat.t (x)"));
    ASSERT_TRUE((*db)->Close());
  }
  // As an earlier version left them.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  for (const auto& f : DatabaseFiles(folder)) ASSERT_EQ(chmod(f.c_str(), 0644), 0);

  auto cap = std::make_shared<logging::LogCapture>();
  // Installed after the first open, so whatever that one logs stays out of the capture.
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(cap));
  // The first round finds 0755 and 0644 and tightens them; the second finds 0700 and 0600 and must
  // stay silent.
  for (int round = 0; round < 2; ++round) {
    auto db = NewDB(folder + "/tovarin.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_EQ(ModeOf(folder), 0700u);
  for (const auto& f : DatabaseFiles(folder)) EXPECT_EQ(ModeOf(f), 0600u) << f;
  const auto lines = cap->Find({"数据目录权限已收紧", "\"old_mode\":\"0755\"", "\"files\":8"});
  EXPECT_EQ(lines.size(), 1u);
  // The total is checked as well as the match, so an extra line with other wording also fails the
  // test.
  EXPECT_EQ(cap->Lines().size(), 1u);
}

TEST(NewDB, AFolderThatCannotBeMadeIsReportedAsSuch) {
  TempDir dir;
  // A file where a folder of the path should be.
  std::ofstream(dir.File("blocker")) << "x";
  // The path runs through a regular file, so mkdir fails with "not a directory". The message names
  // the whole data folder, not the component that blocked it.
  auto db = NewDB(dir.File("blocker/data/tovarin.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "创建数据库目录失败: mkdir " + dir.File("blocker/data") + ": not a directory");
}

TEST(NewDB, MemoryTakesNoLockAndAttachesMemorySchemas) {
  auto db = NewDB(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ((*db)->Info().lock_path, "");
  for (const auto& [schema, file] : (*db)->Info().schemas) EXPECT_EQ(file, ":memory:") << schema;
  EXPECT_TRUE((*db)->Exec(Context(), "CREATE TABLE chat.t (x)"));
  // The name is relative, so this looks in the working directory, where a lock path built in the
  // usual way would have landed.
  EXPECT_FALSE(std::filesystem::exists(":memory:.instance.lock"));
}

TEST(Paths, AttachedFilesAndDefault) {
  struct Case {
    std::string main, schema, want;
  } cases[] = {
      {"./data/tovarin.db", "auth", "data/tovarin.auth.db"},
      {"data/app.sqlite", "chat", "data/app.sqlite.chat.db"},
      {"data.db", "gdpr", "data.gdpr.db"},
      {"/var/x/y.db", "asset", "/var/x/y.asset.db"},
      {":memory:", "chat", ":memory:"},
  };
  // A trailing ".db" is replaced by the schema and a new ".db", so "data.db" with "gdpr" gives
  // "data.gdpr.db". Another extension is kept and added to, as in "data/app.sqlite.chat.db". A
  // leading "./" is dropped, and ":memory:" comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(DeriveAttachPath(c.main, c.schema), c.want) << c.main;

  // An unset variable and an empty one are separate cases, and both must fall back to the relative
  // "data.db".
  ScopedEnv env("APPDATA", std::nullopt);
  EXPECT_EQ(DefaultSQLitePath(), "data.db");
  env.Set("APPDATA", "");
  EXPECT_EQ(DefaultSQLitePath(), "data.db");
  env.Set("APPDATA", "/home/u/app");
  EXPECT_EQ(DefaultSQLitePath(), "/home/u/app/Tovarin/data.db");
}

class DBTest : public DBFixture {};

TEST_F(DBTest, NotFoundAndUniqueViolationAreRecognised) {
  const Context ctx;
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TABLE t (id text PRIMARY KEY, v text)"));
  // First reports an empty result as an error, so callers tell "no such row" from a real failure
  // with IsRecordNotFound.
  auto none = db_->First(ctx, "SELECT * FROM t WHERE id = ?", {"x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "record not found");
  EXPECT_TRUE(IsRecordNotFound(none.error()));

  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO t VALUES (?, ?)", {"a", "1"}));
  auto dup = db_->Exec(ctx, "INSERT INTO t VALUES (?, ?)", {"a", "2"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().message();
  // A missing table is an error too, but the predicate must not take every failed insert for a
  // duplicate key.
  EXPECT_FALSE(IsUniqueViolation(db_->Exec(ctx, "INSERT INTO nope VALUES (1)").error()));
  // SQLite itself would read an unbound parameter as NULL, so the refusal has to come from the
  // argument count check in the wrapper.
  EXPECT_FALSE(db_->Exec(ctx, "SELECT ?", {}));  // missing argument

  // changes() counts matched rows even when nothing changes.
  auto same = db_->Exec(ctx, "UPDATE t SET v = v WHERE id = ?", {"a"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rows_affected, 1);
}

TEST_F(DBTest, ValuesRoundTripAndTimesCompareAsText) {
  const Context ctx;
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TABLE v (n integer, r real, b numeric, s text, t datetime, o datetime, x blob)"));
  // The fraction is in nanoseconds and the offset in seconds: 120000000 is stored as ".12" without
  // trailing zeros, and 8 * 3600 as "+08:00".
  const Time t = Time::Date(2024, 3, 1, 9, 30, 5, 120000000, 8 * 3600);
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {int64_t{42}, 1.5, true, "文本", t, std::optional<Time>(), Blob{std::string("\0\1", 2)}}));
  auto row = db_->First(ctx, "SELECT * FROM v");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int("n"), 42);
  EXPECT_EQ(row->Real("r"), 1.5);
  EXPECT_TRUE(row->Bool("b"));
  EXPECT_EQ(row->Text("s"), "文本");
  EXPECT_EQ(row->Text("t"), "2024-03-01 09:30:05.12+08:00");
  EXPECT_EQ(row->TimeOf("t"), t);
  // The empty optional can be read two ways: OptTime keeps it empty, while TimeOf turns it into
  // the zero time.
  EXPECT_FALSE(row->OptTime("o"));
  EXPECT_TRUE(row->TimeOf("o").IsZero());
  EXPECT_EQ(row->BlobOf("x"), std::string("\0\1", 2));
  // A bound time compares with stored times as text, in time order.
  EXPECT_EQ(db_->QueryInt(ctx, "SELECT count(*) FROM v WHERE t >= ?", {t.Add(std::chrono::milliseconds(1))}).value(),
            0);
  // Equal times produce equal text, so the row counts. One millisecond later the check above
  // compares ".12+08:00" with ".121+08:00": '+' (0x2B) sorts before '1' (0x31), so the stored time
  // is smaller. This order holds between texts with the same offset.
  EXPECT_EQ(db_->QueryInt(ctx, "SELECT count(*) FROM v WHERE t >= ?", {t}).value(), 1);
}

TEST_F(DBTest, TransactionCommitsRollsBackAndRefusesNestedUseOfTheConnection) {
  const Context ctx;
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TABLE t (x integer)"));

  ASSERT_TRUE(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    TOVARIN_TRY(tx.Exec(ctx, "INSERT INTO t VALUES (1)"));
    return Ok();
  }));
  auto failed = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    (void)tx.Exec(ctx, "INSERT INTO t VALUES (2)");
    // A failed status from the callback rolls the insert back and reaches the caller with its
    // message intact.
    return Fail("stop");
  });
  EXPECT_EQ(failed.error().message(), "stop");
  EXPECT_THROW((void)db_->Transaction(ctx,
                                      [&](Tx& tx) -> Status {
                                        (void)tx.Exec(ctx, "INSERT INTO t VALUES (3)");
                                        // An exception also undoes the insert, then goes on to the
                                        // caller instead of being turned into a Status.
                                        throw std::runtime_error("boom");
                                      }),
               std::runtime_error);
  // Taking the database again inside its own transaction fails at once
  // instead of waiting for itself.
  auto nested = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    (void)tx.Exec(ctx, "INSERT INTO t VALUES (4)");
    // This goes through db_ and not tx. The refusal is returned from the callback, so the insert
    // of 4 before it is undone as well.
    TOVARIN_TRY(db_->Exec(ctx, "INSERT INTO t VALUES (5)"));
    return Ok();
  });
  EXPECT_FALSE(nested);
  EXPECT_EQ(db_->QueryInt(ctx, "SELECT group_concat(x) FROM t").value(), 1);
}

TEST_F(DBTest, EndedContextStopsARunningStatementAndTheConnectionStaysUsable) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  CancelGuard g(cancel);
  // The recursion has no end condition and count(*) yields no row before it finishes, so only an
  // interrupt inside the running step can end this query.
  auto r = db_->Query(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded())) << r.error().message();
  // A fresh context is needed, since the deadline of the first has already passed.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT 7").value(), 7);

  auto [done, cancel2] = WithCancel(Context());
  cancel2();
  auto r2 = db_->Exec(done, "SELECT 1");
  EXPECT_TRUE(IsError(r2.error(), ErrCanceled()));
}

TEST_F(DBTest, WaitForTheConnectionEndsWithTheContext) {
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    (void)db_->Transaction(Context(), [&](Tx&) -> Status {
      holding.set_value();
      released.wait();
      return Ok();
    });
  });
  // Without this wait the main thread could reach Exec before the holder has the connection, and
  // nothing would be left to wait for.
  holding.get_future().wait();

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  CancelGuard g(cancel);
  // The connection is held by another thread, so this call queues instead of being refused as
  // nested use, until its 50 ms run out.
  auto r = db_->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded()));

  // The holder leaves its transaction only after this, so joining first would hang.
  release.set_value();
  holder.join();
  EXPECT_TRUE(db_->Exec(Context(), "SELECT 1"));
}

// A long read holds a read-only connection of its own: the main connection
// stays free for writes while it steps (a write from inside its row callback
// would otherwise be refused as a nested use), and the next read sees them.
TEST_F(DBTest, LongReadsRunOnReadOnlyConnectionsBesideTheWriter) {
  // Two readers are needed at once: one for the outer scan and one for the count inside its
  // callback.
  ASSERT_GE(db_->ReadConnections(), 2u);
  ASSERT_TRUE(db_->Exec(Context(), "CREATE TABLE memory.t (x integer)"));
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO memory.t VALUES (1), (2), (3)"));
  int seen = 0;
  ASSERT_TRUE(db_->ReadEachView(Context(), "SELECT x FROM memory.t ORDER BY x", {}, [&](const RowView& r) {
    ++seen;
    // Adds 11, 12 and 13, which would sort after the rows being scanned and lengthen the loop if
    // the scan could see them. The inner count is a new read and does see them: 4, then 5, then 6.
    EXPECT_TRUE(db_->Exec(Context(), "INSERT INTO memory.t VALUES (?)", {10 + r.Int(0)}));
    // A second long read meanwhile takes the other reader.
    EXPECT_EQ(db_->ReadQuery(Context(), "SELECT count(*) FROM memory.t").value().at(0).Int(size_t{0}), 3 + seen);
    return true;
  }));
  EXPECT_EQ(seen, 3);  // the statement reads its own snapshot
  EXPECT_EQ(db_->ReadQuery(Context(), "SELECT count(*) FROM memory.t").value().at(0).Int(size_t{0}), 6);

  // Readers never write.
  auto write = db_->ReadQuery(Context(), "INSERT INTO memory.t VALUES (99)");
  ASSERT_FALSE(write);
  // Asked on the main connection, so the answer does not depend on what a reader sees.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT count(*) FROM memory.t WHERE x = 99").value(), 0);

  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(IsError(db_->ReadQuery(Context(), "SELECT 1").error(), ErrDBClosed()));
}

TEST(NewDB, AMemoryDatabaseReadsOnItsOneConnection) {
  auto db = NewDB(":memory:");
  ASSERT_TRUE(db);
  // Each plain ":memory:" connection is a separate, empty database, so a second one could not see
  // table t. ReadQuery therefore has to run on the main connection when the count is 0.
  EXPECT_EQ((*db)->ReadConnections(), 0u);
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE t (x)"));
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO t VALUES (7)"));
  EXPECT_EQ((*db)->ReadQuery(Context(), "SELECT x FROM t").value().at(0).Int(size_t{0}), 7);
}

}  // namespace
}  // namespace tovarin::storage
