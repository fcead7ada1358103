/*
 * Plays the first start in the test process and the second as a spawned probe on the same runtime
 * folder, then checks exit codes and the handed-over data.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;

// Waits for the probe to end and gives its exit code, or -1 when it could not be spawned or a
// signal ended it.
int RunProbe(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, TOVARIN_SINGLE_INSTANCE_PROBE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndEndsWithZero) {
  // The process id in the name keeps test runs going on at once apart.
  const fs::path dir = fs::temp_directory_path() / ("tovarin-single-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto first = SingleInstance::acquire(dir, {"tovarin_desktop"}, "/");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_FALSE((*first)->read_handoff());

  EXPECT_EQ(RunProbe({"probe", dir.string(), "code=ABC123"}), 0);
  // The probe has already ended, so its handoff is waiting on the socket.
  auto handoff = (*first)->read_handoff();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->args, (std::vector<std::string>{"probe", dir.string(), "code=ABC123"}));
  EXPECT_EQ(handoff->cwd, fs::current_path().string());

  // Once the first is gone, the next start is the first again.
  first->reset();
  EXPECT_EQ(RunProbe({"probe", dir.string()}), 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovarin::shell
