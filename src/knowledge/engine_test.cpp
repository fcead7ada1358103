/*
 * Checks the engine at two levels. The first two tests feed the chunk splitter and the snippet
 * function with texts whose expected cuts are worked out byte by byte, and need no database. The
 * others run an engine on a scratch database: its writes pass through port_, which records them,
 * and land in repo_, so a test can compare what was handed over with what was stored. Failures are
 * provoked with SQL triggers and scripted service errors. Steps within one test build on rows left
 * by earlier steps, so their order matters.
 */
#include "knowledge/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "knowledge/search.hpp"
#include "knowledge/testing.hpp"
#include "memory/testing.hpp"

namespace tovarin::knowledge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Span = std::pair<size_t, size_t>;

// The three null pointers are enough here because splitting uses only the config. With {500, 100}
// a new window starts 400 bytes after the last one.
TEST(SplitChunks, WindowsPiecesAndEdges) {
  const Engine engine(nullptr, nullptr, nullptr, ChunkConfig{500, 100});
  const std::string a500(500, 'a');
  // One byte over the limit gives two windows, 0 to 500 and 400 to 501, so the second is a tail of
  // 101 bytes.
  const std::string b501(501, 'b');
  const std::string para1(300, 'p');
  std::string para2;
  // The letters run through a cycle of 26, so a window that starts a few bytes off gives a
  // different text and fails the comparison; a run of one letter would hide that. The 898 bytes
  // split into 0 to 500 and 400 to 898.
  for (int i = 0; i < 898; ++i) para2 += static_cast<char>('a' + i % 26);
  const std::string with_blank = para1 + "\n\n" + para2;
  // Four line feeds are two separators in a row, so an empty piece stands between the x and y
  // parts and is kept as a chunk.
  const std::string four_lf = std::string(300, 'x') + "\n\n\n\n" + std::string(300, 'y');
  // No two line feeds are adjacent here, so nothing is split at the gap and the 604 bytes are cut
  // by windows alone: 0 to 500, then 400 to 604.
  const std::string crlf = std::string(300, 'x') + "\r\n\r\n" + std::string(300, 'y');
  std::string chinese;
  // Each character takes 3 bytes. Byte 500 moves back to 498 and byte 400 to 399. The second start
  // comes from the nominal 400, not from the moved edge: 498 - 100 = 398 would have gone back to
  // 396.
  for (int i = 0; i < 200; ++i) chinese += "汉";  // 600 bytes

  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exactly 500 bytes", a500, {a500}},
      {"501 bytes, no blank line", b501, {b501.substr(0, 500), b501.substr(400)}},
      {"300 + blank line + 898", with_blank, {para1, para2.substr(0, 500), para2.substr(400)}},
      {"four line feeds", four_lf, {std::string(300, 'x'), "", std::string(300, 'y')}},
      {"CR LF CR LF is one piece", crlf, {crlf.substr(0, 500), crlf.substr(400)}},
      {"empty", "", {""}},
      // Byte 500 and byte 400 fall inside characters: both edges move back.
      {"600 bytes of Chinese", chinese, {chinese.substr(0, 498), chinese.substr(399)}},
  };
  for (const auto& c : cases) {
    const auto got = engine.splitChunks(c.content);
    EXPECT_EQ(got, c.want) << c.name;
    // Equality alone would accept a wrongly computed expectation that cuts a character in half;
    // this check would not.
    for (const auto& chunk : got) EXPECT_TRUE(ValidUTF8(chunk)) << c.name;
  }
  EXPECT_EQ(contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each expected snippet follows from the match position: start at match - 80, end at match + query
// length + 80, both held inside the content and moved back to a character start.
TEST(Highlight, SnippetEdges) {
  std::string thousand;
  // The filler uses only the letters a to g, so the word put in at byte 10 is the only possible
  // match. Its start is held at 0, which leaves out the leading dots, and its end is 10 + 6 + 80 =
  // 96.
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 7);
  thousand.replace(10, 6, "NEEDLE");
  const std::string eighty(80, 'z');
  const std::string eighty_one(81, 'z');
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "文";
  // Both edges move back, so byte 100 becomes 99 and byte 269 becomes 267. That widens the snippet
  // on the left and shortens it on the right.
  const std::string with_word = chinese + "数据库" + chinese;  // the match at byte 180
  // Thirty Kelvin signs (3 bytes each, 1 byte lower-cased): the match sits
  // at byte 91 of the content, 31 of its lower case.
  std::string kelvins;
  // Taking the position 31 from the lower-cased text would hold the start at 0 and drop the
  // leading dots. The right start is 91 - 80 = 11, moved back to 9.
  for (int i = 0; i < 30; ++i) kelvins += "\u212A";

  struct Case {
    std::string name;
    std::string content;
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty query", "Some text", "", "Some text"},
      {"match at byte 10", thousand, "needle", thousand.substr(0, 96) + "..."},
      {"no match, 80 bytes", eighty, "q", eighty},
      {"no match, 81 bytes", eighty_one, "q", eighty_one.substr(0, 80) + "..."},
      // 180 - 80 = 100 and 180 + 9 + 80 = 269 fall inside characters.
      {"match inside Chinese", with_word, "数据库", "..." + with_word.substr(99, 267 - 99) + "..."},
      // 91 - 80 = 11 falls inside a character; 91 + 6 + 80 = 177.
      {"lower case of another length", kelvins + " Needle" + std::string(100, 'z'), "needle",
       "..." + (kelvins + " Needle" + std::string(100, 'z')).substr(9, 177 - 9) + "..."},
  };
  for (const auto& c : cases) {
    const std::string got = highlight(c.content, c.query);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(ValidUTF8(got)) << c.name;
  }
}

// The engine over the scratch database, the loopback embedding service and
// a forwarding port that keeps what it was handed.
class EngineTest : public testing::KnowledgeDB {
 protected:
  // The base set-up has to run first, because the port is built around the inherited repo_.
  void SetUp() override {
    KnowledgeDB::SetUp();
    port_ = std::make_shared<testing::ForwardingPersistence>(repo_);
  }
  // The engine writes through port_ while the searcher gets repo_ directly, so the port records
  // only what the engine itself asks for. Both get the same embedder; null gives chunks without
  // vectors.
  std::shared_ptr<Engine> Make(std::shared_ptr<EmbeddingProvider> embedder, double min_score = 0.5) {
    return NewEngine(port_, embedder, NewSearcherWithPersistence(repo_, embedder, min_score), ChunkConfig{500, 100});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed count
  // returns -1, which no expected count equals, so the caller's comparison fails too.
  int64_t Documents(const std::string& tenant = "t1") {
    auto n = repo_->CountDocuments(For(tenant), tenant);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  // The 4 is the vector length, and must agree with the 4 given to FakeVector where saved vectors
  // are compared.
  memory::testing::ScriptedEmbeddings svc_{4};
  std::shared_ptr<testing::ForwardingPersistence> port_;
};

TEST_F(EngineTest, AddingRefusesTheSameContentPerTenant) {
  auto engine = Make(nullptr);
  auto first = engine->AddDocument(For("t1"), "t1", "T", "same text", "upload", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.err.message();
  // Only the title differs, which shows that the content alone decides what a duplicate is.
  auto again = engine->AddDocument(For("t1"), "t1", "T2", "same text", "upload", std::nullopt);
  EXPECT_TRUE(again.err.SameAs(ErrDuplicate()));
  // A duplicate comes back with an error and also the id of the stored document, so a filled id
  // does not prove that the call succeeded.
  EXPECT_EQ(again.id, first.id);
  auto other = engine->AddDocument(For("t2"), "t2", "T", "same text", "upload", std::nullopt);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(Documents("t1"), 1);
  EXPECT_EQ(Documents("t2"), 1);
  // Without an embedder the chunks carry no vector.
  auto chunks = repo_->GetAllChunks(For("t1"));
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_TRUE((*chunks)[0].embedding.empty());
}

TEST_F(EngineTest, AddingEmbedsAllChunksInOneCall) {
  auto engine = Make(svc_.Client());
  std::string content;
  // The separator goes before each paragraph but the first, so no empty chunk appears at either
  // end. The text comes to 863 bytes, and its 25 paragraphs become 25 chunks.
  for (int i = 0; i < 25; ++i) content += (i ? "\n\n" : "") + std::string("paragraph ") + std::to_string(i) + " of the document text";
  auto added = engine->AddDocument(For("t1"), "t1", "Title", content, "tool_wrapper", Metadata{{"k", "v"}});
  ASSERT_TRUE(added.ok()) << added.err.message();

  // One call, sent by the client in batches of ten, in order.
  const auto bodies = svc_.service().Bodies();
  // 25 texts in batches of ten make requests of 10, 10 and 5.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["input"].size(), 10u);
  EXPECT_EQ(bodies[2]["input"].size(), 5u);
  const auto texts = svc_.Texts();
  ASSERT_EQ(texts.size(), 25u);
  EXPECT_EQ(texts[0], "paragraph 0 of the document text");
  EXPECT_EQ(texts[24], "paragraph 24 of the document text");

  ASSERT_EQ(port_->saved_chunks.size(), 1u);
  const auto& saved = port_->saved_chunks[0];
  ASSERT_EQ(saved.size(), 25u);
  // Indexes count from 0. The fake vector is derived from the text, so a vector paired with the
  // wrong chunk would show up in the checks on this entry.
  EXPECT_EQ(saved[7].chunk_index, 7);
  EXPECT_EQ(saved[7].document_id, added.id);
  EXPECT_EQ(saved[7].tenant_id, "t1");
  EXPECT_EQ(saved[7].embedding, fixtures::FakeVector("paragraph 7 of the document text", 4));
  // Chunk metadata is built from the source and title; the caller's own {"k", "v"} does not reach
  // the chunks.
  EXPECT_EQ(*saved[7].metadata, (Metadata{{"source", "tool_wrapper"}, {"title", "Title"}}));
  auto doc = repo_->GetDocument(For("t1"), added.id);
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->content_hash, contentHash(content));
  EXPECT_EQ((*doc)->source, "tool_wrapper");

  // Text that is not UTF-8 is stored as given and embedded with its bad
  // bytes replaced.
  auto odd = engine->AddDocument(For("t1"), "t1", "Odd", "bad \xff byte", "upload", std::nullopt);
  ASSERT_TRUE(odd.ok()) << odd.err.message();
  // The bad byte becomes U+FFFD, which is three bytes in UTF-8. The space after each hex escape
  // matters: without it the b of "byte" would be read as another hex digit.
  EXPECT_EQ(svc_.Texts().back(), "bad \xef\xbf\xbd byte");
  auto stored = repo_->GetChunksByDocument(For("t1"), odd.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].content, "bad \xff byte");
}

TEST_F(EngineTest, AddingStoresNothingWhenAStepFails) {
  svc_.service().On(fixtures::FakeEmbeddingService::Error(500, "down"));
  auto failed = Make(svc_.Client())->AddDocument(For("t1"), "t1", "T", "text", "upload", std::nullopt);
  EXPECT_TRUE(failed.id.empty());
  EXPECT_THAT(failed.err.message(), HasSubstr("生成 embedding 失败，文档不入库: "));
  EXPECT_EQ(Documents(), 0);

  // A chunk save that fails takes the document out again, so the same
  // text is not refused as a duplicate afterwards.
  auto engine = Make(nullptr);
  // Lets the document insert through and makes only the chunk insert fail, with a real database
  // error.
  Exec("CREATE TRIGGER knowledge.no_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto broken = engine->AddDocument(For("t1"), "t1", "T", "text", "upload", std::nullopt);
  EXPECT_TRUE(broken.id.empty());
  EXPECT_THAT(broken.err.message(), HasSubstr("保存分块失败: "));
  EXPECT_EQ(Documents(), 0);
  Exec("DROP TRIGGER knowledge.no_chunks");
  auto retried = engine->AddDocument(For("t1"), "t1", "T", "text", "upload", std::nullopt);
  EXPECT_TRUE(retried.ok()) << retried.err.message();
  EXPECT_EQ(Documents(), 1);
}

// One document goes through all the steps, and each failing step removes its trigger before the
// next one runs.
TEST_F(EngineTest, UpdatingRebuildsTheChunks) {
  auto engine = Make(svc_.Client());
  auto added = engine->AddDocument(For("t1"), "t1", "Old", "old text", "upload", std::nullopt);
  ASSERT_TRUE(added.ok());

  // An empty content keeps the chunks (the stored content did not change).
  ASSERT_TRUE(engine->UpdateDocument(For("t1"), "t1", added.id, "Renamed", ""));
  auto kept = repo_->GetAllChunks(For("t1"));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].content, "old text");

  auto missing = engine->UpdateDocument(For("t1"), "t1", "no-such-id", "X", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("更新文档失败: 文档不存在或无权限"));

  // SQLite fires a delete trigger once per row, so this step needs a stored chunk; the "old text"
  // chunk kept above provides it.
  Exec("CREATE TRIGGER knowledge.no_delete BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto undeleted = engine->UpdateDocument(For("t1"), "t1", added.id, "X", "x");
  ASSERT_FALSE(undeleted);
  EXPECT_THAT(undeleted.error().message(), HasSubstr("删除旧分块失败: "));
  Exec("DROP TRIGGER knowledge.no_delete");

  Exec("CREATE TRIGGER knowledge.no_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto unsaved = engine->UpdateDocument(For("t1"), "t1", added.id, "X", "x");
  ASSERT_FALSE(unsaved);
  EXPECT_THAT(unsaved.error().message(), HasSubstr("保存新分块失败: "));
  Exec("DROP TRIGGER knowledge.no_chunks");

  // A failed embedding saves the new chunks without vectors.
  svc_.service().On(fixtures::FakeEmbeddingService::Error(500, "down"));
  ASSERT_TRUE(engine->UpdateDocument(For("t1"), "t9", added.id, "New", "new text"));
  auto fresh = repo_->GetAllChunks(For("t9"));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].content, "new text");
  // Updating goes on without vectors where adding would have refused the document.
  EXPECT_TRUE((*fresh)[0].embedding.empty());
  const auto& saved = port_->saved_chunks.back();
  // Rebuilt chunks carry only the title, without the source that adding puts beside it.
  EXPECT_EQ(*saved[0].metadata, (Metadata{{"title", "New"}}));
  EXPECT_EQ(saved[0].tenant_id, "t9");  // the argument, stored on the new chunks
}

// Records what the engine asks the searcher and answers as told.
class ScriptedSearch final : public HybridSearch {
 public:
  std::vector<ChunkScore> answer;
  // Stays at -1 until the searcher is called, so a search that never reached it can be told from
  // one that asked for 0.
  int64_t asked_k = -1;
  // Returns the whole script whatever top_k says, so any cut or skipping seen in a test comes from
  // the engine.
  Result<std::vector<ChunkScore>> Search(const Context&, const std::string&, int64_t top_k, double, double) override {
    asked_k = top_k;
    return answer;
  }
};

TEST_F(EngineTest, SearchJoinsDocumentsCountsAndFilters) {
  auto engine = Make(nullptr);
  auto a = engine->AddDocument(For("t1"), "t1", "A", "kubernetes from upload", "upload", std::nullopt);
  auto b = engine->AddDocument(For("t1"), "t1", "B", "kubernetes from a tool", "tool_wrapper", std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());

  // A top_k of 0 falls back to the engine's default, and the capital K still matches the
  // lower-case text.
  auto hits = engine->Search(For("t1"), "Kubernetes", 0, {});
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    ASSERT_TRUE(h.document);
    EXPECT_EQ(h.document->id, h.chunk->document_id);
    // Both texts are far shorter than 80 bytes, so the snippet is the whole content without dots.
    EXPECT_EQ(h.highlight, h.chunk->content);
  }

  // The filter runs after the cut; the hits it removes are counted too.
  auto none = engine->Search(For("t1"), "kubernetes", 5, {{"source", "mining-auto"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A filter key such as "ignored" removes no hits; only the source decides here.
  auto only = engine->Search(For("t1"), "kubernetes", 5, {{"source", "upload"}, {"ignored", 1}});
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->at(0).document->id, a.id);
  auto counted = repo_->GetChunksByDocument(For("t1"), b.id);
  ASSERT_TRUE(counted);
  // The document from the tool was found by all three searches and returned by just the first, yet
  // its chunk counts 3.
  EXPECT_EQ((*counted)[0].retrieval_count, 3);

  auto failed = engine->Search(Context(), "kubernetes", 5, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("搜索失败: GetAllChunks"));
}

TEST_F(EngineTest, SearchAsksForTenByDefaultAndKeepsHitsWithoutDocument) {
  auto scripted = std::make_shared<ScriptedSearch>();
  // The chunk names a document that is not in the database. The first two numbers come back as
  // score and vector_score.
  scripted->answer.push_back(ChunkScore{Chunk{.id = "c1", .document_id = "gone", .content = "orphan text"}, 0.9, 0.8, 0});
  scripted->answer.push_back(ChunkScore{std::nullopt, 0.5, 0, 0});  // no chunk: skipped
  auto engine = NewEngine(port_, nullptr, scripted, ChunkConfig{500, 100});
  auto hits = engine->Search(For("t1"), "orphan", 0, {});
  ASSERT_TRUE(hits);
  EXPECT_EQ(scripted->asked_k, 10);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_FALSE((*hits)[0].document);
  EXPECT_EQ((*hits)[0].score, 0.9);
  EXPECT_EQ((*hits)[0].vector_score, 0.8);
  // The entry without a chunk adds nothing to the counted ids.
  EXPECT_THAT(port_->incremented, ElementsAre("c1"));
}

TEST_F(EngineTest, StatsCountEveryDocument) {
  auto engine = Make(nullptr);
  for (int i = 0; i < 150; ++i) {
    // The oldest document alone has the source "tool_wrapper", so it is missing from the result if
    // counting stops before the last page. The newest has an empty source, which must not be
    // listed.
    const std::string source = i == 0 ? "tool_wrapper" : (i == 149 ? "" : "upload");
    // The number makes each content different; equal texts would be refused as duplicates.
    auto added = engine->AddDocument(For("t1"), "t1", "T", "doc " + std::to_string(i), source, std::nullopt);
    ASSERT_TRUE(added.ok());
  }
  auto stats = engine->GetStats(For("t1"), "t1");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->document_count, 150);
  EXPECT_EQ(stats->chunk_count, 150);
  EXPECT_THAT(stats->sources, ElementsAre("upload", "tool_wrapper"));  // newest first
  EXPECT_EQ(Dump(ToJson(*stats)),
            R"({"document_count":150,"chunk_count":150,"sources":["upload","tool_wrapper"],"by_type":{}})");

  auto empty = engine->GetStats(For("t3"), "t3");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Dump(ToJson(*empty)), R"({"document_count":0,"chunk_count":0,"sources":[],"by_type":{}})");
  // An empty tenant id is an error, unlike a tenant without documents, which gets zeros.
  EXPECT_FALSE(engine->GetStats(For("t1"), ""));
}

}  // namespace
}  // namespace tovarin::knowledge
