/*
 * Checks hybrid retrieval against a scratch database: which memories come back, in what order and
 * with what score, with and without an embedding model. The database tests store rows with Put,
 * build a retriever over the wrapped store and ask through Run. The embedding tests add a scripted
 * model service, so the cosine of query and memory is known beforehand. The last test calls the
 * scoring and merging functions directly, with no storage behind them.
 */
#include "memory/retriever.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "memory/testing.hpp"

namespace tovarin::memory {
namespace {

// Put writes through repo_ while the retriever reads through store_, so the store's counters and
// injected failures concern the retriever's calls alone.
class Retriever : public testing::MemoryDB {
 protected:
  // Fills in the owner that Put uses by default, so a query may leave user_id out. A failed
  // Retrieve marks the test failed and yields an empty list, so the caller can go on.
  std::vector<MemoryResult> Run(HybridRetriever& r, MemoryQuery q) {
    if (q.user_id.empty()) q.user_id = "lite-admin";
    auto out = r.Retrieve(ctx_, &q);
    EXPECT_TRUE(out);
    return out ? *out : std::vector<MemoryResult>{};
  }
  static std::vector<std::string> Contents(const std::vector<MemoryResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.memory.content);
    return out;
  }
  // Takes a copy and sorts it, for checks where the set of results matters and their order does
  // not.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Retriever, WithoutEmbedder) {
  auto r = NewHybridRetriever(store_);

  // An empty text, or no query at all, touches no storage.
  EXPECT_TRUE(Run(*r, {.query_text = ""}).empty());
  auto none = r->Retrieve(ctx_, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Reads adds the layer queries and the keyword searches, so 0 means neither was tried.
  EXPECT_EQ(store_->Reads(), 0);

  // Enough keyword hits: the store's order, score 1, no candidate read.
  Put("L3", "apple pie recipe", 0.1);
  // Has the highest importance of the three but lacks "pie"; the expected pair leaves it out.
  Put("L3", "apple apple", 0.9);
  Put("L3", "an apple a day, apple pie", 0.5);
  auto fast = Run(*r, {.query_text = "apple pie", .top_k = 2});
  EXPECT_EQ(Contents(fast), (std::vector<std::string>{"an apple a day, apple pie", "apple pie recipe"}));
  for (const auto& res : fast) {
    EXPECT_EQ(res.score, 1.0);
    EXPECT_EQ(res.layer, "L3");
  }
  // Candidates are read through Query. Two keyword hits already fill top_k 2, so that read is
  // skipped.
  EXPECT_EQ(store_->queries, 0);

  // topK 0 means 10.
  for (int i = 0; i < 12; ++i) Put("L4", "banana " + std::to_string(i));
  // Twelve rows match, so a result of exactly 10 shows the default limit and not a lack of data.
  EXPECT_EQ(Run(*r, {.query_text = "banana", .top_k = 0}).size(), 10u);
}

TEST_F(Retriever, SessionFilterDropsContextAndThisSessionsPreferences) {
  auto r = NewHybridRetriever(store_);
  Put("L1", "kiwi in context", 0.5, "s1");
  Put("L2", "kiwi preference here", 0.5, "s1");
  Put("L2", "kiwi preference elsewhere", 0.5, "s2");
  Put("L3", "kiwi history", 0.5, "s1");
  Put("L4", "kiwi pattern", 0.5, "s1");
  const auto got = Contents(Run(*r, {.query_text = "kiwi", .top_k = 10, .session_id = "s1"}));
  // With session s1 as the current one, the L1 row and the L2 row of s1 are gone, while L3 and L4
  // rows of the same session stay.
  EXPECT_EQ(Sorted(got), Sorted({"kiwi preference elsewhere", "kiwi history", "kiwi pattern"}));
  // Without a session id nothing is filtered, so all five rows return.
  EXPECT_EQ(Run(*r, {.query_text = "kiwi", .top_k = 10}).size(), 5u);
}

TEST_F(Retriever, KeywordHitsLeadTheWordOverlapRanking) {
  auto r = NewHybridRetriever(store_);
  // Both match two terms and lead the keyword search; the first is dropped
  // by the session filter, so fewer hits than asked remain.
  Put("L1", "alpha beta", 0.5, "s1");
  Put("L3", "alpha beta", 0.0, "s9");
  // One term only, so not a hit at topK 2, but a far higher importance.
  Put("L3", "alpha qqq", 50.0, "s9");
  const auto got = Run(*r, {.query_text = "alpha beta", .top_k = 2, .session_id = "s1"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].memory.content, "alpha beta");
  EXPECT_EQ(got[1].memory.content, "alpha qqq");
  // The second result outscores the first, so the order cannot come from the score alone: the
  // keyword hit is placed ahead of the rest.
  EXPECT_GT(got[1].score, got[0].score);
}

TEST_F(Retriever, ImportanceOneScoresATenthMore) {
  auto r = NewHybridRetriever(store_);
  store_->fail_search = true;  // word overlap over the candidates only
  Put("L3", "green tea", 0.0);
  // Same text as the row above, so both overlap the query equally and importance is the only
  // difference in score.
  Put("L3", "green tea", 1.0);
  const auto got = Run(*r, {.query_text = "green tea"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].memory.importance, 1.0);
  // Importance adds a tenth of itself as a factor: 1 + 0.1 × 1.0 = 1.1 against 1 + 0.1 × 0 = 1.
  EXPECT_DOUBLE_EQ(got[0].score, 1.1 * got[1].score);
}

class RetrieverEmbedding : public Retriever {
 protected:
  // Vectors have four numbers here, so the ones given to Fix and SaveEmbedding must have four to
  // fit.
  testing::ScriptedEmbeddings fake_{4};
};

TEST_F(RetrieverEmbedding, KeywordHitWithoutKeywordOrMeaningIsDropped) {
  fake_.Fix("你好世界", {1, 0, 0, 0});
  fake_.Fix("你好", {0, 1, 0, 0});         // cosine 0: semantic 0.5
  fake_.Fix("你好世界呀", {0, 1, 0, 0});  // whole query in the content: keyword 0.6
  Put("L3", "你好");
  Put("L3", "你好世界呀");
  auto r = NewHybridRetrieverWithEmbedder(store_, fake_.Client(), RetrievalWeights{});
  const auto got = Run(*r, {.query_text = "你好世界"});
  // Both memories have semantic 0.5, below the default minimum of 0.72. The second survives
  // because its content holds the whole query, which gives it a keyword score.
  EXPECT_EQ(Contents(got), std::vector<std::string>{"你好世界呀"});
  // fts 1 × 0.3 + semantic 0.5 × 0.5 + keyword 0.6 × 0.2, times 1.05.
  ASSERT_EQ(got.size(), 1u);
  // Put's default importance of 0.5 gives the factor 1.05, and the three parts add up to 0.67, so
  // the score is 0.7035.
  EXPECT_NEAR(got[0].score, 1.05 * (0.3 + 0.25 + 0.12), 1e-12);
}

TEST_F(RetrieverEmbedding, StoredVectorsOfTheRightLengthAreReused) {
  fake_.Fix("melon", {1, 0, 0, 0});
  fake_.Fix("melon stored", {9, 9, 9, 9});  // would score differently if sent
  fake_.Fix("melon short", {1, 0, 0, 0});
  const Memory stored = Put("L3", "melon stored");
  const Memory short_one = Put("L3", "melon short");
  ASSERT_TRUE(vectors_->SaveEmbedding(ctx_, stored.id, {1, 0, 0, 0}, "m"));
  // Two numbers do not fit a model of four, so this memory's text has to be embedded again.
  ASSERT_TRUE(vectors_->SaveEmbedding(ctx_, short_one.id, {1, 0}, "m"));

  auto r = NewHybridRetrieverWithEmbedder(store_, fake_.Client(), RetrievalWeights{});
  const auto got = Run(*r, {.query_text = "melon"});
  // The query goes out first, then only the memory without a usable vector. "melon stored" is
  // missing because its saved vector was used.
  EXPECT_EQ(fake_.Texts(), (std::vector<std::string>{"melon", "melon short"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].score, got[1].score);  // both cosine 1
  // The search's own vector is not kept.
  EXPECT_EQ(vectors_->GetEmbedding(ctx_, short_one.id).value_or(std::vector<double>{}), (std::vector<double>{1, 0}));
}

TEST_F(RetrieverEmbedding, FailedModelCallsFallBackToWordOverlap) {
  Put("L1", "plum jam", 0.5, "s1");  // a hit, dropped by the session filter
  Put("L3", "plum jam", 0.0, "s9");
  Put("L3", "plum zzz", 50.0, "s9");
  // The rows stay in place for both rounds; only the point of failure changes, first the query's
  // vector, then the vectors of the candidates.
  for (const bool fail_query : {true, false}) {
    SCOPED_TRACE(fail_query ? "query vector" : "batch");
    if (fail_query) {
      fake_.service().On(fixtures::FakeEmbeddingService::Error(500, "down"));
    } else {
      // The query is answered, the batch comes back one short.
      fake_.service().OnSequence({fixtures::JsonReply(200, fixtures::EmbeddingAnswer({"plum jam"}, {.dim = 4}, 4)),
                                  fixtures::JsonReply(200, fixtures::EmbeddingAnswer({"a"}, {.dim = 4}, 4))});
    }
    auto r = NewHybridRetrieverWithEmbedder(store_, fake_.Client(), RetrievalWeights{});
    const auto got = Run(*r, {.query_text = "plum jam", .top_k = 2, .session_id = "s1"});
    // The same order as without a model: the remaining keyword hit leads, although the other row
    // has importance 50.
    EXPECT_EQ(Contents(got), (std::vector<std::string>{"plum jam", "plum zzz"}));
  }
}

TEST(RetrieverParts, ScoresAndMerging) {
  Memory m;
  m.content = "Visit The Louvre";
  m.topic = "Travel Plans";
  m.entities = {"Paris"};
  m.actions = {"Book Tickets"};
  // A word scores by the field it is found in: content 0.6, topic 1.0, entity 1.5, action 0.8. The
  // sum is divided by the number of words, so a miss lowers it: (0.6 + 1.5 + 0) / 3 = 0.7. "par"
  // does not match the entity "Paris".
  const std::pair<std::vector<std::string>, double> cases[] = {
      {{}, 0},
      {{"louvre"}, 0.6},
      {{"travel"}, 1.0},
      {{"paris"}, 1.5},
      {{"par"}, 0},
      {{"tickets"}, 0.8},
      {{"louvre", "paris", "nothing"}, (0.6 + 1.5) / 3},
  };
  for (const auto& [words, want] : cases) EXPECT_DOUBLE_EQ(keywordScoreFourField(words, m), want);

  // Two empty texts have no words to divide by; the answer is 0.
  EXPECT_EQ(jaccardSimilarity("", ""), 0);
  // Two shared words of four distinct ones, 2 / 4. In the next case the ideographic space splits
  // words too, and the repeated "b" counts once.
  EXPECT_DOUBLE_EQ(jaccardSimilarity("a b c", "b c d"), 0.5);
  EXPECT_DOUBLE_EQ(jaccardSimilarity("a\u3000b", "a b b"), 1.0);

  Memory a{.id = "1", .layer = "L3", .content = "x"};
  Memory b{.layer = "L3", .content = "x"};
  Memory c{.layer = "L4", .content = "x"};
  Memory b2 = b;
  // Without an id the key is layer, NUL, content. The length 4 is given because a plain literal
  // would stop at the NUL.
  EXPECT_EQ(candidateKey(b), std::string("L3\0x", 4));
  const auto merged = mergeCandidates({&a, &b, &b}, {&a, &b2, &c});
  // The first list is kept as it is, its repeated b included. From the second list a and b2 are
  // dropped, b2 by its equal key despite its other address, and c is added.
  EXPECT_EQ(merged, (std::vector<const Memory*>{&a, &b, &b, &c}));
}

}  // namespace
}  // namespace tovarin::memory
