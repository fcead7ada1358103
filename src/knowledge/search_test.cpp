/*
 * Checks the chunk search from its small helpers up to whole searches over a scratch database. The
 * helper tests are tables of input and expected result. The search tests share one fixture: Seed
 * writes a document and its chunks through the real repository, Run searches them as tenant t1,
 * and Contents reduces the hits to their texts in rank order. Seeding has to come before the
 * search, since the candidates are read from the database. Scripted embeddings take the place of
 * the embedding service, so the vector part of a score can be worked out by hand.
 */
#include "knowledge/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "common/env.hpp"
#include "knowledge/testing.hpp"
#include "memory/testing.hpp"

namespace tovarin::knowledge {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Both bounds count as valid: "0" and "1" are taken as they are. Everything refused gives 0.5 and
// not the nearest bound, so "1.5" does not become 1. The case with U+3000 and U+00A0 fails if only
// ASCII white space is trimmed.
TEST(MinScoreFromEnv, ReadsZeroToOneElseHalf) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 0.5}, {"", 0.5},      {" 0.3 ", 0.3},   {"\u3000" "0.3\u00a0", 0.3}, {"1", 1},
      {"0", 0},            {"1.5", 0.5},   {"-0.1", 0.5},    {"abc", 0.5},                {"NaN", 0.5},
      {"inf", 0.5},        {"0.3x", 0.5},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("TOVARIN_KNOWLEDGE_MIN_SCORE", value);
    EXPECT_EQ(MinScoreFromEnv(), want) << (value ? *value : "(unset)");
  }
}

TEST(Tokenize, LettersDigitsAndIdeographs) {
  // The bad-byte literal is written in two pieces because a \x escape takes in every hex digit
  // after it, and c and d are hex digits.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello, World 2024!", {"hello", "world", "2024"}},
      {"GPT-4o模型", {"gpt", "4o", "模", "型"}},
      {"数据库", {"数", "据", "库"}},
      {"abc123def", {"abc123def"}},
      {"ÜBER Straße", {"über", "straße"}},
      {"x²y", {"x", "y"}},                  // a superscript is no decimal digit
      {"v١٢", {"v١٢"}},                     // decimal digits above U+00FF join
      {"カタカナ한국어", {"カタカナ한국어"}},  // kana and Hangul run like letters
      {"ab\xff" "cd", {"ab", "cd"}},        // a bad byte separates
      {"e\u0301t", {"e", "t"}},             // a combining mark separates
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokenize(text), want) << text;
}

// For "Kubernetes pod" only "kubernetes" is looked for, as "pod" has three characters; that is why
// "a pod of kube" fails. Queries with no token of four characters give false even against
// identical text: "数据库设计" becomes five tokens of one character each.
TEST(ExactTokenHit, TestsOnlyLongTokens) {
  EXPECT_TRUE(exactTokenHit(tokenize("Kubernetes pod"), "Deploying KUBERNETES clusters"));
  EXPECT_TRUE(exactTokenHit(tokenize("Kubernetes pod"), "minikubernetesx"));  // a substring is enough
  EXPECT_FALSE(exactTokenHit(tokenize("Kubernetes pod"), "a pod of kube"));
  EXPECT_FALSE(exactTokenHit(tokenize("a b c"), "a b c"));
  EXPECT_FALSE(exactTokenHit(tokenize("数据库设计"), "数据库设计"));
  EXPECT_FALSE(exactTokenHit(tokenize("kubernetes"), ""));
}

// Every search made through Run uses the weights 0.7 for vectors and 0.3 for keywords, and the
// expected numbers in the tests below depend on them.
class HybridSearchTest : public testing::KnowledgeDB {
 protected:
  // Stores one chunk per text (with its vector when given) under the tenant.
  void Seed(const std::vector<std::pair<std::string, std::vector<double>>>& chunks, const std::string& tenant = "t1") {
    const Context ctx = For(tenant);
    // The counter gives each document its own content ("d0", "d1"), so two Seed calls in one test
    // never store the same document text.
    Document doc{.title = "d", .content = "d" + std::to_string(seeded_++), .tenant_id = tenant};
    auto saved = repo_->SaveDocument(ctx, &doc);
    ASSERT_TRUE(saved);
    // Sized in full before any address is taken: growing the vector inside the loop would leave
    // the pointers in ptrs dangling.
    std::vector<Chunk> rows(chunks.size());
    std::vector<Chunk*> ptrs;
    for (size_t i = 0; i < chunks.size(); ++i) {
      rows[i].tenant_id = tenant;
      rows[i].document_id = saved->id;
      rows[i].content = chunks[i].first;
      rows[i].embedding = chunks[i].second;
      ptrs.push_back(&rows[i]);
    }
    ASSERT_TRUE(repo_->SaveChunks(ctx, ptrs));
  }

  // Passes the repository itself, so these searches take the streaming path. Without an embedder
  // the vector part is 0 and a score cannot reach 0.3.
  Result<std::vector<ChunkScore>> Run(const std::string& query, double min_score, int64_t k = 10,
                                      std::shared_ptr<EmbeddingProvider> embedder = nullptr) {
    return NewSearcherWithPersistence(repo_, std::move(embedder), min_score)->Search(For("t1"), query, k, 0.7, 0.3);
  }

  static std::vector<std::string> Contents(const std::vector<ChunkScore>& scores) {
    std::vector<std::string> out;
    for (const auto& s : scores) out.push_back(s.chunk->content);
    return out;
  }

  int seeded_ = 0;
};

TEST_F(HybridSearchTest, WithoutEmbedderOnlyExactHitsPassTheDefaultMinimum) {
  Seed({{"Kubernetes pod guide", {}},
        {"how KUBERNETES schedules", {}},
        {"docker compose only", {}},
        {"数据库设计", {}}});
  Seed({{"kubernetes of another tenant", {}}}, "t2");
  // Scores stay under 0.3, so at a minimum of 0.5 a chunk gets through only by holding
  // "kubernetes" literally. Tenant t2's chunk holds it too and must still be missing.
  auto hits = Run("kubernetes", 0.5);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_THAT(Contents(*hits), UnorderedElementsAre("Kubernetes pod guide", "how KUBERNETES schedules"));
  for (const auto& h : *hits) {
    EXPECT_EQ(h.vector_score, 0);
    EXPECT_GT(h.keyword_score, 0);
    EXPECT_LT(h.score, 0.3);  // the keyword part alone stays below its weight
  }
  // Three tokens of one character cannot make an exact hit, so nothing saves the matching chunk
  // from the minimum.
  auto chinese = Run("数据库", 0.5);
  ASSERT_TRUE(chinese);
  EXPECT_TRUE(chinese->empty());
  // Under a low minimum the Chinese chunk comes back on its keywords.
  auto loose = Run("数据库", 0.01);
  ASSERT_TRUE(loose);
  EXPECT_THAT(Contents(*loose), ElementsAre("数据库设计"));
}

TEST_F(HybridSearchTest, ScoresAreThoseOfTheFormulaOnEveryPath) {
  memory::testing::ScriptedEmbeddings svc(3);
  svc.Fix("apple pie recipe", {1, 0, 0});
  const std::vector<std::pair<std::string, std::vector<double>>> chunks = {
      {"apple pie with apple slices", {0.9, 0.1, 0}},
      {"a recipe for pie", {0, 1, 0}},
      {"nothing shared here at all", {0.2, 0.2, 0.9}},
      {"apple", {}},
      {"Apple strudel recipe, a longer text about baking apple desserts", {1, 2}},
      {"ÜBER-APPLE Straße: \xff pie 数据", {0.5, 0.5, 0.5}},
  };
  Seed(chunks);
  const std::string query = "apple pie recipe";
  // A minimum of 0 and room for ten hits keep all six chunks, including those with a missing
  // vector or one of another length.
  auto streamed = Run(query, 0, 10, svc.Client());
  ASSERT_TRUE(streamed) << streamed.error().message();
  ASSERT_EQ(streamed->size(), chunks.size());

  // The same through a port that hands over whole records.
  auto forwarding = std::make_shared<testing::ForwardingPersistence>(repo_);
  auto listed = NewSearcherWithPersistence(forwarding, svc.Client(), 0)->Search(For("t1"), query, 10, 0.7, 0.3);
  ASSERT_TRUE(listed);

  std::vector<Chunk> all;
  double total = 0;
  for (const auto& [text, vec] : chunks) {
    all.push_back(Chunk{.content = text, .embedding = vec});
    total += static_cast<double>(text.size());
  }
  const auto tokens = tokenize(query);
  const std::vector<double> qv = {1, 0, 0};
  // Keyed by text, so the seeded texts must differ from each other.
  std::map<std::string, double> want;
  for (const auto& c : all) {
    const double kw = bm25Score(tokens, c, all, total / static_cast<double>(all.size()));
    // No vector gives 0, while a vector of another length has cosine 0 and so gives (1 + 0) / 2 =
    // 0.5, worth 0.35 after weighting.
    const double vp = c.embedding.empty() ? 0 : (1 + cosineSimilarity(qv, c.embedding)) / 2;
    want[c.content] = vp * 0.7 + (kw > 0 ? kw / (1 + kw) : 0) * 0.3;
  }
  for (const auto* got : {&*streamed, &*listed}) {
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& s = (*got)[i];
      // Exact equality, not a tolerance: a change in the order of the floating-point sums on
      // either path can fail here.
      EXPECT_EQ(s.score, want[s.chunk->content]) << s.chunk->content;
      if (i > 0) {
        EXPECT_GE((*got)[i - 1].score, s.score);
      }
    }
  }
  EXPECT_EQ(Contents(*streamed)[0], "apple pie with apple slices");
  // A hit carries what the listing gives: id, document, tenant, text, vector.
  const auto& best = (*streamed)[0].chunk;
  EXPECT_FALSE(best->id.empty());
  EXPECT_FALSE(best->document_id.empty());
  EXPECT_EQ(best->tenant_id, "t1");
  EXPECT_EQ(best->embedding, (std::vector<double>{0.9, 0.1, 0}));
}

TEST_F(HybridSearchTest, VectorPartEdgeCases) {
  memory::testing::ScriptedEmbeddings svc(2);
  svc.Fix("zebra", {1, 0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Seed({{"orthogonal", {0, 1}},
        {"other length", {1, 0, 0}},
        {"zero vector", {0, 0}},
        {"not a number", {nan, 1}},
        {"same direction", {2, 0}}});
  auto all = Run("zebra", 0, 10, svc.Client());
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, ChunkScore> by;
  for (const auto& s : *all) by[s.chunk->content] = s;
  // All three have cosine 0, which maps to 0.5 and gives 0.5 * 0.7 = 0.35 with no keyword match.
  for (const char* c : {"orthogonal", "other length", "zero vector"}) {
    EXPECT_DOUBLE_EQ(by[c].score, 0.35) << c;
    EXPECT_EQ(by[c].vector_score, 0) << c;
  }
  EXPECT_DOUBLE_EQ(by["same direction"].score, 0.7);
  // NaN is kept (it is not below the minimum) and ranked last.
  EXPECT_TRUE(std::isnan(all->back().score));
  EXPECT_EQ(all->front().chunk->content, "same direction");

  // The 0.35 chunks now drop out. NaN stays because NaN < 0.5 is false.
  auto strict = Run("zebra", 0.5, 10, svc.Client());
  ASSERT_TRUE(strict);
  EXPECT_THAT(Contents(*strict), ElementsAre("same direction", "not a number"));
}

// "alpha" has five characters, so its three chunks are exact hits and stay whatever their score;
// "unrelated" scores 0 and goes. Two occurrences outweigh the greater length (16 bytes against
// 10), and with one occurrence each the 10-byte text beats the 22-byte one.
TEST_F(HybridSearchTest, KeywordOrderFollowsTermCountThenLength) {
  Seed({{"alpha beta", {}}, {"alpha alpha beta", {}}, {"alpha beta gamma delta", {}}, {"unrelated", {}}});
  auto hits = Run("alpha", 0.01);
  ASSERT_TRUE(hits);
  EXPECT_THAT(Contents(*hits), ElementsAre("alpha alpha beta", "alpha beta", "alpha beta gamma delta"));
}

TEST_F(HybridSearchTest, TopKAndEmptyCases) {
  std::vector<std::pair<std::string, std::vector<double>>> many;
  for (int i = 0; i < 12; ++i) many.push_back({"word " + std::string(static_cast<size_t>(i + 1), 'x'), {}});
  Seed(many);
  auto three = Run("word", 0, 3);
  ASSERT_TRUE(three);
  EXPECT_THAT(Contents(*three), ElementsAre("word x", "word xx", "word xxx"));  // shortest first
  // A top_k of 0 means 10, so two of the twelve matches are cut.
  auto dflt = Run("word", 0, 0);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->size(), 10u);

  memory::testing::ScriptedEmbeddings svc(2);
  auto empty_query = Run("", 0, 10, svc.Client());
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->empty());
  // An empty query must return before the embedding service is called; the same holds below for a
  // tenant without chunks.
  EXPECT_EQ(svc.service().Hits(), 0);

  auto other = NewSearcherWithPersistence(repo_, svc.Client(), 0)->Search(For("t9"), "word", 10, 0.7, 0.3);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(svc.service().Hits(), 0);

  // A missing tenant is an error, not an empty result.
  auto no_tenant = NewSearcherWithPersistence(repo_, nullptr, 0)->Search(Context(), "word", 10, 0.7, 0.3);
  ASSERT_FALSE(no_tenant);
  EXPECT_THAT(no_tenant.error().message(), ::testing::HasSubstr("GetAllChunks: ctx 中缺少 tenant_id"));
}

// The repository's row scan and row read, which the search stands on.
TEST_F(HybridSearchTest, RowScanStaysWithinTheTenant) {
  Seed({{"mine one", {1, 2}}, {"mine two", {}}});
  Seed({{"theirs", {}}}, "t2");
  std::map<std::string, int64_t> rows;
  ASSERT_TRUE(repo_->ForEachChunk(For("t1"), [&](const storage::KnowledgeRepository::ChunkRowView& r) {
    rows[std::string(r.content)] = r.row;
    return true;
  }));
  ASSERT_EQ(rows.size(), 2u);
  int64_t theirs = 0;
  ASSERT_TRUE(repo_->ForEachChunk(For("t2"), [&](const storage::KnowledgeRepository::ChunkRowView& r) {
    theirs = r.row;
    return true;
  }));
  // The answer has one entry per requested row, in request order; a row of another tenant leaves
  // an empty entry instead of shifting the rest.
  auto read = repo_->GetChunksByRows(For("t1"), {rows["mine one"], theirs, rows["mine two"]});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  ASSERT_TRUE((*read)[0]);
  EXPECT_EQ((*read)[0]->content, "mine one");
  EXPECT_EQ((*read)[0]->embedding, (std::vector<double>{1, 2}));
  EXPECT_FALSE((*read)[1]);  // another tenant's row
  ASSERT_TRUE((*read)[2]);
  EXPECT_TRUE((*read)[2]->embedding.empty());
  EXPECT_FALSE(repo_->ForEachChunk(Context(), [](const auto&) { return true; }));
  EXPECT_FALSE(repo_->GetChunksByRows(Context(), {1}));
}

TEST_F(HybridSearchTest, FailedQueryEmbeddingFallsBackToKeywords) {
  memory::testing::ScriptedEmbeddings svc(2);
  svc.service().On(fixtures::FakeEmbeddingService::Error(500, "down"));
  Seed({{"kubernetes notes", {1, 0}}, {"other", {1, 0}}});
  // The service's error does not fail the search. "kubernetes notes" passes 0.5 as an exact hit,
  // and its stored vector counts for nothing without a query vector.
  auto hits = Run("kubernetes", 0.5, 10, svc.Client());
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_THAT(Contents(*hits), ElementsAre("kubernetes notes"));
  EXPECT_EQ((*hits)[0].vector_score, 0);
}

TEST_F(HybridSearchTest, BadBytesAreTokenizedAndSentReplaced) {
  memory::testing::ScriptedEmbeddings svc(2);
  Seed({{"caf\xe9 menu", {1, 0}}});
  auto hits = Run("menu \xff", 0, 10, svc.Client());
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_GT((*hits)[0].keyword_score, 0);
  // The byte ff goes out as EF BF BD, the UTF-8 form of U+FFFD, so the service receives valid
  // text.
  EXPECT_THAT(svc.Texts(), ElementsAre("menu \xef\xbf\xbd"));
}

}  // namespace
}  // namespace tovarin::knowledge
