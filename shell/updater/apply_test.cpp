/*
 * Tests the updater from the parsing of an address to a whole run that downloads an installer and
 * starts the relay. The Download fixture serves the files from a loopback fake and keeps the
 * update folder and the shell folder under one temporary root, so each test can inspect what a run
 * left on disk. Plain http runs end at the scheme check at the latest, so the tests that need an
 * installer in place put a TLS front before the same fake and trust its certificate through the
 * deps. The outcome is read from the progress events, dialogs and exit code recorded by the
 * application, and from the log and files.
 */
#include "shell/updater/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "fixtures/tls_front.hpp"
#include "shell/crash_report.hpp"
#include "shell/entry.hpp"
#include "shell/spawn.hpp"
#include "shell/window_state.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/updater/update_log.hpp"

namespace tovarin::shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;

TEST(TargetVersion, FromTheAddress) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://dl.example/1.4.2/tovarin-setup.exe", "1.4.2"},
      {"https://dl.example/tovarin-setup-1.4.2.exe", ""},
      {"https://dl.example/v1.2.3.4/x.exe", ""},
      {"https://dl.example/a/10.20.30/b/2.0.0/x.exe", "10.20.30"},
      {"https://dl.example/x1.2.3/y", "1.2.3"},
      {"1.2.3", "1.2.3"},
      {"https://dl.example/1.2/x.exe", ""},
      {"https://dl.example/1..2.3/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_target_version(c.url), c.want) << c.url;
}

// The headless application recording the progress events.
class App : public testing::FakeWebview {
 public:
  // The hook runs for every event, not only progress, and after the event is recorded. It runs
  // inside the emitting call, which lets a test call back into the updater in the middle of a
  // download.
  void emit(std::string_view event, const Json& payload) override {
    if (event == kUpdateProgressEvent) progress.push_back(payload);
    if (on_emit) on_emit();
  }
  std::vector<Json> progress;
  std::function<void()> on_emit;
};

TEST(ProgressThrottle, OnePer200msRepeatsOnlyAtMultiplesOfFiveAndTheEndAlways) {
  struct Step {
    int advance_ms;
    uint64_t d, t;
    bool sent;
  };
  // Times add up from row to row. The third row is at 200 ms and sends 1 %; the fifth, at 400 ms,
  // may send although the clock did not move since the row before, because that row sent nothing.
  // The ninth, at 900 ms, repeats the 10 % sent at 700 ms, and the last goes out only 1 ms later
  // because downloaded equals total.
  const Step steps[] = {
      {0, 0, 1000, true},        // the first is never held back
      {100, 10, 1000, false},    // within 200 ms
      {100, 10, 1000, true},     // 200 ms after the last event: 1 %
      {200, 19, 1000, false},    // 1 % again, not a multiple of 5
      {0, 60, 1000, true},       // 6 %: held-back reports do not restart the 200 ms
      {100, 70, 1000, false},    // within 200 ms
      {200, 69, 1000, false},    // 6 % again
      {0, 100, 1000, true},      // 10 %
      {200, 109, 1000, true},    // 10 % again: a multiple of 5 goes out again
      {1, 1000, 1000, true},     // the end always goes out
  };
  App app;
  auto clock = std::make_shared<FakeClock>();
  ProgressReporter r(app, clock);
  size_t sent = 0;
  for (const auto& s : steps) {
    clock->Advance(std::chrono::milliseconds(s.advance_ms));
    report_download_progress(r, s.d, s.t);
    if (s.sent) ++sent;
    // Checked after each step and fatal: the count carries over, so one event too many or too few
    // would make the later rows fail as well.
    ASSERT_EQ(app.progress.size(), sent) << s.d << " after " << s.advance_ms;
  }
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(app.progress.back().dump(), R"({"downloaded":1000,"total":1000,"stage":"downloading"})");

  // Unknown size: one event, whatever follows.
  App unknown;
  // The reports are 1 s apart, far more than the 200 ms interval, so it is not the interval that
  // holds back the second and third. The bytes received, 10 and 20, never reach the page.
  ProgressReporter u(unknown, clock);
  for (uint64_t d : {0, 10, 20}) {
    clock->Advance(std::chrono::seconds(1));
    report_download_progress(u, d, 0);
  }
  ASSERT_EQ(unknown.progress.size(), 1u);
  EXPECT_EQ(unknown.progress[0].dump(), R"({"downloaded":0,"total":0,"stage":"downloading"})");
}

TEST(PrivateFolder, OnlyTheUsersOwnClosedFolder) {
  TempDir tmp;
  // The folder name carries the numeric user id, so the expected path has to be built from
  // getuid() here too.
  const fs::path dir = tmp.path() / ("tovarin-update-" + std::to_string(::getuid()));
  auto made = private_update_folder(tmp.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir.c_str(), 0755);
  // An existing folder with wider rights is refused, not quietly tightened to 0700; whoever made
  // it may already have put something inside.
  EXPECT_THAT(private_update_folder(tmp.path()).error().message(), HasSubstr("权限宽于 0700"));
  ::chmod(dir.c_str(), 0700);
  // Giving a folder away needs root, so the owner check is exercised only when the tests run as
  // root. The mode was set back to 0700 above, which leaves the owner as the only reason to
  // refuse.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
    EXPECT_THAT(private_update_folder(tmp.path()).error().message(), HasSubstr("属于其他用户"));
  }
  // The name must be free before a link can take it. The link leads to a real directory of the
  // same user, so the refusal has to come from looking at the link itself and not at its target.
  fs::remove_all(dir);
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  EXPECT_THAT(private_update_folder(tmp.path()).error().message(), HasSubstr("是链接"));
}

// Downloads from the loopback fake (plain http: everything up to the
// scheme check runs as for an https address).
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.temp_root = tmp.path();
    deps.shell_folder = tmp.path() / "shell";
    fs::create_directories(*deps.shell_folder);
    // Only the expected path is worked out here; the folder itself is created by the run under
    // test, or by a test that needs it earlier.
    folder = tmp.path() / ("tovarin-update-" + std::to_string(::getuid()));
    detail::reset_backend_port();
  }
  // The version sits in its own path segment so that extract_target_version finds it; the relay
  // test expects this 1.4.2 among the relay's arguments.
  std::string Url(const std::string& name) const { return fake.URL() + "/1.4.2/" + name; }

  TempDir tmp;
  fixtures::FakeService fake;
  std::shared_ptr<App> app = std::make_shared<App>();
  ApplyDeps deps;
  fs::path folder;
  testing::LogCapture log;
};

TEST_F(Download, EveryFailureOfTheDownloadAndWhatItLeaves) {
  const std::string body(300000, 'x');
  const std::string digest = SHA256Hex(body);
  fake.On("GET", "/1.4.2/setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  fake.On("GET", "/1.4.2/missing.exe", fixtures::TextReply(404, "no"));
  // The header announces all 300000 bytes while the connection closes early, so the client meets a
  // broken transfer and not a short but complete file.
  fixtures::Reply cut{.status = 200, .chunks = fixtures::SplitChunks(body, {1000}), .close_after = 3};
  cut.header.Set("Content-Length", std::to_string(body.size()));
  fake.On("GET", "/1.4.2/cut.exe", cut);
  // No Content-Length is set here, so the client cannot know the total and reports it as 0.
  fake.On("GET", "/1.4.2/chunked.exe", fixtures::Reply{.status = 200, .chunks = fixtures::SplitChunks(body, {4096})});
  const fs::path temp = folder / "setup.download.tmp";
  struct Case {
    std::string name, url, sha256;
    std::string error;
    bool temp_left;
  };
  // The order of the checks shows in these rows. "tampered" also comes over plain http but fails
  // on its digest, so the digest is compared before the scheme. "plain http" has the right digest
  // in capitals, passes that comparison whatever the case, and fails only on the scheme. A digest
  // of blanks counts as a missing one.
  const Case cases[] = {
      {"tampered", Url("setup.exe"), std::string(64, 'a'),
       "sha256 校验失败: 期望 " + std::string(64, 'a') + " 实际 " + digest, false},
      {"blank digest", Url("setup.exe"), "  ", "manifest 缺少 sha256 字段，拒绝安装（C5：不做零校验更新）", false},
      {"plain http", Url("setup.exe"), ASCIIUpper(digest), "更新包下载源必须为 HTTPS（C5），当前: " + Url("setup.exe"),
       false},
      {"404", Url("missing.exe"), digest, "下载返回非 200: " + Url("missing.exe") + " → 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressReporter r(*app, nullptr);
    auto got = download_installer(r, c.url, c.sha256, deps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // These refusals leave neither the temporary file nor an installer under its final name, so
    // nothing unchecked can be started by mistake.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(folder / "setup.exe"));
    EXPECT_FALSE(fs::exists(folder / "missing.download.tmp"));
  }

  // A body cut midway leaves what arrived.
  ProgressReporter r(*app, nullptr);
  auto got = download_installer(r, Url("cut.exe"), digest, deps);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("读取下载流失败: "));
  EXPECT_TRUE(fs::exists(folder / "cut.download.tmp"));

  // An unknown size: one {0, 0} event.
  app->progress.clear();
  // A fresh reporter is needed because the throttle remembers the last percentage and time of its
  // run. The result is dropped since this address fails the scheme check anyway; only the events
  // matter.
  ProgressReporter unknown(*app, nullptr);
  (void)download_installer(unknown, Url("chunked.exe"), digest, deps);
  ASSERT_EQ(app->progress.size(), 1u);
  EXPECT_EQ(app->progress[0].dump(), R"({"downloaded":0,"total":0,"stage":"downloading"})");
}

TEST_F(Download, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string body = "installer";
  fake.On("GET", "/1.4.2/setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  // Creates the folder with the mode and owner the updater accepts, so that the run gets as far as
  // opening the temporary file and meets the planted link there.
  ASSERT_TRUE(private_update_folder(tmp.path()));
  const fs::path victim = tmp.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / "setup.download.tmp");
  ProgressReporter r(*app, nullptr);
  auto got = download_installer(r, Url("setup.exe"), SHA256Hex(body), deps);
  ASSERT_FALSE(got);
  // With a matching digest over plain http the run would otherwise end in the scheme error, so
  // this message proves that it stopped at creating the file.
  EXPECT_THAT(got.error().message(), HasSubstr("创建临时文件 " + (folder / "setup.download.tmp").string() + " 失败: "));
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(Download, AFailedRunShowsItsDialogReportsAndTouchesNothingElse) {
  fixtures::FakeService hub;
  hub.On("POST", "/api/v1/telemetry/crash", fixtures::JsonReply(200, Json{{"code", 0}}));
  // Sends the failure report of this run to the local hub, where the test can count and read it.
  ScopedEnv env("TOVARIN_HUB_URL", hub.URL());
  const std::string body = "installer bytes";
  fake.On("GET", "/1.4.2/setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  fs::create_directories(*deps.shell_folder / "pending-update");
  // A marker left by an earlier update. A failed download must not remove it; the successful run
  // further down does.
  std::ofstream(*deps.shell_folder / "pending-update" / "pending-update.txt") << "target_version=1.4.1\n";
  register_entry_state(*app);
  int relays = 0;
  // Counts the requests for the program's own path; a count of 0 at the end shows that the run
  // never got as far as starting a relay.
  deps.own_exe = [&]() -> Result<fs::path> {
    ++relays;
    return fs::path("/bin/true");
  };
  // A second call while this one downloads is refused at once.
  bool nested = false;
  // The first event comes from inside the outer call, so the nested call is certain to overlap it.
  // The flag is set before calling again, otherwise an event sent by the nested call would
  // recurse. The nested digest is correct, so the refusal can only come from the run already in
  // progress.
  app->on_emit = [&] {
    if (nested) return;
    nested = true;
    EXPECT_FALSE(apply_shell_update(app, Url("setup.exe"), SHA256Hex(body), deps));
  };

  EXPECT_FALSE(apply_shell_update(app, Url("setup.exe"), std::string(64, '0'), deps));
  const std::string e = "sha256 校验失败: 期望 " + std::string(64, '0') + " 实际 " + SHA256Hex(body);
  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 更新失败");
  EXPECT_EQ(app->dialogs[0].dialog.message, "下载更新失败，可稍后重试。\n\n错误详情: " + e);
  EXPECT_THAT(log.Text(), HasSubstr("ERROR tovarin_desktop] [update] 安装包下载失败: " + e));
  EXPECT_THAT(log.Text(), HasSubstr("WARN  tovarin_desktop] [update] 已有更新安装在进行中，忽略重复调用"));
  // Exactly one report and one dialog: the refused nested call is logged but neither reported nor
  // shown to the user.
  ASSERT_EQ(hub.Hits("POST", "/api/v1/telemetry/crash"), 1);
  EXPECT_EQ((*hub.Last("POST", "/api/v1/telemetry/crash")->json)["reason"], "update_failed: download: " + e);
  EXPECT_TRUE(fs::exists(*deps.shell_folder / "pending-update" / "pending-update.txt"));
  // The update log is still missing, since a failure of the download goes to the program's own log
  // only.
  EXPECT_FALSE(fs::exists(*deps.shell_folder / "logs" / "shell-update.log"));
  EXPECT_EQ(relays, 0);
  EXPECT_FALSE(app->exit_code);
  // Not even "verify" was announced, although the digest was compared and found wrong; that stage
  // belongs to a download that passed.
  for (const auto& p : app->progress) EXPECT_EQ(p["stage"], "downloading");
}

TEST_F(Download, OverHttpsTheInstallerIsPutInPlaceAndTheRelayStarts) {
  std::string body;
  // Each group of eight characters is different, so a lost, doubled or swapped piece would show
  // when the file is compared with the body.
  for (int i = 0; i < 50000; ++i) body += fmt::format("{:08x}", i);  // 400000 bytes
  fake.On("GET", "/1.4.2/tovarin-setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  fixtures::TlsFront tls(fake.Port());
  deps.extra_ca_file = tls.CertFile();
  const std::string url = tls.URL() + "/1.4.2/tovarin-setup.exe";
  fs::create_directories(*deps.shell_folder / "pending-update");
  std::ofstream(*deps.shell_folder / "pending-update" / "pending-update.txt") << "target_version=1.4.1\n";

  // A stand-in backend, held.
  ScopedEnv env("XDG_DATA_HOME", (tmp.path() / "data").string());
  register_entry_state(*app);
  const fs::path backend_exe = tmp.path() / "bin" / "tovarin-shell";
  fs::create_directories(backend_exe.parent_path());
  fs::copy_file(TOVARIN_FAKE_BACKEND, backend_exe);
  auto child = spawn_backend(*app, 19825, backend_exe);
  ASSERT_TRUE(child) << child.error().message();
  // The pid is noted before the child is moved into the holder, because it is needed after the run
  // to look for the process.
  const pid_t backend_pid = child->id();
  child_holder_state(*app)->lock().store(std::move(*child));

  // The relay: the fake backend records its arguments and says so.
  const fs::path record = tmp.path() / "relay.txt";
  const fs::path ready = tmp.path() / "relay.fifo";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // Opened for reading without blocking: a plain open would wait here for a writer that starts
  // only during the call below. The relay in turn finds a reader already present.
  const int ready_fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Set only after the backend was spawned, so these settings reach the relay and not the running
  // backend, although both are the same program.
  env.Set("FAKE_BACKEND_RECORD", record.string());
  env.Set("FAKE_BACKEND_READY", ready.string());
  env.Set("FAKE_BACKEND_EXIT", "0");
  deps.own_exe = []() -> Result<fs::path> { return fs::path(TOVARIN_FAKE_BACKEND); };

  ASSERT_TRUE(apply_shell_update(app, url, ASCIIUpper(SHA256Hex(body)), deps)) << log.Text();
  const fs::path installer = folder / "tovarin-setup.exe";
  EXPECT_EQ(ReadFile(installer), body);
  struct stat st {};
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  // The owner needs the execute bit so that the relay can start the file; nobody else gets any
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(folder / "tovarin-setup.download.tmp"));
  EXPECT_FALSE(fs::exists(*deps.shell_folder / "pending-update" / "pending-update.txt"));
  EXPECT_FALSE(child_holder_state(*app)->lock().holds());
  // A killed child that nobody has waited for keeps its /proc entry as a zombie, so the missing
  // entry shows that the backend was both stopped and reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(backend_pid)));

  // Stages in order; the last download event reaches the total.
  std::vector<std::string> stages;
  for (const auto& p : app->progress) stages.push_back(p["stage"]);
  // Five is the three closing stages plus at least two download events, the first one and the one
  // at the end, which the throttle never holds back.
  ASSERT_GE(stages.size(), 5u);
  const std::vector<std::string> tail(stages.end() - 3, stages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"verify", "launch", "launching"}));
  for (size_t i = 0; i + 3 < stages.size(); ++i) EXPECT_EQ(stages[i], "downloading");
  // Fourth from the end, the event just before "verify", "launch" and "launching".
  const Json& last = app->progress[stages.size() - 4];
  EXPECT_EQ(last["downloaded"], body.size());
  EXPECT_EQ(last["total"], body.size());

  // The relay got the switch, the installer, our pid and the version.
  pollfd p{ready_fd, POLLIN, 0};
  // The record is read only after the relay has signalled through the pipe; reading earlier could
  // find it missing or half written. The limit of 10 s keeps a relay that never starts from
  // hanging the test.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ::close(ready_fd);
  // This order is a contract with install_relay, which reads the three values after the switch by
  // position: installer, pid of the shell to wait for, target version.
  EXPECT_THAT(ReadFile(record), HasSubstr("args:\n--tovarin-install-relay\n" + installer.string() + "\n" +
                                          std::to_string(::getpid()) + "\n1.4.2\ncwd:"));
  const std::string update_log = ReadFile(*deps.shell_folder / "logs" / "shell-update.log");
  EXPECT_THAT(update_log, HasSubstr("] [update] 下载校验完成，拉起安装中继：installer=" + installer.string() +
                                    " target=1.4.2\n"));
  EXPECT_THAT(update_log, HasSubstr("] [update] 安装中继已启动 pid="));
  EXPECT_THAT(update_log, HasSubstr("] [update] 即将退出，保留提示 6s 后关闭（防用户误判失败）\n"));

  // The exit, 6 s later on the application's timer.
  app->Advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(app->exit_code);
  app->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(app->exit_code, 0);
  // The last stage was "launching" when the call returned, so one more "launch" event was sent
  // while the timer ran.
  EXPECT_EQ(app->progress.back()["stage"], "launch");
  EXPECT_TRUE(app->dialogs.empty());
}

TEST_F(Download, HttpsInCapitalsIsDownloadedCheckedAndRefused) {
  const std::string body = "installer";
  fake.On("GET", "/1.4.2/setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  fixtures::TlsFront tls(fake.Port());
  deps.extra_ca_file = tls.CertFile();
  const std::string url = "HTTPS://127.0.0.1:" + std::to_string(tls.Port()) + "/1.4.2/setup.exe";
  ProgressReporter r(*app, nullptr);
  auto got = download_installer(r, url, SHA256Hex(body), deps);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "更新包下载源必须为 HTTPS（C5），当前: " + url);
  // One hit proves that the file was fetched before the refusal. The scheme is compared as
  // written, so capitals fail even though the transfer went over TLS.
  EXPECT_EQ(fake.Hits("GET", "/1.4.2/setup.exe"), 1);
  EXPECT_FALSE(fs::exists(folder / "setup.download.tmp"));

  // An https address that redirects to plain http is not followed there.
  fixtures::Reply moved{.status = 302};
  moved.header.Set("Location", Url("setup.exe"));
  fake.On("GET", "/moved/setup.exe", moved);
  auto redirected = download_installer(r, tls.URL() + "/moved/setup.exe", SHA256Hex(body), deps);
  ASSERT_FALSE(redirected);
  EXPECT_THAT(redirected.error().message(), HasSubstr("拒绝重定向到非 HTTPS 地址: " + Url("setup.exe")));
  // Still the one hit from before: the plain http target of the redirect was never asked.
  EXPECT_EQ(fake.Hits("GET", "/1.4.2/setup.exe"), 1);
}

TEST_F(Download, WithoutARelayTheInstallerStaysForTheUser) {
  const std::string body = "installer";
  fake.On("GET", "/1.4.2/setup.exe", fixtures::TextReply(200, body, "application/octet-stream"));
  fixtures::TlsFront tls(fake.Port());
  deps.extra_ca_file = tls.CertFile();
  register_entry_state(*app);
  const fs::path installer = folder / "setup.exe";
  struct Case {
    std::string name;
    std::function<Result<fs::path>()> own_exe;
    std::string dialog_start, log_line;
  };
  const Case cases[] = {
      {"no executable", [] { return Result<fs::path>(Fail("readlink: No such file or directory")); },
       "无法启动自动安装（定位不到程序自身）：readlink: No such file or directory\n\n安装包已下载到：\n",
       "[update] 无法定位自身可执行文件: readlink: No such file or directory"},
      {"relay cannot start", [this] { return Result<fs::path>(tmp.path() / "no-such-program"); },
       "启动自动安装失败：No such file or directory\n\n安装包已下载到：\n",
       "[update] 启动安装中继失败: No such file or directory"},
  };
  // The second round downloads over the installer that the first one left, so putting the file in
  // place must cope with an existing one. The log is not cleared between rounds, but each row
  // looks for its own line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->dialogs.clear();
    deps.own_exe = c.own_exe;
    EXPECT_FALSE(apply_shell_update(app, tls.URL() + "/1.4.2/setup.exe", SHA256Hex(body), deps));
    ASSERT_EQ(app->dialogs.size(), 1u);
    EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 更新失败");
    EXPECT_EQ(app->dialogs[0].dialog.message,
              c.dialog_start + installer.string() + "\n\n可双击该文件手动安装。");
    EXPECT_THAT(log.Text(), HasSubstr(c.log_line));
    EXPECT_EQ(ReadFile(installer), body);
  }
  EXPECT_THAT(ReadFile(*deps.shell_folder / "logs" / "shell-update.log"),
              HasSubstr("] !! [update] 启动安装中继失败: No such file or directory\n"));
  EXPECT_FALSE(app->exit_code);
}

TEST(ApplyCommand, ArgumentsMustBeTexts) {
  auto app = std::make_shared<App>();
  std::optional<Result<Json>> answer;
  apply_shell_update_command(app, CommandCall{"apply_shell_update", Json{{"url", 1}, {"sha256", "x"}}, {}},
                             [&](Result<Json> r) { answer = std::move(r); });
  // The answer is there as soon as the call returns, so a bad argument is rejected before any work
  // is started, and without the dialog of a failed update.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(app->dialogs.empty());
}

}  // namespace
}  // namespace tovarin::shell::updater
