#include "platform/long_lived_child.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "platform/child_env.hpp"
#include "platform/piped_child.hpp"

namespace tovarin::platform {
namespace {

constexpr const char* kHelperVar = "TOVARIN_LONG_LIVED_HELPER";

// Whether pid ends within the wait; the kernel tells through a pid descriptor.
bool EndsWithin(pid_t pid, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  ::close(fd);
  return rc == 1;
}

// A process that is gone or a zombie nobody reaped yet.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

LongLivedSpec Sh(const std::string& script) {
  return LongLivedSpec{.program = "sh", .args = {"-c", script}, .env = ChildEnvironment()};
}

TEST(LongLivedChild, StopEndsTheWholeTree) {
  testutil::TempDir dir;
  const std::string fifo = (std::filesystem::path(dir.path()) / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto child = LongLivedChild::Start(Sh("sleep 300 & echo $! > " + fifo + "; wait"));
  ASSERT_TRUE(child) << child.error().message();
  std::ifstream in(fifo);  // opens once the shell writes
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE((*child)->Exited());
  const auto pid = static_cast<pid_t>((*child)->Pid());
  (*child)->Stop();
  (*child)->Stop();  // repeatable
  EXPECT_TRUE((*child)->Exited());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(LongLivedChild, ReportsItsOwnEndAndFailsToStartMissingPrograms) {
  auto child = LongLivedChild::Start(Sh("exit 3"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(EndsWithin(static_cast<pid_t>((*child)->Pid()), std::chrono::seconds(10)));
  EXPECT_TRUE((*child)->Exited());
  (*child)->Stop();

  auto missing = LongLivedChild::Start({.program = "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Contains(missing.error().message(), "/nonexistent/program")) << missing.error().message();
  auto unknown = LongLivedChild::Start({.program = "no-such-program-anywhere"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Contains(unknown.error().message(), "executable file not found")) << unknown.error().message();
}

// Run as a separate process by the test below: starts a long-lived child
// from a short-lived thread, prints its pid and waits to be killed.
TEST(LongLivedChild, DiesWithTheBackend) {
  if (Getenv(kHelperVar) == "1") {
    Result<std::unique_ptr<LongLivedChild>> child = Fail(Error::New("not started"));
    // The asking thread ends at once; the child must not die with it.
    std::thread([&] { child = LongLivedChild::Start(Sh("exec sleep 300")); }).join();
    if (!child) std::_Exit(2);
    std::printf("CHILD_PID=%lld\n", static_cast<long long>((*child)->Pid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::vector<std::string> env = ChildEnvironment();
  env.push_back(std::string(kHelperVar) + "=1");
  auto helper = PipedChild::Start({.program = "/proc/self/exe",
                                   .args = {"--gtest_filter=LongLivedChild.DiesWithTheBackend"},
                                   .env = env});
  ASSERT_TRUE(helper) << helper.error().message();
  std::string out;
  pid_t child = 0;
  char buf[256];
  while (child == 0) {
    auto n = (*helper)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the helper ended without a child: " << out;
    out.append(buf, *n);
    const size_t at = out.find("CHILD_PID=");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      child = static_cast<pid_t>(std::stoll(out.substr(at + 10)));
    }
  }
  // The helper's thread that asked is long gone; the child still runs.
  EXPECT_FALSE(EndsWithin(child, std::chrono::milliseconds(0)));
  (*helper)->Kill();  // SIGKILL: no chance to clean up
  (*helper)->Wait();
  EXPECT_TRUE(EndsWithin(child, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovarin::platform
