// The guarded tool executor: the order of its checks, the texts of every
// refusal, the encoding and caps of results, file-write artifacts, the
// created-file registration and the executor that refuses to run unguarded.
#include "fc/mcp/executor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::fc::mcp {
namespace {

// A guard answering what the test sets, and counting what it was asked.
class FakeGuard : public ApprovalGuard {
 public:
  // By default Check succeeds with no request, so the guard lets the call run without asking.
  Result<std::optional<ApprovalRequest>> check = std::optional<ApprovalRequest>();
  // By default Confirm succeeds without a decision, which the executor treats as a rejection. A
  // test that sets a request must set an approval too if the tool is to run.
  Result<std::optional<ApprovalDecision>> confirm = std::optional<ApprovalDecision>();
  int checks = 0;
  int confirms = 0;

  Result<std::optional<ApprovalRequest>> Check(const Context&, const std::string&, const SortedJson&) override {
    ++checks;
    return check;
  }
  Result<std::optional<ApprovalDecision>> Confirm(const Context&, const ApprovalRequest&) override {
    ++confirms;
    return confirm;
  }
};

// The two bases are unrelated, so this covers the executor's sideways dynamic_cast from the guard
// pointer to the registrar interface.
class RegistrarGuard : public FakeGuard, public CreatedFileRegistrar {
 public:
  std::vector<std::string> registered;
  void RegisterCreatedFile(const Context&, const std::string& tool, const SortedJson&) override {
    registered.push_back(tool);
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<ToolRegistry>();
    // The handler returns its arguments and counts the call, so runs_ shows whether a call got
    // past the gates. Capturing this is fine because the fixture owns the registry that holds the
    // handler.
    Register("echo", [this](const Context&, const SortedJson& args) -> Result<Json> {
      ++runs_;
      return Json(ToOrdered(args));
    });
    exec_ = NewMCPToolExecutor(registry_);
  }

  void Register(const std::string& name, ToolHandler h) {
    registry_->RegisterTool(name, "", std::move(h), SortedJson());
  }

  // Uses a bare context and, by default, an empty argument object; tests that need context values
  // call Execute directly.
  ToolExecResult Run(const std::string& name, SortedJson args = SortedJson::object()) {
    return exec_->Execute(Context(), name, args);
  }

  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<MCPToolExecutor> exec_;
  int runs_ = 0;
};

TEST_F(ExecutorTest, GuardErrorsBecomeTheirRefusalTextsAlsoWhenWrapped) {
  // Expected for an error that is none of the four sentinels, here a plain one with the message
  // "classifier down".
  const std::string generic_prefix =
      "工具 echo 已被阻止执行（blocked）：高危动作判定失败（fail-closed），禁止原样重试: ";
  struct Case {
    Error err;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {ErrForbiddenAction(),
       "该操作试图修改 Agent 自身的审批/权限配置或关闭审计日志，已被硬阻断（T4 级，无审批路径），"
       "禁止以任何形式重试（blocked）: "},
      {ErrReadOnlyMode(),
       "当前会话为只读模式（readonly），该写类操作已被拒绝，禁止重试；如需写入请先取得用户明确授权（blocked）: "},
      {ErrAutoModeRejected(),
       "无人值守模式（auto）下该操作属 T3 级需人工审批，已按策略直接拒绝（未等待、未执行）；"
       "请在结果中明确交代或改用可回滚的替代方案，禁止原样重试（blocked）: "},
      {ErrTierBackupFailed(),
       "T2 自动放行的前置备份失败，按 fail-closed 拒绝执行（目标文件未被修改），禁止原样重试（blocked）: "},
      {Error::New("classifier down"), generic_prefix},
  };
  auto guard = std::make_shared<FakeGuard>();
  exec_->SetApprovalGuard(guard);
  for (const auto& c : cases) {
    // Each error is tried bare and wrapped, since the executor must recognise a sentinel beneath
    // added context as well.
    for (const Error& err : {c.err, Wrap(c.err, "guard")}) {
      guard->check = Fail(err);
      ToolExecResult r = Run("echo");
      EXPECT_FALSE(r.success) << err.message();
      EXPECT_TRUE(r.err.ok());
      // The expected text passes through the same cut as the real one, so the comparison holds
      // whether or not prefix and message exceed 500 bytes.
      EXPECT_EQ(r.result, truncateString(c.prefix + err.message(), MaxToolErrorBytes));
    }
  }
  EXPECT_EQ(runs_, 0);
  // An error from Check ends the call at once, so Confirm must not have been reached in any case.
  EXPECT_EQ(guard->confirms, 0);
}

TEST_F(ExecutorTest, ConfirmationDecidesWhetherTheToolRuns) {
  const std::string op = "删除 report.md";
  struct Case {
    std::string name;
    Result<std::optional<ApprovalDecision>> confirm;
    std::string result;  // "" when the tool runs
  };
  // The cases separate a confirmation that could not be asked from one that was refused. No
  // decision and a rejection with an empty message must give the same text, with the placeholder
  // reason.
  const std::vector<Case> cases = {
      {"no way to ask", Fail(Error::New("no approval channel")),
       "该高危操作需要用户确认，当前环境无法交互，已阻止执行（blocked，不得静默放行）：删除 report.md（no approval "
       "channel）"},
      {"no decision", std::optional<ApprovalDecision>(),
       "用户拒绝执行该高危操作（user rejected / cancelled by user），本次调用已被阻止（blocked）：删除 report.md。"
       "原因：未提供原因。禁止原样重试；如需继续请先向用户说明并征得同意，或改用不破坏数据的替代方案。"},
      {"rejected without a reason", std::optional<ApprovalDecision>(ApprovalDecision{false, "", "web"}),
       "用户拒绝执行该高危操作（user rejected / cancelled by user），本次调用已被阻止（blocked）：删除 report.md。"
       "原因：未提供原因。禁止原样重试；如需继续请先向用户说明并征得同意，或改用不破坏数据的替代方案。"},
      {"rejected with a reason", std::optional<ApprovalDecision>(ApprovalDecision{false, "还要用", "web"}),
       "用户拒绝执行该高危操作（user rejected / cancelled by user），本次调用已被阻止（blocked）：删除 report.md。"
       "原因：还要用。禁止原样重试；如需继续请先向用户说明并征得同意，或改用不破坏数据的替代方案。"},
      {"approved", std::optional<ApprovalDecision>(ApprovalDecision{true, "", "web"}), ""},
  };
  auto guard = std::make_shared<FakeGuard>();
  // A request is returned for every call, so each case is decided by Confirm alone. Its operation
  // text is what the refusals quote.
  guard->check = std::optional<ApprovalRequest>(ApprovalRequest{"a1", "delete", "echo", op, "high", "T3"});
  exec_->SetApprovalGuard(guard);
  for (const auto& c : cases) {
    // The fixture lives for the whole test, so the counter is reset to make each case count only
    // its own run.
    runs_ = 0;
    guard->confirm = c.confirm;
    ToolExecResult r = Run("echo");
    EXPECT_TRUE(r.err.ok()) << c.name;
    if (c.result.empty()) {
      EXPECT_TRUE(r.success) << c.name;
      EXPECT_EQ(runs_, 1) << c.name;
    } else {
      EXPECT_FALSE(r.success) << c.name;
      EXPECT_EQ(r.result, c.result) << c.name;
      EXPECT_EQ(runs_, 0) << c.name;
    }
  }
}

TEST_F(ExecutorTest, WriteBoundaryRefusesBeforeTheGuardIsAsked) {
  auto guard = std::make_shared<FakeGuard>();
  exec_->SetApprovalGuard(guard);
  // At 600 bytes the reason exceeds the 500-byte cap, so the test also shows that boundary texts
  // are cut like other refusals.
  const std::string long_reason(600, 'x');
  exec_->SetWriteBoundary([&](const Context&, std::string_view tool, const SortedJson&) -> Status {
    if (tool == "echo") return Fail(long_reason);
    return Ok();
  });
  ToolExecResult r = Run("echo");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.result, std::string(500, 'x') + "\n[输出已截断，原长度: 600 字符]");
  // Zero checks prove the order: the guard was set and would have let the call run, but the
  // boundary ended it first.
  EXPECT_EQ(guard->checks, 0);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ExecutorTest, ValuesComeBackAsCompactEscapedJson) {
  struct Case {
    Json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json("ok"), "\"ok\""},
      {Json(), "null"},
      {Json("<b> & \u2028 \u2029"), R"("\u003cb\u003e \u0026 \u2028 \u2029")"},
      {Json(3.0), "3"},
      {ToOrdered(SortedJson{{"zeta", 1}, {"alpha", Json::array({true})}}), R"({"alpha":[true],"zeta":1})"},
  };
  for (const auto& c : cases) {
    // Registering the same name again replaces the handler, which lets each pass serve its own
    // value. The value is captured by copy.
    registry_->RegisterTool(
        "value", "", [v = c.value](const Context&, const SortedJson&) -> Result<Json> { return v; }, SortedJson());
    ToolExecResult r = Run("value");
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.result, c.text);
  }
}

TEST_F(ExecutorTest, ResultsAreCutAt10240Bytes) {
  // One length on each side of the limit: 10240 must come back whole, and 10241 must lose exactly
  // its last byte, the closing quote.
  for (size_t total : {size_t{10240}, size_t{10241}}) {
    // The value is a text: its JSON form adds two quotes.
    const std::string body(total - 2, 'a');
    registry_->RegisterTool(
        "big", "", [body](const Context&, const SortedJson&) -> Result<Json> { return Json(body); }, SortedJson());
    ToolExecResult r = Run("big");
    const std::string full = "\"" + body + "\"";
    if (total == 10240) {
      EXPECT_EQ(r.result, full);
    } else {
      EXPECT_EQ(r.result, full.substr(0, 10240) + "\n[输出已截断，原长度: 10241 字符]");
    }
  }
  // A cut inside a character keeps the bytes as they fall.
  EXPECT_EQ(truncateString("中文", 4), "中\xE6\n[输出已截断，原长度: 6 字符]");
  // Zero bytes fit a cap of zero, so the text comes back unchanged and without a marker.
  EXPECT_EQ(truncateString("", 0), "");
}

TEST_F(ExecutorTest, ToolFailuresAndUnknownNamesAreMessagesNotErrors) {
  // Fail takes plain text here, and that text must reappear after the tool's name in the result.
  Register("broken", [](const Context&, const SortedJson&) -> Result<Json> { return Fail("disk full"); });
  ToolExecResult broken = Run("broken");
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(broken.err.ok());
  EXPECT_EQ(broken.result, "工具 broken 不可用: disk full");

  // The executor does not look names up itself: the registry's error for an unknown name takes the
  // same path as a failing handler.
  ToolExecResult unknown = Run("nope");
  EXPECT_FALSE(unknown.success);
  EXPECT_TRUE(unknown.err.ok());
  EXPECT_EQ(unknown.result, "工具 nope 不可用: tool \"nope\" not found");

  // A null registry is accepted at construction. Only Execute reports it as an error; the listing
  // comes back empty and the toolset map as nullopt.
  MCPToolExecutor none(nullptr);
  ToolExecResult r = none.Execute(Context(), "echo", SortedJson::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.err.message(), "tool registry not available");
  EXPECT_TRUE(none.ListToolDetails().empty());
  EXPECT_FALSE(none.GetToolsetMap().has_value());
}

TEST_F(ExecutorTest, HiddenAndOutOfProfileToolsStillRunByName) {
  ASSERT_TRUE(registry_->SetHidden("echo", true));
  // The allowlist is present but empty, so the profile admits no tool, which is different from
  // having no allowlist.
  registry_->SetProfile(Profile{ProfileLevel::kProfileMinimal, std::vector<std::string>{}, std::nullopt});
  EXPECT_TRUE(exec_->ListToolDetails().empty());
  // Hiding and the profile shape what is offered to a model, not what may run, so a call by name
  // must still succeed.
  EXPECT_TRUE(Run("echo", SortedJson{{"k", "v"}}).success);
  EXPECT_EQ(runs_, 1);
}

TEST_F(ExecutorTest, CreatedFilesAreRegisteredOnlyAfterSuccess) {
  Register("broken", [](const Context&, const SortedJson&) -> Result<Json> { return Fail("no"); });
  auto guard = std::make_shared<RegistrarGuard>();
  exec_->SetApprovalGuard(guard);
  // Three outcomes in a row: a success, a handler failure and an unknown name. The guard lets all
  // of them through, so only the result of the call decides what is registered.
  Run("echo");
  Run("broken");
  Run("nope");
  EXPECT_EQ(guard->registered, std::vector<std::string>{"echo"});
}

TEST_F(ExecutorTest, GuardRequiredExecutorRefusesUntilAGuardIsSet) {
  // A second executor over the fixture's registry, so its runs show up in the same runs_ counter
  // while exec_ stays without the requirement.
  auto exec = NewMCPToolExecutor(registry_, ExecutorOptions{.require_approval_guard = true});
  ToolExecResult r = exec->Execute(Context(), "echo", SortedJson::object());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.result, "工具 echo 已被阻止执行（blocked）：高危动作守卫未装配（fail-closed），禁止原样重试");
  EXPECT_EQ(runs_, 0);

  // The same executor starts to work once a guard is set, because each call takes a fresh copy of
  // the collaborators.
  exec->SetApprovalGuard(std::make_shared<FakeGuard>());
  EXPECT_TRUE(exec->Execute(Context(), "echo", SortedJson::object()).success);
  EXPECT_EQ(runs_, 1);
  // Without the requirement and without a guard, calls run.
  EXPECT_TRUE(Run("echo").success);
}

TEST_F(ExecutorTest, OnlyASuccessfulFileWriteWithAPathIsReported) {
  testutil::TempDir sandbox;
  // The variable points the file root at the temporary directory, which is how the relative paths
  // below resolve to the files written next.
  ScopedEnv env("TOVARIN_MCP_FILE_ROOT", sandbox.path().string());
  sandbox.Write("notes/Plan.MD", "# plan");
  sandbox.Write("notes/script.sh", "echo");
  Register("file", [](const Context&, const SortedJson& args) -> Result<Json> {
    if (args.contains("fail")) return Fail("write refused");
    return Json("ok");
  });
  std::vector<Artifact> seen;
  // The lambda holds seen by reference, so every report lands there and can be cleared between
  // calls.
  exec_->SetArtifactNotifier([&](const Context&, const Artifact& a) -> Status {
    seen.push_back(a);
    return Ok();
  });
  // These two context values are expected back as source_agent and source_task of the reported
  // artifact.
  const Context ctx = Context()
                          .WithValue(ports::kWorkerLevelKey, std::string("lite"))
                          .WithValue(ports::kArtifactSourceTaskKey, std::string("task-9"));

  struct Case {
    std::string name;
    SortedJson args;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"write with a path", {{"action", "write"}, {"path", "notes/Plan.MD"}}, true},
      {"write without a path", {{"action", "write"}}, false},
      {"write with an empty path", {{"action", "write"}, {"path", ""}}, false},
      {"edit", {{"action", "edit"}, {"path", "notes/Plan.MD"}}, false},
      {"a failed write", {{"action", "write"}, {"path", "notes/Plan.MD"}, {"fail", true}}, false},
  };
  for (const auto& c : cases) {
    seen.clear();
    exec_->Execute(ctx, "file", c.args);
    // ASSERT stops at the first wrong count, and the case name tells which combination of
    // arguments caused it.
    ASSERT_EQ(seen.size(), c.reported ? 1u : 0u) << c.name;
  }
  exec_->Execute(ctx, "file", {{"action", "write"}, {"path", "notes/Plan.MD"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].file_name, "Plan.MD");
  EXPECT_EQ(seen[0].file_path, "notes/Plan.MD");
  // The file is named Plan.MD: the extension is lowercased for the artifact, while file_name and
  // file_path keep their case.
  EXPECT_EQ(seen[0].ext, ".md");
  // The content "# plan" is six bytes long.
  EXPECT_EQ(seen[0].size, 6);
  EXPECT_EQ(seen[0].mime_type, "text/markdown");
  EXPECT_EQ(seen[0].source_agent, "lite");
  EXPECT_EQ(seen[0].source_task, "task-9");

  // A script written through the file tool is whitelisted with the generic type.
  seen.clear();
  exec_->Execute(ctx, "file", {{"action", "write"}, {"path", "notes/script.sh"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mime_type, "application/octet-stream");
}

TEST_F(ExecutorTest, ToolListingsAndToolsetWeights) {
  EXPECT_TRUE(NewMCPToolExecutor(std::make_shared<ToolRegistry>())->ListToolDetails().empty());
  registry_->RegisterTool(
      "alpha", "first", [](const Context&, const SortedJson&) -> Result<Json> { return Json(); },
      SortedJson{{"type", "object"}});
  // Registered and then hidden, so it must be missing from both the details and the names below.
  Register("hidden", [](const Context&, const SortedJson&) -> Result<Json> { return Json(); });
  ASSERT_TRUE(registry_->SetHidden("hidden", true));
  ASSERT_TRUE(registry_->SetToolset("alpha", "core"));

  auto details = exec_->ListToolDetails();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].name, "alpha");
  EXPECT_EQ(details[0].description, "first");
  EXPECT_EQ(details[0].input_schema, (SortedJson{{"type", "object"}}));
  // Names follow the order of the details, so alpha comes before echo although echo was registered
  // first, in SetUp.
  EXPECT_EQ(exec_->ListToolNames(), (std::vector<std::string>{"alpha", "echo"}));
  // Only alpha was given a toolset; echo has none and does not appear in the map.
  EXPECT_EQ(*exec_->GetToolsetMap(), (std::map<std::string, std::string>{{"alpha", "core"}}));

  EXPECT_FALSE(exec_->GetToolsetWeights().has_value());  // no profile
  // The lists overlap on purpose: "*" gets no weight, core gets 0.1, exec is set to 0.1 and then
  // overwritten with -0.5, and supervisor, which is only blocked, gets -0.5.
  registry_->SetProfile(Profile{ProfileLevel::kProfileMessaging, std::vector<std::string>{"*", "core", "exec"},
                                std::vector<std::string>{"exec", "supervisor"}});
  EXPECT_EQ(*exec_->GetToolsetWeights(),
            (std::map<std::string, double>{{"core", 0.1}, {"exec", -0.5}, {"supervisor", -0.5}}));
}

}  // namespace
}  // namespace tovarin::fc::mcp
