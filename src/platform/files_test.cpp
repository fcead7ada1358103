/*
 * Runs the file primitives against real temporary folders, and the path functions against a table
 * of strings. The write test keeps reusing one file, so each step depends on what the one before
 * left there. The folder test builds a small tree holding a plain file and a link, then checks
 * both the error texts and that a refused walk created nothing.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace tovarin::platform {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;

TEST(WriteFileAtomic, ModeIsExactAndExistingFilesAreReplacedOrKept) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left.
  fs::path dir = fs::temp_directory_path() / ("tovarin-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "secret").string();

  // An old world-readable file: replacing it must not keep its mode.
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  // The mask belongs to the whole process, so it is put back straight after the call, before an
  // assertion can leave the test.
  mode_t old_mask = ::umask(0700);  // would strip every owner bit from a plain open()
  auto replaced = WriteFileAtomic(path, "new", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the file present kKeep is not an error: the result holds false and the content stays
  // "new".
  auto kept = WriteFileAtomic(path, "other", 0600, IfExists::kKeep);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(ReadFile(path), "new");

  // No temporary file is left behind on either path.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  // The temporary file is created beside the target, so a missing parent folder already fails at
  // that first open.
  auto missing_dir = WriteFileAtomic((dir / "no" / "such").string(), "x", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(missing_dir.error().message().find("no such file or directory"), std::string::npos);
  fs::remove_all(dir);
}

// The last row shows the two functions differ on a trailing slash: "a/b/" has parent "a/b" but
// base "b".
TEST(PathNames, ParentAndBase) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"}, {"a/b", "a", "b"}, {"a", ".", "a"},     {"/a", "/", "a"},
      {"/", "/", "/"},                 {"", ".", "."},    {"a/b/", "a/b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentDir(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

TEST(FolderChains, MadeAndOpenedWithoutFollowingLinks) {
  testutil::TempDir tmp;
  const std::string root = tmp.path().string();
  // MkdirAll: the whole chain, and an existing file on the way is refused.
  ASSERT_TRUE(MkdirAll(root + "/made/x/y", 0755));
  EXPECT_TRUE(fs::is_directory(root + "/made/x/y"));
  { std::ofstream(root + "/flat") << "file"; }
  auto blocked = MkdirAll(root + "/flat/sub", 0755);
  ASSERT_FALSE(blocked);
  // The error names the part that blocked the walk, flat, rather than the full path that was asked
  // for.
  EXPECT_EQ(blocked.error().message(), "mkdir " + root + "/flat: not a directory");

  DirFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(base.get(), 0);
  // made and x exist from the MkdirAll call above, so only new is created here.
  auto opened = OpenDirChain(base.get(), "made/x/new", 0700, root);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(fs::is_directory(root + "/made/x/new"));
  { std::ofstream(opened->ProcPath() + "/through-fd") << "here"; }
  EXPECT_EQ(ReadFile(root + "/made/x/new/through-fd"), "here");

  // A link anywhere in the chain is refused, and nothing is made behind it.
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/made/link");
  auto linked = OpenDirChain(base.get(), "made/link/deeper", 0700, root);
  ASSERT_FALSE(linked);
  // The message is built for this path, but the sentinel travels as its cause, so callers can test
  // for it without comparing text.
  EXPECT_TRUE(IsError(linked.error(), ErrLinkInFolderChain()));
  EXPECT_EQ(linked.error().message(), "open " + root + "/made/link: is a symbolic link");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  // A plain file takes the other error branch: it is no link, so the reason from the failed open
  // is reported.
  auto flat = OpenDirChain(base.get(), "flat/sub", 0700, root);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "open " + root + "/flat: not a directory");
}

}  // namespace
}  // namespace tovarin::platform
