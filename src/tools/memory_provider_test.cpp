/*
 * Exercises the in-memory sandbox provider and its path check with real shell commands, so it
 * needs a POSIX shell on the host. The first test feeds command lines to the path check and
 * compares exact refusal texts. The second takes one provider through creating, listing, running,
 * destroying and closing, so its steps depend on the sandboxes made before them. Both set the
 * environment first, because the check reads its root and its switch from there.
 */
#include "tools/memory_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/time.hpp"
#include "tools/exec_support.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::TempDir;

TEST(RestrictCommandPaths, PosixRoot) {
  ScopedEnv env;
  env.Set("TOVARIN_MCP_FILE_ROOT", "/srv/box");
  env.Set("TOVARIN_SANDBOX_RESTRICT", std::nullopt);
  struct Case {
    std::string command;
    std::string want;  // "" : accepted
  };
  // The near misses carry the rules: /srv/boxes/a shares the text of /srv/box but is outside it,
  // so a plain prefix test would fail here. /srv/box/../etc must give the climbing text although
  // it starts inside the root.
  const std::vector<Case> cases = {
      {"ls /etc", "沙箱拒绝外部绝对路径: ls /etc"},
      {"cat /srv/boxes/a", "沙箱拒绝外部绝对路径: cat /srv/boxes/a"},
      {"cat /srv/box/a/b && ls /srv/box", ""},
      {"cat ./a/b", ""},
      {"echo a/b", ""},
      {"curl https://example.com/x/y", ""},
      {"cat ~/notes.txt", "沙箱拒绝 home 目录路径: cat ~/notes.txt"},
      {"~", "沙箱拒绝 home 目录路径: ~"},
      {"cat ../x", "沙箱拒绝路径穿越: cat ../x"},
      {"cat /srv/box/../etc", "沙箱拒绝路径穿越: cat /srv/box/../etc"},
      {"cd ..", ""},
      {"type C:\\x\\y", "沙箱拒绝外部绝对路径: type C:\\x\\y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Of these three arguments only the last is examined: the first is the program and "-c" is a
    // switch.
    auto got = restrictCommandPaths({"/bin/bash", "-c", c.command});
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // The assertion ends the test on an unexpected success, before error() is read from a result
      // that holds none.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The program itself and switches are never examined.
  EXPECT_TRUE(restrictCommandPaths({"/usr/bin/ls", "--color=/etc"}).has_value());
  // A whole argument that is absolute counts, even with no name segment.
  EXPECT_FALSE(restrictCommandPaths({"ls", "/"}).has_value());

  // The switch off, or no root: nothing is examined.
  for (const char* off : {"0", "false"}) {
    ScopedEnv restrict("TOVARIN_SANDBOX_RESTRICT", off);
    EXPECT_TRUE(restrictCommandPaths({"bash", "-c", "ls /etc ~ ../x"}).has_value());
  }
  ScopedEnv restrict_on("TOVARIN_SANDBOX_RESTRICT", "1");
  EXPECT_FALSE(restrictCommandPaths({"bash", "-c", "ls /etc"}).has_value());
  // The switch is still "1" here, so the acceptance below comes from the empty root alone.
  ScopedEnv no_root("TOVARIN_MCP_FILE_ROOT", "");
  EXPECT_TRUE(restrictCommandPaths({"bash", "-c", "ls /etc"}).has_value());
}

TEST(MemoryProvider, TableAndRuns) {
  TempDir tmp;
  // pwd may print the resolved folder, so symbolic links in the temporary path are resolved before
  // the exact comparison below.
  const std::string root = fs::canonical(tmp.path()).string();
  ScopedEnv env("TOVARIN_MCP_FILE_ROOT", root);
  const Context ctx = Context::Background();
  MemoryProvider p;
  EXPECT_FALSE(p.Isolated());
  EXPECT_TRUE(p.HealthCheck(ctx).has_value());

  auto id = p.CreateSandbox(ctx, {.timeout = 0, .working_dir = root});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  auto listed = p.ListSandboxes(ctx);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *id);
  EXPECT_EQ((*listed)[0].status, "running");
  EXPECT_TRUE(ParseRFC3339((*listed)[0].created_at).has_value());

  // Runs in the sandbox's folder with the scrubbed environment. A time-out
  // of 0 sets no deadline of its own.
  ScopedEnv secret("MY_API_KEY", "k");
  // Each part feeds one check below: the sleep gives the 200 ms floor, the brackets make an empty
  // variable visible, and 3 is a code that neither a time-out nor a failed start yields.
  auto ran = p.ExecInSandbox(ctx, *id, buildShellCommand("sleep 0.2; pwd; echo \"[$MY_API_KEY]\"; echo e >&2; exit 3"));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->sandbox_id, *id);
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->stdout_text, root + "\n[]\n");
  EXPECT_EQ(ran->stderr_text, "e\n");
  EXPECT_GE(ran->duration_ms, 200);

  // Refusals are errors; a program that cannot start is a result.
  auto refused = p.ExecInSandbox(ctx, *id, buildShellCommand("cat /etc/passwd"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "沙箱拒绝外部绝对路径: cat /etc/passwd");
  auto empty = p.ExecInSandbox(ctx, *id, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "memory sandbox: empty command");
  auto missing = p.ExecInSandbox(ctx, *id, {"tovarin-no-such-program"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->exit_code, -1);
  EXPECT_EQ(missing->stdout_text, "");
  EXPECT_THAT(missing->stderr_text, HasSubstr("executable file not found"));

  // The sandbox's time-out kills the run: exit code 1, output so far.
  auto short_id = p.CreateSandbox(ctx, {.timeout = 1});
  ASSERT_TRUE(short_id.has_value());
  // The time-out counts in seconds: 1 has to stop a sleep of 30 and leave a duration of at least
  // 1000 ms.
  auto killed = p.ExecInSandbox(ctx, *short_id, buildShellCommand("echo early; sleep 30"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 1);
  EXPECT_EQ(killed->stdout_text, "early\n");
  EXPECT_GE(killed->duration_ms, 1000);

  // Unknown ids and a second destroy give the not-found text.
  const std::string not_found = "memory sandbox: not found \"nope\"";
  EXPECT_EQ(p.ExecInSandbox(ctx, "nope", {"ls"}).error().message(), not_found);
  EXPECT_EQ(p.DestroySandbox(ctx, "nope").error().message(), not_found);
  EXPECT_TRUE(p.DestroySandbox(ctx, *id).has_value());
  auto again = p.DestroySandbox(ctx, *id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "memory sandbox: not found \"" + *id + "\"");

  // The sandbox with the short time-out was not destroyed, so the empty list afterwards shows that
  // closing clears the table.
  EXPECT_TRUE(p.Close(ctx).has_value());
  EXPECT_TRUE(p.ListSandboxes(ctx)->empty());
}

}  // namespace
}  // namespace tovarin::tools
