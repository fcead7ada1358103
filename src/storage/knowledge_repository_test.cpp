#include "storage/knowledge_repository.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/tenant/tenant.hpp"
#include "storage/test_support.hpp"
#include "storage/vectors.hpp"

namespace tovarin::storage {
namespace {

template <class T>
Status Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// A knowledge call: the tenant in the knowledge key space, an account in
// the token's.
Context Tenant(const std::string& tenant, const std::string& account = "") {
  Context ctx = middleware::WithIdentity(Context(), "u1", "", "user", "j", account);
  return tenant.empty() ? ctx : tenant::WithTenant(ctx, tenant);
}

class Knowledge : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewKnowledgeRepository(db_, logging::NewCaptureLogger(capture_));
  }

  Document SaveDoc(const Context& ctx, const std::string& tenant, const std::string& title,
                   const std::string& content) {
    Document d{.title = title,
               .content = content,
               .source = "upload",
               .content_hash = SHA256Hex(content),
               .tenant_id = tenant};
    auto saved = repo_->SaveDocument(ctx, &d);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : Document{};
  }

  // The search from memory gives what the scan of the table gives: the
  // same scores to the bit, in the same order, with equal scores (zero
  // vectors, NaN, copies) grouped alike.
  void ExpectSameAsScan(const std::vector<double>& query, int64_t top_k) {
    auto cached = repo_->SearchSimilar(Tenant("t1"), query, top_k);
    auto streamed = repo_->SearchSimilarStreaming(Tenant("t1"), query, top_k);
    ASSERT_TRUE(cached && streamed);
    ASSERT_EQ(cached->size(), streamed->size());
    // Scores bit for bit; ids compared within each run of equal scores.
    std::map<uint64_t, std::multiset<std::string>> by_score_cached, by_score_streamed;
    for (size_t i = 0; i < cached->size(); ++i) {
      const auto& c = (*cached)[i];
      const auto& s = (*streamed)[i];
      uint64_t cb, sb;
      std::memcpy(&cb, &c.score, 8);
      std::memcpy(&sb, &s.score, 8);
      ASSERT_EQ(cb, sb) << "rank " << i;
      by_score_cached[cb].insert(c.chunk->id + "|" + c.chunk->document_id + "|" + c.chunk->content + "|" +
                                 Dump(ToJson(c.chunk->embedding)));
      by_score_streamed[sb].insert(s.chunk->id + "|" + s.chunk->document_id + "|" + s.chunk->content + "|" +
                                   Dump(ToJson(s.chunk->embedding)));
      EXPECT_EQ(c.chunk->tenant_id, "t1");
    }
    // Where the list is cut, the last run of equal scores may be cut
    // anywhere: its members are not compared.
    if (!cached->empty() && static_cast<int64_t>(cached->size()) == top_k) {
      uint64_t last;
      std::memcpy(&last, &cached->back().score, 8);
      by_score_cached.erase(last);
      by_score_streamed.erase(last);
    }
    EXPECT_EQ(by_score_cached, by_score_streamed);
  }

  // Chunks of one document with the given vectors.
  Status SaveVectors(const Context& ctx, const std::string& tenant, const std::string& doc,
                     const std::vector<std::vector<double>>& vectors, std::vector<Chunk>* out = nullptr) {
    std::vector<Chunk> chunks(vectors.size());
    std::vector<Chunk*> ptrs;
    for (size_t i = 0; i < vectors.size(); ++i) {
      chunks[i].tenant_id = tenant;
      chunks[i].document_id = doc;
      chunks[i].content = "chunk " + std::to_string(i);
      chunks[i].embedding = vectors[i];
      ptrs.push_back(&chunks[i]);
    }
    auto st = repo_->SaveChunks(ctx, ptrs);
    if (out) *out = std::move(chunks);
    return st;
  }

  int64_t Count(const std::string& sql, const Args& args = {}) { return db_->QueryInt(Context(), sql, args).value(); }

  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<KnowledgeRepository> repo_;
};

TEST_F(Knowledge, ChunksAreStoredAllOrNoneWithTheirVectors) {
  const Context ctx = Tenant("t1", "acc");
  std::vector<std::vector<double>> vectors(250, {0.5, 1.5, -2.0});
  vectors[7].clear();  // no vector: stays NULL
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SaveVectors(ctx, "t1", "doc", vectors, &chunks));
  EXPECT_EQ(chunks[0].id.size(), 36u);     // written back
  EXPECT_EQ(chunks[0].account_id, "acc");  // the call's account
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks"), 250);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE embedding IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE id = ? AND embedding IS NULL", {chunks[7].id}), 1);
  auto all = repo_->GetAllChunks(ctx);
  ASSERT_TRUE(all && all->size() == 250);
  int with_vector = 0;
  for (const auto& c : *all) {
    EXPECT_EQ(c.tenant_id, "t1");
    if (!c.embedding.empty()) {
      EXPECT_EQ(c.embedding, (std::vector<double>{0.5, 1.5, -2.0}));
      ++with_vector;
    }
  }
  EXPECT_EQ(with_vector, 249);

  // A row that fails in the last batch takes the earlier batches with it.
  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TRIGGER knowledge.no_bad_chunks BEFORE INSERT ON chunks WHEN NEW.content = 'chunk 240' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = SaveVectors(ctx, "t1", "doc2", std::vector<std::vector<double>>(250, {1.0}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(HasPrefix(failed.error().message(), "保存分块失败: ")) << failed.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE document_id = 'doc2'"), 0);

  // Only missing entries: nothing stored, no error.
  EXPECT_TRUE(repo_->SaveChunks(ctx, {nullptr, nullptr}));
  EXPECT_TRUE(repo_->SaveChunks(ctx, {}));
}

TEST_F(Knowledge, VectorsAreEightLittleEndianBytesPerNumber) {
  EXPECT_EQ(EncodeVector({1.0, -2.5}), std::string("\0\0\0\0\0\0\xF0\x3F\0\0\0\0\0\0\x04\xC0", 16));
  EXPECT_EQ(DecodeVector(EncodeVector({1.0, -2.5})), (std::vector<double>{1.0, -2.5}));
  EXPECT_TRUE(DecodeVector(std::string(12, '\x01')).empty());
  EXPECT_TRUE(DecodeVector("").empty());

  const Context ctx = Tenant("t1");
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SaveVectors(ctx, "t1", "doc", {{1.0, -2.5}}, &chunks));
  auto hex = db_->QueryRow(Context(), "SELECT hex(embedding) FROM knowledge.chunks");
  EXPECT_EQ((*hex)->Text(size_t{0}), "000000000000F03F00000000000004C0");

  ASSERT_TRUE(db_->Exec(Context(), "UPDATE knowledge.chunks SET embedding = ?", {Blob{std::string(12, '\x01')}}));
  auto all = repo_->GetAllChunks(ctx);
  ASSERT_TRUE(all && all->size() == 1);
  EXPECT_TRUE((*all)[0].embedding.empty());
  auto with = repo_->GetChunksByDocumentWithEmbedding(Context(), "doc");
  ASSERT_TRUE(with && with->size() == 1);
  EXPECT_TRUE((*with)[0].embedding.empty());
  EXPECT_EQ((*with)[0].content, "chunk 0");
}

TEST_F(Knowledge, SearchSimilarRanksTheTenantsChunksOfTheQueryLength) {
  const Context ctx = Tenant("t1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> query = {1, 2, 3};
  // Chunk i has vector vectors[i]; the ones that must not be candidates
  // come with other lengths.
  const std::vector<std::vector<double>> vectors = {
      {1, 2, 3},           // 0: same direction
      {-1, -2, -3},        // 1: opposite
      {0, 0, 0},           // 2: no magnitude: 0
      {nan, 1, 1},         // 3: NaN: last
      {3, 2, 1},           // 4
      {1, 2, 3, 4},        // 5: another length
      {},                  // 6: no vector
      {inf, 0, 0},         // 7: NaN as well
      {0.5, 1.0, 1.4999},  // 8: nearly the same direction
  };
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SaveVectors(ctx, "t1", "doc", vectors, &chunks));
  ASSERT_TRUE(SaveVectors(Tenant("t2"), "t2", "other", {{1, 2, 3}}));  // another tenant

  auto hits = repo_->SearchSimilar(ctx, query, 0);
  ASSERT_TRUE(hits);
  std::vector<std::string> order;
  for (const auto& h : *hits) order.push_back(h.chunk->content);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"chunk 0", "chunk 8", "chunk 4", "chunk 2", "chunk 1"}));
  EXPECT_TRUE(std::isnan((*hits)[5].score) && std::isnan((*hits)[6].score));
  for (const auto& h : *hits) {
    // The scores are exactly the cosine of the decoded vectors.
    const auto& v = vectors[std::stoul(h.chunk->content.substr(6))];
    const double want = CosineSim(query, v);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(h.score));
    } else {
      EXPECT_EQ(h.score, want) << h.chunk->content;
    }
    EXPECT_EQ(h.chunk->embedding.size(), 3u);
    EXPECT_EQ(h.chunk->tenant_id, "t1");
    EXPECT_EQ(h.chunk->document_id, "doc");
    EXPECT_FALSE(h.document);
  }
  EXPECT_EQ((*hits)[3].score, 0);

  auto top2 = repo_->SearchSimilar(ctx, query, 2);
  ASSERT_TRUE(top2 && top2->size() == 2);
  EXPECT_EQ((*top2)[0].chunk->content, "chunk 0");
  EXPECT_EQ((*top2)[1].chunk->content, "chunk 8");
  EXPECT_TRUE(repo_->SearchSimilar(ctx, {}, 5)->empty());
  const Json j = ToJson((*top2)[0]);
  EXPECT_TRUE(j["document"].is_null());
  EXPECT_FALSE(j["chunk"].contains("account_id"));
}

TEST_F(Knowledge, SearchSimilarKeepsTheBestTenOfMany) {
  const Context ctx = Tenant("t1");
  // Chunk i points at angle i degrees from the query: smaller is better.
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 40; ++i) {
    const double a = (39 - i) * M_PI / 180;  // saved worst first
    vectors.push_back({std::cos(a), std::sin(a)});
  }
  ASSERT_TRUE(SaveVectors(ctx, "t1", "doc", vectors));
  auto hits = repo_->SearchSimilar(ctx, {1, 0}, -1);
  ASSERT_TRUE(hits && hits->size() == 10);
  for (size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].chunk->content, "chunk " + std::to_string(39 - i));
}

TEST_F(Knowledge, SearchSimilarWithoutATenantIsEmptyWithAWarning) {
  ASSERT_TRUE(SaveVectors(Tenant("t1"), "t1", "doc", {{1, 0}}));
  // The token's tenant is another key space: it does not count here.
  const Context token_only = middleware::WithIdentity(Context(), "u1", "t1", "user", "j", "");
  auto hits = repo_->SearchSimilar(token_only, {1, 0}, 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(capture_->Find({"lite 语义搜索读取分块失败，降级为空结果", "GetAllChunks: ctx 中缺少 tenant_id"}).size(),
            1u);
  auto all = repo_->GetAllChunks(token_only);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "GetAllChunks: ctx 中缺少 tenant_id（防跨租户数据泄漏）");

  ASSERT_TRUE(db_->Close());
  capture_->Clear();
  EXPECT_TRUE(repo_->SearchSimilar(Tenant("t1"), {1, 0}, 5)->empty());
  EXPECT_EQ(capture_->Find({"lite 语义搜索读取分块失败，降级为空结果", "查询全部分块失败"}).size(), 1u);
}

// The search from vectors held in memory gives exactly what the scan of the
// table gives: the same scores to the bit, in the same order, with equal
// scores (zero vectors, NaN) grouped alike; and it follows every change.
TEST_F(Knowledge, SearchSimilarFromMemoryMatchesTheScanOfTheTable) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_int_distribution<int> kind(0, 19);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto random_vector = [&](size_t dims) {
    std::vector<double> v(dims);
    for (auto& x : v) x = normal(rng);
    switch (kind(rng)) {
      case 0: std::fill(v.begin(), v.end(), 0.0); break;  // no magnitude
      case 1: v[dims / 2] = nan; break;
      case 2: v.resize(dims - 3); break;  // another length
      case 3: v.clear(); break;           // no vector
      default: break;
    }
    return v;
  };
  // Enough chunks for the scan to be spread over threads.
  for (const auto& [tenant, count] : {std::pair<std::string, int>{"t1", 2600}, {"t2", 50}}) {
    std::vector<std::vector<double>> vectors;
    for (int i = 0; i < count; ++i) vectors.push_back(random_vector(12));
    ASSERT_TRUE(SaveVectors(Tenant(tenant), tenant, "doc-" + tenant, vectors));
  }

  std::vector<double> query(12);
  for (auto& x : query) x = normal(rng);
  // The scan of the table as one statement, and split by row id.
  for (const int64_t split_from : {KnowledgeRepository::kStreamSplitRows, int64_t{1}}) {
    SCOPED_TRACE(split_from);
    repo_->SetStreamSplitRows(split_from);
    ExpectSameAsScan(query, 10000);  // every chunk of the query's length, NaN and zeros last
    ExpectSameAsScan(query, 10);
    ExpectSameAsScan(std::vector<double>(query.begin(), query.begin() + 9), 10000);  // the shorter vectors
    ExpectSameAsScan(std::vector<double>(12, 0.0), 20);                              // a query without magnitude
    ExpectSameAsScan({1, 2, 3}, 5);                                                  // no vector of that length
  }
  repo_->SetStreamSplitRows(KnowledgeRepository::kStreamSplitRows);

  // Every change is seen by the next search: a new chunk, a changed
  // vector, a deleted document.
  std::vector<double> exact = query;
  ASSERT_TRUE(SaveVectors(Tenant("t1"), "t1", "doc-new", {exact}));
  EXPECT_EQ(repo_->SearchSimilar(Tenant("t1"), query, 1)->at(0).chunk->document_id, "doc-new");
  ExpectSameAsScan(query, 50);
  std::vector<double> opposite(query);
  for (auto& x : opposite) x = -x;
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE knowledge.chunks SET embedding = ? WHERE document_id = 'doc-new'",
                        {Blob{EncodeVector(opposite)}}));
  EXPECT_NE(repo_->SearchSimilar(Tenant("t1"), query, 1)->at(0).chunk->document_id, "doc-new");
  ExpectSameAsScan(query, 10000);
  ASSERT_TRUE(repo_->DeleteDocument(Tenant("t1"), "doc-t1"));
  EXPECT_EQ(repo_->SearchSimilar(Tenant("t1"), query, 10000)->size(), 1u);
  ExpectSameAsScan(query, 10000);
}

// The sweep over the coarse codes rules out only vectors it can prove worse
// than the best ones: near ties, vectors far apart in size, at the edges of
// the range or not finite, and queries of the same kinds still give the
// scan's results.
TEST_F(Knowledge, SearchSimilarFromMemoryMatchesTheScanAtTheEdgesOfItsBounds) {
  std::mt19937 rng(9);
  std::normal_distribution<double> normal(0, 1);
  constexpr size_t kDims = 37;  // not a multiple of the code width
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> base(kDims);
  for (auto& x : base) x = normal(rng);
  auto scaled = [&](double by, double noise) {
    std::vector<double> v = base;
    for (auto& x : v) x = x * by + normal(rng) * noise;
    return v;
  };
  std::vector<std::vector<double>> vectors;
  for (size_t i = 0; i < 2600; ++i) {
    std::vector<double> v;
    switch (i % 12) {
      case 0: v = scaled(1, 1e-9); break;         // near ties with the base
      case 1: v = scaled(1e150, 1e140); break;    // a squared norm past the codes' range
      case 2: v = scaled(1e-150, 1e-160); break;  // one below it
      case 3: v = scaled(1e100, 1e90); break;     // large and small, within it
      case 4: v = scaled(1e-100, 1e-110); break;
      case 5:
        v = base;
        v[i % kDims] = 1e120;  // one element dominates
        break;
      case 6:
        v = base;
        v[i % kDims] = std::numeric_limits<double>::denorm_min();
        break;
      case 7:
        v = base;
        v[i % kDims] = inf;
        break;
      case 8:
        v.assign(kDims, 0.0);
        v[i % kDims] = -1;
        break;
      case 9: v = base; break;  // exact copies: equal scores
      default:
        v.resize(kDims);
        for (auto& x : v) x = normal(rng);
        break;
    }
    vectors.push_back(std::move(v));
  }
  ASSERT_TRUE(SaveVectors(Tenant("t1"), "t1", "doc", vectors));
  std::vector<double> with_inf = base;
  with_inf[3] = inf;
  const std::vector<std::vector<double>> queries = {
      base, scaled(1, 1e-6), scaled(1e130, 0), scaled(1e145, 0), scaled(1e-130, 0), with_inf};
  for (const auto& query : queries) {
    for (int64_t top_k : {1, 10, 250, 5000}) {
      SCOPED_TRACE(top_k);
      ExpectSameAsScan(query, top_k);
    }
  }
}

// Past the memory bound every search scans the table, with the same results.
TEST_F(Knowledge, SearchSimilarOverTheMemoryBoundScansTheTable) {
  auto small = std::make_shared<KnowledgeRepository>(db_, logging::Logger(), 1000);
  ASSERT_TRUE(SaveVectors(Tenant("t1"), "t1", "doc", {{1, 0}, {0, 1}, {1, 1}}));
  for (int round = 0; round < 2; ++round) {
    auto hits = small->SearchSimilar(Tenant("t1"), {1, 0}, 2);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].score, 1.0);
  }
  std::vector<std::vector<double>> many(40, std::vector<double>(8, 1.0));
  ASSERT_TRUE(SaveVectors(Tenant("t1"), "t1", "doc2", many));
  EXPECT_EQ(small->SearchSimilar(Tenant("t1"), std::vector<double>(8, 1.0), 100)->size(), 40u);
}

TEST_F(Knowledge, OperationsThatNeedATenantRefuseWithoutOne) {
  const Context none = Tenant("");
  struct Case {
    Status st;
    const char* text;
  };
  const std::vector<Case> cases = {
      {repo_->DeleteDocument(none, "d"), "DeleteDocument: ctx 中缺少 tenant_id（防跨租户删除）"},
      {repo_->UpdateDocument(none, "d", "t", "c"), "UpdateDocument: ctx 中缺少 tenant_id（防跨租户更新）"},
      {repo_->DeleteChunksByDocument(none, "d"), "DeleteChunksByDocument: ctx 中缺少 tenant_id（防跨租户删除）"},
      {Outcome(repo_->GetChunksByDocument(none, "d")), "GetChunksByDocument: ctx 中缺少 tenant_id（防跨租户访问）"},
      {Outcome(repo_->ListDocuments(none, "", 10, 0, "")), "ListDocuments: tenantID 不能为空（防跨租户泄漏）"},
      {Outcome(repo_->CountDocuments(none, "")), "CountDocuments: tenantID 不能为空（防跨租户泄漏）"},
      {Outcome(repo_->SaveDocument(none, nullptr)), "document is nil"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.text;
    EXPECT_EQ(c.st.error().message(), c.text);
  }
}

TEST_F(Knowledge, UpdateDocumentRefreshesTheContentHash) {
  const Context ctx = Tenant("t1");
  auto doc = SaveDoc(ctx, "t1", "原标题", "旧的内容");
  EXPECT_EQ(doc.id.size(), 36u);
  const std::string old_hash = SHA256Hex("旧的内容");
  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "t1", old_hash).value(), doc.id);

  ASSERT_TRUE(repo_->UpdateDocument(ctx, doc.id, "", "新的内容"));
  const std::string new_hash = SHA256Hex("新的内容");
  ASSERT_EQ(new_hash.size(), 64u);
  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "t1", new_hash).value(), doc.id);
  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "t1", old_hash).value(), "");
  auto got = repo_->GetDocument(ctx, doc.id).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "原标题");  // an empty title keeps the old one
  EXPECT_EQ(got->content, "新的内容");
  EXPECT_EQ(got->content_hash, new_hash);

  // A title alone leaves content and hash.
  ASSERT_TRUE(repo_->UpdateDocument(ctx, doc.id, "新标题", ""));
  got = repo_->GetDocument(ctx, doc.id).value();
  EXPECT_EQ(got->title, "新标题");
  EXPECT_EQ(got->content_hash, new_hash);
  EXPECT_TRUE(repo_->UpdateDocument(ctx, "anything", "", ""));  // nothing to change

  auto other = repo_->UpdateDocument(Tenant("t2"), doc.id, "x", "y");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "文档不存在或无权限: " + doc.id);
  EXPECT_EQ(repo_->GetDocument(ctx, doc.id).value()->title, "新标题");
}

TEST_F(Knowledge, DocumentsAreListedAndCountedWithinTenantAndAccount) {
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge.documents (id, tenant_id, account_id, title, content, created_at) "
                          "VALUES (?, 't1', ?, ?, 'body', ?)",
                          {"d" + std::to_string(i), i == 0 ? "other-account" : "", "title_" + std::to_string(i),
                           Time::FromUnix(1700000000 + i)}));
  }
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO knowledge.documents (id, tenant_id, title, content, content_hash) VALUES ('x', "
                        "'t2', 'TitleX', 'abc', 'h')"));
  const Context ctx = Tenant("t1", "acc");
  EXPECT_EQ(repo_->ListDocuments(ctx, "t1", 0, 0, "")->size(), 20u);
  EXPECT_EQ(repo_->ListDocuments(ctx, "t1", 500, 0, "")->size(), 100u);
  auto first = repo_->ListDocuments(ctx, "t1", 1, -5, "");
  EXPECT_EQ((*first)[0].id, "d104");                         // newest first, from the start
  EXPECT_EQ(repo_->CountDocuments(ctx, "t1").value(), 104);  // not the other account's
  EXPECT_EQ(repo_->CountDocuments(Tenant("t1"), "t1").value(), 105);

  // The keyword is a LIKE pattern: "_" stands for any one character.
  auto like = repo_->ListDocuments(ctx, "t1", 100, 0, "title_10");
  ASSERT_TRUE(like);
  EXPECT_EQ(like->size(), 6u);                                                 // title_10 and title_100 .. title_104
  EXPECT_EQ(repo_->ListDocuments(ctx, "t1", 100, 0, "titl__10")->size(), 6u);  // "__" matched "e_"
  EXPECT_EQ(repo_->ListDocuments(Tenant("t2"), "t2", 10, 0, "titlex")->size(), 1u);  // ASCII case ignored

  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "", "h").value(), "x");  // every tenant
  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "t1", "h").value(), "");
  EXPECT_EQ(repo_->ExistsByContentHash(ctx, "t2", "").value(), "");
}

TEST_F(Knowledge, DeletingADocumentTakesItsChunksOrNothing) {
  const Context ctx = Tenant("t1");
  auto doc = SaveDoc(ctx, "t1", "t", "内容");
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SaveVectors(ctx, "t1", doc.id, {{1}, {2}}, &chunks));
  auto listed = repo_->GetChunksByDocument(ctx, doc.id);
  ASSERT_TRUE(listed && listed->size() == 2);
  EXPECT_EQ((*listed)[0].tenant_id, "");
  EXPECT_EQ((*listed)[0].chunk_index, 0);
  EXPECT_TRUE((*listed)[0].embedding.empty());

  ASSERT_TRUE(repo_->IncrementRetrievalCount(ctx, {chunks[0].id, chunks[0].id + "-missing"}));
  EXPECT_EQ(Count("SELECT retrieval_count FROM knowledge.chunks WHERE id = ?", {chunks[0].id}), 1);
  EXPECT_TRUE(repo_->IncrementRetrievalCount(ctx, {}));

  // Another tenant's call deletes nothing.
  ASSERT_TRUE(repo_->DeleteDocument(Tenant("t2"), doc.id));
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks"), 2);

  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TRIGGER knowledge.keep_docs BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, "
                        "'locked'); END"));
  auto failed = repo_->DeleteDocument(ctx, doc.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "删除文档失败 (id=" + doc.id + "): locked");
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks"), 2);  // rolled back
  ASSERT_TRUE(db_->Exec(Context(), "DROP TRIGGER knowledge.keep_docs"));

  ASSERT_TRUE(repo_->DeleteDocument(ctx, doc.id));
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks"), 0);
  EXPECT_FALSE(repo_->GetDocument(ctx, doc.id).value());
  EXPECT_TRUE(repo_->DeleteDocument(ctx, doc.id));  // already gone: no error
}

}  // namespace
}  // namespace tovarin::storage
