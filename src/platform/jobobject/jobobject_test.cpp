/*
 * Runs real shell scripts through Run and checks what comes back: the exit code, the kept output,
 * the error of a failed start, and whether a process of the tree is still alive. The tree tests go
 * through once with control groups and once without, by way of a process-wide switch, so a test
 * that turns the switch off has to turn it on again for the ones after it. A failed start is an
 * error in the outer result, while a program that was started gives a Result even when killed, so
 * has_value is checked before the fields.
 */
#include "platform/jobobject/jobobject.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "platform/child_env.hpp"
#include "platform/procs.hpp"

namespace tovarin::platform::jobobject {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::TempDir;

// Since sh is the program that Run starts, $$ in a script is the pid of the run's root process.
// With env left at nullopt the script sees the backend's own environment without its secrets.
tovarin::Result<Result> Sh(const Context& ctx, const std::string& script, const Options& opts = {},
                           std::optional<std::vector<std::string>> env = std::nullopt, const std::string& dir = "") {
  return jobobject::Run(ctx, "sh", {"-c", script}, dir, env, opts);
}

// Runs each tree test with and without a control group (where one can be made).
class TreeKillTest : public ::testing::TestWithParam<bool> {
 protected:
  // The probe comes first, while the switch is still on from the last TearDown. A skip leaves
  // SetUp before the switch is touched, and TearDown runs all the same.
  void SetUp() override {
    if (GetParam() && !ProbeControlGroup({}).group) GTEST_SKIP() << "no writable cgroup v2 group here";
    SetControlGroupsEnabled(GetParam());
  }
  void TearDown() override { SetControlGroupsEnabled(true); }
};

// The script reports "<its pid> <grandchild pid>" through a FIFO once both
// exist; the test cancels only then.
TEST_P(TreeKillTest, CancelKillsProgramAndGrandchildren) {
  struct Case {
    const char* name;
    const char* spawn;
  };
  // The second sleep leaves the program's process group, so a signal to the group alone would miss
  // it; it has to be found through the control group or /proc.
  const Case cases[] = {
      {"background grandchild", "sleep 60 &"},
      {"grandchild in its own session", "setsid sleep 60 &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string fifo = tmp / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // exec replaces the shell but keeps its pid, so the $$ written to the FIFO is also the pid of
    // the final sleep. $! is the background process.
    const std::string script = std::string("echo started; ") + c.spawn + " echo $$ $! > " + fifo + "; exec sleep 60";
    // Run answers only when the program has ended, so it waits on a second thread while this one
    // reads the FIFO and cancels.
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return Sh(ctx, script); });

    // Opening the FIFO blocks until the script opens it for writing, which is after the grandchild
    // was forked; no sleep or polling is needed.
    std::ifstream ready(fifo);
    pid_t child = 0, grandchild = 0;
    ASSERT_TRUE(ready >> child >> grandchild);
    EXPECT_TRUE(ProcessAlive(grandchild));
    cancel();

    auto res = run.get();
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->exit_code, 1);
    EXPECT_EQ(res->stdout_text, "started\n");
    // Checked straight after Run has answered, without a grace period: the tree must be gone by
    // then, not merely signalled.
    EXPECT_FALSE(ProcessAlive(child));
    EXPECT_FALSE(ProcessAlive(grandchild));
  }
}

// The shell ends at once with code 0, but the sleep it leaves behind still holds the write end of
// the output pipe. Run has to kill it rather than wait a minute for the pipe to close.
TEST_P(TreeKillTest, BackgroundChildDiesWhenProgramEnds) {
  struct Case {
    const char* script;
    bool needs_group;  // only a control group still holds a child that left the session of an ended parent
  };
  const Case cases[] = {
      {"sleep 60 & echo $!", false},
      {"setsid sleep 60 & echo $!", true},
  };
  for (const auto& c : cases) {
    // Once the shell has ended, its child has a new parent, and with setsid also another group.
    // Neither the group nor the walk down from the root leads to it then.
    if (c.needs_group && !GetParam()) continue;
    SCOPED_TRACE(c.script);
    auto res = Sh(Context::Background(), c.script);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->exit_code, 0);
    auto pid = ParseInt(TrimSpace(res->stdout_text));
    ASSERT_TRUE(pid.has_value()) << res->stdout_text;
    EXPECT_FALSE(ProcessAlive(*pid));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeKillTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ControlGroup" : "ProcessGroup"; });

// What was printed before the kill is kept, and the run itself is no error: code 1 only says that
// the context ended, and ctx.Err() tells why.
TEST(JobObjectRun, DeadlineEndsRunWithExitCodeOne) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  CancelGuard guard(cancel);
  auto res = Sh(ctx, "echo before; sleep 60");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->exit_code, 1);
  EXPECT_EQ(res->stdout_text, "before\n");
  EXPECT_TRUE(IsError(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(JobObjectRun, ExitCodesAndOutputs) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    // A std::string, unlike out, because the last row expects 3 MiB built at run time. That is
    // 3145728 bytes, far more than a pipe holds but below the default limit of 16 MiB, so nothing
    // may be cut.
    std::string err;
  };
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
      {"printf partial; exit 3", 3, "partial", ""},
      {"kill -9 $$", -1, "", ""},  // a signal the run did not send
      {"read line || echo empty-stdin", 0, "empty-stdin\n", ""},
      {"head -c 3145728 /dev/zero | tr '\\0' e >&2", 0, "", std::string(3 << 20, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto res = Sh(Context::Background(), c.script);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->exit_code, c.code);
    EXPECT_EQ(res->stdout_text, c.out);
    EXPECT_EQ(res->stderr_text, c.err);
  }
}

// A backend started with its standard input closed: the run's own files and
// pipe can land on descriptor 0, and the child's redirections must not lose
// them (output and start failures both still arrive).
TEST(JobObjectRun, BackendWithClosedStandardInput) {
  // Without a control group, no descriptor of the group takes the free slot first.
  SetControlGroupsEnabled(false);
  // Duplicated to 3 or above so that the copy does not take a standard slot, and close-on-exec so
  // that the children do not inherit it. The result is -1 if descriptor 0 was already closed, and
  // then nothing is put back.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ::close(0);
  auto ok = Sh(Context::Background(), "echo out; echo err >&2");
  auto bad_dir = Sh(Context::Background(), "true", {}, std::nullopt, "/tovarin/no/such/folder");
  SetControlGroupsEnabled(true);
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  }
  // The assertions wait until descriptor 0 and the switch are restored, because a failed ASSERT
  // returns at once and would leave both changed for later tests.
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->stdout_text, "out\n");
  EXPECT_EQ(ok->stderr_text, "err\n");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "chdir /tovarin/no/such/folder: no such file or directory");
}

// A given environment replaces the inherited one instead of adding to it, so HOME is empty. The
// expected folder is made canonical because the temporary path may contain symbolic links, which
// pwd resolves here, having no PWD to go by.
TEST(JobObjectRun, WorkingFolderAndExplicitEnvironment) {
  TempDir tmp;
  auto res = Sh(Context::Background(), "pwd; echo \"[$ONLY]\" \"[$HOME]\"", {}, std::vector<std::string>{"ONLY=this"},
                tmp.path());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->stdout_text, fs::canonical(tmp.path()).string() + "\n[this] []\n");
}

TEST(JobObjectRun, SecretsNeverReachInheritedEnvironment) {
  ScopedEnv env;
  const char* secrets[] = {"TOVARIN_MASTER_KEY",
                           "TOVARIN_AUTH_JWT_SECRET",
                           "TOVARIN_INBOUND_WEBHOOK_SECRET",
                           "OPENAI_API_KEY",
                           "GITHUB_TOKEN",
                           "NEWAPI_SYSTEM_TOKEN",
                           "SMTP_PASS",
                           "CALDAV_PASS",
                           "MY_SECRET",
                           "lower_api_key"};
  // Each value carries the same "leak-" prefix, so one search of the output covers all the names.
  for (const char* s : secrets) env.Set(s, std::string("leak-") + s);
  env.Set("TOVARIN_KEEP_ME", "kept");
  // Contains TOKEN, but not at the end, so it must pass through.
  env.Set("TOKENIZER_PATH", "kept-too");

  auto res = Sh(Context::Background(), "env");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_THAT(res->stdout_text, Not(HasSubstr("leak-")));
  EXPECT_THAT(res->stdout_text, HasSubstr("TOVARIN_KEEP_ME=kept\n"));
  EXPECT_THAT(res->stdout_text, HasSubstr("TOKENIZER_PATH=kept-too\n"));
  EXPECT_THAT(res->stdout_text, HasSubstr("PATH="));
}

// The marker counts at the end of the name and in either case: GITHUB_TOKEN and openai_api_key are
// secrets, TOKEN_URL and API_KEY_FILE are not. A bare SECRET with nothing before it is none
// either.
TEST(ChildEnvironment, SecretNames) {
  const std::pair<const char*, bool> cases[] = {
      {"TOVARIN_MASTER_KEY", true},
      {"TOVARIN_AUTH_JWT_SECRET", true},
      {"TOVARIN_INBOUND_WEBHOOK_SECRET", true},
      {"DASHSCOPE_API_KEY", true},
      {"openai_api_key", true},
      {"GITHUB_TOKEN", true},
      {"SMTP_PASS", true},
      {"X_SECRET", true},
      {"TOVARIN_HOME", false},
      {"PATH", false},
      {"SMTP_PASSWORD", false},
      {"TOKEN_URL", false},
      {"API_KEY_FILE", false},
      {"SECRET", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(IsSecretEnvName(name), secret) << name;
}

// The sizes hold for both ways of limiting. With a control group the bound is 64 MiB; with the
// address-space limit it is 64 + 128 = 192 MiB. 8 MiB fits under both together with the
// interpreter, and 256 MiB exceeds both.
TEST(JobObjectRun, MemoryLimit) {
  const std::string alloc = "perl -e '$x = \"a\" x (%d * 1024 * 1024); print length($x) > 0 ? \"ok\" : \"\"'";
  Options opts;
  opts.memory_mb = 64;
  auto small = Sh(Context::Background(), ReplaceAll(alloc, "%d", "8"), opts);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->exit_code, 0) << small->stderr_text;
  EXPECT_EQ(small->stdout_text, "ok");

  auto big = Sh(Context::Background(), ReplaceAll(alloc, "%d", "256"), opts);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  // Only a non-zero code is asked for, since the end may be a kill or the interpreter's own failed
  // allocation.
  EXPECT_NE(big->exit_code, 0);
  EXPECT_EQ(big->stdout_text, "");
}

// The given input reaches the program whole (NUL bytes and sizes beyond a
// pipe's buffer included), and a program that never reads it still ends.
TEST(JobObjectRun, StandardInputText) {
  Options opts;
  // The explicit length 4 keeps the NUL and what follows it; as a plain C string the literal would
  // stop after "a". The whole input is 4 + 1048576 bytes.
  opts.stdin_text = std::string("a\0b\n", 4) + std::string(1 << 20, 'x');
  auto echoed = Sh(Context::Background(), "cat", opts);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->stdout_text, opts.stdin_text);

  // Nobody reads the 1 MiB of input here, so Run must not wait for it to be taken.
  auto ignored = Sh(Context::Background(), "echo done", opts);
  ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
  EXPECT_EQ(ignored->stdout_text, "done\n");
}

// Output past the limit is read and dropped: the program is never blocked on
// a full pipe, and an endless printer ends at its deadline holding only the
// limit.
TEST(JobObjectRun, OutputIsKeptUpToTheLimit) {
  Options opts;
  opts.output_limit = 1 << 20;
  // Of 3 MiB printed, the first 1 MiB is kept. "done" is printed only after the pipeline has
  // finished, so it proves that the writer was not stopped at the limit, and that the streams are
  // counted separately.
  auto big = Sh(Context::Background(), "head -c 3145728 /dev/zero | tr '\\0' o; echo done >&2", opts);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->exit_code, 0);
  EXPECT_EQ(big->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(big->stderr_text, "done\n");

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  CancelGuard guard(cancel);
  auto endless = Sh(ctx, "yes", opts);
  ASSERT_TRUE(endless.has_value()) << endless.error().message();
  EXPECT_EQ(endless->exit_code, 1);
  EXPECT_EQ(endless->stdout_text.size(), size_t{1} << 20);
}

TEST(JobObjectRun, StartFailuresLeaveNoFiles) {
  TempDir tmp;
  // Temporary files that follow TMPDIR land in this folder, so the emptiness check at the end
  // covers the failed starts and the good run alike.
  ScopedEnv env("TMPDIR", tmp.path().string());
  auto missing = jobobject::Run(Context::Background(), "tovarin-no-such-program", {}, "", std::nullopt, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"tovarin-no-such-program\": executable file not found in $PATH");

  auto bad_dir = Sh(Context::Background(), "true", {}, std::nullopt, tmp / "absent");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "chdir " + tmp.path().string() + "/absent: no such file or directory");

  // The path has a slash, so it is used as given without a PATH search; executing a folder then
  // fails with permission denied.
  auto not_exec = jobobject::Run(Context::Background(), tmp.path(), {}, "", std::nullopt, {});
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_THAT(not_exec.error().message(), HasSubstr("fork/exec " + tmp.path().string() + ": permission denied"));

  auto ok = Sh(Context::Background(), "echo fine");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tovarin::platform::jobobject
