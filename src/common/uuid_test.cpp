/*
 * Draws ids from four threads and from a forked child, and checks that they are well formed and
 * that none repeats, which guards the random bytes buffered per thread behind NewUUID.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovarin {
namespace {

TEST(NewUUID, VersionFourIdsAreUniqueAcrossThreadsAndForks) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 5000; ++i) mine.push_back(NewUUID());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 20000u);
  for (const auto& id : seen) {
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(id[14], '4') << id;
    // Character 19 opens the fourth group; its top two bits are fixed at 10, which leaves 8, 9, a
    // or b.
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }

  // A child forked mid-block draws ids of its own, not the parent's next.
  (void)NewUUID();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = NewUUID();
    (void)!write(fds[1], id.data(), id.size());
    // Ends the child without exit handlers or the rest of the copied test run.
    _exit(0);
  }
  close(fds[1]);
  const std::string parent_next = NewUUID();
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(std::string(buf, 36), parent_next);
}

}  // namespace
}  // namespace tovarin
