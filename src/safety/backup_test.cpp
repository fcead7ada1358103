/*
 * Runs the backup and recycle functions against real files in a temporary folder. The Backups
 * fixture puts the sandbox one level below that folder, which leaves room beside it for things
 * that must stay untouched. RecycleBin builds on it, points the desktop trash into the same
 * temporary folder and injects the answer of the volume probe. Most checks read the disk
 * afterwards, because what was copied, kept or left alone matters as much as the returned result.
 */
#include "safety/backup.hpp"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "platform/files.hpp"
#include "platform/trash/trash.hpp"
#include "safety/permission_testing.hpp"

namespace tovarin::safety {
namespace {

namespace fs = std::filesystem;
using persistence::kFileRootEnv;
using testutil::ReadFile;
using testutil::TempDir;

// Backup names carry the local time; these tests read them in one zone.
[[maybe_unused]] const bool kZoneSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The value itself is unused; initialising the constant is what runs the two calls.
  return true;
}();

// Falls back to the path as given when it cannot be resolved. The tests compare whole messages and
// paths, so the base must hold no links.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Gives 0 for a missing entry as well as for one with no permission bits, so compare it only with
// a mode that is not 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = RealPath(tmp_.path().string());
    root_ = base_ + "/sandbox";
    fs::create_directories(root_);
    env_.Set(kFileRootEnv, root_);
  }

  // Answers the absolute path, which is what the backup and recycle calls are given. An existing
  // file is replaced.
  std::string Put(const std::string& rel, const std::string& text) const {
    const std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  TempDir tmp_;
  std::string base_;
  std::string root_;
  ScopedEnv env_;
};

TEST_F(Backups, UnsetRootRefusesAndNothingIsInsideTheTrash) {
  const std::string file = Put("a.txt", "x");
  env_.Set(kFileRootEnv, std::string());
  auto backup = backupToTrash(file, kBackupDelete);
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().message(), "备份失败：TOVARIN_MCP_FILE_ROOT 未设置，拒绝执行危险动作");
  EXPECT_FALSE(isInsideTrash(root_ + "/.trash/x"));
  // The refusal comes before the trash folder is opened or created.
  EXPECT_FALSE(fs::exists(root_ + "/.trash"));
}

TEST_F(Backups, SameMillisecondGetsNumberedNamesAndKeepsModeBits) {
  const std::string file = Put("a.txt", "first");
  ::chmod(file.c_str(), 0640);
  // Both backups read the same instant from this clock, which forces the name clash that leads to
  // "-2".
  FakeClock clock(Time::FromUnixMilli(1700000000123));  // 2023-11-15 06:13:20.123 in Shanghai
  auto one = backupToTrash(file, kBackupOverwrite, clock);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, ".trash/._20231115_061320_123_overwrite_a.txt");
  // The content changes between the two backups, so the checks below show that the second copy did
  // not replace the first.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "second";
  auto two = backupToTrash(file, kBackupOverwrite, clock);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, ".trash/._20231115_061320_123_overwrite_a.txt-2");
  EXPECT_EQ(ReadFile(root_ + "/" + *one), "first");
  EXPECT_EQ(ReadFile(root_ + "/" + *two), "second");
  // The copy is created with 0600, so 0640 here can only come from the source's bits.
  EXPECT_EQ(ModeOf(root_ + "/" + *one), 0640u);
  EXPECT_EQ(ModeOf(root_ + "/.trash"), 0755u);
}

TEST_F(Backups, FolderWithUnreadableSubfolderCopiesTheRest) {
  Put("d/a.txt", "a");
  Put("d/sub/b.txt", "b");
  Put("d/locked/c.txt", "c");
  fs::create_directories(root_ + "/d/empty");
  ::chmod((root_ + "/d/sub").c_str(), 0750);
  ::chmod((root_ + "/d/locked").c_str(), 0);
  // Declared outside the block, since the result is needed after the permission binding has ended.
  Result<std::string> backup;
  {
    testing::ScopedPermissionsBind bind;
    backup = backupToTrash(root_ + "/d", kBackupDeleteDir);
  }
  ::chmod((root_ + "/d/locked").c_str(), 0755);
  ASSERT_TRUE(backup) << backup.error().message();
  const std::string copy = root_ + "/" + *backup;
  EXPECT_EQ(ReadFile(copy + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(copy + "/sub/b.txt"), "b");
  EXPECT_EQ(ModeOf(copy + "/sub"), 0750u);
  EXPECT_TRUE(fs::is_directory(copy + "/empty"));
  ::chmod((copy + "/locked").c_str(), 0755);
  // The unreadable folder is still created in the copy, empty and with its own mode 0. The chmod
  // just above is needed to look inside.
  EXPECT_FALSE(fs::exists(copy + "/locked/c.txt"));
}

TEST_F(Backups, PlantedLinkIsCopiedAsALink) {
  fs::create_directories(base_ + "/home/.ssh");
  std::ofstream(base_ + "/home/.ssh/id_key") << "PRIVATE KEY";
  fs::create_symlink(base_ + "/home/.ssh/id_key", root_ + "/key");
  Put("d/note.txt", "n");
  // A link inside a folder takes the route through CopyTree, while the link at the root above is
  // the backed-up item itself.
  fs::create_symlink(base_ + "/home/.ssh", root_ + "/d/ssh");

  auto link_backup = backupToTrash(root_ + "/key", kBackupDelete);
  ASSERT_TRUE(link_backup) << link_backup.error().message();
  EXPECT_TRUE(fs::is_symlink(root_ + "/" + *link_backup));
  EXPECT_EQ(fs::read_symlink(root_ + "/" + *link_backup), base_ + "/home/.ssh/id_key");

  auto dir_backup = backupToTrash(root_ + "/d", kBackupDeleteDir);
  ASSERT_TRUE(dir_backup) << dir_backup.error().message();
  EXPECT_TRUE(fs::is_symlink(root_ + "/" + *dir_backup + "/ssh"));
  // The iterator does not enter linked folders by default, so whatever it reads really lies in the
  // trash.
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/.trash")) {
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_NE(ReadFile(e.path()), "PRIVATE KEY") << e.path();
    }
  }
}

TEST_F(Backups, CopyOfAFolderHoldingTheTrashNeverEntersItself) {
  Put("a.txt", "a");
  Put(".trash/old", "old");
  auto backup = backupToTrash(root_, kBackupDeleteDir);
  ASSERT_TRUE(backup) << backup.error().message();
  const std::string copy = root_ + "/" + *backup;
  EXPECT_EQ(ReadFile(copy + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(copy + "/.trash/old"), "old");
  // The backup's relative path, applied inside the copy, is where a nested copy of itself would
  // appear. The older trash entry checked above shows that only the new copy is left out, not the
  // whole trash.
  EXPECT_FALSE(fs::exists(copy + "/" + *backup));
}

TEST_F(Backups, FailuresSayWhatFailed) {
  // A name longer than the file system allows ends the name search at once.
  const std::string long_name(250, 'n');
  // 250 bytes fit the usual limit of 255 for one name, but the backup adds 32 in front ("._", 19
  // for the stamp, "_overwrite_"), which makes 282.
  const std::string file = Put(long_name, "x");
  auto too_long = backupToTrash(file, kBackupOverwrite);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("备份失败（" + file + " → " + root_ + "/.trash/._"))
      << too_long.error().message();

  // A trash folder that cannot be made.
  const std::string flat_root = base_ + "/flat";
  // With a plain file as the root, opening it as a folder fails before the trash is looked at.
  std::ofstream(flat_root) << "a file, not a folder";
  env_.Set(kFileRootEnv, flat_root);
  auto no_trash = backupToTrash(file, kBackupOverwrite);
  ASSERT_FALSE(no_trash);
  EXPECT_TRUE(no_trash.error().message().starts_with("备份失败：无法创建备份区 " + flat_root + "/.trash: "))
      << no_trash.error().message();
}

TEST_F(Backups, ATrashFolderThatIsALinkIsRefused) {
  const std::string file = Put("a.txt", "keep me");
  fs::create_directories(base_ + "/outside");
  fs::create_directories(root_ + "/inner");
  // Out of the sandbox, to another folder inside it, and to nothing yet.
  for (const std::string target : {"../outside", "inner", "../missing"}) {
    SCOPED_TRACE(target);
    // This removes the link from the previous round, not the folder it points to; in the first
    // round there is nothing to remove.
    fs::remove(root_ + "/.trash");
    // Relative targets resolve from the folder that holds the link, so "../outside" is beside the
    // sandbox and "inner" is within it.
    fs::create_symlink(target, root_ + "/.trash");
    for (std::string_view op : {kBackupOverwrite, kBackupDelete}) {
      auto backup = backupToTrash(file, op);
      ASSERT_FALSE(backup);
      EXPECT_TRUE(IsError(backup.error(), platform::ErrLinkInFolderChain()));
      EXPECT_TRUE(
          backup.error().message().starts_with("备份失败：备份区 " + root_ + "/.trash 是链接，拒绝把备份写到沙箱之外"))
          << backup.error().message();
    }
  }
  EXPECT_TRUE(fs::is_empty(base_ + "/outside"));
  EXPECT_TRUE(fs::is_empty(root_ + "/inner"));
  // Following the dangling link while creating the trash would have made this folder.
  EXPECT_FALSE(fs::exists(base_ + "/missing"));
  EXPECT_EQ(ReadFile(file), "keep me");
}

TEST_F(Backups, CountsFilesAndRecognisesTheTrash) {
  Put("t/one.txt", "1");
  Put("t/a/two.txt", "2");
  Put("t/a/b/c/three.txt", "3");
  fs::create_directories(root_ + "/t/empty1");
  fs::create_directories(root_ + "/t/a/empty2");
  // Only the three files count. The folders a, b, c, empty1 and empty2 add nothing.
  EXPECT_EQ(countFilesUnder(root_ + "/t"), 3);
  EXPECT_EQ(countFilesUnder(root_ + "/missing"), 0);

  struct Case {
    std::string path;
    bool inside;
  };
  // The trash must match as a whole path part directly below the root: ".trashx" merely shares its
  // first letters, ".TRASH" differs in case, and "a/.trash" lies one level too deep.
  const Case cases[] = {
      {root_ + "/.trash", true},    {root_ + "/.trash/x/y", true}, {root_ + "/.trashx", false},
      {root_ + "/.TRASH/x", false}, {root_ + "/a/.trash", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInsideTrash(c.path), c.inside) << c.path;
  // Through a root that is a link, the real trash folder counts too.
  fs::create_directories(root_ + "/.trash");
  fs::create_symlink(root_, base_ + "/root_link");
  env_.Set(kFileRootEnv, base_ + "/root_link");
  // This path does not begin with the configured root, so it is recognised only through the
  // resolved trash path. The next one matches as written.
  EXPECT_TRUE(isInsideTrash(root_ + "/.trash/x"));
  EXPECT_TRUE(isInsideTrash(base_ + "/root_link/.trash/x"));
}

// The recycle bin with the desktop trash in a temporary folder on the
// sandbox's own file system; the volume probe is injected.
class RecycleBin : public Backups {
 protected:
  void SetUp() override {
    Backups::SetUp();
    env_.Set("XDG_DATA_HOME", base_ + "/xdg");
  }
  // As a member it is in place before SetUp runs and lasts for the whole test, so these tests do
  // not depend on the kind of disk they run on.
  platform::trash::testing::ScopedDriveProbe fixed_{[](const std::string&) { return platform::DriveType::kFixed; }};
};

TEST_F(RecycleBin, DeliveredItemLeavesItsBackupBehind) {
  const std::string file = Put("report.txt", "content");
  auto backup = backupToTrash(file, kBackupDelete);
  ASSERT_TRUE(backup);
  auto delivered = sendToRecycleBin(file);
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(base_ + "/xdg/Trash/files/report.txt"), "content");
  // A trashed item leaves two entries, the item under files/ and a record under info/ whose Path
  // line holds its escaped original location.
  const std::string info = ReadFile(base_ + "/xdg/Trash/info/report.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + platform::trash::EscapeTrashPath(file) + "\n"), std::string::npos) << info;
  EXPECT_EQ(ReadFile(root_ + "/" + *backup), "content");
}

TEST_F(RecycleBin, RelativePathIsMadeAbsolute) {
  const std::string file = Put("rel.txt", "r");
  // The working folder belongs to the whole process. It is switched back before the result is
  // asserted, because a failed ASSERT returns at once and would leave later tests in the sandbox.
  const std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto delivered = sendToRecycleBinOS("rel.txt");
  (void)::chdir(old.c_str());
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_TRUE(fs::exists(base_ + "/xdg/Trash/files/rel.txt"));
}

TEST_F(RecycleBin, RefusalsLeaveTheItem) {
  const std::string file = Put("stay.txt", "stay");
  {
    // Takes the place of the fixture's probe until the block ends; the later cases see a fixed
    // drive again.
    platform::trash::testing::ScopedDriveProbe removable(
        [](const std::string&) { return platform::DriveType::kRemovable; });
    auto refused = sendToRecycleBinOS(file);
    ASSERT_FALSE(refused);
    // SameAs expects the bare sentinel from the volume check. The failed move further down is
    // wrapped, so it is tested with IsError.
    EXPECT_TRUE(refused.error().SameAs(ErrRecycleUnavailable()));
    EXPECT_EQ(refused.error().message(), "回收站不可用：删除已被拒绝（文件原地保留，未做任何永久删除）");
  }
  EXPECT_EQ(ReadFile(file), "stay");

  // The length 10 keeps the NUL and the x after it. Without it the string would end at "stay.txt"
  // and name the real file.
  auto nul = sendToRecycleBinOS(std::string("stay.txt\0x", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "回收站投递失败（非法路径）: invalid argument");
  EXPECT_FALSE(IsError(nul.error(), ErrRecycleUnavailable()));

  // The trash's files/ cannot hold anything: the move fails, wrapped.
  fs::create_directories(base_ + "/xdg/Trash");
  // A regular file stands where the folder for trashed items belongs, so nothing can be moved
  // below it.
  std::ofstream(base_ + "/xdg/Trash/files") << "x";
  auto failed = sendToRecycleBinOS(file);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsError(failed.error(), ErrRecycleUnavailable()));
  EXPECT_TRUE(failed.error().message().starts_with("回收站投递失败（移入回收站失败）: ")) << failed.error().message();
  EXPECT_EQ(ReadFile(file), "stay");
}

TEST_F(RecycleBin, ItemOnAnotherDeviceStays) {
  struct stat shm {};
  struct stat here {};
  // The case needs /dev/shm on another device than the temporary folder; where both share one, the
  // refusal could not be provoked.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system to test with";
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/dev/shm/tovarin-recycle-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Removes the folder even when an ASSERT below returns early. The error_code overload keeps the
  // removal from throwing inside a destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  const std::string far = cleanup.dir + "/far.txt";
  std::ofstream(far) << "far";
  auto refused = sendToRecycleBinOS(far);
  ASSERT_FALSE(refused);
  // The probe reports a fixed drive, so the refusal rests on the device alone. It comes before the
  // move, which is why no info record exists either.
  EXPECT_TRUE(refused.error().SameAs(ErrRecycleUnavailable()));
  EXPECT_EQ(ReadFile(far), "far");
  EXPECT_FALSE(fs::exists(base_ + "/xdg/Trash/info/far.txt.trashinfo"));
}

TEST_F(RecycleBin, DeliveryCanBeReplaced) {
  // Lives outside the block because the fake writes to it by reference and the check comes after
  // the fake is gone.
  std::string seen;
  {
    testing::ScopedRecycleBin fake([&](const std::string& p) {
      seen = p;
      return Status(Fail(ErrRecycleUnavailable()));
    });
    // The path does not need to exist: the fake receives it unchanged, and its failure is passed
    // straight back.
    EXPECT_FALSE(sendToRecycleBin("/some/path"));
  }
  EXPECT_EQ(seen, "/some/path");
}

}  // namespace
}  // namespace tovarin::safety
