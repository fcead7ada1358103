// Tool failure handling: the classification table, the texts the model is
// given, the stagnation stages, and the recovery runner's retries and waits
// on a fake clock.
#include "fc/tool_failure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "fc/loop_testing.hpp"

namespace tovarin::fc {
namespace {

// Several rows hold keywords of two groups, so they pin the order of the groups as well as the
// keywords. "HTTP 401 while waiting: timeout" must come out as auth, although "timeout" alone is
// transient, and "SANDBOX TIMEOUT after 30s" must come out as sandbox_timeout for the same reason.
TEST(ClassifyToolErrorTest, FirstMatchingGroupDecidesOverLowerCasedText) {
  struct Case {
    std::string text;
    std::string type;
    bool recoverable;
    std::string action;
  };
  // "sandbox refused the path" is a permission failure: the word "sandbox" by itself does not make
  // a sandbox class. The Cyrillic row checks that multi-byte text before a keyword does not spoil
  // the lower-casing or the match. Empty text is still a failure and falls through to unknown.
  const std::vector<Case> cases = {
      {"HTTP 401 while waiting: timeout", "auth", false, "stop"},
      {"Invalid API Key supplied", "auth", false, "stop"},
      {"Too Many Requests", "rate_limited", false, "summarize"},
      {"[沙箱安全拦截] rm -rf", "sandbox_blocked", false, "explain_to_user"},
      {"SANDBOX TIMEOUT after 30s", "sandbox_timeout", false, "explain_to_user"},
      {"Sandbox Timeout", "sandbox_timeout", false, "explain_to_user"},
      {"[沙箱内存超限]", "sandbox_memory", false, "explain_to_user"},
      {"Memory limit exceeded", "sandbox_memory", false, "explain_to_user"},
      {"Permission Denied: /etc", "permission", true, "try_alternative"},
      {"sandbox refused the path", "permission", true, "try_alternative"},
      {"此操作不允许", "permission", true, "try_alternative"},
      {"Connection reset by peer", "transient", false, "try_alternative"},
      {"Ошибка: CONNECTION REFUSED", "transient", false, "try_alternative"},
      {"连接超时", "transient", false, "try_alternative"},
      {"File Not Found", "not_found", true, "rewrite_query"},
      {"HTTP 404", "not_found", true, "rewrite_query"},
      {"No Results for query", "no_results", true, "rewrite_query"},
      {"tool is DISABLED", "config", false, "stop"},
      {"服务未配置", "config", false, "stop"},
      {"HTTP 500", "internal", false, "stop"},
      {"Unexpected Error", "internal", false, "stop"},
      {"", "unknown", true, "try_alternative"},
      {"the user declined", "unknown", true, "try_alternative"},
  };
  for (const Case& c : cases) {
    const ToolResultMeta meta = ClassifyToolError(c.text);
    EXPECT_EQ(meta.status, "error") << c.text;
    EXPECT_EQ(meta.error_type, c.type) << c.text;
    EXPECT_EQ(meta.recoverable_by_model, c.recoverable) << c.text;
    EXPECT_EQ(meta.recommended_next_action, c.action) << c.text;
  }
}

TEST(FormatToolErrorTest, TypeTagUnchangedTextActionLineThenRetriesAndCompletedCalls) {
  // Lower-casing serves the classification only: the message keeps its capitals in the output, and
  // the tool name appears nowhere in it.
  EXPECT_EQ(FormatToolError("web_fetch", "Connection Reset"),
            "[工具错误|transient] Connection Reset\n" + std::string(kActionTryAlternative));
  EXPECT_EQ(FormatToolError("x", "HTTP 401"), "[工具错误|auth] HTTP 401\n" + std::string(kActionStop));
  EXPECT_EQ(FormatToolError("x", "quota exceeded"),
            "[工具错误|rate_limited] quota exceeded\n" + std::string(kActionSummarize));
  EXPECT_EQ(FormatToolError("x", "not found"), "[工具错误|not_found] not found\n" + std::string(kActionRewriteQuery));
  EXPECT_EQ(FormatToolError("x", "sandbox blocked"),
            "[工具错误|sandbox_blocked] sandbox blocked\n" + std::string(kActionExplainToUser));

  const std::string base = FormatToolError("t", "timeout");
  EXPECT_EQ(FormatToolErrorWithRetries("t", "timeout", 0, {}), base);
  // The number is retries, not runs: a call that ran three times passes 2 here. With 0 the line is
  // left out altogether, as the check above shows.
  EXPECT_EQ(FormatToolErrorWithRetries("t", "timeout", 2, {}), base + fmt::format(kRetriedFormat, 2));
  // The order is fixed: failure text, retry line, completed calls joined by " · ", then the advice
  // not to repeat them.
  EXPECT_EQ(FormatToolErrorWithRetries("t", "timeout", 1, {"写入 a.md", "读取 b.md"}),
            base + fmt::format(kRetriedFormat, 1) + std::string(kCompletedCallsPrefix) + "写入 a.md · 读取 b.md" +
                std::string(kCompletedCallsAdvice));
}

// Detector tests take their input from the real classifier, so moving a keyword such as "timeout"
// to another group also changes which stages these tests see.
ToolResultMeta Meta(std::string_view text) { return ClassifyToolError(text); }

// Expected hints are built from the same format constants as the real ones, so rewording a
// constant keeps the tests valid. n is the length of the whole streak, not the failures since the
// last hint.
std::string Warned(const std::string& tool, int n, const ToolResultMeta& m, std::string_view advice) {
  return fmt::format(kStagnationWarnedHintFormat, tool, n, m.error_type, advice);
}
std::string Blocked(const std::string& tool, int n, const std::string& type) {
  return fmt::format(kStagnationBlockedHintFormat, tool, n, type);
}

// With a threshold of 3 and 2 further failures, a transient streak is silent at 1 and 2, warned at
// 3 and 4, and blocked at 5. Failures the model can repair, here not_found and unknown, stay
// warned at 5. Auth skips the warned stage and blocks on the first failure.
TEST(StagnationDetectorTest, StagesByFailureClass) {
  const ToolResultMeta not_found = Meta("not found");
  const ToolResultMeta transient = Meta("timeout");
  const ToolResultMeta unknown = Meta("odd");
  const ToolResultMeta auth = Meta("401");
  struct Case {
    // Points at the locals above, which must outlive the table.
    const ToolResultMeta* meta;
    std::vector<std::string> hints;  // after failures 1..5
    // What CheckBeforeExecution must report once all of the row's failures are recorded.
    bool blocked_after;
  };
  const std::vector<Case> cases = {
      {&not_found,
       {"", "", Warned("t", 3, not_found, kWarnedAdviceRewriteQuery),
        Warned("t", 4, not_found, kWarnedAdviceRewriteQuery), Warned("t", 5, not_found, kWarnedAdviceRewriteQuery)},
       false},
      {&unknown,
       {"", "", Warned("t", 3, unknown, kWarnedAdviceTryAlternative),
        Warned("t", 4, unknown, kWarnedAdviceTryAlternative), Warned("t", 5, unknown, kWarnedAdviceTryAlternative)},
       false},
      {&transient,
       {"", "", Warned("t", 3, transient, kWarnedAdviceTryAlternative),
        Warned("t", 4, transient, kWarnedAdviceTryAlternative), Blocked("t", 5, "transient")},
       true},
      {&auth, {Blocked("t", 1, "auth")}, true},
  };
  for (const Case& c : cases) {
    // A new detector for each row, because every row uses the tool name "t" and a streak would
    // otherwise carry over.
    StagnationDetector d;
    for (size_t i = 0; i < c.hints.size(); ++i) {
      EXPECT_EQ(d.RecordResult("t", false, c.meta), c.hints[i]) << c.meta->error_type << " failure " << i + 1;
    }
    const StagnationCheck check = d.CheckBeforeExecution("t");
    EXPECT_EQ(check.blocked, c.blocked_after) << c.meta->error_type;
    if (c.blocked_after) {
      // The size of hints doubles as the failure count, which holds because the last failure of a
      // blocked row is the one that blocks: 5 for transient, 1 for auth. The reason is worded like
      // the blocked hint but lacks its "[PROGRESS HINT]" tag.
      EXPECT_EQ(check.reason, fmt::format(kStagnationBlockedReasonFormat, "t", c.hints.size(), c.meta->error_type));
    }
  }
  // A rate-limited failure warns with the generic advice.
  StagnationDetector d;
  const ToolResultMeta rate = Meta("rate limit");
  d.RecordResult("t", false, &rate);
  d.RecordResult("t", false, &rate);
  EXPECT_EQ(d.RecordResult("t", false, &rate), Warned("t", 3, rate, kWarnedAdviceOther));
}

TEST(StagnationDetectorTest, SuccessOrUnclassifiedFailureStartsOverAndSnapshotShowsStuckTools) {
  StagnationDetector d;
  const ToolResultMeta transient = Meta("timeout");
  d.RecordResult("a", false, &transient);
  d.RecordResult("a", false, &transient);
  d.RecordResult("a", true, nullptr);
  // First failure of a new streak. Had the success not cleared the two before it, this would be
  // the third and return a warning.
  EXPECT_EQ(d.RecordResult("a", false, &transient), "");
  EXPECT_EQ(d.RecordResult("a", false, &transient), "");
  // A failure without classification clears the streak too; otherwise the next transient failure
  // would be number three and warn.
  d.RecordResult("a", false, nullptr);
  EXPECT_EQ(d.RecordResult("a", false, &transient), "");

  for (int i = 0; i < 3; ++i) d.RecordResult("warned", false, &transient);
  const ToolResultMeta auth = Meta("unauthorized");
  d.RecordResult("blocked", false, &auth);
  // Tool "a" has one failure on its count but is still active, so it must not appear in the
  // snapshot.
  auto snap = d.Snapshot();
  // Snapshot promises no order, so sort by name before comparing.
  std::sort(snap.begin(), snap.end(), [](const auto& x, const auto& y) { return x.tool_name < y.tool_name; });
  EXPECT_EQ(snap,
            (std::vector<FCToolStagnation>{{"blocked", "blocked", 1, "auth"}, {"warned", "warned", 3, "transient"}}));

  // Reset also lifts a block, which an ordinary check before execution does not do.
  d.Reset();
  EXPECT_TRUE(d.Snapshot().empty());
  EXPECT_FALSE(d.CheckBeforeExecution("blocked").blocked);
}

// ---- the recovery runner -----------------------------------------------------------

// Answers from a script (the last answer repeats) and counts the calls.
class ScriptedRunner final : public ToolRunner {
 public:
  // The script needs at least one answer, since Execute indexes from its last element.
  explicit ScriptedRunner(std::vector<ToolExecResult> script) : script_(std::move(script)) {}
  ToolExecResult Execute(const Context&, const std::string& name, const SortedJson& args) override {
    std::lock_guard lk(mu_);
    last_name_ = name;
    last_args_ = args;
    // Clamps to the last answer: with two answers, calls 1, 2 and 3 get answers 1, 2 and 2.
    size_t i = std::min(calls_, script_.size() - 1);
    ++calls_;
    return script_[i];
  }
  size_t calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Guards the count and the last call, because Execute may run on the thread that Drive starts
  // while the test reads calls().
  std::mutex mu_;
  std::vector<ToolExecResult> script_;
  size_t calls_ = 0;
  std::string last_name_;
  SortedJson last_args_;
};

// A fake clock that tells the test of every wait it is asked for.
class WaitRecordingClock final : public Clock {
 public:
  Time Now() override { return fake_.Now(); }
  SteadyTime SteadyNow() override { return fake_.SteadyNow(); }
  // Records the wait first and releases mu_ before sleeping. Drive needs that lock to see the
  // request and move the clock, so sleeping while holding it would leave both threads stuck.
  bool Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lk(mu_);
      requested_.push_back(d);
      cv_.notify_all();
    }
    return fake_.Sleep(ctx, d);
  }
  FakeClock& fake() { return fake_; }

  // Runs fn on another thread, letting each wait it asks for pass exactly;
  // returns fn's result and the waits.
  template <class F>
  auto Drive(F fn) -> std::pair<decltype(fn()), std::vector<Duration>> {
    bool done = false;
    // The async policy is required: a deferred task would not start until get(), and the loop
    // below would wait for it forever. fn runs without mu_, since Sleep takes it.
    auto fut = std::async(std::launch::async, [&] {
      auto r = fn();
      std::lock_guard lk(mu_);
      done = true;
      cv_.notify_all();
      return r;
    });
    size_t handled = 0;
    std::unique_lock lk(mu_);
    while (true) {
      // The predicate looks at state rather than relying on the notification, so a wait recorded
      // before this thread starts waiting is not missed.
      cv_.wait(lk, [&] { return done || requested_.size() > handled; });
      if (requested_.size() > handled) {
        Duration d = requested_[handled++];
        lk.unlock();
        // The request is recorded just before the fake sleep begins. Advancing before the sleeper
        // has arrived would spend the time too early and leave the sleep without its wake-up.
        EXPECT_TRUE(fake_.AwaitSleepers(1));
        fake_.Advance(d);
        lk.lock();
        continue;
      }
      break;
    }
    // mu_ is not recursive, so it has to be released before lk2 takes it again.
    lk.unlock();
    auto result = fut.get();
    std::lock_guard lk2(mu_);
    // requested_ is copied and never cleared, so use a fresh clock for each Drive that expects
    // waits.
    return {std::move(result), requested_};
  }

 private:
  FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> requested_;
};

using std::chrono::seconds;

TEST(ExecuteToolWithRecoveryTest, TransientFailureRunsThreeTimesWithTwoAndFourSecondWaits) {
  // The result and the error are both set: the error text is classified and shown to the model,
  // while the record keeps "partial" as its result.
  ScriptedRunner runner({ToolExecResult{.result = "partial", .err = Error::New("dial tcp: connection refused")}});
  StagnationDetector detector;
  WaitRecordingClock clock;
  const SortedJson args = SortedJson::parse(R"({"url":"http://x"})");
  auto [res, waits] =
      clock.Drive([&] { return ExecuteToolWithRecovery(Context(), &runner, "web_fetch", args, &detector, &clock); });

  EXPECT_EQ(runner.calls(), 3u);
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(2), seconds(4)}));
  EXPECT_EQ(res.tool_result, FormatToolErrorWithRetries("web_fetch", "dial tcp: connection refused", 2, {}));
  EXPECT_TRUE(res.tool_result.ends_with(fmt::format(kRetriedFormat, 2)));
  ASSERT_NE(res.meta, nullptr);
  EXPECT_EQ(res.meta->error_type, "transient");
  // The detector counts the three runs as one failure; counted singly, they would already have
  // produced a warning.
  EXPECT_EQ(res.hint, "");  // one failure of the tool so far
  EXPECT_EQ(res.rec, (ToolCallRec{.name = "web_fetch",
                                  .args = args,
                                  .result = "partial",
                                  .success = false,
                                  .error = "dial tcp: connection refused"}));
}

// The context has ended before the call, yet the first run still takes place. Only the retry is
// dropped, so the text carries a retry count of 0 and the clock has not moved.
TEST(ExecuteToolWithRecoveryTest, AnEndedTurnStopsTheWaitAndTriesNoMore) {
  ScriptedRunner runner({ToolExecResult{.result = "partial", .err = Error::New("dial tcp: connection refused")}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  testing::StepClock clock;  // a wait on an ended context returns at once
  auto res = ExecuteToolWithRecovery(ctx, &runner, "web_fetch", SortedJson(), nullptr, &clock);
  EXPECT_EQ(runner.calls(), 1u);
  EXPECT_EQ(clock.SteadyNow(), SteadyTime{});
  EXPECT_EQ(res.tool_result, FormatToolErrorWithRetries("web_fetch", "dial tcp: connection refused", 0, {}));
  EXPECT_EQ(res.rec.error, "dial tcp: connection refused");
}

TEST(ExecuteToolWithRecoveryTest, OnlyTransientFailuresAreTriedAgain) {
  struct Case {
    ToolExecResult answer;
    std::string failure_text;
    std::string type;
  };
  // Without an error, the result text is the failure text. With one, the error wins even over
  // success = true, as in the second row, and the result is ignored. An empty failure text still
  // leaves the record unsuccessful.
  const std::vector<Case> cases = {
      {{.result = "file not found: a.md", .success = false}, "file not found: a.md", "not_found"},
      {{.result = "ignored", .success = true, .err = Error::New("user declined the change")},
       "user declined the change",
       "unknown"},
      {{.result = "", .success = false}, "", "unknown"},
      {{.err = Error::New("permission denied")}, "permission denied", "permission"},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner({c.answer});
    WaitRecordingClock clock;
    // Driven although no wait is expected: an unwanted retry then shows up in waits instead of
    // hanging the test.
    auto [res, waits] =
        clock.Drive([&] { return ExecuteToolWithRecovery(Context(), &runner, "tool", SortedJson(), nullptr, &clock); });
    EXPECT_EQ(runner.calls(), 1u) << c.type;
    EXPECT_TRUE(waits.empty()) << c.type;
    ASSERT_NE(res.meta, nullptr);
    EXPECT_EQ(res.meta->error_type, c.type);
    EXPECT_EQ(res.tool_result, FormatToolErrorWithRetries("tool", c.failure_text, 0, {}));
    EXPECT_EQ(res.rec.error, c.failure_text);
    EXPECT_FALSE(res.rec.success);
  }
}

TEST(ExecuteToolWithRecoveryTest, RetriedCallThatSucceedsClearsTheStreak) {
  ScriptedRunner runner({ToolExecResult{.result = "network error"}, ToolExecResult{.result = "ok", .success = true}});
  StagnationDetector detector;
  const ToolResultMeta transient = Meta("timeout");
  // Two failures in advance, so a third recorded one would warn. The failed first run below must
  // not be recorded by itself; the detector sees only the final success.
  detector.RecordResult("t", false, &transient);
  detector.RecordResult("t", false, &transient);
  WaitRecordingClock clock;
  auto [res, waits] =
      clock.Drive([&] { return ExecuteToolWithRecovery(Context(), &runner, "t", SortedJson(), &detector, &clock); });
  EXPECT_EQ(runner.calls(), 2u);
  EXPECT_EQ(waits, std::vector<Duration>{seconds(2)});
  EXPECT_EQ(res.tool_result, "ok");
  EXPECT_EQ(res.meta, nullptr);
  EXPECT_TRUE(res.rec.success);
  EXPECT_EQ(res.rec.error, "");
  // The earlier failures no longer count.
  EXPECT_EQ(detector.RecordResult("t", false, &transient), "");
  EXPECT_EQ(detector.RecordResult("t", false, &transient), "");
}

TEST(ExecuteToolWithRecoveryTest, AuthFailureBlocksAtOnceAndTheNextCallIsRefusedWithoutRunning) {
  ScriptedRunner runner({ToolExecResult{.err = Error::New("HTTP 401 Unauthorized")}});
  StagnationDetector detector;
  WaitRecordingClock clock;
  auto [first, waits] =
      clock.Drive([&] { return ExecuteToolWithRecovery(Context(), &runner, "mail", SortedJson(), &detector, &clock); });
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(first.hint, Blocked("mail", 1, "auth"));

  const std::string reason = fmt::format(kStagnationBlockedReasonFormat, "mail", 1, "auth");
  // Called without Drive, because a refused call returns before the runner and the waits. A wait
  // here would block, as nobody advances the clock.
  ToolRecoveryResult second =
      ExecuteToolWithRecovery(Context(), &runner, "mail", SortedJson::parse(R"({"to":"x"})"), &detector, &clock);
  EXPECT_EQ(runner.calls(), 1u);
  EXPECT_EQ(second.tool_result, reason);
  EXPECT_EQ(second.hint, reason);
  // A refused call is still recorded with its own arguments. The result holds the text given to
  // the model, while the error is a fixed string.
  EXPECT_EQ(second.rec, (ToolCallRec{.name = "mail",
                                     .args = SortedJson::parse(R"({"to":"x"})"),
                                     .result = reason,
                                     .success = false,
                                     .error = std::string(kStagnationBlockedError)}));
  ASSERT_NE(second.meta, nullptr);
  // Differs from a classified "unknown", which is recoverable and suggests an alternative: a
  // refusal tells the model to stop.
  EXPECT_EQ(
      *second.meta,
      (ToolResultMeta{.error_type = "unknown", .recoverable_by_model = false, .recommended_next_action = "stop"}));
}

TEST(ExecuteToolWithRecoveryTest, BlankSuccessIsShownAsNoOutputWhileTheRecordKeepsIt) {
  // The last character is the ideographic space U+3000, so a blank check limited to ASCII
  // whitespace would fail here.
  ScriptedRunner runner({ToolExecResult{.result = " \n\t\u3000", .success = true}});
  ToolRecoveryResult res = ExecuteToolWithRecovery(Context(), &runner, "t", SortedJson(), nullptr);
  EXPECT_EQ(res.tool_result, kToolNoOutput);
  EXPECT_EQ(res.rec.result, " \n\t\u3000");
  EXPECT_TRUE(res.rec.success);
  EXPECT_EQ(res.hint, "");
}

TEST(ExecuteToolWithRecoveryTest, SandboxFailuresCarryTheReminderAfterAnyHint) {
  ScriptedRunner runner({ToolExecResult{.result = "[沙箱安全拦截] compound command"}});
  StagnationDetector detector;
  ToolRecoveryResult res;
  // No clock is passed, so the system clock is used; the test stays quick because sandbox failures
  // never wait for a retry.
  for (int i = 0; i < 3; ++i) res = ExecuteToolWithRecovery(Context(), &runner, "bash_exec", SortedJson(), &detector);
  EXPECT_EQ(runner.calls(), 3u);  // never retried
  // The reminder follows the warning after a line break. With no detector there is no warning, and
  // the reminder stands alone without that break.
  EXPECT_EQ(res.hint,
            Warned("bash_exec", 3, Meta("[沙箱安全拦截]"), kWarnedAdviceOther) + "\n" + std::string(kSandboxReminder));
  ToolRecoveryResult without = ExecuteToolWithRecovery(Context(), &runner, "bash_exec", SortedJson(), nullptr);
  EXPECT_EQ(without.hint, kSandboxReminder);
}

TEST(ExecuteToolWithRecoveryTest, MissingRunnerIsAFailureNotACrash) {
  // Only the shape of the failure is checked, not its wording or class.
  ToolRecoveryResult res = ExecuteToolWithRecovery(Context(), nullptr, "t", SortedJson(), nullptr);
  EXPECT_FALSE(res.rec.success);
  EXPECT_NE(res.meta, nullptr);
  EXPECT_FALSE(res.rec.error.empty());
}

}  // namespace
}  // namespace tovarin::fc
