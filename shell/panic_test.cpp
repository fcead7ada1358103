/*
 * Exercises the fault hook and the fatal signal handlers through the files, dialogs, log lines and
 * reports they leave. The Panic fixture gives its tests a folder named by process id and points
 * XDG_DATA_HOME into it, so crash files written after set_app_handle land in DataFolder(). SetUp
 * clears the app handle, which makes the state before setup the starting point; a test opts into
 * the later state by setting the handle. Signals end the process that receives them, so those
 * cases run in a forked child and the parent reads the exit status and the file.
 */
#include "shell/panic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_service.hpp"
#include "shell/crash_report.hpp"
#include "shell/entry.hpp"
#include "shell/testing_app.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/updater/update_log.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::ReadFile;

TEST(CrashTime, CivilFromDays) {
  struct Case {
    uint64_t secs;
    std::string want;
  };
  // The pairs sit on the edges of the leap year rules. 2000 is divisible by 400 and has a 29
  // February, 2024 has one as well, and 2100 is divisible by 100 but not 400, so its 1 March
  // starts right after the 28th. 1709251199 and 1709251200 are one second apart and must cross
  // from February into March.
  const Case cases[] = {
      {0, "19700101-000000"},  // also what a clock before 1970 gives
      {946684799, "19991231-235959"},
      {951868799, "20000229-235959"},
      {1709251199, "20240229-235959"},
      {1709251200, "20240301-000000"},
      {4107542400, "21000301-000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_crash_time(c.secs), c.want) << c.secs;
}

TEST(CrashFolder, DataFolderThenExecutableThenTemporary) {
  ScopedEnv env("TMPDIR", "/var/tmp/x");
  testing::FakeApp with_data(Result<fs::path>(fs::path("/data/app")));
  testing::FakeApp without_data(Result<fs::path>(Fail("no home")));
  EXPECT_EQ(crash_log_folder(&with_data, fs::path("/opt/t")), fs::path("/data/app"));
  EXPECT_EQ(crash_log_folder(&without_data, fs::path("/opt/t")), fs::path("/opt/t"));
  EXPECT_EQ(crash_log_folder(nullptr, fs::path("/opt/t")), fs::path("/opt/t"));
  EXPECT_EQ(crash_log_folder(nullptr, std::nullopt), fs::path("/var/tmp/x"));
  // An empty TMPDIR counts as not set.
  env.Set("TMPDIR", "");
  EXPECT_EQ(crash_log_folder(nullptr, std::nullopt), fs::path("/tmp"));
}

std::vector<fs::path> CrashFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  // With an error code the iterator over a missing folder is simply at its end, so a folder that
  // was never made gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".log")) out.push_back(e.path());
  }
  return out;
}

class Panic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-panic-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The data subfolder is named but not made. The code under test has to create it, and
    // AnUnwritableDataFolderLeavesNoFile can put a plain file in its place.
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    env.Set("TOVARIN_HUB_URL", "");
    detail::reset_app_handle();
  }
  void TearDown() override {
    detail::reset_app_handle();
    detail::reset_backend_port();
    fs::remove_all(dir);
  }
  fs::path DataFolder() const { return dir / "data" / "com.tovarin.personal"; }

  ScopedEnv env;
  fs::path dir;
  std::shared_ptr<testing::FakeWebview> app = std::make_shared<testing::FakeWebview>();
  testing::LogCapture log;
};

TEST_F(Panic, AfterSetupTheFileTheDialogAndTheReport) {
  fixtures::FakeService backend;
  backend.On("POST", "/api/v1/telemetry/crash", fixtures::JsonReply(200, Json{{"code", 0}}));
  detail::reset_backend_port();
  set_backend_port(static_cast<uint16_t>(backend.Port()));
  set_app_handle(app);

  on_panic("main thread", "索引越界 at step 3");
  // The report is sent in the background. Without this wait the hit count below could be read too
  // early, and the fake service could be gone before the request arrives.
  detail::wait_crash_reports();

  const auto files = CrashFiles(DataFolder());
  // An ASSERT, because files[0] is read next.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_THAT(name, MatchesRegex("crash-[0-9]{8}-[0-9]{6}\\.log"));
  const std::string text = ReadFile(files[0]);
  // The whole text has to match: at least one numbered frame, then an empty line that closes the
  // entry.
  EXPECT_THAT(text, MatchesRegex("time: [0-9]{8}-[0-9]{6} \\(UTC\\)\npanic: panicked at main thread:\n索引越界 at step 3\n"
                                 "backtrace:\n( +[0-9]+: [^\n]+\n)+\n"));

  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 内部错误");
  EXPECT_EQ(app->dialogs[0].dialog.message,
            "Tovarin 个人版遇到内部错误，即将退出。\n\npanicked at main thread:\n索引越界 at step 3\n\n崩溃日志已保存到:\n" +
                files[0].string());
  EXPECT_THAT(log.Text(), HasSubstr("panic 崩溃日志: \"" + files[0].string() + "\"\n"));
  EXPECT_THAT(log.Text(), HasSubstr("ERROR tovarin_desktop] [panic] panicked at main thread:\n"));

  ASSERT_EQ(backend.Hits("POST", "/api/v1/telemetry/crash"), 1);
  auto sent = backend.Last("POST", "/api/v1/telemetry/crash");
  ASSERT_TRUE(sent && sent->json);
  EXPECT_EQ((*sent->json)["reason"], "panicked at main thread:\n索引越界 at step 3");
}

TEST_F(Panic, BeforeSetupBesideTheExecutableWithoutADialog) {
  auto exe_folder = updater::current_shell_folder();
  ASSERT_TRUE(exe_folder);
  // The executable's folder is outside the fixture and may hold crash files of other runs, so the
  // file is found by a text with this process id in it, not by count.
  const std::string marker = "before setup " + std::to_string(::getpid());
  on_panic("task", marker);
  fs::path written;
  for (const auto& f : CrashFiles(*exe_folder)) {
    if (ReadFile(f).find(marker) != std::string::npos) written = f;
  }
  ASSERT_FALSE(written.empty());
  // TearDown removes only the fixture's own folder, so this file has to be deleted here.
  fs::remove(written);
  EXPECT_TRUE(app->dialogs.empty());
}

TEST_F(Panic, AnUnwritableDataFolderLeavesNoFile) {
  // With a plain file named data, no folder can be made below it. The hook then does not try
  // another place: the log says None, and the dialog still appears but leaves out the part about
  // the saved log.
  std::ofstream(dir / "data") << "a file where the folder should be";
  set_app_handle(app);
  on_panic("main thread", "boom");
  EXPECT_THAT(log.Text(), HasSubstr("panic 崩溃日志: None\n"));
  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.message, "Tovarin 个人版遇到内部错误，即将退出。\n\npanicked at main thread:\nboom");
}

// A child that installs the handlers with the data folder prepared, then
// dies on a thread of its own by the signal cause() raises.
int DieInChild(const std::shared_ptr<testing::FakeWebview>& app, void (*cause)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The handle is set before the handlers are installed, and the file is expected in the app's
    // data folder without a separate prepare_crash_folder call here.
    set_app_handle(app);
    install_fatal_signal_handlers();
    // The join returns only if cause() did not kill the process. The child then leaves by _exit,
    // which keeps it from running the rest of the test program.
    std::thread(cause).join();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 equals no signal number, so a child that exited normally fails the comparison in the
  // caller.
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(Panic, FatalSignalsLeaveAFileAndEndWithTheirSignal) {
  struct Case {
    const char* name;
    void (*cause)();
    int signal;
    // Inserted into a regular expression, hence the escaped parentheses in the cases.
    std::string panic;  // the file's panic line
  };
  const Case cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT, "fatal signal 6 \\(SIGABRT\\)"},
      // The hook's own file stays the only one.
      {"abort after the hook",
       [] {
         on_panic("task", "handled");
         std::abort();
       },
       SIGABRT, "panicked at task:\nhandled"},
      {"memory fault",
       [] {
         // A page that may not be touched: a real fault, not a raised signal.
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       },
       SIGSEGV, "fatal signal 11 \\(SIGSEGV\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must find exactly one file, so the file of the case before has to go first.
    fs::remove_all(DataFolder());
    EXPECT_EQ(DieInChild(app, c.cause), c.signal);
    const auto files = CrashFiles(DataFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(ReadFile(files[0]), MatchesRegex("time: [0-9]{8}-[0-9]{6} \\(UTC\\)\npanic: " + c.panic +
                                                 "\nbacktrace:\n(.+\n)+\n"));
  }
}

}  // namespace
}  // namespace tovarin::shell
