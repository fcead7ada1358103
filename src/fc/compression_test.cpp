/*
 * Checks the context-keeping functions at their limits: which rounds and settings start a
 * compaction, which error texts count as an overflow, and what the compressions, the stale-error
 * cut and the context guard do at a threshold and just past it. The compaction tests run through
 * Rig, which joins a ContextCompactor to a counting summarizer and a clock that does not wait, so
 * the number of model calls shows whether a trigger fired. The other tests build short message
 * lists and compare them whole, often running the copying and the in-place form on the same input.
 */
#include "fc/compression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Counts the summaries asked for; answers or fails as told.
class CountingSummarizer : public FCStreamCaller {
 public:
  bool fail = false;
  int calls = 0;
  FCCallOutput ChatWithToolsStream(const Context&, const std::string&, const std::vector<FCMessage>&,
                                   const std::vector<FCToolDef>&, const FCLoopOnChunk&) override {
    // Counted before the failure branch, so failed attempts count too; the test of swallowed
    // failures needs that to see four calls.
    ++calls;
    FCCallOutput out;
    if (fail) {
      out.err = Error::New("summariser down");
    } else {
      out.content = "summary";
    }
    return out;
  }
};

// Time stands still here and Sleep returns at once, so a wait taken through this clock costs the
// test no real time.
class InstantClock : public Clock {
 public:
  Time Now() override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() override { return SteadyTime{}; }
  bool Sleep(const Context&, Duration) override { return false; }
};

FCMessage Msg(std::string role, std::string content) {
  FCMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

FCMessage Result(std::string id, std::string content) {
  FCMessage m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

FCMessage CallMsg(std::string id) {
  FCMessage m = Msg("assistant", "");
  FCToolCall c;
  c.id = std::move(id);
  c.function.name = "shell";
  m.tool_calls.push_back(c);
  return m;
}

// Eight small rounds after one user message whose cheap estimate brings the
// list to `cheap_total` tokens (the rounds cost 56).
std::vector<FCMessage> ListOf(int64_t cheap_total) {
  // A round costs 7: each ten-letter text gives 10 / 4 = 2, the role word user 1 and assistant 2,
  // so eight rounds make 56. The further 1 is the first message's own role; a total of 1000 leaves
  // 943 * 4 = 3772 letters. cheap_total must be at least 57, or the count is negative before the
  // cast to size_t.
  std::vector<FCMessage> out = {Msg("user", std::string(static_cast<size_t>((cheap_total - 56 - 1) * 4), 'x'))};
  for (int i = 0; i < 8; ++i) {
    out.push_back(Msg("user", std::string(10, 'u')));
    out.push_back(Msg("assistant", std::string(10, 'a')));
  }
  return out;
}

// The summarizer is shared with the compactor, so a test can switch fail and read calls after the
// compactor is set up. A fresh Rig starts with no calls.
struct Rig {
  logging::ScopedPlainCapture quiet;  // the compactor's "compact:" lines
  std::shared_ptr<CountingSummarizer> summarizer = std::make_shared<CountingSummarizer>();
  FCLoopConfig config;
  Rig() {
    config.compactor = std::make_shared<ContextCompactor>();
    config.compactor->summary_model = "m";
    config.compactor->summarizer = summarizer;
    config.compactor->clock = std::make_shared<InstantClock>();
    config.context_limit = 5000;  // a threshold (587) far below every list here
  }
};

strategy::ChatStrategy Strategy(bool summarize, int64_t idle_minutes) {
  strategy::ChatStrategy s;
  s.ToolOutputTruncateEnabled = true;
  s.LLMSummarizeEnabled = summarize;
  s.IdleCompactMinutes = idle_minutes;
  return s;
}

TEST(CheapEstimateTest, HalfPerCJKQuarterPerOther) {
  EXPECT_EQ(estimateTokens(""), 0);
  EXPECT_EQ(estimateTokens("中文abcd"), 2);
  EXPECT_EQ(estimateTokens("中abc"), 0);  // each quotient rounds down
  FCMessage m = CallMsg("abcd");
  m.content = "abcdefgh";
  m.tool_call_id = "wxyz";
  // Role 9 / 4 = 2, content 8 / 4 = 2, then 1 each for the result id, the call id and the name
  // shell (5 / 4): the pieces are rounded down one by one, not as a sum.
  EXPECT_EQ(estimateMessagesTokens({m}, estimateTokens), 2 + 2 + 1 + 1 + 1);
  EXPECT_EQ(estimateMessagesTokens(ListOf(50001), estimateTokens), 50001);
}

TEST(CompactTriggerTest, WhichRoundsAndSettingsCallTheCompactor) {
  FakeClock clock;
  struct Row {
    std::string name;
    int64_t round;
    std::optional<strategy::ChatStrategy> strategy;
    Duration idle;  // since the last message; 0: unknown
    int64_t cheap_total;
    bool compacts;
  };
  // Rows with a limit come in pairs around it, such as round 10 against 11 or 50000 tokens against
  // 50001. Strategy(false, ...) keeps the summary trigger out, so a compaction in those rows comes
  // from the safety net or the idle trigger.
  const std::vector<Row> rows = {
      {"round 1 never", 1, std::nullopt, Duration::zero(), 60000, false},
      {"summary trigger without a strategy", 2, std::nullopt, Duration::zero(), 1000, true},
      {"summary trigger of the strategy", 2, Strategy(true, 0), Duration::zero(), 1000, true},
      {"summarising off: no trigger", 2, Strategy(false, 0), Duration::zero(), 60000, false},
      {"safety net needs round 11", 10, Strategy(false, 0), Duration::zero(), 60000, false},
      {"safety net above 50000", 11, Strategy(false, 0), Duration::zero(), 50001, true},
      {"safety net not at 50000", 11, Strategy(false, 0), Duration::zero(), 50000, false},
      {"idle exactly the minutes", 2, Strategy(false, 10), minutes(10), 1000, false},
      {"idle a little longer", 2, Strategy(false, 10), minutes(10) + seconds(1), 1000, true},
      {"idle time unknown", 2, Strategy(false, 10), Duration::zero(), 1000, false},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.config.chat_strategy = r.strategy;
    // The same clock sets this time and serves as now below, so the idle time is exactly r.idle.
    // For zero the field stays unset, which must read as unknown and not as a long pause.
    if (r.idle > Duration::zero()) rig.config.last_message_time = clock.Now().Add(-r.idle);
    const auto list = ListOf(r.cheap_total);
    CompactTrigger got = checkAndCompact(Context(), &rig.config, list, r.round, &clock);
    EXPECT_EQ(rig.summarizer->calls > 0, r.compacts) << r.name;
    // The rig has a compactor and a limit in every row, so the round alone decides whether there
    // is a report, even when nothing was compacted.
    ASSERT_EQ(got.result.has_value(), r.round >= 2) << r.name;
    if (r.compacts) {
      EXPECT_TRUE(got.result->compacted) << r.name;
      EXPECT_LT(got.messages.size(), list.size()) << r.name;
    } else {
      EXPECT_EQ(got.messages, list) << r.name;
    }
  }

  // Without a compactor or a context limit nothing is tried.
  Rig none;
  none.config.context_limit = 0;
  EXPECT_FALSE(checkAndCompact(Context(), &none.config, ListOf(60000), 12).result.has_value());
  EXPECT_FALSE(checkAndCompact(Context(), nullptr, ListOf(60000), 12).result.has_value());
}

TEST(CompactTriggerTest, FailuresAreSwallowedAndEachTriggerTriesAgain) {
  Rig rig;
  rig.summarizer->fail = true;
  const auto list = ListOf(60000);
  // Round 11 with 60000 cheap tokens meets the safety net, and having no strategy lets the summary
  // trigger run as well. No last message time is set, so the idle trigger stays out.
  CompactTrigger got = checkAndCompact(Context(), &rig.config, list, 11);
  // The safety net and the summary trigger each try twice.
  EXPECT_EQ(rig.summarizer->calls, 4);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_FALSE(got.result->compacted);
  EXPECT_EQ(got.messages, list);

  auto [forced, res] = forceCompact(Context(), &rig.config, list);
  EXPECT_FALSE(res.compacted);
  EXPECT_EQ(forced, list);
  rig.summarizer->fail = false;
  auto [ok, ok_res] = forceCompact(Context(), &rig.config, list);
  EXPECT_TRUE(ok_res.compacted);
  EXPECT_LT(ok.size(), list.size());
  auto [untouched, none] = forceCompact(Context(), nullptr, list);
  EXPECT_FALSE(none.compacted);
}

TEST(OverflowErrorTest, RateLimitingWinsOverLengthWording) {
  struct Row {
    std::string text;
    bool overflow;
  };
  for (const auto& r : std::vector<Row>{
           {"This model's maximum context length is 8192 tokens", true},
           {"error code: CONTEXT_LENGTH_EXCEEDED", true},
           {"Range of input length should be [1, 30720]", true},
           {"prompt is too long: 210000 tokens > 200000 maximum", true},
           {"rate limit reached: too many tokens per minute", false},
           {"Rate_Limit exceeded; reduce the length", false},
           {"429 Too Many Requests: input is too long", false},
           {"Throttling: token limit exceeded", false},
           {"connection reset by peer", false},
       }) {
    EXPECT_EQ(isOverflowError(Error::New(r.text)), r.overflow) << r.text;
  }
  EXPECT_FALSE(isOverflowError(Error()));
}

TEST(ProgressiveCompressionTest, CompressHistoryKeepsTheLastResultAndShortOnes) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "中";  // 300 bytes
  const std::vector<FCMessage> list = {Msg("user", std::string(500, 'q')), Result("a", std::string(201, 'r')),
                                       Result("b", std::string(200, 's')), Result("c", cjk),
                                       Result("d", std::string(900, 'z'))};
  EXPECT_EQ(compressHistory(list, 153600, 0), list);
  auto out = compressHistory(list, 153601, 0);
  EXPECT_EQ(out[0], list[0]);
  EXPECT_EQ(out[1].content, std::string(200, 'r') + "...[compressed]");
  EXPECT_EQ(out[2], list[2]);
  // The characters take 3 bytes each, so byte 200 falls inside the 67th and the cut goes back to
  // 66 * 3 = 198.
  EXPECT_EQ(out[3].content, cjk.substr(0, 198) + "...[compressed]");  // never half a character
  EXPECT_EQ(out[4], list[4]);
  EXPECT_EQ(list[1].content.size(), 201u);  // the given list is not changed
  // In place: the same, and whether anything was cut.
  auto in_place = list;
  EXPECT_FALSE(compressHistoryInPlace(in_place, 153600, 0));
  EXPECT_EQ(in_place, list);
  EXPECT_TRUE(compressHistoryInPlace(in_place, 153601, 0));
  EXPECT_EQ(in_place, out);

  // Own budget; the strategy gate.
  EXPECT_EQ(compressHistory(list, 61, 100)[1].content.size(), 215u);
  // The marker is 15 bytes long, so a cut result measures 200 + 15 = 215.
  EXPECT_EQ(compressHistoryStrat(list, 153601, 0, Strategy(true, 0))[1].content.size(), 215u);
  auto off = Strategy(true, 0);
  off.ToolOutputTruncateEnabled = false;
  EXPECT_EQ(compressHistoryStrat(list, 999999, 0, off), list);
}

TEST(ProgressiveCompressionTest, EarlyRoundsBecomeOneSummaryOnce) {
  std::vector<FCMessage> list = {Msg("system", "sys"),   Msg("user", "q1"),      Msg("assistant", "a1"),
                                 Msg("user", "q2"),      Msg("assistant", "a2"), Msg("user", "q3"),
                                 Msg("assistant", "a3"), Msg("user", "q4"),      Msg("assistant", "a4")};
  // The limit is 55 % of 256000 = 140800, and reaching it is not enough. One token more folds
  // three rounds, six messages, into one, which leaves 9 - 6 + 1 = 4.
  EXPECT_EQ(summarizeEarlyRounds(list, 140800, 0), list);
  auto out = summarizeEarlyRounds(list, 140801, 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], list[0]);
  EXPECT_EQ(out[1], Msg("assistant", "[summary] q1\na1\nq2\na2\nq3\na3\n"));
  EXPECT_EQ(out[2], list[7]);
  // A second pass finds the summary in its window.
  EXPECT_EQ(summarizeEarlyRounds(out, 999999, 0), out);
  auto in_place = list;
  EXPECT_FALSE(summarizeEarlyRoundsInPlace(in_place, 140800, 0));
  EXPECT_TRUE(summarizeEarlyRoundsInPlace(in_place, 140801, 0));
  EXPECT_EQ(in_place, out);
  EXPECT_FALSE(summarizeEarlyRoundsInPlace(in_place, 999999, 0));

  // The window extends over the results of calls made inside it.
  std::vector<FCMessage> calls = {Msg("user", "q"),        CallMsg("c1"),      Result("c1", "r1"),
                                  CallMsg("c2"),           Result("c2", "r2"), Msg("assistant", "found"),
                                  Result("c2", "late r2"), Msg("user", "next")};
  // The window is the six messages from q to found. The late r2 stands behind it but answers c2,
  // which was called inside, so it is folded in too and does not stay behind without its call. The
  // blank lines in the summary come from the call messages, whose content is empty.
  auto ext = summarizeEarlyRounds(calls, 140801, 0);
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].content, "[summary] q\n\nr1\n\nr2\nfound\nlate r2\n");
  EXPECT_EQ(ext[1], calls[7]);

  // Long windows keep 500 bytes, on a character boundary.
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "字";
  auto cut = summarizeEarlyRounds({Msg("user", cjk)}, 140801, 0);
  // Of the 900 bytes, byte 500 falls inside the 167th character, so 166 * 3 = 498 are kept. The
  // list also shows that a history shorter than three rounds is folded as it is.
  EXPECT_EQ(cut[0].content, "[summary] " + cjk.substr(0, 498));
  EXPECT_TRUE(ValidUTF8(cut[0].content));

  EXPECT_EQ(summarizeEarlyRounds({Msg("system", "only")}, 999999, 0).size(), 1u);
  EXPECT_EQ(summarizeEarlyRoundsStrat(list, 999999, 0, Strategy(false, 0)), list);
  EXPECT_EQ(summarizeEarlyRoundsStrat(list, 999999, 0, std::nullopt).size(), 4u);
}

TEST(ProgressiveCompressionTest, TokenBudgetWarning) {
  EXPECT_EQ(tokenBudgetWarning(204800, 0), "");
  // The share is about 80.0004 %, which prints as 80.0 but is past the limit, so the comparison
  // must not use the rounded figure.
  EXPECT_EQ(tokenBudgetWarning(204801, 0),
            "token budget exceeded: 204801 / 256000 (80.0% > 80% threshold), force truncating");
  EXPECT_EQ(tokenBudgetWarning(95, 100), "token budget exceeded: 95 / 100 (95.0% > 80% threshold), force truncating");
}

TEST(FilterStaleErrorsTest, OnlyTheCallersHistoryIsCut) {
  const FCMessage sys = Msg("system", "sys");
  const FCMessage a = Msg("user", "A");
  const FCMessage failed = Msg("assistant", "Request [ERROR]: upstream");
  const FCMessage b = Msg("user", "B");
  struct Row {
    std::string name;
    std::vector<FCMessage> messages;
    size_t history_end;
    std::vector<FCMessage> want;
  };
  // In the first row history_end is 4, so the last assistant message before it is the failed one
  // at 2, and the user message before that stands at 1: positions 2 and 3 go, B at 4 stays. With
  // the whole list as history, B lies before history_end and goes as well.
  const std::vector<Row> rows = {
      {"failed exchange in the history", {sys, a, failed, Msg("tool", "t"), b}, 4, {sys, a, b}},
      {"aborted in any case", {sys, a, Msg("assistant", "turn ABORTED"), b}, 3, {sys, a, b}},
      {"the whole list as history", {sys, a, failed, b}, 4, {sys, a}},
      {"healthy history", {sys, a, Msg("assistant", "fine"), b}, 3, {sys, a, Msg("assistant", "fine"), b}},
      {"only the last assistant of the history counts",
       {sys, a, failed, Msg("user", "A2"), Msg("assistant", "ok"), b},
       5,
       {sys, a, failed, Msg("user", "A2"), Msg("assistant", "ok"), b}},
      // The run's own messages stay, whatever they say.
      {"the run's answer mentions aborted",
       {sys, a, Msg("assistant", "ok"), b, Msg("assistant", "the job was aborted"), Msg("tool", "res")},
       3,
       {sys, a, Msg("assistant", "ok"), b, Msg("assistant", "the job was aborted"), Msg("tool", "res")}},
      {"no user before the failure", {sys, failed, Msg("tool", "t"), b}, 3, {sys, b}},
      {"empty", {}, 0, {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(filterStaleErrors(r.messages, r.history_end), r.want) << r.name;
    auto in_place = r.messages;
    EXPECT_EQ(filterStaleErrorsInPlace(in_place, r.history_end), r.messages != r.want) << r.name;
    EXPECT_EQ(in_place, r.want) << r.name;
  }
}

TEST(ContextGuardTest, WarnsOnceAndStopsOnEveryCheck) {
  ContextGuard g = NewContextGuard(100000);
  EXPECT_EQ(g.Check(84999), "");
  // 85000 of 100000 is exactly the warn threshold, which counts as reached. That uses the warning
  // up, so 86000 gives nothing, while stop is repeated.
  EXPECT_EQ(g.Check(85000), "warn");
  EXPECT_EQ(g.Check(86000), "");
  EXPECT_EQ(g.Check(95000), "stop");
  EXPECT_EQ(g.Check(96000), "stop");
  EXPECT_EQ(g.WarnMessage(85000), "⚠️ 当前上下文使用已达 85%，请在 1-2 轮内完成任务总结。");
  ContextGuard off = NewContextGuard(0);
  EXPECT_EQ(off.Check(1000000), "");
  EXPECT_EQ(off.WarnMessage(10), "");
}

}  // namespace
}  // namespace tovarin::fc
