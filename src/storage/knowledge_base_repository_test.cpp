/*
 * Checks keyword search and account scoping of the named knowledge bases against the fixture's
 * database. Tests act through the repository's public calls, and fall back to plain SQL where they
 * need a state those calls would not leave behind, such as a row without a full-text entry. The
 * repository is created without its full-text table, so a test that expects search hits has to run
 * InitFTS first. The account in the call's context decides what is stored and seen, while Entries
 * and the integrity check look at the index itself, past that scoping.
 */
#include "storage/knowledge_base_repository.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

// Contexts made here differ only in the account, so a different result between two of them comes
// from scoping alone. An empty string is a caller bound to no account.
Context Account(const std::string& account) {
  return middleware::WithIdentity(Context(), "u1", "default", "user", "j", account);
}

class KnowledgeBases : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the repository takes the db_ it prepares.
    DBFixture::SetUp();
    repo_ = NewKnowledgeBaseRepository(db_);
  }

  // A failed save marks the test as failed but lets it run on. The returned struct is the one
  // passed to AddDocument, with anything the call wrote back.
  KnowledgeDocument Add(const Context& ctx, const std::string& id, const std::string& kb, const std::string& title,
                        const std::string& content) {
    KnowledgeDocument d{.id = id, .kb_id = kb, .title = title, .content = content};
    auto st = repo_->AddDocument(ctx, &d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  // Ids come back sorted, so comparisons are about which documents match and not about their
  // relevance order. A search error is reported here and gives an empty list, so a test that
  // expects no hits still fails on an error.
  std::vector<std::string> Found(const Context& ctx, const std::string& kb, const std::string& query,
                                 int64_t top_k = 10) {
    auto r = repo_->Search(ctx, kb, query, top_k);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& d : *r) ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Full-text entries for a term, whether or not their rows still exist.
  int64_t Entries(const std::string& term) {
    // Asks the index without naming a base or account. A failed query gives -1, which no count can
    // be, so a missing table is not taken for zero entries.
    return db_
        ->QueryInt(Context(), "SELECT count(*) FROM knowledge_documents_fts WHERE knowledge_documents_fts MATCH ?",
                   {term})
        .value_or(-1);
  }

  // The index agrees with the documents it was built from.
  void ExpectIndexIntact() {
    // With a rank of 1 FTS5 also compares the index with the external content table, not just with
    // itself; a mismatch makes the statement fail.
    auto r = db_->Exec(
        Context(), "INSERT INTO knowledge_documents_fts(knowledge_documents_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<KnowledgeBaseRepository> repo_;
};

TEST_F(KnowledgeBases, DocumentsStoredBeforeTheRebuildAreFoundAfterIt) {
  // Rows written while the index was missing or stale (a previous run, a
  // failed entry).
  for (const auto& [id, content] : std::vector<std::pair<std::string, std::string>>{
           {"d1", "向量数据库的索引结构"}, {"d2", "Kubernetes deployment notes"}, {"d3", "无关的内容"}}) {
    // Plain SQL bypasses AddDocument, so these rows get no full-text entry and only the rebuild
    // can make them findable.
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge_documents (id, kb_id, account_id, title, content) "
                          "VALUES (?, 'kb1', '', '标题', ?)",
                          {id, content}));
  }
  ASSERT_TRUE(repo_->InitFTS(Context()));
  EXPECT_EQ(Found(Account(""), "kb1", "数据库"), std::vector<std::string>{"d1"});
  // The trigram tokenizer folds case by default, so the upper-case query finds "Kubernetes".
  EXPECT_EQ(Found(Account(""), "kb1", "KUBERNETES"), std::vector<std::string>{"d2"});

  // A second start over an index already in step must not index a document twice, hence the count
  // of one entry below.
  ASSERT_TRUE(repo_->InitFTS(Context()));
  EXPECT_EQ(Found(Account(""), "kb1", "数据库"), std::vector<std::string>{"d1"});
  EXPECT_EQ(Entries("数据库"), 1);
  ExpectIndexIntact();

  // Added after the rebuild: searchable at once.
  Add(Account(""), "d4", "kb1", "新文档", "数据库迁移步骤");
  EXPECT_EQ(Found(Account(""), "kb1", "数据库"), (std::vector<std::string>{"d1", "d4"}));
}

// A start whose index matches the documents rebuilds nothing (and logs
// nothing); any difference (a document without an entry, an entry without
// a document, an index of another definition) rebuilds it, with its time.
TEST_F(KnowledgeBases, InitFTSRebuildsOnlyAnIndexOutOfStep) {
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(capture));
  const std::string rebuilt = "知识库全文索引已重建";
  EXPECT_FALSE(repo_->FTSInStep(Context()).value());  // no table yet
  ASSERT_TRUE(repo_->InitFTS(Context()));
  EXPECT_EQ(capture->Find({rebuilt, "duration_ms"}).size(), 1u);
  Add(Account(""), "d1", "kb1", "t", "数据库的索引");
  Add(Account(""), "d2", "kb1", "t", "数据库的备份");
  // Dropping the first rebuild's message leaves only what the next InitFTS logs. AddDocument has
  // kept the index up to date for d1 and d2, so that call should find nothing to do.
  capture->Clear();
  ASSERT_TRUE(repo_->InitFTS(Context()));
  EXPECT_TRUE(capture->Find({rebuilt}).empty());
  EXPECT_EQ(Found(Account(""), "kb1", "数据库"), (std::vector<std::string>{"d1", "d2"}));

  // The order matters, as each change builds on the rebuild before it. The first adds d3 without
  // an entry; InitFTS then indexes d3, so deleting its row leaves an entry without a document. The
  // last replaces the table with one that lacks the tokenizer setting.
  const char* out_of_step[] = {
      "INSERT INTO knowledge_documents (id, kb_id, account_id, title, content) VALUES ('d3', 'kb1', '', 't', "
      "'数据库的迁移')",
      "DELETE FROM knowledge_documents WHERE id = 'd3'",
      "DROP TABLE knowledge_documents_fts; CREATE VIRTUAL TABLE knowledge_documents_fts USING fts5(title, content, "
      "content='knowledge_documents', content_rowid='rowid')",
  };
  for (const char* change : out_of_step) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(db_->Exec(Context(), change));
    EXPECT_FALSE(repo_->FTSInStep(Context()).value());
    capture->Clear();
    ASSERT_TRUE(repo_->InitFTS(Context()));
    EXPECT_EQ(capture->Find({rebuilt}).size(), 1u);
    EXPECT_TRUE(repo_->FTSInStep(Context()).value());
    ExpectIndexIntact();
  }
  EXPECT_EQ(Found(Account(""), "kb1", "数据库"), (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(KnowledgeBases, SearchKeepsToTheBaseAndTheAccount) {
  ASSERT_TRUE(repo_->InitFTS(Context()));
  // The shared phrase is in all four texts, so base and account alone decide which of them a
  // search returns.
  Add(Account("a1"), "mine", "kb1", "t", "检索增强生成 mine");
  Add(Account(""), "shared", "kb1", "t", "检索增强生成 shared");
  Add(Account("a2"), "theirs", "kb1", "t", "检索增强生成 theirs");
  Add(Account("a1"), "other-base", "kb2", "t", "检索增强生成 other");
  // Four matches are one more than the default of three, so the limit shows when top_k is 0.
  for (int i = 0; i < 4; ++i) Add(Account("a1"), "many" + std::to_string(i), "kb3", "t", "重复出现的术语");

  EXPECT_EQ(Found(Account("a1"), "kb1", "检索增强"), (std::vector<std::string>{"mine", "shared"}));
  // Without an account, search returns only rows bound to none. GetKB differs: such a caller does
  // see a base of account A, as BasesAreScopedToTheirAccount checks.
  EXPECT_EQ(Found(Account(""), "kb1", "检索增强"), std::vector<std::string>{"shared"});
  EXPECT_EQ(Found(Account("a1"), "kb3", "出现的", 0).size(), 3u);  // top_k 0 is 3
  EXPECT_EQ(Found(Account("a1"), "kb3", "出现的", 2).size(), 2u);
  EXPECT_TRUE(Found(Account("a1"), "kb1", "检索").empty());  // two characters match nothing
  // An empty base id or an empty query is an empty result and not an error; Found would report an
  // error.
  EXPECT_TRUE(Found(Account("a1"), "", "检索增强").empty());
  EXPECT_TRUE(Found(Account("a1"), "kb1", "").empty());

  auto hits = repo_->Search(Account("a1"), "kb1", "mine", 5);
  ASSERT_TRUE(hits && hits->size() == 1);
  EXPECT_EQ((*hits)[0].content, "检索增强生成 mine");
  EXPECT_EQ((*hits)[0].kb_id, "kb1");
  EXPECT_EQ((*hits)[0].account_id, "");  // not reported by the search

  // The unclosed quote is not a valid match expression, and since the query is passed on as given,
  // FTS5's error reaches the caller behind the prefix.
  auto bad = repo_->Search(Account("a1"), "kb1", "\"检索增强", 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "FTS5 检索失败: ")) << bad.error().message();
}

TEST_F(KnowledgeBases, WithoutTheFullTextTableSearchFailsAndWritesStillWork) {
  // InitFTS is left out on purpose. The row is stored before its entry, so a missing index costs
  // the search but not the document.
  KnowledgeDocument d{.id = "d1", .kb_id = "kb1", .title = "t", .content = "没有索引也能保存"};
  ASSERT_TRUE(repo_->AddDocument(Account(""), &d));
  auto r = repo_->Search(Account(""), "kb1", "没有索引", 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "FTS5 检索失败: "));
  ASSERT_TRUE(repo_->DeleteDocument(Account(""), "d1"));
  EXPECT_EQ(repo_->CountDocuments(Account(""), "kb1").value(), 0);
}

TEST_F(KnowledgeBases, DeleteKBRemovesItsDocumentsAndEntries) {
  ASSERT_TRUE(repo_->InitFTS(Context()));
  KnowledgeBase kb{.id = "kb1", .name = "手册", .owner_agent_id = "agent-1"};
  ASSERT_TRUE(repo_->CreateKB(Account("a1"), &kb));
  Add(Account("a1"), "d1", "kb1", "一", "第一篇操作手册");
  Add(Account("a1"), "d2", "kb1", "二", "第二篇操作手册");
  Add(Account("a1"), "keep", "kb2", "三", "另一个库的操作手册");
  ASSERT_EQ(Entries("操作手册"), 3);

  ASSERT_TRUE(repo_->DeleteKB(Account("a1"), "kb1"));
  // The entry left is that of "keep" in kb2. Entries does not need the rows to exist, so this
  // proves that the entries went too and were not merely orphaned.
  EXPECT_EQ(Entries("操作手册"), 1);
  EXPECT_TRUE(repo_->ListDocuments(Account("a1"), "kb1")->empty());
  EXPECT_EQ(repo_->CountDocuments(Account("a1"), "kb1").value(), 0);
  EXPECT_FALSE(repo_->GetKB(Account("a1"), "kb1").value());
  EXPECT_EQ(Found(Account("a1"), "kb2", "操作手册"), std::vector<std::string>{"keep"});
  ExpectIndexIntact();

  EXPECT_TRUE(repo_->DeleteKB(Account("a1"), "no-such-base"));
  EXPECT_EQ(repo_->DeleteKB(Account("a1"), "").error().message(), "kbID 不能为空");
}

TEST_F(KnowledgeBases, AnotherAccountCannotDeleteADocument) {
  ASSERT_TRUE(repo_->InitFTS(Context()));
  Add(Account("a1"), "d1", "kb1", "私有", "只属于账号一的笔记");
  ASSERT_TRUE(repo_->DeleteDocument(Account("a2"), "d1"));  // not found in scope: no error
  EXPECT_EQ(repo_->CountDocuments(Account("a1"), "kb1").value(), 1);
  // The refused delete must leave the entry as well as the row, or the document would be stored
  // but no longer findable.
  EXPECT_EQ(Found(Account("a1"), "kb1", "账号一"), std::vector<std::string>{"d1"});
  ExpectIndexIntact();

  ASSERT_TRUE(repo_->DeleteDocument(Account("a1"), "d1"));
  EXPECT_EQ(repo_->CountDocuments(Account("a1"), "kb1").value(), 0);
  EXPECT_EQ(Entries("账号一"), 0);
  ExpectIndexIntact();
  EXPECT_EQ(repo_->DeleteDocument(Account("a1"), "").error().message(), "docID 不能为空");
  EXPECT_EQ(repo_->AddDocument(Account("a1"), nullptr).error().message(), "KnowledgeDocument 不能为空");
}

TEST_F(KnowledgeBases, BasesAreScopedToTheirAccount) {
  KnowledgeBase kb{.id = "kb-b", .name = "笔记"};
  ASSERT_TRUE(repo_->CreateKB(Account("A"), &kb));
  EXPECT_EQ(kb.account_id, "A");
  EXPECT_FALSE(kb.created_at.IsZero());
  EXPECT_FALSE(repo_->GetKB(Account("B"), "kb-b").value());
  auto seen = repo_->GetKB(Account(""), "kb-b");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->name, "笔记");
  EXPECT_EQ((*seen)->account_id, "A");

  // The twin is created later but has the smaller id, so a lookup that went by age or row order
  // would return kb-b and fail.
  KnowledgeBase twin{.id = "kb-a", .name = "笔记"};
  ASSERT_TRUE(repo_->CreateKB(Account("A"), &twin));
  EXPECT_EQ(repo_->GetKBByName(Account("A"), "笔记").value()->id, "kb-a");
  EXPECT_FALSE(repo_->GetKBByName(Account("A"), "").value());
  EXPECT_FALSE(repo_->GetKB(Account("A"), "").value());
  EXPECT_EQ(repo_->CreateKB(Account("A"), nullptr).error().message(), "KnowledgeBase 不能为空");

  // Documents come back oldest first, all of them.
  for (int i = 0; i < 3; ++i) {
    KnowledgeDocument d{.id = "d" + std::to_string(i), .kb_id = "kb-a", .title = "t", .content = "c"};
    // Later documents get earlier times: d0 has 1700000000, d1 1699999940 and d2 1699999880.
    // Oldest first is therefore the reverse of the insertion order, and the test also needs the
    // caller's time to be kept.
    d.created_at = Time::FromUnix(1700000000 - i * 60);
    ASSERT_TRUE(repo_->AddDocument(Account("A"), &d));
  }
  auto docs = repo_->ListDocuments(Account("A"), "kb-a");
  ASSERT_TRUE(docs && docs->size() == 3);
  EXPECT_EQ((*docs)[0].id, "d2");
  EXPECT_EQ((*docs)[2].id, "d0");
  EXPECT_TRUE(repo_->ListDocuments(Account("B"), "kb-a")->empty());
}

}  // namespace
}  // namespace tovarin::storage
