/*
 * Runs the compactor against a scripted summariser and a clock that does not wait, so that
 * thresholds, cut points, prompts and resulting lists can be checked exactly. A Rig joins these
 * parts: a test builds a message list, measures it with the compactor's own estimate, turns the
 * wanted threshold into a context limit through LimitFor and calls Compact. It then looks at the
 * returned list and at what the summariser noted. The fakes are shared by pointer with the
 * compactor and, like the previous summary, keep state between calls, so a test that needs a fresh
 * start builds a new Rig.
 */
#include "fc/compactor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A summariser that answers from a script and notes what each call carried.
class ScriptedSummarizer : public FCStreamCaller {
 public:
  // Route, bill source, conversation id and deadline travel in the context, so they are copied out
  // during the call, while that context is at hand.
  struct Call {
    std::string model;
    std::vector<FCMessage> messages;
    std::string route;
    std::string bill_source;
    std::string conversation_id;
    bool has_deadline = false;
  };
  std::vector<FCCallOutput> script;  // used in turn; the last one repeats
  std::vector<Call> calls;

  FCCallOutput ChatWithToolsStream(const Context& ctx, const std::string& model, const std::vector<FCMessage>& messages,
                                   const std::vector<FCToolDef>& tools, const FCLoopOnChunk& on_chunk) override {
    // A summary is one plain text answer, so the compactor must offer neither tools nor a chunk
    // callback.
    EXPECT_TRUE(tools.empty());
    EXPECT_FALSE(on_chunk);
    // Noted before the answer is picked, because calls.size() then numbers this call from 1.
    calls.push_back({model, messages, llmctx::FromCtx(ctx), llmctx::BillSourceFromCtx(ctx),
                     llmctx::ConversationIDFromCtx(ctx), ctx.Deadline().has_value()});
    if (script.empty()) return FCCallOutput{"summary"};
    // With a script of two, calls 1, 2 and 3 get entries 0, 1 and 1. The index counts calls since
    // the object was made, so a longer script assigned halfway through a test is not read from its
    // first entry.
    return script[std::min(calls.size(), script.size()) - 1];
  }
};

FCCallOutput Answer(std::string text) {
  FCCallOutput o;
  o.content = std::move(text);
  return o;
}
FCCallOutput Failure(std::string text) {
  FCCallOutput o;
  o.err = Error::New(std::move(text));
  return o;
}

// Sleeps return at once and are noted.
class NoteClock : public Clock {
 public:
  // The fixed seconds and nanoseconds together give the 1700000000000000042 that one test expects
  // in the conversation id.
  Time Now() override { return Time::FromUnix(1700000000, 42); }
  SteadyTime SteadyNow() override { return SteadyTime{}; }
  bool Sleep(const Context&, Duration d) override {
    // Noting the requested length lets the retry test check a pause of one second without waiting
    // for it.
    sleeps.push_back(d);
    return false;
  }
  std::vector<Duration> sleeps;
};

FCMessage Msg(std::string role, std::string content) {
  FCMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Name and arguments are fixed, so at the default rate a call with a two-letter id adds 1 + 4 + 1
// = 6 tokens to the estimate.
FCMessage Call(std::string content, std::vector<std::string> ids) {
  FCMessage m = Msg("assistant", std::move(content));
  for (auto& id : ids) {
    FCToolCall c;
    c.id = id;
    c.type = "function";
    c.function.name = "web_fetch";
    c.function.arguments = "{}";
    m.tool_calls.push_back(c);
  }
  return m;
}

// The id has to match one given to Call, since that link is what makes a result leave the list
// together with its calling message.
FCMessage Result(std::string id, std::string content) {
  FCMessage m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

// n user/assistant pairs, each content `size` characters long.
std::vector<FCMessage> Pairs(int n, size_t size = 10) {
  // Users land on even indexes and assistants on odd ones; the cut points and message keys
  // expected below rely on it.
  std::vector<FCMessage> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Msg("user", std::string(size, 'u')));
    out.push_back(Msg("assistant", std::string(size, 'a')));
  }
  return out;
}

// Rate, reserve and kept rounds stay at zero, so the defaults 1.5, 4096 and 3 apply. The figures
// in the tests below depend on them.
struct Rig {
  std::shared_ptr<ScriptedSummarizer> summarizer = std::make_shared<ScriptedSummarizer>();
  std::shared_ptr<NoteClock> clock = std::make_shared<NoteClock>();
  ContextCompactor c;
  Rig() {
    c.summary_model = "util-model";
    c.summarizer = summarizer;
    c.clock = clock;
  }
};

// A context limit whose threshold is exactly `threshold` tokens.
int64_t LimitFor(int64_t threshold) {
  // Inverts the compactor's formula by search, starting a little below the estimate. For threshold
  // 100 it starts at 4244 and returns 4250, as 0.65 × 154 = 100.1 rounds down to 100. One step
  // adds only 0.65, so no whole threshold is jumped over and the loop ends. The 65 and 4096 must
  // follow the compactor's own values.
  for (int64_t limit = threshold * 100 / 65 + 4096 - 5;; ++limit) {
    if (static_cast<int64_t>(0.65 * static_cast<double>(limit - 4096)) == threshold) return limit;
  }
}

TEST(CompactorTest, EstimateCountsCJKAtFullRate) {
  ContextCompactor c;
  EXPECT_EQ(c.estimateTokens(""), 0);
  EXPECT_EQ(c.estimateTokens("abcd"), 2);    // 4 × 0.5
  EXPECT_EQ(c.estimateTokens("中文"), 3);    // 2 × 1.5
  EXPECT_EQ(c.estimateTokens("中a"), 2);     // 1.5 + 0.5
  EXPECT_EQ(c.estimateTokens("かな한"), 4);  // kana and hangul count too: 4.5
  EXPECT_EQ(c.estimateTokens("abc"), 1);     // 1.5 rounds down
  // The rate scales both kinds of character: the CJK one now costs 3 and the letter 1.
  c.tokens_per_char = 3;
  EXPECT_EQ(c.estimateTokens("中a"), 4);
  FCMessage m = Call("ab", {"id"});
  m.tool_call_id = "xy";
  m.images = {std::string(100, 'i')};
  // Images and the call type are not counted.
  ContextCompactor d;
  // Each field is rounded down by itself: 1 + 4 + 1 + 1 + 4 + 1 = 12, while the same 26 characters
  // in one string would give 13. A fresh compactor is used because the rate of c was changed
  // above.
  EXPECT_EQ(d.estimateMessagesTokens({m}), d.estimateTokens("ab") + d.estimateTokens("assistant") +
                                               d.estimateTokens("xy") + d.estimateTokens("id") +
                                               d.estimateTokens("web_fetch") + d.estimateTokens("{}"));
}

// Checks where the kept part begins. In Pairs the assistants sit at 1, 3, 5 and so on, so with
// three rounds the fourth from the end is index 9 of eight pairs, with four assistants before it.
TEST(CompactorTest, CutPointTable) {
  struct Row {
    std::string name;
    std::vector<FCMessage> messages;
    int64_t keep_rounds;
    size_t cut;
    bool found;
  };
  // Assistants sit at 2, 4, 6 and 8. Keeping one round cuts at 6, with two of them before it;
  // keeping two cuts at 4, where only one is left before it and the cut is refused.
  std::vector<FCMessage> with_tools = {Msg("system", "s"),    Msg("user", "q"),  Call("", {"c1"}),
                                       Result("c1", "r"),     Call("", {"c2"}),  Result("c2", "r"),
                                       Msg("assistant", "a"), Msg("user", "q2"), Msg("assistant", "a2")};
  const std::vector<Row> rows = {
      {"eight pairs", Pairs(8), 3, 9, true},  // the fifth assistant message from the start
      {"four assistants only", Pairs(4), 3, 0, false},
      {"one assistant before the cut", Pairs(5), 3, 0, false},
      {"two assistants before the cut", Pairs(6), 3, 5, true},
      {"keep one round", with_tools, 1, 6, true},
      {"keep two rounds: one assistant before", with_tools, 2, 0, false},
      {"cut at index 0", {Msg("assistant", "a"), Msg("assistant", "b")}, 1, 0, false},
      {"empty", {}, 3, 0, false},
  };
  for (const auto& r : rows) {
    ContextCompactor c;
    c.min_keep_rounds = r.keep_rounds;
    // A refused cut also reports index 0, so the flag has to be read before the index is used.
    auto [cut, found] = c.findCutPoint(r.messages);
    EXPECT_EQ(found, r.found) << r.name;
    EXPECT_EQ(cut, r.cut) << r.name;
  }
}

TEST(CompactorTest, ThresholdIsInclusiveAndSmallLimitsUseTheWholeWindow) {
  std::vector<FCMessage> msgs = Pairs(8);
  Rig rig;
  // Each pair costs 7 + 9 tokens, 128 in all, so the two calls below sit at thresholds 129 and
  // 128.
  const int64_t total = rig.c.estimateMessagesTokens(msgs);

  // The prompt text is passed to show that it adds nothing to the estimate: one token short of the
  // threshold still means no compaction and no summariser call.
  auto below = rig.c.Compact(Context(), msgs, "ignored system prompt", LimitFor(total + 1));
  EXPECT_FALSE(below.result.compacted);
  EXPECT_TRUE(below.err.ok());
  EXPECT_EQ(below.messages, msgs);
  EXPECT_TRUE(rig.summarizer->calls.empty());

  auto at = rig.c.Compact(Context(), msgs, "", LimitFor(total));
  EXPECT_TRUE(at.result.compacted);

  // A limit of at most the reserve: 65 % of the whole limit counts.
  std::vector<FCMessage> tiny = Pairs(8, 2);
  // Pins the figure that the limits below are chosen around: eight pairs of 3 + 5 tokens.
  ASSERT_EQ(rig.c.estimateMessagesTokens(tiny), 64);
  Rig fits;
  // 0.65 × 99 = 64.35 rounds down to 64, which the list reaches; 0.65 × 100 gives 65, which it
  // misses by one token.
  EXPECT_TRUE(fits.c.Compact(Context(), tiny, "", 99).result.compacted);  // threshold 64
  Rig over;
  EXPECT_FALSE(over.c.Compact(Context(), tiny, "", 100).result.compacted);  // threshold 65
  EXPECT_TRUE(over.summarizer->calls.empty());
}

// With a threshold of 100 the overshoot is the excess in percent. 30 % still counts as light and
// 80 % still as medium; one token more moves to the next level.
TEST(CompactorTest, LevelsByOvershoot) {
  struct Row {
    int64_t current;
    CompactionLevel level;
    double share;
  };
  for (const auto& r : std::vector<Row>{{100, CompactionLevelLight, 0.2},
                                        {130, CompactionLevelLight, 0.2},
                                        {131, CompactionLevelMedium, 0.5},
                                        {180, CompactionLevelMedium, 0.5},
                                        {181, CompactionLevelDeep, 0.8}}) {
    auto got = ComputeCompactionLevel(r.current, 100);
    EXPECT_EQ(got.level, r.level) << r.current;
    EXPECT_DOUBLE_EQ(got.share, r.share) << r.current;
  }
  // A threshold of zero allows no ratio, so the middle level is taken.
  EXPECT_EQ(ComputeCompactionLevel(5, 0).level, CompactionLevelMedium);
}

// Follows one run through a first summary, a merge and a reset, checking the list, the report, the
// request and the kept state at each stage.
TEST(CompactorTest, OutputOrderKeysAttributionAndState) {
  // system, then four rounds before the cut and four kept.
  std::vector<FCMessage> msgs = {Msg("system", "persona")};
  auto pairs = Pairs(8, 40);
  msgs.insert(msgs.end(), pairs.begin(), pairs.end());
  Rig rig;
  // The blanks around the answer show that the summary is trimmed before it is stored and placed
  // in the list.
  rig.summarizer->script = {Answer("  S1  ")};
  // Has to exist before Compact runs, so that the log line checked further down is caught.
  logging::ScopedPlainCapture plain;
  const int64_t total = rig.c.estimateMessagesTokens(msgs);
  // Overshoot 0.5: medium, half of the compactable region (cut 10 → 5).
  const int64_t threshold = total * 2 / 3;
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(threshold));
  ASSERT_TRUE(out.err.ok());
  ASSERT_TRUE(out.result.compacted);
  EXPECT_EQ(out.result.from_message_keys,
            (std::vector<std::string>{"system-0", "user-1", "assistant-2", "user-3", "assistant-4"}));
  // Five messages leave the list; the persona and the new summary message come in, giving 14.
  ASSERT_EQ(out.messages.size(), 17u - 5u + 2u);
  EXPECT_EQ(out.messages[0], msgs[0]);  // a system message of the summarised part stays
  EXPECT_EQ(out.messages[1], Msg("system", "[对话历史摘要]\nS1"));
  EXPECT_EQ(std::vector<FCMessage>(out.messages.begin() + 2, out.messages.end()),
            std::vector<FCMessage>(msgs.begin() + 5, msgs.end()));
  EXPECT_EQ(out.result.messages_before, 17);
  EXPECT_EQ(out.result.messages_after, 14);
  EXPECT_EQ(out.result.summary, "S1");
  // Measured on the finished list, so the summary's own cost is deducted: 374 - 296 = 78.
  EXPECT_EQ(out.result.tokens_saved, total - rig.c.estimateMessagesTokens(out.messages));
  EXPECT_EQ(rig.c.previous_summary, "S1");
  // Two letters at 0.5 each.
  EXPECT_EQ(rig.c.previous_summary_tokens, 1);

  ASSERT_EQ(rig.summarizer->calls.size(), 1u);
  const auto& call = rig.summarizer->calls[0];
  EXPECT_EQ(call.model, "util-model");
  EXPECT_EQ(call.route, "compactor");
  EXPECT_EQ(call.bill_source, "system:compactor");
  // Comes from the injected clock, not from the system time.
  EXPECT_EQ(call.conversation_id, "compact-1700000000000000042");
  EXPECT_TRUE(call.has_deadline);
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].role, "system");
  EXPECT_EQ(call.messages[0].content, std::string(DefaultSummaryPrompt()));
  // The last formatted line brings one of the three newlines before the closing note. The note
  // itself tells the model that the originals were compacted and can be expanded.
  EXPECT_EQ(call.messages[1].content,
            "[system] persona\n[user] " + std::string(40, 'u') + "\n[assistant] " + std::string(40, 'a') + "\n[user] " +
                std::string(40, 'u') + "\n[assistant] " + std::string(40, 'a') +
                "\n\n\n（注：这些消息的原始内容已被压缩，若不确信摘要正确可用 expand 工具查看原文。）");

  // Compared before the second compaction, which would add a line of its own to the capture.
  EXPECT_EQ(plain.Lines(),
            (std::vector<std::string>{"compact: from_keys=[system-0 user-1 assistant-2 user-3 assistant-4] level=1 "
                                      "ratio=0.50 compressed=17->14"}));

  // The next compaction of the run merges with the previous summary.
  rig.summarizer->script = {Answer("S2")};
  // A limit of 200 lies below the reserve, so the threshold is 130, well under the 296 tokens left
  // by the first compaction.
  auto again = rig.c.Compact(Context(), out.messages, "", 200);
  ASSERT_TRUE(again.result.compacted);
  const auto& merge = rig.summarizer->calls.back();
  EXPECT_EQ(merge.route, "compactor_merge");
  EXPECT_EQ(merge.bill_source, "system:compactor_merge");
  EXPECT_EQ(merge.messages[0].content, std::string(MergeSummaryPrompt()));
  EXPECT_THAT(merge.messages[1].content, ::testing::StartsWith("<existing_summary>\nSystem: S1\n</existing_summary>"));
  // The earlier summary is also a system message in the list, so it reaches the merge twice: as
  // the existing summary and among the new messages.
  EXPECT_THAT(merge.messages[1].content, HasSubstr("[system] [对话历史摘要]\nS1\n"));
  EXPECT_EQ(rig.c.previous_summary, "S2");

  rig.c.Reset();
  EXPECT_EQ(rig.c.previous_summary, "");
  EXPECT_EQ(rig.c.previous_summary_tokens, 0);
}

TEST(CompactorTest, LightLevelSummarisesAtLeastOneMessageAndDeepLogs) {
  // A cut of 4 at the light level: 4 × 0.2 rounds down to 0, raised to 1.
  std::vector<FCMessage> msgs = {Msg("user", std::string(30, 'u')),
                                 Msg("assistant", std::string(30, 'a')),
                                 Msg("assistant", std::string(30, 'b')),
                                 Msg("user", std::string(30, 'v')),
                                 Msg("assistant", "k1"),
                                 Msg("assistant", "k2"),
                                 Msg("assistant", "k3"),
                                 Msg("assistant", "k4")};
  Rig rig;
  // With the threshold equal to the estimate the overshoot is zero, which selects the light level.
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(rig.c.estimateMessagesTokens(msgs)));
  ASSERT_TRUE(out.result.compacted);
  EXPECT_EQ(out.result.from_message_keys, (std::vector<std::string>{"user-0"}));

  Rig deep;
  logging::ScopedPlainCapture plain;
  const auto pairs = Pairs(8, 30);
  // A third of the estimate gives an overshoot of about 2, far into the deep level.
  auto d = deep.c.Compact(Context(), pairs, "", LimitFor(deep.c.estimateMessagesTokens(pairs) / 3));
  ASSERT_TRUE(d.result.compacted);
  // 9 × 0.8 = 7.2 rounds down to 7, and 16 - 7 + 1 summary message gives the 10 in the log line.
  EXPECT_EQ(d.result.from_message_keys.size(), 7u);  // cut 9 × 0.8
  ASSERT_EQ(plain.Lines().size(), 2u);
  EXPECT_EQ(plain.Lines()[0], "compact: deep mode, merging oldest 80%");
  EXPECT_THAT(plain.Lines()[1], HasSubstr("level=2 ratio=0.80 compressed=16->10"));
}

TEST(CompactorTest, NoCutLeavesAResultWithoutItsCall) {
  // The share would end between a call and its results; it extends over
  // them (and over a progress note between two results of one call).
  std::vector<FCMessage> msgs = {Msg("user", "q"),
                                 Call("looking", {"c1", "c2"}),
                                 Result("c1", std::string(200, 'r')),
                                 Msg("system", "progress"),
                                 Result("c2", std::string(200, 'r')),
                                 Msg("assistant", "mid"),
                                 Msg("user", "q2"),
                                 Msg("assistant", "a1"),
                                 Msg("assistant", "a2"),
                                 Msg("assistant", "a3"),
                                 Msg("assistant", "a4")};
  Rig rig;
  const int64_t total = rig.c.estimateMessagesTokens(msgs);
  // Medium level: cut 7 × 0.5 = 3 ends after the first result, and is
  // extended past the second.
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(total * 2 / 3));
  ASSERT_TRUE(out.result.compacted);
  EXPECT_EQ(out.result.from_message_keys,
            (std::vector<std::string>{"user-0", "assistant-1", "tool-2", "system-3", "tool-4"}));
  // Ids are gathered in list order while the results are checked, so a result that stands ahead of
  // its call fails as well as one whose call is gone.
  std::set<std::string> calls;
  for (const auto& m : out.messages) {
    for (const auto& c : m.tool_calls) calls.insert(c.id);
    if (m.role == "tool") {
      EXPECT_TRUE(calls.count(m.tool_call_id)) << m.tool_call_id;
    }
  }
}

TEST(CompactorTest, RedactionReachesOnlyTheSummariserInput) {
  const std::string secrets =
      "Authorization: Bearer abc.DEF-123~+/== ; key sk-ABCDEFGHIJKLMNOPQRSTuvwx ; API_KEY = 'abcdefghij0123456789' ; "
      "apikey:\"ZYXWVUTSRQPONMLK\" ; Password: hunter2 ; password=\"xy\"";
  std::vector<FCMessage> msgs = Pairs(8, 40);
  // Index 0 falls into the summarised share and index 15 into the kept part, so one run shows both
  // treatments.
  msgs[0].content = secrets;
  msgs[15].content = secrets;  // kept part: never touched
  Rig rig;
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(rig.c.estimateMessagesTokens(msgs) / 2));
  ASSERT_TRUE(out.result.compacted);
  const std::string& input = rig.summarizer->calls[0].messages[1].content;
  EXPECT_THAT(input, HasSubstr("Authorization: [REDACTED] ; key [REDACTED] ; [REDACTED] ; [REDACTED] ; [REDACTED] ; "
                               "password=\"xy\""));
  EXPECT_EQ(out.messages.back().content, secrets);
  // Key patterns ask for a minimum length, so short values that merely look like keys stay as they
  // are.
  EXPECT_EQ(sanitizeForCompaction("sk-short and api_key=short"), "sk-short and api_key=short");
}

TEST(CompactorTest, TwoFailuresLeaveTheListAndTheStateAlone) {
  std::vector<FCMessage> msgs = Pairs(8, 40);
  // Measured with a default compactor, whose estimate agrees with that of every Rig here. Half the
  // estimate as threshold makes sure that a summary is attempted.
  const int64_t limit = LimitFor(ContextCompactor{}.estimateMessagesTokens(msgs) / 2);
  Rig rig;
  // An existing summary selects the merge, which shows in the error prefix expected below.
  rig.c.previous_summary = "earlier";
  rig.summarizer->script = {Failure("upstream 502")};
  auto out = rig.c.Compact(Context(), msgs, "", limit);
  EXPECT_FALSE(out.result.compacted);
  EXPECT_EQ(out.messages, msgs);
  EXPECT_EQ(out.err.message(), "compactor: summarize with previous failed: upstream 502");
  // The single scripted failure repeats, so both attempts fail; one pause lies between them and
  // none follows the second.
  EXPECT_EQ(rig.summarizer->calls.size(), 2u);
  EXPECT_EQ(rig.clock->sleeps, (std::vector<Duration>{std::chrono::seconds(1)}));
  EXPECT_EQ(rig.c.previous_summary, "earlier");

  // The second attempt's success counts; a cancelled caller does not stop it.
  Rig second;
  second.summarizer->script = {Failure("timeout"), Answer("ok")};
  auto [cancelled, cancel] = WithCancel(Context());
  // Cancelled before Compact starts, so both attempts run under a caller that has already given
  // up.
  cancel();
  auto ok = second.c.Compact(cancelled, msgs, "", limit);
  EXPECT_TRUE(ok.result.compacted);
  EXPECT_EQ(second.summarizer->calls.size(), 2u);

  struct Row {
    std::string name;
    std::function<void(ContextCompactor&)> setup;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no summariser", [](ContextCompactor& c) { c.summarizer = nullptr; }, "compactor: summarizer not configured"},
      {"no model", [](ContextCompactor& c) { c.summary_model = ""; },
       "SummaryModel is empty: ContextCompactor not configured"},
      {"model function wins",
       [](ContextCompactor& c) { c.summary_model_fn = [](const Context&) { return std::string(); }; },
       "SummaryModel is empty: ContextCompactor not configured"},
  };
  for (const auto& r : rows) {
    Rig rr;
    r.setup(rr.c);
    auto res = rr.c.Compact(Context(), msgs, "", limit);
    EXPECT_EQ(res.err.message(), r.error) << r.name;
    EXPECT_EQ(res.messages, msgs) << r.name;
  }
}

TEST(CompactorTest, FallbackDropsOldestNonSystemMessagesWithTheirResults) {
  std::vector<FCMessage> msgs = {Msg("user", std::string(100, 'u')),
                                 Call(std::string(10, 'x'), {"c1"}),
                                 Msg("system", "memo"),
                                 Result("c1", std::string(400, 'r')),
                                 Msg("assistant", std::string(10, 'y')),
                                 Msg("user", std::string(10, 'z')),
                                 Msg("assistant", "k1"),
                                 Msg("assistant", "k2"),
                                 Msg("assistant", "k3"),
                                 Msg("assistant", "k4")};
  Rig rig;
  rig.c.fallback_to_truncate = true;
  rig.summarizer->script = {Failure("down")};
  const int64_t total = rig.c.estimateMessagesTokens(msgs);
  // The threshold fits once the user message and the call with its result
  // are gone.
  std::vector<FCMessage> expected = {Msg("system", "memo"), msgs[4], msgs[5], msgs[6], msgs[7], msgs[8], msgs[9]};
  // The expected list measures 41 tokens and the input 311. Dropping the first message leaves 259;
  // dropping the call together with its result leaves exactly 41, so removal stops there.
  const int64_t threshold = rig.c.estimateMessagesTokens(expected);
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(threshold));
  ASSERT_TRUE(out.err.ok());
  EXPECT_TRUE(out.result.compacted);
  EXPECT_EQ(out.result.summary, "");
  EXPECT_TRUE(out.result.from_message_keys.empty());
  EXPECT_EQ(out.messages, expected);
  EXPECT_EQ(out.result.messages_after, 7);
  EXPECT_EQ(out.result.tokens_saved, total - threshold);
  // The fallback writes no summary, so a later compaction of the run would still start fresh.
  EXPECT_EQ(rig.c.previous_summary, "");

  // The kept part is never dropped, even when the list still does not fit.
  auto [all, res] = rig.c.compactFallback(msgs, 1);
  EXPECT_EQ(all, (std::vector<FCMessage>{Msg("system", "memo"), msgs[6], msgs[7], msgs[8], msgs[9]}));
  EXPECT_TRUE(res.compacted);
  // No cut point: unchanged.
  auto [same, none] = rig.c.compactFallback(Pairs(2), 1);
  EXPECT_FALSE(none.compacted);
  EXPECT_EQ(same, Pairs(2));
}

TEST(CompactorTest, SummaryInputAndOutputAreBounded) {
  std::vector<FCMessage> many;
  for (int i = 0; i < 20; ++i) many.push_back(Msg("user", std::string(1000, static_cast<char>('a' + i))));
  many.push_back(Call("", {"x"}));  // no content: skipped
  // Appending stops once 8000 bytes are reached (the eighth message crosses
  // the mark and is included); the text is then cut to 8000 characters.
  std::string text = formatMessagesForSummary(many);
  // One line takes 1008 bytes: seven make 7056 and the eighth brings 8064, so 64 characters are
  // cut off again.
  EXPECT_EQ(text.size(), 8000u);
  EXPECT_THAT(text, HasSubstr("[user] hhh"));
  EXPECT_THAT(text, Not(HasSubstr("iii")));

  // Bytes decide when to stop, characters where to cut.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "中";
  // The first line ends at 7998 bytes, just under the mark, so the wide message is still added
  // whole. That passes the mark and keeps out the third.
  text = formatMessagesForSummary({Msg("user", std::string(7990, 'x')), Msg("user", wide), Msg("user", "later")});
  EXPECT_EQ(RuneCount(text), 8000);
  EXPECT_THAT(text, Not(HasSubstr("later")));

  std::vector<FCMessage> msgs = Pairs(8, 40);
  Rig rig;
  std::string long_answer;
  for (int i = 0; i < 900; ++i) long_answer += "摘";
  rig.summarizer->script = {Answer("\n " + long_answer + " \n")};
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(rig.c.estimateMessagesTokens(msgs) / 2));
  // The answer is trimmed first and cut to 800 characters afterwards; in the other order the two
  // leading blanks would leave 798.
  EXPECT_EQ(RuneCount(out.result.summary), 800);
  // The character takes three bytes in UTF-8, hence the 3.
  EXPECT_EQ(out.result.summary.substr(0, 3), "摘");
}

TEST(CompactorTest, MergeKeepsThePreviousTailAndTheNewHead) {
  std::string previous = "HEAD" + std::string(6000, 'p') + "TAIL";
  std::vector<FCMessage> msgs = Pairs(8, 40);
  // Long enough that both halves of the merge input exceed their budget and have to be cut.
  msgs[0].content = "START" + std::string(9000, 'n');
  Rig rig;
  rig.c.previous_summary = previous;
  auto out = rig.c.Compact(Context(), msgs, "", LimitFor(rig.c.estimateMessagesTokens(msgs) / 2));
  ASSERT_TRUE(out.result.compacted);
  const std::string& user = rig.summarizer->calls[0].messages[1].content;
  // 8 is the length of "System: ", and the 15 further down that of the opening tag with its
  // newline.
  const auto prev_begin = user.find("System: ") + 8;
  const auto prev_end = user.find("\n</existing_summary>");
  const std::string kept_prev = user.substr(prev_begin, prev_end - prev_begin);
  // The input budget of 4000 tokens is split evenly between the old summary and the new messages.
  EXPECT_EQ(kept_prev.size(), 4000u);  // 2000 tokens at 0.5 each
  EXPECT_THAT(kept_prev, ::testing::EndsWith("TAIL"));
  const auto new_begin = user.find("<new_messages>\n") + 15;
  const auto new_end = user.find("\n</new_messages>");
  const std::string kept_new = user.substr(new_begin, new_end - new_begin);
  EXPECT_EQ(kept_new.size(), 4000u);
  EXPECT_THAT(kept_new, ::testing::StartsWith("[user] START"));
  EXPECT_THAT(user, Not(HasSubstr("expand 工具")));  // the note is the first thing lost
}

TEST(CompactorTest, TruncateTokenBudgetCases) {
  struct Row {
    std::string text;
    int64_t budget;
    double tpc;
    std::string mode;
    std::string want;
  };
  // The weight is compared unrounded: a fifth letter in the first row would make 2.5, which is
  // over 2 although estimateTokens would round it down. The row with rate 0 falls back to 1.5, so
  // a second character would cost 3 and is left out.
  const std::vector<Row> rows = {
      {"abcdef", 2, 1.5, "first", "abcd"},
      {"abcdef", 2, 1.5, "last", "cdef"},
      {"中文字", 3, 1.5, "first", "中文"},
      {"中文字", 3, 1.5, "last", "文字"},
      {"中文字", 2, 0, "first", "中"},
      {"abc", 0, 1.5, "first", ""},
      {"", 5, 1.5, "last", ""},
      {"ab中", 100, 1.5, "other", "ab中"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(truncateTokenBudget(r.text, r.budget, r.tpc, r.mode), r.want) << r.text << " " << r.mode;
  }
}

TEST(CompactorTest, AbsentCompactorChangesNothing) {
  auto msgs = Pairs(8);
  auto out = Compact(nullptr, Context(), msgs, "", 10);
  EXPECT_EQ(out.messages, msgs);
  EXPECT_FALSE(out.result.compacted);
  // The report stays at its defaults; the input is not even counted.
  EXPECT_EQ(out.result.messages_before, 0);
  EXPECT_TRUE(out.err.ok());
  Reset(nullptr);
}

}  // namespace
}  // namespace tovarin::fc
