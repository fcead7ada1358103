// Artifact detection in a scratch sandbox: which paths count, the
// before/after comparison around script tools, the scan's limits, and that
// no problem of the reporting ever reaches the tool's result.
#include "fc/mcp/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fc/mcp/executor.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::fc::mcp {
namespace {

namespace fs = std::filesystem;

// Sets a file's modification time to whole seconds since the epoch.
void SetMTime(const std::string& path, int64_t sec) {
  // utimensat takes the access time first and the modification time second; both are set to the
  // same second.
  timespec times[2] = {{sec, 0}, {sec, 0}};
  // A failed ASSERT in a helper leaves only the helper, so the calling test carries on with the
  // failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A clock whose steady time moves one second at every reading.
class SteppingClock : public Clock {
 public:
  // Wall time stands still; only steady readings advance, and the scan's deadline is measured with
  // those.
  Time Now() override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() override {
    // The old value is returned before the step, so successive readings are 0 s, 1 s, 2 s and so
    // on.
    SteadyTime t = now_;
    now_ += std::chrono::seconds(1);
    return t;
  }
  bool Sleep(const Context&, Duration) override { return false; }

 private:
  SteadyTime now_{};
};

TEST(ArtifactPathTest, TemporaryPaths) {
  struct Case {
    std::string path;
    bool temp;
  };
  // These rows cover two separate rules: a tmp folder inside the path, and a last element starting
  // with "._", "temp" or "tmp". The prefix rule is broad enough to take "temperature.md", while
  // "my_tmp.md" passes because its tmp is not at the start.
  const std::vector<Case> cases = {
      {"", false},
      {"a/tmp/x.md", true},
      {"A\\TMP\\x.md", true},
      {"/var/Tmp/report.md", true},
      {"tmp/x.md", false},  // a top-level folder of a relative path
      {"docs/._report.md", true},
      {"Temp_notes.md", true},
      {"tmp1.csv", true},
      {"notes/temperature.md", true},
      {"my_tmp.md", false},
      {"dir/", false},
      {"report.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTempArtifactPath(c.path), c.temp) << c.path;
}

TEST(ArtifactPathTest, CandidatesByWhitelistedExtensionInAnyCase) {
  struct Case {
    std::string path;
    bool candidate;
  };
  // "tmp1.csv" and "x/tmp/y.json" carry listed extensions and fail only on the temporary-path
  // rule. ".md" passes because its whole name counts as the extension.
  const std::vector<Case> cases = {
      {"notes.MD", true},  {"a/b/data.Xlsx", true}, {"setup.exe", false},      {"Makefile", false}, {"a.b/c", false},
      {"tmp1.csv", false}, {"x/tmp/y.json", false}, {"archive.tar.yml", true}, {"", false},         {".md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCandidateArtifactPath(c.path), c.candidate) << c.path;
  // Pins the length of the list, so adding or removing an extension means updating this number.
  EXPECT_EQ(artifactExtWhitelist().size(), 21u);
  EXPECT_EQ(artifactMimeTypeByExt(".JPEG"), "image/jpeg");
  EXPECT_EQ(artifactMimeTypeByExt(".xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(artifactMimeTypeByExt(".qqq"), "application/octet-stream");
  // The time carries an offset of 8 hours, yet the text shows 22:13:20 UTC; 120000000 ns is
  // written as .12, without trailing zeros.
  EXPECT_EQ(artifactFingerprint(Time::FromUnix(1700000000, 120000000, 8 * 3600), 42), "2023-11-14T22:13:20.12Z|42");
}

TEST(ArtifactCallbackTest, CallbackTravelsInTheContextAndTheCleanerEmptiesIt) {
  const Context plain;
  EXPECT_FALSE(ArtifactSSECallbackFromContext(plain));
  int frames = 0;
  const Context with = WithArtifactSSECallback(plain, [&](const SortedJson&) -> Status {
    ++frames;
    return Ok();
  });
  ASSERT_TRUE(ArtifactSSECallbackFromContext(with));
  ASSERT_TRUE(ArtifactSSECallbackFromContext(with)(SortedJson::object()));
  EXPECT_EQ(frames, 1);

  ASSERT_EQ(sseCtxCallbackCleaners().size(), 1u);
  // The accessor is plain text, so renaming the reader function would not update it by itself;
  // this check holds the name in place.
  EXPECT_EQ(sseCtxCallbackCleaners()[0].accessor, "ArtifactSSECallbackFromContext");
  const Context cleaned = sseCtxCallbackCleaners()[0].clean(with);
  EXPECT_FALSE(ArtifactSSECallbackFromContext(cleaned));
  EXPECT_TRUE(ArtifactSSECallbackFromContext(with));  // the turn's own context keeps it
  // Covers the branch that finds no callback and hands back the same context.
  EXPECT_FALSE(ArtifactSSECallbackFromContext(withoutArtifactSSECallback(plain)));
}

// Gives each test a fresh sandbox as the scan root, an executor with its own registry, and a
// notifier that collects the reported artifacts in seen_.
class ScriptArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TOVARIN_MCP_FILE_ROOT", sandbox_.path().string());
    registry_ = std::make_shared<ToolRegistry>();
    exec_ = NewMCPToolExecutor(registry_);
    // The lambda captures the fixture, so the executor must not report after the fixture is gone.
    // Tests that install another notifier stop filling seen_.
    exec_->SetArtifactNotifier([this](const Context&, const Artifact& a) -> Status {
      seen_.push_back(a);
      return Ok();
    });
  }

  // Registers a script tool that runs fn, then answers or fails.
  void Script(const std::string& name, std::function<void()> fn, bool fail = false) {
    registry_->RegisterTool(
        name, "",
        [fn, fail](const Context&, const SortedJson&) -> Result<Json> {
          // Runs before the failure is returned, so the files are on disk in both outcomes.
          fn();
          if (fail) return Fail("exit status 1");
          return Json("done");
        },
        SortedJson());
  }

  std::vector<std::string> SeenPaths() const {
    std::vector<std::string> out;
    for (const auto& a : seen_) out.push_back(a.file_path);
    // Sorted so that the tests compare which paths were reported, not the order they came in.
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir sandbox_;
  ScopedEnv env_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<MCPToolExecutor> exec_;
  std::vector<Artifact> seen_;
};

// Runs one script that makes each kind of change at once, then checks that exactly three paths
// come out. The deleted, untouched, temporary and unlisted files must all stay silent.
TEST_F(ScriptArtifactTest, NewAndRewrittenFilesAreReportedOthersNot) {
  sandbox_.Write("rewritten.md", "old");
  sandbox_.Write("touched.csv", "a,b");
  sandbox_.Write("untouched.txt", "same");
  sandbox_.Write("deleted.md", "bye");
  // Fixed times make the comparison independent of how fast the test runs: without them a rewrite
  // could change the time as well as the size.
  for (const char* f : {"rewritten.md", "touched.csv", "untouched.txt", "deleted.md"}) SetMTime(sandbox_ / f, 1000);
  Script("python_exec", [this] {
    sandbox_.Write("out/report.md", "# report");
    // The size goes from 3 to 13 bytes while the time is set back to 1000, so only the part of the
    // fingerprint after "|" differs.
    sandbox_.Write("rewritten.md", "a longer text");
    SetMTime(sandbox_ / "rewritten.md", 1000);  // only the size changed
    SetMTime(sandbox_ / "touched.csv", 2000);   // only the time changed
    fs::remove(sandbox_ / "deleted.md");
    // Each of these three is refused for its own reason: a tmp folder in the path, a "._" name,
    // and an extension not on the list.
    sandbox_.Write("out/tmp/scratch.md", "x");
    sandbox_.Write("out/._report.md", "x");
    sandbox_.Write("out/setup.exe", "x");
  });
  // The two values must come back in source_agent and source_task of each artifact, which shows
  // that the call's context reaches the reporting step.
  const Context ctx = Context()
                          .WithValue(ports::kWorkerLevelKey, std::string("pro"))
                          .WithValue(ports::kArtifactSourceTaskKey, std::string("node-3"));
  ToolExecResult r = exec_->Execute(ctx, "python_exec", SortedJson::object());
  EXPECT_TRUE(r.success);
  // The tool's answer is a JSON string, so its quotes are part of the result text.
  EXPECT_EQ(r.result, "\"done\"");
  EXPECT_EQ(SeenPaths(), (std::vector<std::string>{"out/report.md", "rewritten.md", "touched.csv"}));
  for (const auto& a : seen_) {
    EXPECT_EQ(a.source_agent, "pro");
    EXPECT_EQ(a.source_task, "node-3");
    if (a.file_path == "out/report.md") {
      EXPECT_EQ(a.file_name, "report.md");
      EXPECT_EQ(a.mime_type, "text/markdown");
      // "# report" is 8 bytes long.
      EXPECT_EQ(a.size, 8);
    }
  }
}

// The comparison must run after a failing handler too, since a script may write files before it
// exits with an error.
TEST_F(ScriptArtifactTest, AFailedScriptStillReportsWhatItWrote) {
  Script(
      "bash_exec", [this] { sandbox_.Write("partial.json", "{}"); }, /*fail=*/true);
  ToolExecResult r = exec_->Execute(Context(), "bash_exec", SortedJson::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.result, "工具 bash_exec 不可用: exit status 1");
  EXPECT_EQ(SeenPaths(), std::vector<std::string>{"partial.json"});
}

TEST_F(ScriptArtifactTest, OtherToolsAndAMissingRootReportNothing) {
  // This name is not in scriptArtifactTools, so a.md is written but never looked for.
  Script("shell_tool", [this] { sandbox_.Write("a.md", "x"); });
  exec_->Execute(Context(), "shell_tool", SortedJson::object());
  EXPECT_TRUE(seen_.empty());

  ScopedEnv unset("TOVARIN_MCP_FILE_ROOT", std::nullopt);
  EXPECT_FALSE(snapshotWorkspaceArtifacts().has_value());
  // Writes through sandbox_ directly, so b.md is created even though the root variable is unset.
  // The last check below relies on that file being there.
  Script("python_exec", [this] { sandbox_.Write("b.md", "x"); });
  EXPECT_TRUE(exec_->Execute(Context(), "python_exec", SortedJson::object()).success);
  EXPECT_TRUE(seen_.empty());

  // The path exists, so stat succeeds and it is the folder check that refuses it.
  ScopedEnv file_root("TOVARIN_MCP_FILE_ROOT", sandbox_ / "b.md");  // not a folder
  EXPECT_FALSE(snapshotWorkspaceArtifacts().has_value());
}

TEST_F(ScriptArtifactTest, TheScanSkipsOutputsAndLinkedFoldersAndKeepsToItsLimits) {
  testutil::TempDir outside;
  outside.Write("elsewhere.md", "x");
  sandbox_.Write(".tool_outputs/call-1.txt", "externalised");
  // Same folder name one level down: its relative path is docs/.tool_outputs, which does not equal
  // the skipped one.
  sandbox_.Write("docs/.tool_outputs/kept.txt", "not the outputs folder");
  sandbox_.Write("a.md", "x");
  // lstat reports a link rather than a folder, so elsewhere.md behind it is never reached, and the
  // name "linked" has no extension to qualify by itself.
  ASSERT_EQ(::symlink(outside.path().c_str(), (sandbox_ / "linked").c_str()), 0);

  auto scan = snapshotWorkspaceArtifacts();
  ASSERT_TRUE(scan.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : scan->entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.md", "docs/.tool_outputs/kept.txt"}));
  EXPECT_EQ(scan->root, sandbox_.path().string());
}

// Traces the 2 s limit with a clock that moves 1 s per reading. The first reading, 0 s, sets the
// deadline to 2 s; the first name is checked at 1 s and the second at 2 s, where the walk stops.
TEST_F(ScriptArtifactTest, ARunOutOfTimeWithNothingRecordedGivesNoScan) {
  // b.bin uses up the only name checked in time without being recorded, so c.md is never reached
  // and the scan ends empty.
  sandbox_.Write("b.bin", "x");
  sandbox_.Write("c.md", "x");
  SteppingClock clock;
  EXPECT_FALSE(snapshotWorkspaceArtifacts(&clock).has_value());

  testutil::TempDir other;
  ScopedEnv root("TOVARIN_MCP_FILE_ROOT", other.path().string());
  other.Write("a.md", "x");
  other.Write("b.md", "x");
  SteppingClock clock2;
  auto scan = snapshotWorkspaceArtifacts(&clock2);
  ASSERT_TRUE(scan.has_value());
  // Here the name checked at 1 s is a candidate, so the cut-off scan holds one entry and is
  // returned instead of nullopt.
  EXPECT_EQ(scan->entries.size(), 1u);
  EXPECT_TRUE(scan->entries.contains("a.md"));
}

TEST_F(ScriptArtifactTest, AtMost5000EntriesAreFingerprinted) {
  for (int i = 0; i < 5001; ++i) {
    // The numbers run from 100000 to 105000, all six digits, so byte order equals numeric order
    // and the file left out is known beforehand. Each descriptor is closed at once, which keeps
    // 5001 of them from being open together.
    const int fd = ::open((sandbox_ / ("f" + std::to_string(100000 + i) + ".md")).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto scan = snapshotWorkspaceArtifacts();
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->entries.size(), 5000u);
  EXPECT_FALSE(scan->entries.contains("f105000.md"));  // the last in byte order
}

TEST_F(ScriptArtifactTest, ReportingProblemsAreLoggedAndSwallowed) {
  // The capture takes the place of the global logger for this test, because a log entry is the
  // only trace these problems leave.
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(capture));
  sandbox_.Write("ok.md", "x");
  sandbox_.Write("folder.md/inner.txt", "x");
  testutil::TempDir outside;
  outside.Write("secret.md", "x");
  // The link lies in the sandbox under a qualifying name, but its target does not, so only path
  // resolution can refuse it.
  ASSERT_EQ(::symlink((outside / "secret.md").c_str(), (sandbox_ / "escape.md").c_str()), 0);

  exec_->notifyArtifactByPath(Context(), "../outside.md");
  EXPECT_EQ(capture->Find({"TP-SIDEBAR-2: resolveSandboxPath 失败，跳过产物拦截", "rel_path", "../outside.md"}).size(),
            1u);
  exec_->notifyArtifactByPath(Context(), "escape.md");  // a link out of the sandbox
  EXPECT_EQ(capture->Find({"TP-SIDEBAR-2: resolveSandboxPath 失败，跳过产物拦截", "escape.md"}).size(), 1u);
  // Resolution accepts a path that doesn't exist yet; the failure comes one step later, from stat.
  exec_->notifyArtifactByPath(Context(), "missing.md");
  EXPECT_EQ(capture->Find({"TP-SIDEBAR-2: os.Stat 失败，跳过产物拦截", "abs_path"}).size(), 1u);
  // The name passes the extension filter, so it is the folder check that drops it.
  exec_->notifyArtifactByPath(Context(), "folder.md");  // a folder: silently nothing
  EXPECT_TRUE(seen_.empty());

  exec_->SetArtifactNotifier([](const Context&, const Artifact&) -> Status { return Fail("repo down"); });
  exec_->notifyArtifactByPath(Context(), "ok.md");
  EXPECT_EQ(
      capture->Find({"TP-SIDEBAR-2: artifact notifier 报错（已忽略，不影响 file_write 返回）", "ok.md", "repo down"})
          .size(),
      1u);

  // Throws rather than returning an error, which exercises the catch block instead of the status
  // check.
  exec_->SetArtifactNotifier([](const Context&, const Artifact&) -> Status { throw std::runtime_error("nil map"); });
  exec_->notifyArtifactByPath(Context(), "ok.md");
  EXPECT_EQ(capture->Find({"TP-SIDEBAR-2: artifact notifier panic recovered", "nil map"}).size(), 1u);

  // Through a script call the result is untouched.
  Script("python_exec", [this] { sandbox_.Write("new.md", "x"); });
  ToolExecResult r = exec_->Execute(Context(), "python_exec", SortedJson::object());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.result, "\"done\"");
  // One entry comes from the direct call above and one from this script run. The files already in
  // the sandbox keep their fingerprints, so new.md is the only path that reaches the throwing
  // notifier.
  EXPECT_EQ(capture->Find({"TP-SIDEBAR-2: artifact notifier panic recovered"}).size(), 2u);
}

}  // namespace
}  // namespace tovarin::fc::mcp
