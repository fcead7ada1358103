#include "safety/shell_auditor.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "platform/procs.hpp"

namespace tovarin::safety {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadFile;
using testutil::TempDir;

// An executable shell script standing in for the analyser.
std::string FakeAnalyser(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "shellcheck";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

ShellAuditorOptions NoAnalyser() { return {.shellcheck_path = std::string()}; }

TEST(ShellAuditor, SystemDirectoryPatterns) {
  ShellAuditor auditor(logging::Logger(), NoAnalyser());
  struct Case {
    std::string command;
    std::string match;  // "" when the command passes
    std::string pattern;
  };
  const std::string rm = R"(rm\s+-rf\s+/(\s|;|\||$|\n|&))";
  const std::vector<Case> cases = {
      {"rm -rf /", "rm -rf /", rm},
      {"rm -rf /; ls", "rm -rf /;", rm},
      {"sudo rm  -rf\t/ && echo", "rm  -rf\t/ ", rm},
      {"rm -rf /tmp/build", "", ""},
      {"RM -RF /", "", ""},  // the patterns are case-sensitive
      {"chmod 777 /etc/hosts", "chmod 777 /etc", R"(chmod\s+777\s+/(etc|bin|proc|sys|usr))"},
      {"chmod 777 ./build", "", ""},
      {"dd if=/dev/zero of=disk.img", "dd if=/dev/zero", R"(dd\s+if=\s*(/dev/\w+))"},
      {"dd if=disk.img of=copy.img", "", ""},
      {"mkfs.ext4 /dev/sdb1", "mkfs.", R"(mkfs\.)"},
      {"mkfs /dev/sdb1", "", ""},
      {"umount /mnt", "mount ", R"(mount\s)"},
      {"iptables -L", "iptables ", R"(iptables\s)"},
      {"", "", ""},
      {"   \t\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto st = auditor.Audit(c.command);
    if (c.match.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "检测到系统目录危险操作: " + c.match + " (pattern: " + c.pattern + ")");
    }
  }
}

TEST(ShellAuditor, ConstructionReportsTheAnalyser) {
  TempDir dir;
  const std::string fake = FakeAnalyser(dir, "exit 0\n");
  auto capture = std::make_shared<logging::LogCapture>();
  {
    ScopedEnv path("PATH", dir.path().string() + ":relative/bin");
    ShellAuditor found(logging::NewCaptureLogger(capture));
    EXPECT_EQ(found.shellcheck_path(), fake);
  }
  EXPECT_EQ(capture->Find({"shellcheck 可用，启用静态分析", fake}).size(), 1u);

  capture->Clear();
  {
    ScopedEnv path("PATH", (dir / "empty") + ":relative/bin");
    ShellAuditor missing(logging::NewCaptureLogger(capture));
    EXPECT_EQ(missing.shellcheck_path(), "");
  }
  EXPECT_EQ(capture->Find({"shellcheck 不可用，降级为纯正则匹配", R"("os":"linux")"}).size(), 1u);
}

TEST(ShellAuditor, AnalyserFindingsAreLoggedNeverRefused) {
  TempDir dir;
  // Records how it was called and reports two findings, exiting non-zero as
  // the analyser does when it finds something.
  const std::string fake =
      FakeAnalyser(dir, "printf '%s ' \"$@\" > '" + (dir / "args") + "'\ncat > '" + (dir / "input") +
                            "'\necho '-:1:6: note: Double quote [SC2086]'\n"
                            "echo '-:1:1: warning: unused [SC2034] and SC2086 again'\nexit 1\n");
  auto capture = std::make_shared<logging::LogCapture>();
  TaskGroup tasks("test");
  ShellAuditor auditor(logging::NewCaptureLogger(capture), {.shellcheck_path = fake, .tasks = &tasks});
  const std::string command = "curl -H \"Authorization: Bearer s3cr3t\" $URL";
  ASSERT_TRUE(auditor.Audit(command).has_value());
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(dir / "args"), "-s bash -f gcc - ");
  EXPECT_EQ(ReadFile(dir / "input"), command);
  auto lines = capture->Find({"shellcheck 检测到潜在问题（仅告警，不阻断）"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("warnings":["SC2086","SC2034","SC2086"])"));
  EXPECT_THAT(lines[0], HasSubstr(R"("command_len":)" + std::to_string(command.size())));
  EXPECT_THAT(lines[0], HasSubstr(R"("command_sha8":")" + SHA8(command) + "\""));
  EXPECT_THAT(lines[0], Not(HasSubstr("s3cr3t")));

  // A blank command never starts the analyser; a refused one neither.
  std::filesystem::remove(dir / "args");
  ASSERT_TRUE(auditor.Audit("  ").has_value());
  ASSERT_FALSE(auditor.Audit("iptables -F").has_value());
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(dir / "args"));

  // Output without codes, and an analyser that cannot start, log nothing.
  capture->Clear();
  ShellAuditor quiet(logging::NewCaptureLogger(capture),
                     {.shellcheck_path = FakeAnalyser(dir, "echo fine\n"), .tasks = &tasks});
  ASSERT_TRUE(quiet.Audit("ls").has_value());
  ShellAuditor broken(logging::NewCaptureLogger(capture), {.shellcheck_path = dir / "absent", .tasks = &tasks});
  ASSERT_TRUE(broken.Audit("ls").has_value());
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(capture->Find({"shellcheck 检测到"}).empty());
}

TEST(ShellAuditor, HungAnalyserIsKilledAtTheLimit) {
  TempDir dir;
  const std::string fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fake = FakeAnalyser(dir, "echo $$ > '" + fifo + "'\necho 'x [SC1000]'\nexec sleep 1000\n");
  auto clock = std::make_shared<FakeClock>();
  auto capture = std::make_shared<logging::LogCapture>();
  TaskGroup tasks("test");
  ShellAuditor auditor(
      logging::NewCaptureLogger(capture),
      {.shellcheck_path = fake, .shellcheck_limit = std::chrono::milliseconds(250), .clock = clock, .tasks = &tasks});
  // Audit answers at once: the analyser, hung until the FIFO is read, runs
  // in the background.
  Status result = auditor.Audit("echo $x");

  // The analyser tells its process id once it runs; then the limit passes.
  std::string pid_text;
  {
    std::ifstream started(fifo);
    std::getline(started, pid_text);
  }
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));

  EXPECT_TRUE(result.has_value());
  const int64_t pid = ParseInt(pid_text).value_or(0);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_EQ(capture->Find({"shellcheck 超时，已终止（仅告警，不阻断）", "command_sha8"}).size(), 1u);
  EXPECT_TRUE(capture->Find({"shellcheck 检测到"}).empty());  // its findings are dropped
}

TEST(ShellAuditor, RealShellcheckWarnsWithoutRefusing) {
  auto capture = std::make_shared<logging::LogCapture>();
  TaskGroup tasks("test");
  ShellAuditor auditor(logging::NewCaptureLogger(capture), {.tasks = &tasks});
  if (auditor.shellcheck_path().empty()) GTEST_SKIP() << "shellcheck is not installed";
  ASSERT_TRUE(auditor.Audit("echo $1\nfor f in $(ls *.txt); do cat $f; done").has_value());
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto lines = capture->Find({"shellcheck 检测到潜在问题（仅告警，不阻断）"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("SC2086"));
}

}  // namespace
}  // namespace tovarin::safety
