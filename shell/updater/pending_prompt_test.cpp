/*
 * Follows the unfinished-update question from the marker file to the dialog, the answer and the
 * exit, with a fake app in place of the desktop. The tests write a marker into a temporary folder,
 * run the check and move the fake's clock by hand, so the waits of 3 s and 500 ms are tested to
 * the millisecond without real waiting. The installer is a real shell script, run as a child
 * process, that creates a file as proof. Results are read from the recorded dialogs, the marker,
 * the update log and the fake's exit code.
 */
#include "shell/updater/pending_prompt.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/testing_app.hpp"
#include "common/test_util.hpp"

namespace tovarin::shell::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testutil::ReadFile;

class PendingPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-pending-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "pending-update");
    installer = dir / "pending-update" / "Tovarin-setup";
    // Records that it ran, then exits.
    std::ofstream(installer) << "#!/bin/sh\ntouch \"" << (dir / "ran").string() << "\"\n";
    // The script needs the execute permission to be started; a later test takes it away to make
    // the launch fail.
    fs::permissions(installer, fs::perms::owner_all);
    app = NewApp();
  }
  // The fake keeps the answers and timers it was given, which hold the app:
  // TearDown lets go of them, as a real dialog service does once answered.
  std::shared_ptr<testing::FakeApp> NewApp() {
    apps.push_back(std::make_shared<testing::FakeApp>());
    return apps.back();
  }
  void TearDown() override {
    for (auto& a : apps) {
      a->dialogs.clear();
      a->timers.clear();
    }
    // Collects children that have already ended. WNOHANG gives 0 while others still run and -1
    // when there are none, so this never blocks.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(dir);
  }
  fs::path Marker() const { return dir / "pending-update" / "pending-update.txt"; }
  // Opening truncates an earlier marker. The temporary stream closes at the end of the statement,
  // so the text is on disk before the check reads it.
  void WriteMarker(std::string text) { std::ofstream(Marker(), std::ios::binary) << text; }
  // The last two lines are not read by the check; they stand for extra content it must skip.
  void StandardMarker(std::string target) {
    WriteMarker("target_version=" + target + "\ninstaller=" + installer.string() + "\nfailed_at=1\nreason=r\n");
  }
  std::string Log() const { return ReadFile(dir / "logs" / "shell-update.log"); }

  fs::path dir;
  fs::path installer;
  std::shared_ptr<testing::FakeApp> app;
  std::vector<std::shared_ptr<testing::FakeApp>> apps;
};

TEST_F(PendingPromptTest, WhenTheQuestionIsAskedAndWhenTheMarkerGoes) {
  struct Case {
    std::string name;
    std::string current;
    std::string target;
    bool asks;
  };
  const Case cases[] = {
      {"older shell", "1.2.9", "1.2.10", true},
      {"no version", "", "1.2.9", true},
      {"newer by version order though not by text order", "1.2.10", "1.2.9", false},
      {"newer", "1.3.0", "1.2.9", false},
      {"equal", "1.2.9", "1.2.9", false},
  };
  for (const auto& c : cases) {
    // A fresh app for each case starts with no dialogs and no timers, so nothing left from the
    // case before can fire.
    app = NewApp();
    app->version = c.current;
    StandardMarker(c.target);
    check_pending_update_at_start(app, dir);
    // Looked at before the clock moves: the marker is cleared by the check itself and not by the
    // timer, and it stays while a question is still to come.
    EXPECT_EQ(fs::exists(Marker()), c.asks) << c.name;
    // 2999 ms must show nothing and one more must show the dialog, which fixes the delay at
    // exactly 3000 ms.
    app->Advance(milliseconds(2999));
    EXPECT_TRUE(app->dialogs.empty()) << c.name;
    app->Advance(milliseconds(1));
    ASSERT_EQ(app->dialogs.size(), c.asks ? 1u : 0u) << c.name;
  }
  // The cases share one folder and so one log, which is why the lines of different cases can be
  // searched for after the loop.
  EXPECT_NE(Log().find("[兜底B] 当前版本 1.3.0 >= 目标 1.2.9，判定已安装成功，清标记\n"), std::string::npos);
  EXPECT_NE(Log().find("[兜底B] 检出未完成更新：当前 1.2.9 → 目标 1.2.10，弹窗引导\n"), std::string::npos);

  // The question's exact form.
  app = NewApp();
  app->version = "1.2.9";
  StandardMarker("1.2.10");
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(3000));
  ASSERT_EQ(app->dialogs.size(), 1u);
  const auto& d = app->dialogs[0].dialog;
  EXPECT_EQ(d.title, "Tovarin 个人版 - 上次更新未完成");
  EXPECT_EQ(d.message, "上次自动更新到 1.2.10 没有成功。\n\n是否现在手动安装？安装完成后会自动重新启动应用。\n\n安装包位置：\n" +
                           installer.string());
  EXPECT_EQ(d.ok_label, "立即安装");
  EXPECT_EQ(d.cancel_label, "稍后再说");
}

TEST_F(PendingPromptTest, MarkerReading) {
  app->version = "1.0.0";
  // Keys in the other order, a carriage return, extra and blank lines.
  WriteMarker("reason=x\n\ninstaller= " + installer.string() + " \r\nfailed_at=3\ntarget_version=2.0.0\n");
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(3000));
  ASSERT_EQ(app->dialogs.size(), 1u);
  // The installer line ended in a space and a carriage return. The message ends with the path, so
  // either one left over would make this fail.
  EXPECT_TRUE(app->dialogs[0].dialog.message.ends_with("\n" + installer.string()));

  // An empty installer value: nothing happens, the marker stays.
  app = NewApp();
  WriteMarker("target_version=2.0.0\ninstaller=\n");
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(5000));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_TRUE(fs::exists(Marker()));

  // The kept installer was deleted: the marker goes, no question.
  StandardMarker("2.0.0");
  fs::remove(installer);
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(5000));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_NE(Log().find("[兜底B] pending 安装包已不存在，清标记：" + installer.string()), std::string::npos);
}

TEST_F(PendingPromptTest, Answers) {
  app->version = "1.0.0";
  // Later, or closing the dialog: the marker stays for the next start.
  StandardMarker("2.0.0");
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(3000));
  ASSERT_EQ(app->dialogs.size(), 1u);
  // The recorded answer only reads its captured values, so the same one can be called again below
  // with true, without a second start.
  app->dialogs[0].answer(false);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_NE(Log().find("[兜底B] 用户选择稍后处理，保留 pending 标记待下次启动再提示"), std::string::npos);

  // Install now: the marker goes first, the installer starts, and the shell
  // exits with 0 half a second later.
  app->dialogs[0].answer(true);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_NE(Log().find("[兜底B] 用户选择立即安装，已拉起交互式安装器 pid="), std::string::npos);
  // The exit is due 500 ms after the answer: at 499 ms no code is set, and one more millisecond
  // sets it.
  app->Advance(milliseconds(499));
  EXPECT_FALSE(app->exit_code);
  app->Advance(milliseconds(1));
  EXPECT_EQ(app->exit_code, 0);
  int status = 0;
  // Blocks until no child is left, so the script has finished before its file is looked for.
  while (::waitpid(-1, &status, 0) > 0) {
  }
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

TEST_F(PendingPromptTest, AnInstallerThatCannotStartShowsWhereItIs) {
  app->version = "1.0.0";
  StandardMarker("2.0.0");
  // The file still exists, so the question is asked as usual and only the launch fails.
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);  // not executable
  check_pending_update_at_start(app, dir);
  app->Advance(milliseconds(3000));
  ASSERT_EQ(app->dialogs.size(), 1u);
  app->dialogs[0].answer(true);
  ASSERT_EQ(app->dialogs.size(), 2u);
  EXPECT_EQ(app->dialogs[1].dialog.title, "Tovarin 个人版 - 更新失败");
  EXPECT_TRUE(app->dialogs[1].dialog.message.starts_with("无法启动安装包："));
  EXPECT_TRUE(app->dialogs[1].dialog.message.ends_with("\n\n请手动双击：\n" + installer.string()));
  // install_pending_update gives this notice no button texts, unlike the question before it.
  EXPECT_TRUE(app->dialogs[1].dialog.ok_label.empty());
  // Twice the exit delay, to show that a failed launch leaves the shell running.
  app->Advance(milliseconds(1000));
  EXPECT_FALSE(app->exit_code);
  // The marker is gone: the next start asks nothing.
  auto next = NewApp();
  // This app's version plays no part, because the check returns as soon as the marker cannot be
  // opened.
  check_pending_update_at_start(next, dir);
  next->Advance(milliseconds(5000));
  EXPECT_TRUE(next->dialogs.empty());
}

TEST_F(PendingPromptTest, StartupErrorDialog) {
  show_startup_error_dialog(*app, "端口被占用");
  // The clock is not moved here, since this dialog is shown at once and not from a timer.
  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 启动错误");
  EXPECT_EQ(app->dialogs[0].dialog.message,
            "Tovarin 个人版启动失败\n\n错误详情: 端口被占用\n\n可能原因:\n1. tovarin-shell 未与桌面壳放在同一目录\n2. 端口 "
            "19825~19925 全被占用\n3. 子进程启动崩溃\n\n请检查日志或重新安装。");
}

}  // namespace
}  // namespace tovarin::shell::updater
