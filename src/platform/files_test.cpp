#include "platform/files.hpp"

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
  fs::path dir = fs::temp_directory_path() / ("tovarin-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "secret").string();

  // An old world-readable file: replacing it must not keep its mode.
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  mode_t old_mask = ::umask(0700);  // would strip every owner bit from a plain open()
  auto replaced = WriteFileAtomic(path, "new", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto kept = WriteFileAtomic(path, "other", 0600, IfExists::kKeep);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(ReadFile(path), "new");

  // No temporary file is left behind on either path.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing_dir = WriteFileAtomic((dir / "no" / "such").string(), "x", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(missing_dir.error().message().find("no such file or directory"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovarin::platform
