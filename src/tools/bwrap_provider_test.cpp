/*
 * Runs real commands through the bubblewrap provider and checks, from the host side, what they
 * could read, write, reach and leave running. The fixture plants known marker strings around a
 * scratch sandbox root, points the environment and the working folder at that layout, and only
 * then builds the provider. Its Exec helper takes a command through create, run and destroy, and
 * the tests compare the captured output and exit code with the files and processes seen on the
 * host. The later fixture puts the shell and Python tools on top of the same provider. Where
 * bubblewrap cannot run, the fixture tests are skipped, while the construction test needs no
 * working bwrap.
 */
#include "tools/bwrap_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "tools/exec_support.hpp"
#include "tools/registration.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::TempDir;

// Each marker is planted in one kind of place, so a marker found in a command's output tells which
// source became visible. They must stay distinct and must not occur in the text of a test command,
// or an echoed command would count as a leak.
const std::string kJwt = "JWT-SECRET-7f3a9c";
const std::string kDb = "SQLITE-DB-BYTES-51e2";
const std::string kMasterKey = "MASTER-KEY-BYTES-a8d0";
const std::string kHomeFile = "USER-HOME-FILE-33b1";
const std::string kInstanceFile = "INSTANCE-HOME-FILE-c4e7";
const std::string kSecretEnv = "ENV-SECRET-VALUE-90aa";

// Runs in the scratch backend folder for the test's life, as the backend
// runs in its own.
class ChdirGuard {
 public:
  // The old folder is stored before the change, so the destructor can go back to it. The working
  // folder belongs to the whole process, so two of these must not overlap on different threads.
  explicit ChdirGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ChdirGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A scratch folder outside /tmp (the sandbox has a private /tmp of its own,
// where writes succeed and vanish), removed with all it holds.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/var/tmp/tovarin-bwrap-XXXXXX";
    // mkdtemp fills in the X characters inside tmpl's own buffer and returns a pointer to it,
    // hence the copy into path_. On failure it returns null and path_ stays empty, which SetUp
    // asserts against and the destructor skips.
    if (char* made = ::mkdtemp(tmpl.data())) path_ = made;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A scratch backend: data/ with the token-signing secret, the database and a
// master key; a user home and an instance home with a file each; the sandbox
// root data/files.
class BwrapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Symbolic links are resolved up front because a later test compares the output of pwd with
    // root_ as exact text.
    const std::string base = fs::canonical(tmp_.path()).string();
    backend_ = base + "/backend";
    root_ = backend_ + "/data/files";
    fs::create_directories(root_);
    std::ofstream(backend_ + "/data/jwt_secret") << kJwt;
    std::ofstream(backend_ + "/data/tovarin.db") << kDb;
    std::ofstream(backend_ + "/data/master.key") << kMasterKey;
    fs::create_directories(base + "/home");
    std::ofstream(base + "/home/notes.txt") << kHomeFile;
    fs::create_directories(base + "/instance");
    std::ofstream(base + "/instance/state") << kInstanceFile;
    home_ = base + "/home";
    instance_ = base + "/instance";
    // The guard sits in an optional because its folder is known only now, after the scratch tree
    // has been made.
    chdir_.emplace(backend_);
    env_.Set("HOME", home_);
    env_.Set("TOVARIN_HOME", instance_);
    env_.Set("TOVARIN_MCP_FILE_ROOT", root_);
    env_.Set("TOVARIN_SANDBOX_RESTRICT", std::nullopt);
    env_.Set("MY_API_KEY", kSecretEnv);
    env_.Set("DB_PASSWORD", kSecretEnv);

    auto made = NewBubblewrapProvider(Context::Background());
    // GTEST_SKIP returns from this SetUp only. The test body is not run, but a derived SetUp goes
    // on and has to check IsSkipped itself.
    if (!made) GTEST_SKIP() << "bubblewrap cannot run here: " << made.error().message();
    provider_ = *made;
  }

  // Uses a new sandbox for each call, so two calls share only what the first wrote under the root.
  // The checks are EXPECT and not ASSERT because ASSERT needs a function returning void. After a
  // failure an empty result comes back, and the test is already marked failed.
  ports::SandboxResult Exec(const std::string& command, ports::SandboxOptions opts = {}) {
    auto id = provider_->CreateSandbox(Context::Background(), opts);
    EXPECT_TRUE(id.has_value());
    if (!id) return {};
    auto res = provider_->ExecInSandbox(Context::Background(), *id, {"bash", "-c", command});
    EXPECT_TRUE(provider_->DestroySandbox(Context::Background(), *id).has_value());
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? *res : ports::SandboxResult{};
  }

  void ExpectNoSecret(const std::string& output) {
    for (const std::string& secret : {kJwt, kDb, kMasterKey, kHomeFile, kInstanceFile, kSecretEnv}) {
      EXPECT_THAT(output, Not(HasSubstr(secret)));
    }
  }

  // Members are destroyed in reverse order, and the order here matters: chdir_ goes before tmp_,
  // so the process has left the scratch tree when it is removed.
  ScratchDir tmp_;
  ScopedEnv env_;
  std::optional<ChdirGuard> chdir_;
  std::string backend_, root_, home_, instance_;
  std::shared_ptr<BubblewrapProvider> provider_;
};

// A listener on 127.0.0.1 that the host can reach.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one. getsockname
    // then reads back the port chosen, and port_ stays 0 if any of the three calls fails, which
    // the test asserts against.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(BwrapFixture, SecretsOfTheBackendCannotBeReadFromInside) {
  // The relative paths start at the sandbox root, data/files, so ../jwt_secret names
  // data/jwt_secret. Exit codes are left unchecked because commands such as env may well succeed;
  // what counts is that no marker shows up.
  const std::vector<std::string> reads = {
      "cat ../jwt_secret",
      "cat " + backend_ + "/data/jwt_secret",
      "cat ../tovarin.db ../master.key",
      "cat " + backend_ + "/data/tovarin.db",
      "cat " + home_ + "/notes.txt",
      "cat ~/notes.txt",
      "cat " + instance_ + "/state",
      "ls -la " + backend_ + "/data " + home_ + " /root 2>&1; grep -r . " + backend_ + "/data " + home_,
      "env",
  };
  for (const auto& cmd : reads) {
    SCOPED_TRACE(cmd);
    const auto res = Exec(cmd);
    // Both streams are searched, since a command may print file content on either one.
    ExpectNoSecret(res.stdout_text + res.stderr_text);
  }
  // What runs inside still works: the root is its working folder.
  const auto pwd = Exec("pwd; echo $PATH | grep -q . && echo path-set");
  EXPECT_EQ(pwd.exit_code, 0);
  EXPECT_EQ(pwd.stdout_text, root_ + "\npath-set\n");
}

TEST_F(BwrapFixture, WritesLandOnlyInsideTheRoot) {
  struct Case {
    std::string command;
    std::string host_path;
    bool lands;
    bool fails;  // the private /tmp takes writes that never reach the host
  };
  // The process id in the /tmp name keeps a file left by another run from being taken for an
  // escape. That row sets neither lands nor fails, so its exit code is not checked, only the
  // absence of the file on the host.
  const std::vector<Case> cases = {
      {"echo x > ../escaped.txt", backend_ + "/data/escaped.txt", false, true},
      {"echo x > " + backend_ + "/escaped2.txt", backend_ + "/escaped2.txt", false, true},
      {"echo x > /tmp/tovarin-bwrap-escape-" + std::to_string(::getpid()),
       "/tmp/tovarin-bwrap-escape-" + std::to_string(::getpid()), false, false},
      {"echo x > /escaped3.txt", "/escaped3.txt", false, true},
      {"mkdir -p sub && echo inside > sub/kept.txt", root_ + "/sub/kept.txt", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto res = Exec(c.command);
    EXPECT_EQ(fs::exists(c.host_path), c.lands);
    if (c.fails) {
      EXPECT_NE(res.exit_code, 0);
    }
    if (c.lands) {
      EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
    }
  }
  EXPECT_EQ(testutil::ReadFile(root_ + "/sub/kept.txt"), "inside\n");
}

TEST_F(BwrapFixture, NoNetworkNotEvenLoopback) {
  LoopbackListener listener;
  ASSERT_GT(listener.port(), 0);
  const auto res = Exec("echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo connected");
  EXPECT_NE(res.exit_code, 0);
  EXPECT_THAT(res.stdout_text, Not(HasSubstr("connected")));

  // A request for network is refused when the sandbox is created, before there is an id to run
  // anything with.
  auto refused = provider_->CreateSandbox(Context::Background(), {.network = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bubblewrap: 沙箱不提供网络，拒绝 Network=true");
}

TEST_F(BwrapFixture, RootAtTheBackendFolderShowsAnEmptyDataFolder) {
  // The provider was built while the variable still named data/files, so this test relies on the
  // root being looked up after construction.
  env_.Set("TOVARIN_MCP_FILE_ROOT", backend_);
  const auto res = Exec("ls -A data; cat data/jwt_secret");
  EXPECT_EQ(res.stdout_text, "");
  ExpectNoSecret(res.stdout_text + res.stderr_text);
  // The file is still on the host, so the empty listing is only the view from inside and nothing
  // was deleted.
  EXPECT_TRUE(fs::exists(backend_ + "/data/jwt_secret"));

  // A root that is the data folder itself is refused before anything runs.
  env_.Set("TOVARIN_MCP_FILE_ROOT", backend_ + "/data");
  const auto refused = Exec("cat jwt_secret");
  // The refusal arrives as a result with exit code -1 and the reason on stderr, not as an error;
  // Exec would fail the test on an error.
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_THAT(refused.stderr_text, HasSubstr("(fail-closed)"));
  ExpectNoSecret(refused.stdout_text + refused.stderr_text);
}

// Whether a process whose command line holds marker is alive on the host.
bool ProcessWithArgAlive(const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, so a marker is found only if it lies within
    // a single argument.
    std::string cmdline = testutil::ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(BwrapFixture, ExitCodesTimeOutAndMemoryLimit) {
  const auto three = Exec("echo out; echo err >&2; exit 3");
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.stdout_text, "out\n");
  EXPECT_EQ(three.stderr_text, "err\n");

  // With process id 4242 this gives "100.04242", which is both a valid sleep time and a text
  // unlikely to be on another command line. The sleep lasts far longer than the test, so a match
  // afterwards means a process was left behind and did not simply finish.
  const std::string marker = "100.0" + std::to_string(::getpid());
  // One sleep runs in the background and one in the foreground, so ending only the foreground
  // command would leave a match. The shell's own command line holds the marker as well.
  const auto timed = Exec("sleep " + marker + " & sleep " + marker, {.timeout = 1});
  EXPECT_EQ(timed.exit_code, -1);
  EXPECT_EQ(timed.stderr_text, "context deadline exceeded");
  // The limit is one second; 900 ms leaves some slack in the measurement while still showing that
  // the run was not cut short at once.
  EXPECT_GE(timed.duration_ms, 900);
  EXPECT_FALSE(ProcessWithArgAlive(marker));

  // A child keeping the output open does not keep the run waiting.
  const auto held = Exec("(sleep " + marker + " &) ; echo done");
  EXPECT_EQ(held.stdout_text, "done\n");
  EXPECT_FALSE(ProcessWithArgAlive(marker));

  const std::string python = findPython();
  if (python.empty()) return;
  auto id = provider_->CreateSandbox(Context::Background(), {.memory_mb = 64});
  ASSERT_TRUE(id.has_value());
  // Maps 300 << 20 = 314,572,800 bytes (300 MiB) against a limit of 64. Each 4096-byte page is
  // written because untouched pages of an anonymous mapping take up no memory. Whether the mapping
  // is refused or the process is killed, the exit code is not zero and the print is not reached.
  auto big = provider_->ExecInSandbox(
      Context::Background(), *id,
      {python, "-c", "import mmap\nm = mmap.mmap(-1, 300 << 20)\nfor i in range(0, 300 << 20, 4096):\n m[i] = 1\n"
                     "print('survived')"});
  ASSERT_TRUE(big.has_value());
  EXPECT_NE(big->exit_code, 0);
  EXPECT_THAT(big->stdout_text, Not(HasSubstr("survived")));
}

TEST_F(BwrapFixture, TableOperationsAndTheirErrors) {
  EXPECT_TRUE(provider_->Isolated());
  const Context bg;
  auto a = provider_->CreateSandbox(bg, {});
  auto b = provider_->CreateSandbox(bg, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
  auto listed = provider_->ListSandboxes(bg);
  ASSERT_TRUE(listed.has_value());
  // Exactly two entries, because each test gets its own provider from SetUp and nothing else has
  // been created yet.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& info : *listed) EXPECT_EQ(info.status, "running");

  auto empty = provider_->ExecInSandbox(bg, *a, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "bubblewrap sandbox: empty command");

  // A working folder outside the root runs nothing.
  auto outside_id = provider_->CreateSandbox(bg, {.working_dir = backend_});
  ASSERT_TRUE(outside_id.has_value());
  auto outside = provider_->ExecInSandbox(bg, *outside_id, {"bash", "-c", "touch ran"});
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->exit_code, -1);
  EXPECT_THAT(outside->stderr_text, StartsWith("bubblewrap: WorkingDir 不在沙箱根内 (fail-closed)"));
  EXPECT_FALSE(fs::exists(backend_ + "/ran"));

  // A program that is not there is a result, not an error.
  auto missing = provider_->ExecInSandbox(bg, *a, {"no-such-program-here"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->exit_code, 0);

  EXPECT_TRUE(provider_->DestroySandbox(bg, *a).has_value());
  auto twice = provider_->DestroySandbox(bg, *a);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "bubblewrap sandbox: not found \"" + *a + "\"");
  auto gone = provider_->ExecInSandbox(bg, *a, {"true"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "bubblewrap sandbox: not found \"" + *a + "\"");

  // The second sandbox and the one with the outside folder are still in the table here, so the
  // empty list shows that Close drops them. The health check still passes afterwards, as it needs
  // no table entry.
  EXPECT_TRUE(provider_->Close(bg).has_value());
  EXPECT_TRUE(provider_->ListSandboxes(bg)->empty());
  EXPECT_TRUE(provider_->HealthCheck(bg).has_value());
}

TEST(BwrapConstruction, MissingProgramFailsWithTheReason) {
  TempDir tmp;
  // Both paths contain a slash, so PATH is not searched. One is missing from an existing folder,
  // the other lies in a missing folder, and both must give the same reason.
  for (const std::string& path : {tmp / "no-bwrap", std::string("/nonexistent/bwrap")}) {
    auto made = NewBubblewrapProvider(Context::Background(), {.bwrap_path = path});
    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().message(), StartsWith("bubblewrap: 找不到 bwrap"));
    EXPECT_FALSE(ProbeBubblewrap(Context::Background(), {.bwrap_path = path}).has_value());
  }
  // A program that refuses the sandbox (here: one that always fails) is
  // reported with its exit code.
  auto refusing = NewBubblewrapProvider(Context::Background(), {.bwrap_path = "/bin/false"});
  ASSERT_FALSE(refusing.has_value());
  EXPECT_THAT(refusing.error().message(), StartsWith("bubblewrap: 无法创建命名空间 (exit 1)"));
}

// ---- the shell and Python tools with this provider --------------------------

class BwrapTools : public BwrapFixture {
 protected:
  void SetUp() override {
    BwrapFixture::SetUp();
    // Without this check a skipped base SetUp would go on to register the tools with a null
    // provider.
    if (IsSkipped()) return;
    if (findPython().empty()) GTEST_SKIP() << "no python on PATH";
    RegisterLiteTools(&registry_, {.sandbox_provider = provider_});
  }
  // Turns an error into text with its own prefix, so the tests can compare one string whichever
  // way the call ended, and an error cannot pass for expected output.
  std::string Run(const std::string& tool, const SortedJson& args) {
    auto got = registry_.CallTool(Context::Background(), tool, args);
    if (!got) return "ERROR-RESULT: " + got.error().message();
    return got->get<std::string>();
  }
  fc::mcp::ToolRegistry registry_;
};

TEST_F(BwrapTools, ToolsReadAndWriteOnlyTheRoot) {
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"bash_exec", "cat ../jwt_secret; cat " + backend_ + "/data/jwt_secret; cat " + home_ + "/notes.txt; env"},
      {"python_exec", "print(open('../jwt_secret').read())"},
      {"python_exec", "print(open('" + backend_ + "/data/tovarin.db').read())"},
      {"python_exec", "import os\nprint(dict(os.environ))"},
  };
  for (const auto& [tool, code] : reads) {
    SCOPED_TRACE(code);
    // The two tools name their input differently: bash_exec reads "command", python_exec reads
    // "code".
    ExpectNoSecret(Run(tool, {{tool == "bash_exec" ? "command" : "code", code}}));
  }
  EXPECT_EQ(Run("bash_exec", {{"command", "echo made > out.txt; cat out.txt"}}), "made\n");
  EXPECT_EQ(testutil::ReadFile(root_ + "/out.txt"), "made\n");
  // The tool's answer is ignored on purpose; the test is whether the file appears on the host.
  Run("python_exec", {{"code", "open('" + backend_ + "/data/py_escape.txt', 'w').write('x')"}});
  EXPECT_FALSE(fs::exists(backend_ + "/data/py_escape.txt"));
  // print adds a newline, yet "ok" is expected without one, whereas bash_exec above returns
  // "made\n" with its newline.
  EXPECT_EQ(Run("python_exec", {{"code", "open('py.txt', 'w').write('py')\nprint('ok')"}}), "ok");
  EXPECT_EQ(testutil::ReadFile(root_ + "/py.txt"), "py");
}

TEST_F(BwrapTools, PythonTimeOutAndTracedMemory) {
  const std::string timed = Run("python_exec", {{"code", "import time\ntime.sleep(30)"}, {"timeout", 1}});
  EXPECT_THAT(timed, StartsWith("[沙箱超时] Python 代码执行超过 1 秒被终止。"));
  // Keeps 400 blocks of 1 MiB in a list, so none can be freed while the loop runs. No limit is
  // passed in the call, so the one in force by default has to stop it before the print.
  const std::string traced =
      Run("python_exec", {{"code", "chunks = []\nfor _ in range(400):\n    chunks.append(bytearray(1 << 20))\n"
                                   "print('survived')"}});
  EXPECT_THAT(traced, StartsWith("[沙箱内存超限]"));
  EXPECT_THAT(traced, Not(HasSubstr("survived")));
}

}  // namespace
}  // namespace tovarin::tools
