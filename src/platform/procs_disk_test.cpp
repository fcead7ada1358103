/*
 * Checks ProcessAlive and the disk queries against the running system: real process ids, a forked
 * child followed from zombie to reaped, the root folder, a missing folder and, where its file
 * system type matches, /dev/shm.
 */
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/disk.hpp"
#include "platform/procs.hpp"

namespace tovarin::platform {
namespace {

TEST(ProcessAlive, LiveZombieAndReaped) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // another owner's process may deny signals, yet it runs
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));

  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child a zombie, the state the next check needs; the
  // waitpid after it does the reaping.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(pid)) << "an ended, unreaped child is not running";
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Disk, SpaceAndDriveType) {
  auto root = DiskSpaceForPath("/");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->free, root->total);

  auto missing = DiskSpaceForPath("/tovarin/no/such/folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statvfs /tovarin/no/such/folder: no such file or directory");
  // The length 6 keeps the NUL and the x in the string; without it the path would be plain /tmp.
  EXPECT_FALSE(DiskSpaceForPath(std::string("/tmp\0x", 6)).has_value());

  EXPECT_EQ(DriveTypeOf("/tovarin/no/such/folder"), DriveType::kNoRootDir);
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && static_cast<uint32_t>(fs.f_type) == 0x01021994u) {
    EXPECT_EQ(DriveTypeOf("/dev/shm"), DriveType::kRamDisk);
  }
}

}  // namespace
}  // namespace tovarin::platform
