// Related-session search over a fake store and a counting embedder: the
// title-vector cache, scores, the result limit and short batch answers.
#include "chat/session_search.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace tovarin::chat {
namespace {

// Stands in for the database. ListByUser is the method with behaviour: it answers with rows
// whatever limit and offset it is given, so a test sets rows directly and any shortening of the
// result has to happen in the service.
class FakeSessions final : public storage::SessionStore {
 public:
  Status Create(const Context&, storage::Session*) override { return {}; }
  Status Delete(const Context&, const std::string&) override { return {}; }
  Result<std::optional<storage::Session>> FindByID(const Context&, const std::string&) override {
    return std::optional<storage::Session>();
  }
  Result<std::vector<storage::Session>> ListByTenant(const Context&, const std::string&, int64_t, int64_t) override {
    return std::vector<storage::Session>{};
  }
  Result<std::vector<storage::Session>> ListByUser(const Context&, const std::string& user, int64_t limit,
                                                   int64_t offset) override {
    // Recorded before the failure check, so the arguments are kept for a failing call too.
    last_user = user, last_limit = limit, last_offset = offset;
    if (fail) return Fail("db down");
    return rows;
  }
  Status UpdateTitle(const Context&, const std::string&, const std::string&) override { return {}; }
  std::vector<storage::Session> rows;
  bool fail = false;
  std::string last_user;
  // The offset starts at -1 so that an expected 0 shows that a call really passed it.
  int64_t last_limit = 0, last_offset = -1;
};

// Vectors by text; counts the texts it embeds. short_by drops that many
// vectors from the end of a batch answer.
class CountingEmbedder final : public llm::EmbeddingClient {
 public:
  int Dimensions() const override { return 2; }
  std::string ModelName() const override { return "fake-embed"; }
  // The query text is counted here but not added to embedded, which therefore lists the batch
  // texts alone.
  Result<std::vector<double>> GenerateEmbedding(const Context&, const std::string& text) override {
    std::lock_guard lock(mu);
    ++queries;
    return vec(text);
  }
  Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context&,
                                                              const std::vector<std::string>& texts) override {
    std::lock_guard lock(mu);
    ++batches;
    if (fail_batch) return Fail("embed down");
    std::vector<std::vector<double>> out;
    for (const auto& t : texts) {
      // A text is recorded even when short_by later drops its vector; a batch failed by fail_batch
      // returns earlier and records nothing.
      embedded.push_back(t);
      out.push_back(vec(t));
    }
    // Three texts with short_by 1 give two vectors. The comparison comes first because size_t
    // would wrap below zero if short_by exceeded the batch size.
    out.resize(out.size() > short_by ? out.size() - short_by : 0);
    return out;
  }
  // Takes no lock itself: both callers already hold mu, and std::mutex cannot be locked twice by
  // one thread. An unlisted text gets {1, 0}.
  std::vector<double> vec(const std::string& t) const {
    auto it = vectors.find(t);
    return it == vectors.end() ? std::vector<double>{1, 0} : it->second;
  }
  std::mutex mu;
  std::map<std::string, std::vector<double>> vectors;
  std::vector<std::string> embedded;
  int queries = 0, batches = 0;
  size_t short_by = 0;
  bool fail_batch = false;
};

storage::Session Conv(std::string id, std::string title, std::string summary = "") {
  storage::Session s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.summary = std::move(summary);
  return s;
}

class SessionSearchTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSessions> store = std::make_shared<FakeSessions>();
  std::shared_ptr<CountingEmbedder> emb = std::make_shared<CountingEmbedder>();
  // Declared after store and emb because members are initialised in declaration order. GoogleTest
  // builds a new fixture for each test, so no cached titles carry over. The 200 is the limit the
  // store is expected to receive.
  std::shared_ptr<SessionSearchService> svc = NewSessionSearchService(store, emb, 200);

  std::map<std::string, double> Scores(const handler::SessionSearchResults& rs) {
    std::map<std::string, double> out;
    for (const auto& r : rs) out[r->Session->id] = r->Similarity;
    return out;
  }
};

TEST_F(SessionSearchTest, ScoresAndTitleCache) {
  // Against the query {1, 0}, "same" has cosine 1 despite its double length, and "opposite" has
  // -1. The other two have no usable cosine: one is all zeros, the other has three numbers instead
  // of two.
  emb->vectors = {{"query", {1, 0}}, {"same", {2, 0}},      {"opposite", {-1, 0}},
                  {"zero", {0, 0}},  {"short", {1, 0, 0}}};
  store->rows = {Conv("c1", "same", "关于同一件事"), Conv("c2", "opposite"), Conv("c3", "zero"),
                 Conv("c4", "short"), Conv("c5", "")};
  auto first = svc->Search(Context(), "u1", "query", 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(store->last_user, "u1");
  EXPECT_EQ(store->last_limit, 200);
  EXPECT_EQ(store->last_offset, 0);
  // The untitled c5 is embedded under a placeholder title. That text is not in vectors, so it gets
  // {1, 0}, the query's own direction.
  EXPECT_EQ(emb->embedded, (std::vector<std::string>{"same", "opposite", "zero", "short", "未命名会话"}));
  auto scores = Scores(*first);
  // The expected values fit (cosine + 1) / 2: 1 becomes 1.0 and -1 becomes 0.0, while a title that
  // cannot be compared lands on the midpoint 0.5.
  EXPECT_DOUBLE_EQ(scores["c1"], 1.0);
  EXPECT_DOUBLE_EQ(scores["c2"], 0.0);
  EXPECT_DOUBLE_EQ(scores["c3"], 0.5);  // no magnitude
  EXPECT_DOUBLE_EQ(scores["c4"], 0.5);  // another length
  // c5 points the same way as the query too, yet c1, earlier in the store's rows, is expected
  // first.
  EXPECT_EQ((*first)[0]->Session->id, "c1");
  EXPECT_EQ((*first)[0]->Summary, "关于同一件事");
  EXPECT_EQ(first->back()->Session->id, "c2");
  for (const auto& r : *first) {
    if (r->Session->id == "c2") {
      EXPECT_EQ(r->Summary, "opposite");  // the title stands in
    }
    if (r->Session->id == "c5") {
      // With neither summary nor title the summary stays empty; the placeholder used for embedding
      // does not show up here.
      EXPECT_EQ(r->Summary, "");
    }
  }

  // Unchanged titles: only the query is embedded; a renamed one again.
  store->rows[1].title = "renamed";
  ASSERT_TRUE(svc->Search(Context(), "u1", "query", 10));
  // One query embedding per search, two so far; the query vector is not expected to come from a
  // cache.
  EXPECT_EQ(emb->queries, 2);
  EXPECT_EQ(emb->batches, 2);
  EXPECT_EQ(emb->embedded.back(), "renamed");
  // Five titles from the first search plus the renamed one.
  EXPECT_EQ(emb->embedded.size(), 6u);
  ASSERT_TRUE(svc->Search(Context(), "u1", "query", 10));
  // With all titles cached the third search makes no batch call at all, not even an empty one.
  EXPECT_EQ(emb->batches, 2);
}

TEST_F(SessionSearchTest, LimitsAndEmptyInputs) {
  // Eight rows, more than the default of five, so that both the default and an explicit limit
  // visibly cut the list.
  for (int i = 0; i < 8; ++i) store->rows.push_back(Conv("c" + std::to_string(i), "t" + std::to_string(i)));
  EXPECT_EQ(svc->Search(Context(), "u1", "q", 0)->size(), 5u);
  EXPECT_EQ(svc->Search(Context(), "u1", "q", -3)->size(), 5u);
  EXPECT_EQ(svc->Search(Context(), "u1", "q", 2)->size(), 2u);
  // Taken after three normal searches. An empty user, an empty query and a missing embedder must
  // each return an empty result without raising this count.
  const int queries = emb->queries;
  EXPECT_TRUE(svc->Search(Context(), "", "q", 3)->empty());
  EXPECT_TRUE(svc->Search(Context(), "u1", "", 3)->empty());
  EXPECT_TRUE(NewSessionSearchService(store, nullptr, 200)->Search(Context(), "u1", "q", 3)->empty());
  EXPECT_EQ(emb->queries, queries);
  store->rows.clear();
  EXPECT_TRUE(svc->Search(Context(), "u1", "q", 3)->empty());
}

TEST_F(SessionSearchTest, ErrorsAndShortBatches) {
  store->rows = {Conv("a", "A"), Conv("b", "B"), Conv("c", "C")};
  emb->vectors = {{"q", {0, 1}}, {"A", {0, 1}}, {"B", {0, 1}}, {"C", {0, 1}}};
  store->fail = true;
  EXPECT_EQ(svc->Search(Context(), "u", "q", 3).error().message(), "db down");
  store->fail = false;
  emb->fail_batch = true;
  // The failed batch must leave nothing cached, since the next search is expected to get vectors
  // for a and b.
  EXPECT_EQ(svc->Search(Context(), "u", "q", 3).error().message(), "embed down");
  emb->fail_batch = false;

  // Two vectors for three titles: the third scores as without one and is
  // not cached, so the next search asks for it again.
  emb->short_by = 1;
  auto rs = svc->Search(Context(), "u", "q", 3);
  ASSERT_TRUE(rs);
  auto scores = Scores(*rs);
  EXPECT_DOUBLE_EQ(scores["a"], 1.0);
  EXPECT_DOUBLE_EQ(scores["b"], 1.0);
  EXPECT_DOUBLE_EQ(scores["c"], 0.5);
  emb->short_by = 0;
  // Cleared because the short batch has already recorded A, B and C; what follows is then the
  // retry alone.
  emb->embedded.clear();
  ASSERT_TRUE(svc->Search(Context(), "u", "q", 3));
  EXPECT_EQ(emb->embedded, (std::vector<std::string>{"C"}));
}

}  // namespace
}  // namespace tovarin::chat
