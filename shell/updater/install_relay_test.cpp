#include "shell/updater/install_relay.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell/updater/update_log.hpp"
#include "common/test_util.hpp"

extern char** environ;

namespace tovarin::shell::updater {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;

// Log lines without their "[<seconds>] " prefix.
std::vector<std::string> LogLines(const fs::path& folder) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(folder / "logs" / "shell-update.log"));
  static const std::regex prefix(R"(^\[\d+\] )");
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, prefix, ""));
  return out;
}

bool HasLine(const std::vector<std::string>& lines, std::string_view want) {
  for (const auto& l : lines)
    if (l == want) return true;
  return false;
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-relay-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "shell");
    fs::create_directories(dir / "tmp");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A stand-in installer: records its arguments, prints a little on both
  // streams and exits with the scripted code of its mode.
  fs::path Installer(int silent_code, int interactive_code, std::string name = "Tovarin-2.0.0-setup") {
    const fs::path p = dir / "tmp" / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo \"$@\" >> \"" << (dir / "tmp" / "calls").string() << "\"\n"
                     << "printf ' out\\t\"q\" 中文\\n'\nprintf 'err\\001' >&2\n"
                     << "if [ \"$1\" = \"/S\" ]; then exit " << silent_code << "; fi\nexit " << interactive_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string Calls() { return ReadFile(dir / "tmp" / "calls"); }

  fs::path dir;
};

// The relay as the real program runs it, from a copy of tovarin_desktop in
// a scratch folder (its update log and pending folder lie beside it).
class RelayProcess : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    exe = dir / "shell" / "tovarin_desktop";
    fs::copy_file(TOVARIN_DESKTOP_EXE, exe);
  }
  int Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {exe.string(), std::string(kInstallRelaySwitch)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  fs::path Shell() const { return dir / "shell"; }
  fs::path Pending() const { return Shell() / "pending-update"; }

  fs::path exe;
};

TEST_F(RelayProcess, NoInstallerPathEndsWithTwoAndTouchesNothingElse) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(LogLines(Shell()), std::vector<std::string>{"!! 中继参数缺失 installer 路径，退出"});
  EXPECT_FALSE(fs::exists(Pending()));
}

TEST_F(RelayProcess, SilentOutcomes) {
  // Silent success: no copy, no marker; the parent 0 is gone at once and
  // the relay's own use of its file does not hold it up.
  auto ok = Installer(0, 9);
  EXPECT_EQ(Run({ok.string(), "0", "2.0.0"}), 0);
  auto lines = LogLines(Shell());
  EXPECT_TRUE(HasLine(lines, "主壳已退出（等待 0ms, 0 轮）"));
  EXPECT_TRUE(HasLine(lines, "壳 exe 句柄已释放（额外等待 0ms, 0 轮）"));
  EXPECT_TRUE(HasLine(lines, "installer(silent=true) 退出码=Some(0) stdout=\"out\\t\\\"q\\\" 中文\" stderr=\"err\\u{1}\""));
  EXPECT_TRUE(HasLine(lines, "=== 中继结束 ==="));
  EXPECT_EQ(Calls(), "/S /R\n");
  EXPECT_FALSE(fs::exists(Pending() / "pending-update.txt"));
  EXPECT_FALSE(fs::exists(Pending() / ok.filename()));

  // The user cancelled the silent run: nothing more is tried.
  fs::remove(dir / "tmp" / "calls");
  EXPECT_EQ(Run({Installer(1, 0).string(), "0", "2.0.0"}), 1);
  EXPECT_EQ(Calls(), "/S /R\n");
  EXPECT_FALSE(fs::exists(Pending() / "pending-update.txt"));
}

TEST_F(RelayProcess, FallbackAKeepsACopyAndFallbackBLeavesTheMarker) {
  auto inst = Installer(2, 0);
  EXPECT_EQ(Run({inst.string(), "0", "2.0.0"}), 0);
  const fs::path copy = Pending() / inst.filename();
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(Calls(), "/S /R\n\n");
  EXPECT_TRUE(HasLine(LogLines(Shell()), "兜底 A：静默失败（code=2），降级为交互式安装 " + copy.string()));
  EXPECT_FALSE(fs::exists(Pending() / "pending-update.txt"));

  inst = Installer(2, 2);
  EXPECT_EQ(Run({inst.string(), "0", "2.0.0"}), 255);
  const std::string marker = ReadFile(Pending() / "pending-update.txt");
  EXPECT_TRUE(std::regex_match(marker, std::regex("target_version=2\\.0\\.0\ninstaller=" + copy.string() +
                                                  "\nfailed_at=[1-9][0-9]*\nreason=静默安装退出码 2，交互式安装退出码 2\n")))
      << marker;
  EXPECT_TRUE(HasLine(LogLines(Shell()), "=== 中继结束（兜底 B 待用户手动处理）==="));
}

TEST_F(RelayProcess, InstallersThatCannotStartOrBeKept) {
  // Cannot start: -1 for both runs, the marker names the received path.
  const fs::path missing = dir / "tmp" / "gone-setup";
  EXPECT_EQ(Run({missing.string(), "0", ""}), 255);
  const std::string marker = ReadFile(Pending() / "pending-update.txt");
  EXPECT_NE(marker.find("target_version=\ninstaller=" + missing.string() + "\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("reason=静默安装退出码 -1，交互式安装退出码 -1\n"), std::string::npos) << marker;
  auto lines = LogLines(Shell());
  EXPECT_TRUE(HasLine(lines, "静默安装结果：退出码=-1（0=成功 1=用户取消 2=脚本中止）"));

  // A path ending in ".." has no name of its own: the copy is named
  // "tovarin-setup" (and fails, being a folder).
  EXPECT_EQ(Run({(dir / "tmp" / "..").string(), "0", "2.0.0"}), 255);
  bool named = false;
  for (const auto& l : LogLines(Shell())) {
    named |= l.starts_with("!! 安装包保存到稳定目录失败: 复制到 " + (Pending() / "tovarin-setup").string() + " 失败: ");
  }
  EXPECT_TRUE(named);
}

TEST_F(RelayProcess, APlainFileInPlaceOfThePendingFolder) {
  fs::remove_all(Pending());
  std::ofstream(Pending()) << "in the way";
  auto inst = Installer(2, 3);
  EXPECT_EQ(Run({inst.string(), "0", "2.0.0"}), 255);
  auto lines = LogLines(Shell());
  EXPECT_TRUE(HasLine(lines, "!! 安装包保存到稳定目录失败: 无法定位 exe 目录"));
  EXPECT_TRUE(HasLine(lines, "兜底 A：静默失败（code=2），降级为交互式安装 " + inst.string()));
  EXPECT_TRUE(HasLine(lines, "!! 无法定位 pending 标记路径"));
  EXPECT_TRUE(HasLine(lines, "兜底 B：已写 pending 标记，壳下次启动将弹窗引导手动安装（静默安装退出码 2，交互式安装退出码 3）"));
}

class RelayInProcess : public Scratch {};

TEST_F(RelayInProcess, ALiveShellOutlivesTheWaitAndTheInstallerStillRuns) {
  // This test program's name holds "tovarin": it stands in for the shell.
  RelayOptions opts{.wait_limit = std::chrono::milliseconds(200), .poll = std::chrono::milliseconds(50),
                    .shell_folder = dir / "shell"};
  auto inst = Installer(0, 0);
  std::vector<std::string> args = {"x", std::string(kInstallRelaySwitch), inst.string(), std::to_string(::getpid())};
  EXPECT_EQ(install_relay(args, 1, opts), 0);
  auto lines = LogLines(dir / "shell");
  bool timed_out = false;
  for (const auto& l : lines) timed_out |= l.starts_with("!! 等待主壳退出超时（") && l.ends_with("轮），仍继续执行安装");
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(Calls(), "/S /R\n");
}

TEST_F(RelayInProcess, WhichProcessesCount) {
  EXPECT_TRUE(is_shell_pid_alive(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(is_shell_pid_alive(0));

  // Another program's name does not count, and neither does a zombie.
  const fs::path other = dir / "tmp" / "sleeper";
  fs::copy_file("/bin/sleep", other);
  char arg0[] = "sleeper";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, other.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_FALSE(is_shell_pid_alive(static_cast<uint32_t>(pid)));
  // Another process running a file keeps it held until it ends.
  EXPECT_FALSE(is_exe_released_by_others(other));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(is_exe_released_by_others(other));

  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Waited for without reaping: it stays a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(is_shell_pid_alive(static_cast<uint32_t>(zombie)));
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(RelayInProcess, UpdateLogAndMarkerFailQuietly) {
  const fs::path shell = dir / "shell";
  write_update_log(shell, "first\nsecond");
  EXPECT_TRUE(std::regex_match(ReadFile(shell / "logs" / "shell-update.log"), std::regex(R"(\[\d+\] first\nsecond\n)")));

  clear_pending_marker(shell);
  EXPECT_TRUE(fs::is_directory(shell / "pending-update"));

  // A folder that cannot be made: a plain file stands where it would go.
  const fs::path blocked = dir / "blocked";
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(pending_update_dir(blocked));
  EXPECT_FALSE(pending_marker_path(blocked));
  write_update_log(blocked, "lost");
  clear_pending_marker(blocked);
  EXPECT_EQ(ReadFile(blocked), "x");
}

TEST(QuoteForLog, EscapesLikeADebugString) {
  EXPECT_EQ(quote_for_log("a\"b\\c\n\r\t\x01\x7f 中文"), "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f} 中文\"");
  EXPECT_EQ(quote_for_log("\xC2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(quote_for_log(""), "\"\"");
}

}  // namespace
}  // namespace tovarin::shell::updater
