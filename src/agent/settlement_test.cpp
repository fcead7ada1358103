/*
 * Pins the result readers, the token attribution and the settlement checks, first against a fake
 * store whose answers the tests set, then against the real repository over a scratch directory.
 * The fake records the paths it is asked about, so a test can show which file checks ran and where
 * they stopped, not only the final status. Answers and recorded paths carry over between the steps
 * of a test, so the order of the steps matters.
 */
#include "agent/settlement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/subagent_testing.hpp"
#include "common/env.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;
using ::testing::HasSubstr;

// A task store with every optional face; each answer is set by the test and
// every file question is recorded.
class FakeStore : public testing::ProgressTasks,
                  public sa::SubagentUsageSummarizer,
                  public sa::TaskSandboxFileVerifier,
                  public sa::TaskSideEffectVerifier {
 public:
  Result<sa::SubagentUsage> usage = sa::SubagentUsage{};
  // One row of each kind by default, so claims hold unless a test lowers the counts.
  Result<sa::SideEffectCounts> counts = sa::SideEffectCounts{1, 1, 1};
  std::map<std::string, Result<bool>> files;  // absent: written
  std::vector<std::string> asked;

  Result<sa::SubagentUsage> SumSubagentUsageSince(const Context&, const std::string&, const Time&) override {
    return usage;
  }
  Result<sa::SideEffectCounts> SideEffectCountsSince(const Context&, const Time&) override { return counts; }
  Result<bool> SandboxFileWrittenSince(const Context&, const std::string& path, const Time&) override {
    // Recorded before the lookup, so a path whose answer is a failure is listed as well.
    asked.push_back(path);
    auto it = files.find(path);
    return it == files.end() ? Result<bool>(true) : it->second;
  }
};

TEST(WorkerResultReaders, ReadTheJsonAnswer) {
  struct Case {
    const char* result;
    std::pair<int64_t, int64_t> tokens;
    bool partial;
  };
  // The second row shows the rounding: 1 * 3 / 4 is 0, so the single token goes to the output
  // side. The third shows that a positive own count beats the total, and the fifth that the status
  // comparison is case-sensitive.
  const Case cases[] = {
      {R"({"tokens_used":1000})", {750, 250}, false},
      {R"({"tokens_used":1})", {0, 1}, false},
      {R"({"tokens_in":0,"tokens_out":5,"tokens_used":100})", {0, 5}, false},
      {R"({"status":"partial","tokens_used":0})", {0, 0}, true},
      {R"({"status":"Partial"})", {0, 0}, false},
      {"not json", {0, 0}, false},
      {"", {0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workerTokensFromResult(c.result), c.tokens) << c.result;
    EXPECT_EQ(workerResultIsPartial(c.result), c.partial) << c.result;
  }
  EXPECT_EQ(workerDeliveredFiles(R"({"delivered_files":["a.md","b.md"]})"),
            (std::vector<std::string>{"a.md", "b.md"}));
  // Valid JSON that is not an object reads like no result at all.
  EXPECT_TRUE(workerDeliveredFiles("[1]").empty());

  EXPECT_TRUE(workerSummaryIsSynthetic("已完成 3 次工具调用"));
  EXPECT_TRUE(workerSummaryIsSynthetic(R"({"summary":"已完成 3 次工具调用"})"));
  EXPECT_FALSE(workerSummaryIsSynthetic(R"({"summary":"真正的答案"})"));
  // The leading "{" sends this to the JSON path, where the failed parse means "not a placeholder".
  EXPECT_FALSE(workerSummaryIsSynthetic("{ broken"));

  EXPECT_EQ(cleanSummary(R"({"status":"error","error":"坏了","summary":"s"})"), "坏了");
  // The blank line and the line holding only a tool call both disappear, and the two remaining
  // lines are trimmed one by one.
  EXPECT_EQ(cleanSummary(R"({"status":"success","summary":"  第一行\n\n[TOOL_CALL]x[/TOOL_CALL]\n 第二行 "})"),
            "第一行\n第二行");
  EXPECT_EQ(cleanSummary("  \n "), "");
}

TEST(TaskTokens, AttributedFromResultThenFromTheLedger) {
  FakeStore store;
  // The ledger's 100 and 50 differ from the 750 and 250 derived from the result, so the numbers
  // tell which source was used.
  store.usage = sa::SubagentUsage{.calls = 2, .tokens_in = 100, .tokens_out = 50};
  // The result's own counts win.
  sa::TaskOutcome own{.error = "", .result = R"({"tokens_used":1000})"};
  attributeTaskTokens(Context(), &store, "t1", "c1", Time::Now(), own, logging::Logger());
  EXPECT_EQ(own.tokens_in, 750);
  EXPECT_EQ(own.tokens_out, 250);

  // A failed task without counts takes the conversation's usage, with a note.
  auto logs = std::make_shared<logging::LogCapture>();
  // "not json" yields (0, 0), which sends the attribution on to the ledger, and the non-empty
  // error is what brings in the note and the log line.
  sa::TaskOutcome failed{.error = "boom", .result = "not json"};
  attributeTaskTokens(Context(), &store, "t1", "c1", Time::Now(), failed, logging::NewCaptureLogger(logs));
  EXPECT_EQ(failed.tokens_in, 100);
  EXPECT_EQ(failed.tokens_out, 50);
  EXPECT_EQ(failed.error, "boom（实际 LLM 调用 2 次，tokens_in=100 tokens_out=50，按会话用量台账回填）");
  EXPECT_TRUE(logs->Contains("D1: 任务 token 用量自用量台账兜底回填"));

  // Tokens already present, or a failing ledger: unchanged.
  sa::TaskOutcome present{.error = "e", .tokens_in = 1};
  attributeTaskTokens(Context(), &store, "t1", "c1", Time::Now(), present, logging::Logger());
  EXPECT_EQ(present.tokens_out, 0);
  store.usage = Fail("ledger down");
  sa::TaskOutcome none{.error = "e"};
  attributeTaskTokens(Context(), &store, "t1", "c1", Time::Now(), none, logging::Logger());
  EXPECT_EQ(none.error, "e");
}

// The status and outcome as the checks left them; both are changed in place, so Settle hands them
// back together.
struct Settled {
  std::string status;
  sa::TaskOutcome outcome;
};

// Leaves clean_summary empty so that the checks derive it from the result. The start time is
// simply now, which the fake store ignores.
Settled Settle(sa::TaskRepository* repo, std::string status, std::string result, bool cancel_called = false) {
  Settled s{std::move(status), sa::TaskOutcome{.error = "", .result = std::move(result)}};
  runSettlementChecks(Context(), repo, "t1", Time::Now(), cancel_called, s.status, &s.outcome, logging::Logger());
  return s;
}

TEST(SettlementChecks, DowngradeAClaimedSuccess) {
  FakeStore store;
  // A placeholder reply with a failure and a block note.
  auto s = Settle(&store, "succeeded", R"({"status":"success","summary":"❌ 写入失败\n拦截说明：越界"})");
  EXPECT_EQ(s.status, "partial_failed");
  // The summary matches both the "❌" and the "拦截说明" message; the later assignment, the policy one,
  // must win.
  EXPECT_EQ(s.outcome.error, "操作被安全策略拦截，未产出交付物");
  EXPECT_EQ(s.outcome.clean_summary, "❌ 写入失败\n拦截说明：越界");
  EXPECT_TRUE(store.asked.empty());  // later steps only run on a success

  // Claimed records that nobody wrote.
  store.counts = sa::SideEffectCounts{0, 0, 0};
  // The object after "已创建" is "看板卡片", so the claim needs a kanban row and the zero count denies
  // it.
  s = Settle(&store, "succeeded", R"({"status":"success","summary":"已创建看板卡片"})");
  EXPECT_EQ(s.status, "partial_failed");
  EXPECT_EQ(s.outcome.error,
            "⚠️ 未检测到实际创建记录，以上为规划文本（D1 声明-副作用校验未通过：回灌声称已创建但业务表零写入）");
  store.counts = Fail("count failed");  // a counting error skips the check
  EXPECT_EQ(Settle(&store, "succeeded", R"({"summary":"已创建看板卡片"})").status, "succeeded");

  // Two delivered files, the first missing: it is named, nothing more is asked.
  store.counts = sa::SideEffectCounts{1, 1, 1};
  // The summary also names c.md, but the downgrade over a.md closes the named-file check, so
  // neither b.md nor c.md is asked about.
  store.files["a.md"] = false;
  s = Settle(&store, "succeeded", R"({"summary":"已写入 c.md","delivered_files":["a.md","b.md"]})");
  EXPECT_EQ(s.status, "partial_failed");
  EXPECT_EQ(s.outcome.error, "工具记录了写入但文件不存在或为空：a.md（任务时间窗内无有效写入）");
  EXPECT_EQ(store.asked, std::vector<std::string>{"a.md"});

  // A file the reply names.
  store.asked.clear();
  // b.md has no entry and so counts as written. The recorded files pass, and the check moves on to
  // the name in the reply.
  store.files["c.md"] = false;
  s = Settle(&store, "succeeded", R"({"summary":"已写入 c.md","delivered_files":["b.md"]})");
  EXPECT_EQ(s.status, "partial_failed");
  EXPECT_EQ(s.outcome.error, "声称写入沙箱文件但文件不存在：c.md（任务时间窗内该路径零写入或内容为空）");
  // Recorded files are asked about before named ones.
  EXPECT_EQ(store.asked, (std::vector<std::string>{"b.md", "c.md"}));
}

TEST(SettlementChecks, FailOpen) {
  FakeStore store;
  store.files["a.md"] = Fail("stat failed");
  store.files["b.md"] = Fail("stat failed");
  // The default counts let the "已写入" claim pass, so both file checks are reached. Each question
  // fails, and neither failure may change the status or the error.
  auto s = Settle(&store, "succeeded", R"({"summary":"已写入 b.md","delivered_files":["a.md"]})");
  EXPECT_EQ(s.status, "succeeded");
  EXPECT_EQ(s.outcome.error, "");
  EXPECT_EQ(store.asked, (std::vector<std::string>{"a.md", "b.md"}));

  // Without the optional faces nothing is checked beyond the placeholder.
  testing::ProgressTasks only;
  EXPECT_EQ(Settle(&only, "succeeded", R"({"summary":"已创建看板，已写入 x.md"})").status, "succeeded");
  // No store at all: not even the clean summary.
  auto none = Settle(nullptr, "succeeded", R"({"summary":"已完成 2 次工具调用"})");
  EXPECT_EQ(none.status, "succeeded");
  EXPECT_EQ(none.outcome.clean_summary, "");

  // Settlements that are not a success run no check.
  store.asked.clear();
  // This result would downgrade a success through its placeholder summary, so an unchanged status
  // shows that the checks were skipped.
  for (const char* status : {"cancelled", "failed"}) {
    auto other = Settle(&store, status, R"({"summary":"已完成 2 次工具调用","delivered_files":["a.md"]})");
    EXPECT_EQ(other.status, status);
    EXPECT_EQ(other.outcome.error, "");
  }
  EXPECT_EQ(Settle(&store, "succeeded", R"({"summary":"已完成 2 次工具调用"})", /*cancel_called=*/true).status,
            "succeeded");
  // Covers the loop and the cancelled call above: neither got as far as a file question.
  EXPECT_TRUE(store.asked.empty());
}

// The real store's file check over a scratch sandbox: an empty file is no delivery.
class SettlementStoreTest : public storage::testing::DBFixture {
 protected:
  // The base SetUp runs first, before db_ and dir_ are used here.
  void SetUp() override {
    DBFixture::SetUp();
    env_.Set("TOVARIN_HOME", dir_.File("home"));
    // Points the file root at the scratch folder the test writes into, so that relative paths such
    // as "full.md" resolve there.
    env_.Set("TOVARIN_MCP_FILE_ROOT", dir_.File("sandbox"));
    repo_ = storage::NewAgentTaskRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  ScopedEnv env_;
  std::shared_ptr<storage::AgentTaskRepository> repo_;
};

TEST_F(SettlementStoreTest, EmptyFileCountsAsMissing) {
  dir_.Write("sandbox/full.md", "content");
  dir_.Write("sandbox/empty.md", "");
  // A start at the Unix epoch puts both fresh files inside the time window, which leaves emptiness
  // as the only difference between them.
  const Time since = Time::FromUnix(0);
  std::string status = "succeeded";
  sa::TaskOutcome o{.error = "", .result = R"({"summary":"完成","delivered_files":["full.md","empty.md"]})"};
  runSettlementChecks(Context(), repo_.get(), "t1", since, false, status, &o, logging::Logger());
  EXPECT_EQ(status, "partial_failed");
  // full.md comes first in the list, so naming empty.md also shows that the file with content was
  // accepted.
  EXPECT_THAT(o.error, HasSubstr("empty.md"));
}

}  // namespace
}  // namespace tovarin::agent
