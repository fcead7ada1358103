/*
 * Checks both tools from the registry down, in two styles. A recording provider and a small
 * auditor stand in for the sandbox, which lets the tests see exactly what would be run and that
 * refused commands create nothing. The later tests start real processes in a scratch root and look
 * at output limits, environment, time-outs, memory and leftover files. ExecFixture supplies the
 * scratch root and home for both styles, and each test registers the tools with the dependencies
 * it needs.
 */
#include "tools/exec_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "platform/procs.hpp"
#include "tools/exec_support.hpp"
#include "tools/registration.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::TempDir;

// Records what the tools ask of it and answers a scripted result or error.
class RecordingProvider : public ports::SandboxProvider {
 public:
  std::vector<ports::SandboxOptions> created;
  std::vector<std::vector<std::string>> executed;
  std::vector<std::string> destroyed;
  // When set, these make the matching call fail with that text; the attempt is still recorded.
  std::optional<std::string> create_error;
  std::optional<std::string> exec_error;
  ports::SandboxResult result;
  bool isolated = false;

  Status Close(const Context&) override { return Ok(); }
  Result<std::string> CreateSandbox(const Context&, const ports::SandboxOptions& o) override {
    created.push_back(o);
    if (create_error) return Fail(*create_error);
    // Numbered by the recorded creations, so clearing created makes the next sandbox "sb-1" again.
    // The table test relies on that.
    return "sb-" + std::to_string(created.size());
  }
  Status DestroySandbox(const Context&, const std::string& id) override {
    destroyed.push_back(id);
    return Ok();
  }
  Result<ports::SandboxResult> ExecInSandbox(const Context&, const std::string&,
                                             const std::vector<std::string>& argv) override {
    executed.push_back(argv);
    if (exec_error) return Fail(*exec_error);
    return result;
  }
  Status HealthCheck(const Context&) override { return Ok(); }
  bool Isolated() override { return isolated; }
  Result<std::vector<ports::SandboxInfo>> ListSandboxes(const Context&) override {
    return std::vector<ports::SandboxInfo>{};
  }
};

// Refuses commands holding "mount", as the system-folder audit does.
class MountAuditor : public safety::mcp::ShellAuditor {
 public:
  Status Audit(const std::string& command) override {
    if (command.find("mount") != std::string::npos) return Fail("系统目录危险操作: mount");
    return Ok();
  }
};

// A scratch sandbox root and instance home, so that no setting of the
// machine leaks in.
class ExecFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical because the tools answer with resolved paths. A temporary folder reached through a
    // link would otherwise fail the comparisons with root_.
    root_ = fs::canonical(tmp_.path()).string() + "/root";
    fs::create_directories(root_);
    env_.Set("TOVARIN_MCP_FILE_ROOT", root_);
    env_.Set("TOVARIN_HOME", fs::canonical(tmp_.path()).string() + "/home");
    env_.Set("TOVARIN_SANDBOX_RESTRICT", std::nullopt);
  }

  Result<Json> Call(const fc::mcp::ToolRegistry& r, const std::string& tool, const SortedJson& args) {
    return r.CallTool(Context::Background(), tool, args);
  }

  // Declared before env_ and therefore destroyed after it, so the folder outlives the object that
  // holds settings pointing into it.
  TempDir tmp_;
  ScopedEnv env_;
  std::string root_;
};

// The provider keeps isolated at false, which is enough here: bash_exec uses any provider it is
// given, and only python_exec asks about isolation.
class BashThroughProvider : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    provider_ = std::make_shared<RecordingProvider>();
    provider_->result.stdout_text = "out";
    RegisterLiteTools(&registry_, {.sandbox_provider = provider_, .shell_auditor = std::make_shared<MountAuditor>()});
  }
  fc::mcp::ToolRegistry registry_;
  std::shared_ptr<RecordingProvider> provider_;
};

// Compared as a whole, so a change of wording in the refusal has to be made here too.
const char* kInline =
    "[沙箱安全拦截] 检测到解释器内联脚本执行开关（-e/-c）。原因: 命令白名单不允许内联脚本载荷。建议: "
    "把脚本写入沙箱内文件后以 `python script.py` 方式执行，或改用 python_exec / file 工具。";

// The reason is the matched pattern, not the command: BlockReason takes it out of the safety
// block.
std::string Blocked(const std::string& reason) {
  return "[沙箱安全拦截] 检测到危险命令。原因: " + reason + "。建议: 使用更安全的方式（如 file_* 工具）完成操作。";
}

// Each refusal case is built to pass the earlier checks or to break several at once, so the
// expected text shows which check spoke first. That fixes the order NUL test, checker, auditor,
// folder, first-word gate.
TEST_F(BashThroughProvider, ChecksInOrderThenOneSandboxPerCall) {
  fs::create_directories(tmp_.path() / "outside");
  // The link itself lies inside the root while its target does not, so a test on the spelling of
  // the path alone would accept it.
  fs::create_symlink(tmp_.path() / "outside", root_ + "/link");
  const std::string escapes = "sandbox 工作目录解析失败: working directory escapes sandbox";
  // 55 bytes long, so a cut at 50 loses the last four digits and the closing quote.
  const std::string long_cmd = "bash -c 'echo 0123456789012345678901234567890123456789'";

  // A case with both error texts empty expects a sandbox run, and the last three fields then
  // describe that run.
  struct Case {
    const char* name;
    SortedJson args;
    std::string want_error;        // "" : a sandbox run
    std::string want_error_start;  // prefix match instead, when set
    std::string want_command = "";
    int64_t want_timeout = 30;
    std::string want_dir = "";  // "" : the root
  };
  // The explicit length 9 keeps the trailing NUL of "rm -rf /", which a plain literal would lose.
  // That command would also be blocked by the checker, so the NUL text shows which test came
  // first. Among the timeouts, 0, -5, 301 and the text "60" fall back to 30, while 300.9 is cut to
  // 300 and accepted. The capitals case is refused with the lower-case pattern.
  const std::vector<Case> cases = {
      {"alias cmd", {{"cmd", "ls"}}, "", "", "ls"},
      {"empty map", SortedJson::object(), "command required"},
      {"NUL refused before any check", {{"command", std::string("rm -rf /\0", 9)}}, "command must not contain a NUL byte"},
      {"timeout 0", {{"command", "ls"}, {"timeout", 0}}, "", "", "ls", 30},
      {"timeout -5", {{"command", "ls"}, {"timeout", -5}}, "", "", "ls", 30},
      {"timeout 301", {{"command", "ls"}, {"timeout", 301}}, "", "", "ls", 30},
      {"timeout text", {{"command", "ls"}, {"timeout", "60"}}, "", "", "ls", 30},
      {"timeout 300", {{"command", "ls"}, {"timeout", 300}}, "", "", "ls", 300},
      {"timeout 300.9", {{"command", "ls"}, {"timeout", 300.9}}, "", "", "ls", 300},
      {"python -c", {{"command", "python -c print(1)"}}, kInline},
      {"node -e", {{"command", "node -e x"}}, kInline},
      {"python3 --eval=", {{"command", "python3 --eval=x"}}, kInline},
      {"python -c=", {{"command", "python -c=x"}}, kInline},
      {"python script", {{"command", "python script.py"}}, "", "", "python script.py"},
      {"node app", {{"command", "node app.js"}}, "", "", "node app.js"},
      {"first word bash, cut at 50 bytes",
       {{"command", long_cmd}},
       "",
       "[沙箱安全拦截] 命令不在允许列表中。允许的命令: "},
      {"windows shell", {{"command", "C:\\Windows\\System32\\cmd.exe /c dir"}}, "", "[沙箱安全拦截] 命令不在允许列表中。"},
      {"only the first word counts", {{"command", "cat a.txt; del b.txt"}}, "", "", "cat a.txt; del b.txt"},
      {"pipe to bash", {{"command", "ls | bash"}}, Blocked("| bash")},
      {"capitals", {{"command", "RM -RF /tmp"}}, Blocked("rm -rf /")},
      {"checker before whitelist", {{"command", "python -c 'x' | sh"}}, Blocked("| sh")},
      {"auditor before whitelist",
       {{"command", "mount /dev/sda1 /mnt"}},
       "[沙箱安全拦截] 命令可能修改系统目录。建议: 使用 file_* 工具操作沙箱根下的文件（直接相对路径，如 "
       "report.md，不要加 data/files/ 前缀）。原因: 系统目录危险操作: mount"},
      {"climbing out", {{"command", "ls"}, {"working_dir", "../outside"}}, escapes},
      {"absolute outside", {{"command", "ls"}, {"working_dir", (tmp_.path() / "outside").string()}}, escapes},
      {"link pointing out", {{"command", "ls"}, {"working_dir", "link"}}, escapes},
      {"missing folder inside", {{"command", "ls"}, {"working_dir", "new/sub"}}, "", "", "ls", 30, root_ + "/new/sub"},
      {"absolute inside", {{"command", "ls"}, {"working_dir", root_ + "/a/../b"}}, "", "", "ls", 30, root_ + "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider is shared by all cases, so its records are emptied before each one. Otherwise
    // the counts and the id "sb-1" would hold only for the first run.
    provider_->created.clear();
    provider_->executed.clear();
    provider_->destroyed.clear();
    auto got = Call(registry_, "bash_exec", c.args);
    if (!c.want_error.empty() || !c.want_error_start.empty()) {
      ASSERT_FALSE(got.has_value());
      if (!c.want_error.empty()) {
        EXPECT_EQ(got.error().message(), c.want_error);
      } else {
        EXPECT_THAT(got.error().message(), StartsWith(c.want_error_start));
      }
      // A refusal must come before the sandbox exists, not after it was made and thrown away.
      EXPECT_TRUE(provider_->created.empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Json("out"));
    ASSERT_EQ(provider_->created.size(), 1u);
    const auto& o = provider_->created[0];
    // The folder "new/sub" is expected here although nothing has created it: the path is judged,
    // not its existence.
    EXPECT_EQ(o.working_dir, c.want_dir.empty() ? root_ : c.want_dir);
    EXPECT_EQ(o.timeout, c.want_timeout);
    // bash_exec sets no memory limit, so the option keeps its default, unlike python_exec.
    EXPECT_EQ(o.memory_mb, 0);
    EXPECT_FALSE(o.network);
    EXPECT_TRUE(o.image.empty());
    ASSERT_EQ(provider_->executed.size(), 1u);
    // Built with the same function as the tool, so the expectation holds on machines with and
    // without bash.
    EXPECT_EQ(provider_->executed[0], buildShellCommand(c.want_command));
    EXPECT_EQ(provider_->destroyed, std::vector<std::string>{"sb-1"});
  }

  // The refusal names every allowed word and only the command's first 50 bytes.
  auto refused = Call(registry_, "bash_exec", {{"command", long_cmd}});
  ASSERT_FALSE(refused.has_value());
  // The full stop directly after the 50 bytes proves that nothing of the rest follows.
  EXPECT_THAT(refused.error().message(), HasSubstr("被拒绝的命令: " + long_cmd.substr(0, 50) + "。替代路径"));
  for (const auto& w : allowedCommands()) EXPECT_THAT(refused.error().message(), HasSubstr(w));
}

// Shows that a non-zero exit is still a successful tool call with text, whereas a provider that
// fails makes the call itself fail.
TEST_F(BashThroughProvider, ProviderAnswersAndFailures) {
  struct Case {
    const char* name;
    std::string out, err;
    int64_t exit_code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stderr without exit line", "out", "warn", 0, "out\n[stderr] warn"},
      {"non-zero exit", "out", "warn", 2, "EXIT 2\nout\n[stderr] warn"},
      {"plain", "out", "", 0, "out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigns a whole new result, so nothing from the previous case remains in it.
    provider_->result = {.sandbox_id = "x", .exit_code = c.exit_code, .stdout_text = c.out, .stderr_text = c.err};
    auto got = Call(registry_, "bash_exec", {{"command", "ls"}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Json(c.want));
  }

  // A failing exec still destroys its sandbox; a failing create has none.
  provider_->destroyed.clear();
  provider_->exec_error = "boom";
  auto exec_failed = Call(registry_, "bash_exec", {{"command", "ls"}});
  ASSERT_FALSE(exec_failed.has_value());
  EXPECT_EQ(exec_failed.error().message(), "sandbox 执行失败: boom");
  EXPECT_EQ(provider_->destroyed.size(), 1u);

  provider_->destroyed.clear();
  // exec_error is still set, but creation comes first, so the answer names this error.
  provider_->create_error = "no room";
  auto create_failed = Call(registry_, "bash_exec", {{"command", "ls"}});
  ASSERT_FALSE(create_failed.has_value());
  EXPECT_EQ(create_failed.error().message(), "sandbox 创建失败: no room");
  EXPECT_TRUE(provider_->destroyed.empty());
}

// One registration serves the whole test. The tool asks the provider about isolation on each call,
// so flipping the flag is enough to switch paths.
TEST_F(ExecFixture, PythonUsesOnlyAnIsolatedProvider) {
  auto provider = std::make_shared<RecordingProvider>();
  fc::mcp::ToolRegistry r;
  RegisterLiteTools(&r, {.sandbox_provider = provider});
  // Not isolated: the program runs on the host.
  auto host = Call(r, "python_exec", {{"code", "print('hi')"}, {"args", "ignored"}});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  // The newline that print adds is trimmed from a successful answer.
  EXPECT_EQ(*host, Json("hi"));
  EXPECT_TRUE(provider->created.empty());

  provider->isolated = true;
  provider->result = {.sandbox_id = "x", .exit_code = 0, .stdout_text = " 42\n", .stderr_text = ""};
  auto isolated = Call(r, "python_exec", {{"code", "print(42)"}, {"timeout", 5}});
  ASSERT_TRUE(isolated.has_value()) << isolated.error().message();
  EXPECT_EQ(*isolated, Json("42"));
  ASSERT_EQ(provider->created.size(), 1u);
  EXPECT_EQ(provider->created[0].memory_mb, 256);
  EXPECT_EQ(provider->created[0].timeout, 5);
  EXPECT_EQ(provider->created[0].working_dir, root_);
  ASSERT_EQ(provider->executed.size(), 1u);
  // The interpreter and the script path. The path has random digits, so only the number of
  // arguments and the first one are compared.
  ASSERT_EQ(provider->executed[0].size(), 2u);
  EXPECT_EQ(provider->executed[0][0], findPython());
  EXPECT_EQ(provider->destroyed.size(), 1u);

  // The provider's kill at the time-out is recognised by the run's duration.
  provider->result = {.sandbox_id = "x", .exit_code = 1, .stdout_text = "part", .stderr_text = "", .duration_ms = 4000};
  auto slow = Call(r, "python_exec", {{"code", "print(42)"}, {"timeout", 5}});
  ASSERT_TRUE(slow.has_value());
  // 4000 ms is exactly the threshold for a timeout of 5, that is 5000 less 1000, so this also pins
  // the boundary.
  EXPECT_EQ(*slow, Json("[沙箱超时] Python 代码执行超过 5 秒被终止。建议: 拆分任务或减少操作量。\npart"));
  // A start failure is reported by exit code -1.
  provider->result = {.sandbox_id = "x", .exit_code = -1, .stdout_text = "", .stderr_text = "no exec", .duration_ms = 1};
  auto failed = Call(r, "python_exec", {{"code", "print(42)"}});
  ASSERT_TRUE(failed.has_value());
  // The text appears twice because the error stream is both the start error and the output. At 1
  // ms the run is far from the default limit, so it is not taken for a time-out.
  EXPECT_EQ(*failed, Json("ERROR: no exec\nno exec"));
}

TEST_F(ExecFixture, WithoutARootSet) {
  // Takes away the root that SetUp had set. TOVARIN_HOME keeps pointing at the scratch home, where
  // no root file exists yet.
  ScopedEnv env("TOVARIN_MCP_FILE_ROOT", std::nullopt);
  // The relative default root is no explicit choice: scripts go to the
  // system's temporary folder.
  EXPECT_EQ(execTmpExplicitRoot(), "");
  EXPECT_EQ(pythonExecTmpDir(), "");
  {
    ScopedEnv mode("SANDBOX_MODE", "appcontainer");
    auto refused = resolveSandboxCWD("");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), StartsWith("沙箱根未配置（TOVARIN_MCP_FILE_ROOT 为空）"));
    // The refusal concerns only an empty working_dir, so an explicit one passes even with the mode
    // set.
    EXPECT_EQ(resolveSandboxCWD("/x/./y").value_or(""), "/x/y");  // no containment test without a root
  }
  ScopedEnv mode("SANDBOX_MODE", std::nullopt);
  // The fallback "?" separates a success with an empty path from a failure, which "" would hide.
  EXPECT_EQ(resolveSandboxCWD("").value_or("?"), "");

  // A root named in the instance home's root file is an explicit choice.
  const std::string chosen = fs::canonical(tmp_.path()).string() + "/chosen";
  // SetUp only names this folder, and opening a file in it would fail if it were missing.
  fs::create_directories(Getenv("TOVARIN_HOME"));
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the next line reads it. The newline is not part of the root expected below.
  std::ofstream(Getenv("TOVARIN_HOME") + "/sandbox_root") << chosen << "\n";
  EXPECT_EQ(execTmpExplicitRoot(), chosen);
  // The chosen folder was never created, so this call has to make both levels.
  EXPECT_EQ(pythonExecTmpDir(), chosen + "/.exec_tmp");
  EXPECT_TRUE(fs::is_directory(chosen + "/.exec_tmp"));
}

// ---- real runs on this machine ---------------------------------------------

class HostRuns : public ExecFixture {
 protected:
  // A skip during set-up keeps the test body from running. Without a provider in the registration,
  // both tools take the host path.
  void SetUp() override {
    ExecFixture::SetUp();
    if (findPython().empty()) GTEST_SKIP() << "no python on PATH";
    RegisterLiteTools(&registry_, {});
  }
  std::string Run(const std::string& tool, const SortedJson& args) {
    auto got = Call(registry_, tool, args);
    // The prefix differs from the "ERROR: " of a failed program, so a refused call cannot pass for
    // one that ran.
    if (!got) return "ERROR-RESULT: " + got.error().message();
    return got->get<std::string>();
  }
  fc::mcp::ToolRegistry registry_;
};

TEST_F(HostRuns, ShellOutputCutTimeOutAndEnvironment) {
  const std::string big = Run("bash_exec", {{"command", "head -c 600000 /dev/zero | tr '\\0' a"}});
  // 600000 bytes are produced, of which 524288 remain in front of the marker.
  EXPECT_EQ(big, std::string(524288, 'a') + "\n...[output truncated at 512KB]");

  // On the host the two streams are joined without the "[stderr]" tag that the provider path adds.
  EXPECT_EQ(Run("bash_exec", {{"command", "echo out; echo err >&2; exit 4"}}), "EXIT 4\nout\nerr\n");
  // A folder accepted while missing fails the run's start.
  const std::string no_dir = "chdir " + root_ + "/made/later: no such file or directory";
  // The folder passes the path check and fails when the process is started. The message stands in
  // for the exit code and again as standard error, with an empty output between the two.
  EXPECT_EQ(Run("bash_exec", {{"command", "ls"}, {"working_dir", "made/later"}}),
            "EXIT " + no_dir + "\n\n[stderr] " + no_dir);

  ScopedEnv secrets;
  secrets.Set("MY_API_KEY", "k1");
  secrets.Set("ACCESS_TOKEN", "t1");
  secrets.Set("DB_PASSWORD", "p1");
  // "${PATH:+set}" shows that ordinary variables arrive without depending on their value. The
  // brackets stay empty because all three names contain a sensitive word.
  EXPECT_EQ(Run("bash_exec", {{"command", "echo \"path=${PATH:+set} [$MY_API_KEY$ACCESS_TOKEN$DB_PASSWORD]\""}}),
            "path=set []\n");

  // The whole tree ends at the time-out, a background sleep included.
  const std::string timed = Run("bash_exec", {{"command", "sleep 60 & echo $! > bg.pid; echo started; sleep 60"},
                                              {"timeout", 1}});
  // "started" was printed before the deadline and has to survive the kill.
  EXPECT_EQ(timed, "[沙箱超时] 命令执行超过 1 秒被终止。建议: 拆分任务或减少操作量。\nstarted\n");
  const int64_t bg = ParseInt(TrimSpace(testutil::ReadFile(root_ + "/bg.pid"))).value_or(0);
  // An unreadable process number becomes 0 and stops the test here, so the next check cannot
  // succeed for the wrong reason.
  ASSERT_GT(bg, 0);
  EXPECT_FALSE(platform::ProcessAlive(bg));
}

TEST_F(HostRuns, PythonAnswersAndLeavesNoScript) {
  struct Case {
    const char* code;
    std::string want;
  };
  // The second case is trimmed on both sides because it succeeds; the third keeps its final
  // newline because it fails.
  const std::vector<Case> cases = {
      {"x = 1", "(no output)"},
      {"print('  hi \\n')", "hi"},
      {"import sys\nprint('x')\nsys.exit(3)", "ERROR: exit code 3\nx\n"},
      // The model's code may use what the prologues import without the checker seeing them.
      {"import os\nprint(os.getcwd())", root_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Run("python_exec", {{"code", c.code}}), c.want);
  }
  auto refused = Call(registry_, "python_exec", {{"code", "import subprocess\nsubprocess.run('ls')"}});
  ASSERT_FALSE(refused.has_value());
  // The prefix runs up to the full stop after the reason, so the pattern must be exactly "import
  // subprocess".
  EXPECT_THAT(refused.error().message(),
              StartsWith("[沙箱安全拦截] Python 代码使用了受限制的模块/函数。原因: import subprocess。"));
  EXPECT_EQ(Run("python_exec", {}), "ERROR-RESULT: code required");

  // Scripts live in the root's .exec_tmp (0700) and are gone after each call.
  const fs::path tmp_dir = root_ + "/.exec_tmp";
  ASSERT_TRUE(fs::is_directory(tmp_dir));
  // The mask leaves only the nine permission bits, so special bits on the folder do not disturb
  // the comparison.
  EXPECT_EQ(fs::status(tmp_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The script that exited with 3 is included: a failed run has to clean up as well. The refused
  // code never got as far as a file.
  EXPECT_TRUE(fs::is_empty(tmp_dir));
}

TEST_F(HostRuns, PythonMemoryAndTimeLimits) {
  // Allocations traced past 256 MiB are reported by the watchdog, whichever
  // limit the run itself has (a control group, or an address-space limit
  // with room for what a threaded interpreter reserves).
  const std::string traced =
      Run("python_exec", {{"code", "import time\nchunks = []\nfor _ in range(400):\n"
                                   "    chunks.append(bytearray(1 << 20))\n    time.sleep(0.002)\nprint('survived')"}});
  // The program asks for 400 pieces of 1 MiB, well past 256. Its pause of 2 ms after each one
  // gives the watchdog, which polls every 5 ms, time to notice before the loop ends.
  EXPECT_THAT(traced, StartsWith("[沙箱内存超限] Python 进程超过 256MB 内存限制。建议: 优化代码或分批处理数据。\n"));
  // Comes from the watchdog's own line. The figure in front depends on when the poll happened and
  // is left open.
  EXPECT_THAT(traced, HasSubstr("MB > 256MB\n"));
  EXPECT_THAT(traced, Not(HasSubstr("survived")));
  // Memory the tracer never sees is stopped by the run's limit; the backend
  // goes on.
  const std::string untraced =
      Run("python_exec", {{"code", "import mmap\nm = mmap.mmap(-1, 600 << 20)\nfor i in range(0, 600 << 20, 4096):\n"
                                   "    m[i] = 1\nprint('survived')"}});
  // The 600 MiB are written one 4096-byte page at a time, because a mapping that is only reserved
  // would not use the memory.
  EXPECT_THAT(untraced, Not(HasSubstr("survived")));
  // Only the start is fixed: how the program dies depends on the limit in force, but it must be
  // neither the time-out nor the watchdog text.
  EXPECT_THAT(untraced, StartsWith("ERROR: "));

  // An endless printer ends at its time-out with bounded output.
  const std::string endless = Run("python_exec", {{"code", "while True:\n    print('x' * 1000)"}, {"timeout", 1}});
  EXPECT_THAT(endless, StartsWith("[沙箱超时] Python 代码执行超过 1 秒被终止。"));
  // Allows for both streams at the default limit, with 200 bytes left for the notice in front.
  EXPECT_LE(endless.size(), 2 * platform::jobobject::kDefaultOutputLimit + 200);
}

}  // namespace
}  // namespace tovarin::tools
