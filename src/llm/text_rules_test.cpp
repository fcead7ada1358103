// The text rules of the model layer: the think-tag splitter, capability
// inference and the token estimator.
#include <gtest/gtest.h>

#include "llm/capabilities.hpp"
#include "llm/estimator.hpp"
#include "llm/think.hpp"

namespace tovarin::llm {
namespace {

// One call of the splitter: its input, the two texts it must return and the state it must leave
// behind.
struct Step {
  std::string piece;
  std::string reasoning;
  std::string clean;
  bool in_think;
  std::string held;
};

// One state runs through all steps, so each expectation depends on the pieces before it. It is
// taken by value, which lets a case start inside an open block.
void RunSteps(const std::string& name, thinkState st, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto out = splitThinkContent(s.piece, &st);
    EXPECT_EQ(out.reasoning, s.reasoning) << name << " step " << i;
    EXPECT_EQ(out.clean, s.clean) << name << " step " << i;
    EXPECT_EQ(st.inThink, s.in_think) << name << " step " << i;
    EXPECT_EQ(st.tagBuf, s.held) << name << " step " << i;
  }
}

TEST(ThinkSplitTest, PiecesSplitAtAnyPointAcrossTags) {
  RunSteps("whole block", {}, {{"<think>abc</think>Hello", "abc", "Hello", false, ""}});
  // The held "<thi" is put before "nk>abc", so the second call sees "<think>abc" and returns only
  // "abc".
  RunSteps("opening tag cut", {}, {{"<thi", "", "", false, "<thi"}, {"nk>abc", "abc", "", true, ""}});
  RunSteps(
      "closing tag cut", {},
      {{"<think>ab", "ab", "", true, ""}, {"c</th", "c", "", true, "</th"}, {"ink>Hello", "", "Hello", false, ""}});
  // The last "<" is held because the closing tag has already switched back to clean mode, where
  // "<" may begin "<think>".
  RunSteps("clean then reasoning, then a held <", {},
           {{"Hi<think>abc", "abc", "Hi", true, ""}, {"abc</think>Hello <", "abc", "Hello ", false, "<"}});
  RunSteps("< held in think mode", {.inThink = true}, {{"x<", "x", "", true, "<"}});
  RunSteps("</ held in think mode only", {.inThink = true}, {{"x</", "x", "", true, "</"}});
  // In clean mode only "<think>" is looked for, and "</" cannot begin it, so nothing is held.
  RunSteps("</ is clean text in clean mode", {}, {{"x</", "", "x</", false, ""}});
  // Only the text after the last "<" can still become a tag. The earlier "<thi" is therefore
  // released as text and just the second "<" stays.
  RunSteps("a second < releases the first prefix", {}, {{"<thi<", "", "<thi", false, "<"}});
  RunSteps("< followed by a blank is text", {}, {{"a < b", "", "a < b", false, ""}});
  RunSteps("empty pieces", {}, {{"", "", "", false, ""}, {"<thi", "", "", false, "<thi"}, {"", "", "", false, "<thi"}});
  // Inside a block a second "<think>" is ordinary reasoning, since nesting is not tracked.
  RunSteps("tags of the other mode pass through", {},
           {{"a</think>b", "", "a</think>b", false, ""}, {"<think>x<think>y", "x<think>y", "", true, ""}});
  RunSteps("capital T is text", {}, {{"<Think>a</Think>", "", "<Think>a</Think>", false, ""}});
  // No state: nothing carries over.
  auto out = splitThinkContent("<think>abc", nullptr);
  // With a null state the open block is forgotten after the call, so "rest" comes back as clean
  // text.
  EXPECT_EQ(out.reasoning, "abc");
  EXPECT_EQ(splitThinkContent("rest", nullptr).clean, "rest");
}

TEST(ThinkSplitTest, AnySplitWithTheFinalFlushEqualsOnePiece) {
  const std::vector<std::string> texts = {
      "Hi<think>plan</think>answer",
      "<think>a<b</thi</think>x<",
      "<think>unclosed reasoning ends in </thin",
      "answer ending in a tag prefix <thin",
      "<think></think><think>x</think>y</think>z",
      "中文<think>推理</think>回答<",
  };
  // The reference result: the whole text in one call, plus whatever the flush releases.
  auto whole = [](const std::string& text) {
    thinkState st;
    auto a = splitThinkContent(text, &st);
    auto b = flushThinkState(&st);
    return ThinkSplit{a.reasoning + b.reasoning, a.clean + b.clean};
  };
  for (const auto& text : texts) {
    const ThinkSplit want = whole(text);
    // Every cut into two and into three pieces.
    for (size_t i = 0; i <= text.size(); ++i) {
      // j starts at i, so empty pieces are covered too. Cuts fall between bytes, which also splits
      // the Chinese characters in the middle; only the joined bytes have to match.
      for (size_t j = i; j <= text.size(); ++j) {
        thinkState st;
        ThinkSplit got;
        for (auto piece : {text.substr(0, i), text.substr(i, j - i), text.substr(j)}) {
          auto p = splitThinkContent(piece, &st);
          got.reasoning += p.reasoning;
          got.clean += p.clean;
        }
        auto tail = flushThinkState(&st);
        got.reasoning += tail.reasoning;
        got.clean += tail.clean;
        ASSERT_EQ(got.reasoning, want.reasoning) << text << " cut " << i << "," << j;
        ASSERT_EQ(got.clean, want.clean) << text << " cut " << i << "," << j;
      }
    }
  }
  // Checked against literal text, because the comparison above would also pass if the whole and
  // the cut reading lost the same bytes.
  EXPECT_EQ(whole("answer ending in a tag prefix <thin").clean, "answer ending in a tag prefix <thin");
  EXPECT_EQ(whole("<think>r</thin").reasoning, "r</thin");
}

TEST(ThinkSplitTest, LastPartialTagIndex) {
  // The "<" of "<th" stands at index 2. A complete tag, a suffix that departs from the tag and a
  // text without "<" all give -1.
  EXPECT_EQ(lastPartialTagIndex("ab<th", "<think>"), 2);
  EXPECT_EQ(lastPartialTagIndex("ab<think>", "<think>"), -1);
  EXPECT_EQ(lastPartialTagIndex("<th x", "<think>"), -1);
  EXPECT_EQ(lastPartialTagIndex("no tag", "<think>"), -1);
  EXPECT_EQ(lastPartialTagIndex("</", "<think>"), -1);
}

TEST(CapabilitiesTest, InferredFromProviderAndName) {
  using V = std::vector<std::string>;
  struct Case {
    const char* provider;
    const char* model;
    V want;
  };
  // The first six rows expect a single capability without chat, even where the name also contains
  // "vision", as in qwen-vision-asr. The later rows start from chat and stream. An unknown or
  // empty provider gets no function_calling, while "  OpenAI " with blanks and capitals still
  // does.
  const Case cases[] = {
      {"openai", "text-embedding-3-small", {"embedding"}},
      {"dashscope", "qwen-vision-asr", {"audio_input"}},
      {"any", "bge-reranker", {"reranker"}},
      {"x", "cosyvoice-v1", {"audio_output"}},
      {"x", "flux-dev", {"image_output"}},
      {"x", "cogvideox", {"video_output"}},
      {"dashscope", "qwen-vl-max", {"chat", "stream", "function_calling", "vision"}},
      {"dashscope", "qwen2.5-vl-72b", {"chat", "stream", "function_calling", "vision"}},
      {"deepseek", "deepseek-r1", {"chat", "stream", "function_calling", "reasoning"}},
      {"  OpenAI ", "gpt-4o", {"chat", "stream", "function_calling"}},
      {"mystery", "plain-model", {"chat", "stream"}},
      {"", "plain-model", {"chat", "stream"}},
      {"anthropic", "claude-thinking", {"chat", "stream", "function_calling", "vision", "reasoning"}},
      {"x", "photo1model", {"chat", "stream", "reasoning"}},
      {"kimi", "Omni-Model", {"chat", "stream", "function_calling", "vision"}},
  };
  for (const auto& c : cases) EXPECT_EQ(InferCapabilities(c.provider, c.model), c.want) << c.provider << "/" << c.model;
  // One matching entry is enough, and the comparison is case-sensitive.
  EXPECT_TRUE(containsAny("abc", {"x", "bc"}));
  EXPECT_FALSE(containsAny("ABC", {"abc"}));
}

TEST(EstimatorTest, CountsAndCosts) {
  tokenEstimator est;
  // The counts fit four characters per token, rounded down: 7 / 4 = 1 and 3 / 4 = 0.
  EXPECT_EQ(*est.CountTokens("1234567", "any"), 1);
  EXPECT_EQ(*est.CountTokens("123", ""), 0);
  EXPECT_EQ(*est.CountTokens("", ""), 0);
  // The role is counted as well as the content: "assistant" gives 9 / 4 = 2 and the ten digits
  // give 10 / 4 = 2, so 4 in all. The image adds nothing.
  EXPECT_EQ(est.EstimateMessagesTokens({{.role = "assistant", .content = "0123456789", .images = {"big-image"}}}), 4);
  EXPECT_EQ(est.EstimateMessagesTokens({{.role = "user", .content = "abc"}, {.role = "tool", .content = "abcd"}}),
            0 + 1 + 1 + 1);
  // One million tokens each way cost 0.75 together. Models without a known price cost 0 instead of
  // failing.
  EXPECT_DOUBLE_EQ(est.EstimateCost(1000000, 1000000, "gpt-4o-mini"), 0.75);
  EXPECT_DOUBLE_EQ(est.EstimateCost(1000000, 1000000, "unknown"), 0);
  EXPECT_DOUBLE_EQ(est.EstimateCost(1000000, 1000000, "local-llama"), 0);
  // Half a million prompt tokens for 1.25 means 2.50 per million, with no completion share.
  EXPECT_DOUBLE_EQ(est.EstimateCost(500000, 0, "gpt-4o"), 1.25);
}

}  // namespace
}  // namespace tovarin::llm
