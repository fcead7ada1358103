// Launch and stop of the backend with the fake backend program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "platform/procs.hpp"
#include "shell/dotenv.hpp"
#include "shell/entry.hpp"
#include "shell/kill.hpp"
#include "shell/spawn.hpp"
#include "shell/testing_app.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeApp;
using testing::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;

// Expected back in two forms for the same launch: as the separate arguments --port and 19825 in
// the backend's record, and as --port=19825 in the shell's log line.
constexpr uint16_t kPort = 19825;

// A copy of the fake backend under the given name.
fs::path InstallFake(const fs::path& dir, const std::string& name) {
  // Each test gets a copy of its own because the backend runs in the folder of its executable and
  // its log file is made there; a shared program file would mix the logs of different tests.
  fs::create_directories(dir);
  const fs::path to = dir / name;
  fs::copy_file(TOVARIN_FAKE_BACKEND, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// A name no other run uses, so that killing by name touches only ours.
std::string UniqueName(std::string_view prefix) {
  std::random_device rd;
  // Gives names like "tvorphan-4242-0badf00d". The random part keeps a later run that happens to
  // get the same process id apart from leftovers of an earlier one.
  return fmt::format("{}-{}-{:08x}", prefix, ::getpid(), rd());
}

// Live processes whose parent is this test process.
int OwnChildren() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    // Entries of /proc that are not processes have no readable stat file and are passed over here.
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. For "42 (a) b) S 17 ..." the rest is " S 17 ...", which gives
    // state S and parent 17.
    auto close = stat.rfind(')');
    // The "." entry opens /proc/stat, whose first line has no parenthesis.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has already ended and only waits to be reaped, so it does not count as a running
    // child.
    if (ppid == ::getpid() && state != 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

// A fifo the fake backend writes "ready" into once set up.
class ReadyFifo {
 public:
  explicit ReadyFifo(const TempDir& dir) : path_(dir / "ready.fifo") {
    ::mkfifo(path_.c_str(), 0600);
    // Opened without blocking, since a plain open for reading would hang until a writer appears,
    // and the backend that writes is started only afterwards.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~ReadyFifo() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // True once "ready" arrived (at most 10 s: a safety net, not a pause).
  bool Wait() {
    std::string got;
    // The word may arrive in pieces, such as "rea" and then "dy", so the search runs over all that
    // was read so far.
    while (got.find("ready") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // 0 is a timeout and a negative value an error; both mean the backend is not known to be
      // ready.
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[16];
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A zombie keeps its /proc entry, so this is true only once the process has ended and was reaped
// too, which is more than ProcessAlive being false tells.
bool ProcGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(SpawnBackend, RunsInBinWithTheLaunchContract) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "app" / "bin";
  const fs::path exe = InstallFake(bin, "tovarin-shell");
  // The file gives TOVARIN_HOME a second value that must lose as well, and its presence is why no
  // line about a missing bin/.env is expected at the end.
  tmp.Write("app/bin/.env", "TOVARIN_HOME=/from/dotenv\n");
  ScopedEnv env("XDG_DATA_HOME", tmp / "xdg");
  // Differs from the home expected in the record, which lies below XDG_DATA_HOME: the shell has to
  // replace an inherited value, not just fill in a missing one.
  env.Set("TOVARIN_HOME", "/from/environment");
  env.Set("FAKE_BACKEND_RECORD", tmp / "record.txt");
  env.Set("FAKE_BACKEND_LINES", "6");
  env.Set("FAKE_BACKEND_EXIT", "0");
  LogCapture log;

  auto child = spawn_backend(FakeApp(), kPort, exe);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit code: 0");

  const fs::path home = tmp.path() / "xdg" / "com.tovarin.personal" / ".tovarin";
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(ReadFile(tmp / "record.txt"),
            "args:\nall\n--port\n19825\ncwd:" + bin.string() + "\nhome:" + home.string() + "\n");
  const fs::path log_file = bin / "tovarin-lite.log";
  // Odd lines come from standard output and even ones from standard error. Finding them in turn
  // shows that both streams go to the same file and neither overwrites the other.
  EXPECT_EQ(ReadFile(log_file), "out 1\nerr 2\nout 3\nerr 4\nout 5\nerr 6\n");
  // Compared exactly, so a bit for group or others fails the test too.
  EXPECT_EQ(fs::status(log_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("] 注入 TOVARIN_HOME=" + home.string() + "\n"));
  EXPECT_THAT(text, HasSubstr("] spawn 子进程: " + exe.string() + " all --port=19825 (cwd=" + bin.string() + ")\n"));
  EXPECT_THAT(text, HasSubstr("] 子进程日志重定向至: " + log_file.string() + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("bin/.env 缺失")));
}

TEST(SpawnBackend, HomeFromDotenvIsReplacedToo) {
  // The test unsets the variable at its end, which would take the value away from the tests that
  // run after it.
  if (std::getenv("TOVARIN_HOME") != nullptr) GTEST_SKIP() << "TOVARIN_HOME is set for the whole test run";
  TempDir tmp;
  const fs::path exe = InstallFake(tmp.path() / "bin", "tovarin-shell");
  tmp.Write("bin/.env", "TOVARIN_HOME=/from/dotenv\n");
  ScopedEnv env("FAKE_BACKEND_RECORD", tmp / "record.txt");
  env.Set("FAKE_BACKEND_EXIT", "0");
  // Puts the value into this process's own environment, from where a child would inherit it; the
  // next line makes sure of that, or the test would prove nothing.
  load_dotenv(tmp.path() / "bin");
  ASSERT_STREQ(std::getenv("TOVARIN_HOME"), "/from/dotenv");
  // The result is checked only after the variable is unset, because a failing ASSERT leaves the
  // test at once and would let the value leak into later tests.
  auto child = spawn_backend(FakeApp(tmp.path() / "data"), kPort, exe);
  ::unsetenv("TOVARIN_HOME");
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->wait());
  EXPECT_THAT(ReadFile(tmp / "record.txt"), HasSubstr("\nhome:" + (tmp.path() / "data" / ".tovarin").string() + "\n"));
}

TEST(SpawnBackend, BesideTheShellEachStartTruncatesTheLog) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  const fs::path exe = InstallFake(dir, "tovarin-shell");
  ScopedEnv env("FAKE_BACKEND_EXIT", "0");
  env.Set("FAKE_BACKEND_RECORD", tmp / "record.txt");
  LogCapture log;
  // The second run writes fewer lines than the first. Appending would leave eight lines, and
  // overwriting without truncation would keep the end of the first run's text; only a truncated
  // file holds exactly two.
  for (const char* lines : {"6", "2"}) {
    env.Set("FAKE_BACKEND_LINES", lines);
    auto child = spawn_backend(FakeApp(tmp.path() / "data"), kPort, exe);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait());
  }
  EXPECT_EQ(ReadFile(dir / "tovarin-lite.log"), "out 1\nerr 2\n");
  EXPECT_THAT(ReadFile(tmp / "record.txt"), HasSubstr("\ncwd:" + dir.string() + "\n"));
  EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] [spawn] bin/.env 缺失（零配置启动，后端 CWD=" +
                                    dir.string() + "）\n"));
}

TEST(SpawnBackend, FailuresNameTheCauseAndStartNothing) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path exe = InstallFake(bin, "tovarin-shell");
  const fs::path data = tmp.path() / "data";
  tmp.Write("not-a-folder", "x");
  TempDir unwritable;
  InstallFake(unwritable.path(), "tovarin-shell");
  fs::create_directories(unwritable.path() / "tovarin-lite.log");  // in the way of the log file
  struct Case {
    std::string name;
    fs::path exe;
    std::optional<Result<fs::path>> data_dir;
    std::string want;
  };
  // Each case breaks one step of the launch and expects the message of that step with the cause
  // behind it. A missing executable has to come back as a failed spawn, not as a child that starts
  // and then exits.
  const Case cases[] = {
      {"missing executable", bin / "absent", data, "spawn 子进程失败: no such file or directory"},
      {"log file cannot be made", unwritable.path() / "tovarin-shell", data,
       "创建子进程日志文件失败 " + (unwritable.path() / "tovarin-lite.log").string() + ": is a directory"},
      {"no data folder", exe, Result<fs::path>(Fail("boom")), "获取 app_data_dir 失败: boom"},
      {"home cannot be made", exe, tmp.path() / "not-a-folder",
       "创建 TOVARIN_HOME 目录失败 " + (tmp.path() / "not-a-folder" / ".tovarin").string() + ": not a directory"},
  };
  ScopedEnv env("FAKE_BACKEND_EXIT", "0");
  for (const auto& c : cases) {
    // Compared with the count before the call instead of zero, so a child still around from
    // elsewhere does not matter.
    const int before = OwnChildren();
    auto child = spawn_backend(FakeApp(c.data_dir), kPort, c.exe);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message(), c.want) << c.name;
    EXPECT_EQ(OwnChildren(), before) << c.name;
  }
}

TEST(AppDataDir, FollowsTheDataHome) {
  ScopedEnv env("XDG_DATA_HOME", "/srv/data");
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(app_data_dir(), fs::path("/srv/data/com.tovarin.personal"));
  // An empty value and a relative path are both treated as if the variable were not set, which
  // leaves the default below HOME.
  for (const char* unusable : {"", "relative/data"}) {
    env.Set("XDG_DATA_HOME", unusable);
    EXPECT_EQ(app_data_dir(), fs::path("/home/someone/.local/share/com.tovarin.personal")) << unusable;
  }
}

// A clock that moves only when slept on, by exactly the time slept.
class StepClock : public Clock {
 public:
  // Both clocks are moved by the same elapsed_, so a grace period passes without real waiting and
  // ten sleeps of 200 ms put each of them exactly 2 s ahead.
  Time Now() override { return Time::FromUnix(1700000000).Add(elapsed_); }
  SteadyTime SteadyNow() override { return SteadyTime() + elapsed_; }
  bool Sleep(const Context&, Duration d) override {
    elapsed_ += d;
    ++sleeps_;
    return false;
  }
  int sleeps() const { return sleeps_; }

 private:
  Duration elapsed_{0};
  int sleeps_ = 0;
};

struct Tree {
  // Both ids stay 0 or become 0 when tree.txt yields no number.
  pid_t child = 0;
  pid_t grandchild = 0;
};

// Starts the fake backend with a child and a grandchild in its own session,
// all ignoring SIGTERM, and waits until they are there.
Result<BackendChild> StartTree(const TempDir& tmp, Tree& tree) {
  const fs::path exe = InstallFake(tmp.path() / "bin", "tovarin-shell");
  // Has to exist before the spawn, because the backend is given its path.
  ReadyFifo ready(tmp);
  ScopedEnv env("FAKE_BACKEND_TREE", tmp / "tree.txt");
  env.Set("FAKE_BACKEND_READY", ready.path());
  env.Set("FAKE_BACKEND_IGNORE_TERM", "1");
  auto child = spawn_backend(FakeApp(tmp.path() / "data"), kPort, exe);
  if (!child) return child;
  // tree.txt is read only after the ready signal; earlier it could be missing or half written.
  if (!ready.Wait()) return Fail("the fake backend never got ready");
  std::ifstream(tmp / "tree.txt") >> tree.child >> tree.grandchild;
  return child;
}

TEST(KillProcessTree, EndsTheChildItsChildAndTheGrandchildInItsOwnSession) {
  TempDir tmp;
  Tree tree;
  auto child = StartTree(tmp, tree);
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->id();
  // Comes before the session check because getsid(0) would answer for the test process itself.
  ASSERT_GT(tree.grandchild, 0);
  // The grandchild's own session is the hard part: a signal to the backend's process group would
  // not reach it.
  ASSERT_NE(::getsid(tree.grandchild), ::getsid(pid));
  ASSERT_TRUE(platform::ProcessAlive(tree.child) && platform::ProcessAlive(tree.grandchild));

  LogCapture log;
  kill_process_tree(*child);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(ProcGone(pid));  // reaped: no zombie left
  // Only the backend is this process's child. Its descendants are reaped by whoever inherits them,
  // so they are tested for being alive and not for a vanished /proc entry.
  EXPECT_FALSE(platform::ProcessAlive(tree.child));
  EXPECT_FALSE(platform::ProcessAlive(tree.grandchild));
  EXPECT_THAT(log.Text(), HasSubstr("] 已 taskkill 子进程 (pid=" + std::to_string(pid) + ")\n"));
  EXPECT_THAT(log.Text(), HasSubstr("] 子进程已退出: signal: 9 (SIGKILL)\n"));
  // That line belongs to the direct kill after the grace period, which must not be needed when the
  // tree step worked.
  EXPECT_THAT(log.Text(), Not(HasSubstr("强制 kill")));
}

TEST(OnRunEvent, TheExitEventsStopAHeldChildTreeOnce) {
  TempDir tmp;
  Tree tree;
  auto child = StartTree(tmp, tree);
  ASSERT_TRUE(child) << child.error().message();
  // Taken now, as the child object is moved into the holder below.
  const pid_t pid = child->id();
  testing::FakeWebview app;
  register_entry_state(app);
  // The guard is a temporary, so the lock is free again before the exit events are handled.
  child_holder_state(app)->lock().store(std::move(*child));

  LogCapture log;
  // Both events lead to the same stop. The first one takes the child out of the holder, so the
  // second finds nothing, and the log line may appear only once.
  on_run_event(app, RunEvent::kExitRequested);
  on_run_event(app, RunEvent::kExit);
  EXPECT_TRUE(ProcGone(pid));
  EXPECT_FALSE(platform::ProcessAlive(tree.child));
  EXPECT_FALSE(platform::ProcessAlive(tree.grandchild));
  const std::string text = log.Text();
  const auto first = text.find("[exit] 兜底终止子进程");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("[exit] 兜底终止子进程", first + 1), std::string::npos);

  // With nothing held, nothing is stopped and nothing said.
  LogCapture quiet;
  on_run_event(app, RunEvent::kExitRequested);
  EXPECT_EQ(quiet.Text().find("[exit]"), std::string::npos);
}

TEST(KillProcessTree, AChildThatHasEndedIsOnlyReaped) {
  TempDir tmp;
  const fs::path exe = InstallFake(tmp.path() / "bin", "tovarin-shell");
  ScopedEnv env("FAKE_BACKEND_EXIT", "3");
  auto child = spawn_backend(FakeApp(tmp.path() / "data"), kPort, exe);
  ASSERT_TRUE(child) << child.error().message();
  // A pidfd becomes readable when its process ends, and polling it does not reap. The child is
  // thus surely a zombie when the kill starts, with its exit code still to be collected.
  pollfd p{child->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // ended, not yet reaped

  LogCapture log;
  StepClock clock;
  int tree_calls = 0;
  detail::kill_process_tree(*child, [&](pid_t, pid_t) { ++tree_calls; }, clock);
  EXPECT_EQ(tree_calls, 1);
  // The child is tested before the first sleep, so one that has already ended costs no waiting.
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] 子进程已退出: exit code: 3\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("强制 kill")));
  EXPECT_TRUE(ProcGone(child->id()));
}

TEST(KillProcessTree, DirectKillAfterTheGraceWhenTheTreeStepDidNothing) {
  TempDir tmp;
  const fs::path exe = InstallFake(tmp.path() / "bin", "tovarin-shell");
  ScopedEnv env("FAKE_BACKEND_IGNORE_TERM", "1");
  auto child = spawn_backend(FakeApp(tmp.path() / "data"), kPort, exe);
  ASSERT_TRUE(child) << child.error().message();

  LogCapture log;
  StepClock clock;
  // The tree step is replaced by one that does nothing, so the child lives through the whole grace
  // period and only the direct kill can end it.
  detail::kill_process_tree(*child, [](pid_t, pid_t) {}, clock);
  EXPECT_EQ(clock.sleeps(), 10);  // tested every 200 ms for 2 s
  EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] 子进程已被强制 kill\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("子进程已退出")));
  ASSERT_TRUE(child->reaped());
  // The status is kept after the reaping, so asking again still gives the signal.
  EXPECT_EQ(child->try_wait().value()->signal, SIGKILL);
  EXPECT_TRUE(ProcGone(child->id()));
}

TEST(KillOrphans, NoneRunningIsSuccess) {
  LogCapture log;
  EXPECT_TRUE(kill_orphans(UniqueName("tvorphan-none")));
  EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] [updater] kill_orphans: 无残留进程\n"));
}

TEST(KillOrphans, EndsEveryProcessOfThatNameButItselfAndNoOther) {
  TempDir tmp;
  const std::string name = UniqueName("tvorphan");
  const fs::path exe = InstallFake(tmp.path() / "a", name);
  // Begins with the full name under test, so a match by prefix, or by the 15 characters the kernel
  // keeps as a process name, would wrongly end it too.
  const fs::path other = InstallFake(tmp.path() / "b", name + "-other");
  FakeApp app(tmp.path() / "data");
  auto first = spawn_backend(app, kPort, exe);
  auto second = spawn_backend(app, kPort, exe);
  auto bystander = spawn_backend(app, kPort, other);
  ASSERT_TRUE(first && second && bystander);

  // A process of that name ends the others of its name, and not itself.
  std::FILE* run = ::popen((exe.string() + " --kill-orphans " + name).c_str(), "r");
  ASSERT_NE(run, nullptr);
  char buf[256] = {};
  // Reads what the helper prints; the last byte of buf is left out of the read.
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, run);
  const int rc = ::pclose(run);
  EXPECT_EQ(std::string(buf, n), "ok\n");
  // A normal exit with 0 also shows that the helper did not end itself, though it runs from the
  // same program file.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  // wait() blocks until the process is gone, so no pause is needed, and it reaps both children.
  for (auto* c : {&*first, &*second}) EXPECT_EQ(c->wait().value().signal, SIGKILL);
  EXPECT_EQ(bystander->try_wait().value(), std::nullopt);

  // The log names what was ended; a program file replaced since the start
  // (" (deleted)" in its link) still counts.
  auto third = spawn_backend(app, kPort, exe);
  ASSERT_TRUE(third);
  // Removed before the new copy is made, as a program file that is running cannot be opened for
  // writing. The running process keeps the old file, and its link in /proc then ends in "
  // (deleted)".
  fs::remove(exe);
  InstallFake(exe.parent_path(), name);
  LogCapture log;
  EXPECT_TRUE(kill_orphans(name));
  EXPECT_THAT(log.Text(), HasSubstr("[updater] kill_orphans: 已清理残留进程 已终止 PID " + std::to_string(third->id())));
  EXPECT_EQ(third->wait().value().signal, SIGKILL);
  EXPECT_EQ(bystander->try_wait().value(), std::nullopt);
  // Has to be stopped by hand: a child object that goes away does not stop its process, as the
  // next test shows.
  kill_process_tree(*bystander);
}

TEST(ChildHolder, StoringOverAHeldChildReleasesItWithoutStoppingIt) {
  TempDir tmp;
  const fs::path exe = InstallFake(tmp.path() / "bin", "tovarin-shell");
  FakeApp app(tmp.path() / "data");
  ASSERT_TRUE(app.state().manage(std::make_shared<ChildHolder>()));
  auto holder = child_holder_state(app);
  EXPECT_EQ(holder, child_holder_state(app));

  auto first = spawn_backend(app, kPort, exe);
  auto second = spawn_backend(app, kPort, exe);
  ASSERT_TRUE(first && second);
  const pid_t first_pid = first->id();
  {
    auto guard = holder->lock();
    guard.store(std::move(*first));
    // The first child is dropped here without a signal. Its process runs on, and from now on the
    // test knows it only by first_pid.
    guard.store(std::move(*second));
  }
  EXPECT_TRUE(platform::ProcessAlive(first_pid));
  {
    auto guard = holder->lock();
    auto taken = guard.take();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(guard.holds());
    // Ends the second child, the one stored last; the check after the block shows that the first
    // is untouched.
    kill_process_tree(*taken);
  }
  EXPECT_TRUE(platform::ProcessAlive(first_pid));

  // The released child is still reaped once it ends.
  ::kill(first_pid, SIGKILL);
  // The reaping happens outside this test, so its result is polled for, at most 1000 times 10 ms,
  // about 10 s. A process that ended but was never reaped would keep its /proc entry and fail the
  // check.
  for (int i = 0; i < 1000 && !ProcGone(first_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ProcGone(first_pid));
}

}  // namespace
}  // namespace tovarin::shell
