/*
 * Moves real files, folders and links into a home trash under a temporary folder and checks what
 * ends up on disk. The fixture points XDG_DATA_HOME at that folder and replaces the drive probe,
 * so the user's own trash is not involved. Its tests create entries below items/, call MoveToTrash
 * or VolumeSupported, and then look at the item, the moved copy and the info file. The last test
 * needs no fixture, since it compares only computed paths and escapes.
 */
#include "platform/trash/trash.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"

namespace tovarin::platform::trash {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// Resolves links in the path, so that expected strings built from it do not differ from resolved
// ones where the temporary folder is itself reached through a link. If realpath fails, the path
// comes back unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A home trash in a temporary folder beside the items, on a volume the
// probe calls fixed whatever the test machine's temporary folder is.
class HomeTrash : public ::testing::Test {
 protected:
  // The base is resolved first because the other two paths are built from it. The xdg folder is
  // left absent, so a move has to create the trash folders itself.
  void SetUp() override {
    base_ = RealPath(tmp_.path().string());
    env_.Set("XDG_DATA_HOME", base_ + "/xdg");
    fs::create_directories(base_ + "/items");
  }

  // Creates the parent folders too, so rel may be nested, as in "sub/a b%.txt", and returns the
  // absolute path.
  std::string Item(const std::string& rel, const std::string& text = "x") const {
    const std::string p = base_ + "/items/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  TempDir tmp_;
  std::string base_;
  ScopedEnv env_;
  testing::ScopedDriveProbe fixed_{[](const std::string&) { return DriveType::kFixed; }};
};

TEST_F(HomeTrash, MovesItemsWithReadableInfoFiles) {
  const std::string first = Item("a b%.txt", "one");
  const std::string second_dir = base_ + "/items/sub";
  const std::string second = Item("sub/a b%.txt", "two");

  auto moved = MoveToTrash(first);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, base_ + "/xdg/Trash/files/a b%.txt");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(ReadFile(*moved), "one");

  const std::string info = ReadFile(base_ + "/xdg/Trash/info/a b%.txt.trashinfo");
  // regex_match must cover the whole text, so an extra line or a time zone after the seconds would
  // fail.
  const std::regex form("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(info, m, form)) << info;
  EXPECT_EQ(m[1].str(), EscapeTrashPath(first));
  // The name "a b%.txt" has to appear as a%20b%25.txt. This fixed text keeps the check above from
  // merely comparing the escaper with itself.
  EXPECT_NE(m[1].str().find("a%20b%25.txt"), std::string::npos);

  // The same name again takes the next free one; a folder moves whole.
  auto again = MoveToTrash(second);
  ASSERT_TRUE(again) << again.error().message();
  // The number goes before the extension and starts at 2; the info file takes the same changed
  // name.
  EXPECT_EQ(*again, base_ + "/xdg/Trash/files/a b%.2.txt");
  EXPECT_TRUE(fs::exists(base_ + "/xdg/Trash/info/a b%.2.txt.trashinfo"));
  EXPECT_EQ(ReadFile(*again), "two");

  // The earlier move emptied sub, so a nested file is added to show that a folder keeps its
  // contents.
  Item("sub/inner/c.txt", "three");
  auto folder = MoveToTrash(second_dir);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(ReadFile(*folder + "/inner/c.txt"), "three");
  EXPECT_FALSE(fs::exists(second_dir));

  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/xdg/Trash/files").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HomeTrash, LinkMovesAsLinkAndItsTargetStays) {
  const std::string target = Item("target.txt", "kept");
  const std::string link = base_ + "/items/link";
  fs::create_symlink(target, link);
  auto moved = MoveToTrash(link);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_EQ(ReadFile(target), "kept");
}

TEST_F(HomeTrash, FailedMoveLeavesItemAndNoInfoFile) {
  // The trash's files/ is a plain file: the rename cannot succeed.
  fs::create_directories(base_ + "/xdg/Trash");
  std::ofstream(base_ + "/xdg/Trash/files") << "not a folder";
  const std::string item = Item("keep.txt", "still here");
  EXPECT_FALSE(MoveToTrash(item));
  EXPECT_EQ(ReadFile(item), "still here");
  EXPECT_FALSE(fs::exists(base_ + "/xdg/Trash/info/keep.txt.trashinfo"));
}

TEST_F(HomeTrash, VolumeMustBeFixedAndTheTrashFileSystem) {
  const std::string item = Item("v.txt");
  EXPECT_TRUE(VolumeSupported(item));
  EXPECT_FALSE(VolumeSupported("relative/v.txt"));
  EXPECT_FALSE(VolumeSupported(base_ + "/items/missing"));
  {
    // Overrides the fixture's fixed probe until the end of this block.
    testing::ScopedDriveProbe removable([](const std::string&) { return DriveType::kRemovable; });
    EXPECT_FALSE(VolumeSupported(item));
  }
  // An item on another device cannot be renamed into the trash.
  struct stat shm {};
  struct stat here {};
  // Without a second device there is nothing to compare, so the rest is skipped; the expectations
  // above have already run.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system to test with";
  }
  char tmpl[] = "/dev/shm/tovarin-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Cleanup {
    std::string dir;
    // Runs even when an assertion leaves the test early. The error_code overload reports a failure
    // without throwing from a destructor.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  const std::string far = cleanup.dir + "/far.txt";
  std::ofstream(far) << "far";
  EXPECT_FALSE(VolumeSupported(far));
  // Even asked directly, the move refuses to cross devices and leaves the item.
  EXPECT_FALSE(MoveToTrash(far));
  EXPECT_EQ(ReadFile(far), "far");
}

TEST(TrashLocation, FromDataHomeOrHome) {
  ScopedEnv env;
  // XDG_DATA_HOME is used first, then HOME with .local/share added; with neither set there is no
  // location.
  env.Set("XDG_DATA_HOME", std::string("/data/home"));
  EXPECT_EQ(HomeTrashDir().value_or("?"), "/data/home/Trash");
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("HOME", std::string("/home/someone"));
  EXPECT_EQ(HomeTrashDir().value_or("?"), "/home/someone/.local/share/Trash");
  env.Set("HOME", std::nullopt);
  EXPECT_FALSE(HomeTrashDir());
  // Escaping works on bytes, so the two UTF-8 bytes C3 BC become %C3%BC, while the slashes stay as
  // separators.
  EXPECT_EQ(EscapeTrashPath("/a b/\xC3\xBC%#?.txt"), "/a%20b/%C3%BC%25%23%3F.txt");
}

}  // namespace
}  // namespace tovarin::platform::trash
