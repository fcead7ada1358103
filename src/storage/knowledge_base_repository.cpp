/*
 * Stores knowledge bases and their documents in ordinary tables and searches the documents through
 * an SQLite FTS5 index. The index holds no copy of the texts and is not updated by the database,
 * so this code maintains it: adding a document inserts an entry, and deleting removes the entry
 * before the row. Search joins matches to documents by rowid. Errors on single entries are
 * ignored, and InitFTS makes up for them by comparing the index with the table and rebuilding it
 * when they differ. It has to run before searches can rely on the index.
 */
#include "storage/knowledge_base_repository.hpp"

#include <fmt/format.h>

#include <chrono>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// The order is also that of the six values bound in CreateKB; kDocColumns below has the same tie
// to AddDocument.
constexpr const char* kBaseColumns = "id, name, description, owner_agent_id, account_id, created_at";
constexpr const char* kDocColumns = "id, kb_id, account_id, title, content, created_at";
// FTSInStep compares this text with the stored definition, so any edit, even to spacing, causes a
// rebuild at the next InitFTS. The content options make the index read texts from
// knowledge_documents by rowid. The trigram tokenizer finds substrings of three or more
// characters, without needing spaces between words; shorter search terms match nothing.
constexpr const char* kFTSCreate =
    "CREATE VIRTUAL TABLE knowledge_documents_fts USING fts5(title, content, content='knowledge_documents', "
    "content_rowid='rowid', tokenize='trigram')";

KnowledgeBase BaseFromRow(const Row& r) {
  KnowledgeBase kb;
  kb.id = r.Text("id");
  kb.name = r.Text("name");
  kb.description = r.Text("description");
  kb.owner_agent_id = r.Text("owner_agent_id");
  kb.account_id = r.Text("account_id");
  kb.created_at = r.TimeOf("created_at");
  return kb;
}

KnowledgeDocument DocFromRow(const Row& r) {
  KnowledgeDocument d;
  d.id = r.Text("id");
  d.kb_id = r.Text("kb_id");
  d.account_id = r.Text("account_id");
  d.title = r.Text("title");
  d.content = r.Text("content");
  d.created_at = r.TimeOf("created_at");
  return d;
}

}  // namespace

std::shared_ptr<KnowledgeBaseRepository> NewKnowledgeBaseRepository(DBPtr db) {
  return std::make_shared<KnowledgeBaseRepository>(std::move(db));
}

// Answers false when the index is missing, has another definition or covers other rowids than the
// table. A failed query is an error, not false. The check compares rowids and not texts, which
// spares reading the documents.
Result<bool> KnowledgeBaseRepository::FTSInStep(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto def,
      db_->QueryRow(ctx, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_documents_fts'"));
  // This must come before the counts, as the size table queried below exists only along with the
  // index.
  if (!def || def->Text(size_t{0}) != kFTSCreate) return false;
  // One row per indexed document in the index's size table, keyed by the
  // document's rowid: the same count, highest and sum of rowids as the
  // documents, or the index misses or keeps something.
  TOVARIN_ASSIGN_OR_RETURN(const auto docs,
                           db_->First(ctx, "SELECT count(*), COALESCE(max(rowid), 0), total(rowid) FROM "
                                           "knowledge_documents"));
  // Documents with rowids 2, 3, 4 give 3, 4 and 9, while index entries 1, 3, 4 give 3, 4 and 8, so
  // the sum catches what count and maximum miss. On an empty table max is NULL, hence COALESCE;
  // total gives 0.0 there and, being floating point, cannot fail with an integer overflow as sum
  // can.
  TOVARIN_ASSIGN_OR_RETURN(const auto index,
                           db_->First(ctx, "SELECT count(*), COALESCE(max(id), 0), total(id) FROM "
                                           "knowledge_documents_fts_docsize"));
  return docs.Int(size_t{0}) == index.Int(size_t{0}) && docs.Int(size_t{1}) == index.Int(size_t{1}) &&
         docs.Real(size_t{2}) == index.Real(size_t{2});
}

// Does nothing when the index is in step; otherwise it drops, recreates and refills it, which
// takes longer the more text is stored.
Status KnowledgeBaseRepository::InitFTS(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // A check that failed is treated like a mismatch: the error is dropped and the index rebuilt.
  if (auto in_step = FTSInStep(ctx); in_step && *in_step) return Ok();
  const auto started = std::chrono::steady_clock::now();
  (void)db_->Exec(ctx, "DROP TABLE IF EXISTS knowledge_documents_fts");
  // The result of the drop is ignored because a table left behind makes this CREATE fail, and that
  // error is reported.
  if (auto r = db_->Exec(ctx, kFTSCreate); !r) {
    return Fail(Wrap(r.error(), "创建 FTS5 虚拟表失败"));
  }
  // A new index over an external table starts without entries. Writing 'rebuild' to the column
  // named like the table is FTS5's command to read all the documents in.
  if (auto r = db_->Exec(ctx, "INSERT INTO knowledge_documents_fts(knowledge_documents_fts) VALUES('rebuild')"); !r) {
    return Fail(Wrap(r.error(), "FTS5 索引重建失败"));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The count is for the log alone, so a failure there becomes 0 and does not fail the call.
  logging::L().Info("知识库全文索引已重建",
                    {logging::F("documents", db_->QueryInt(ctx, "SELECT count(*) FROM knowledge_documents").value_or(0)),
                     logging::F("duration_ms", static_cast<int64_t>(took.count()))});
  return Ok();
}

// Works on a copy and assigns it back after the insert, so a failed call leaves the caller's
// object unchanged. On success the caller sees the account and time that were stored.
Status KnowledgeBaseRepository::CreateKB(const Context& ctx, KnowledgeBase* kb) {
  if (!kb) return Fail("KnowledgeBase 不能为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  KnowledgeBase row = *kb;
  row.account_id = AccountForInsert(ctx, row.account_id);
  if (row.created_at.IsZero()) row.created_at = Time::Now();
  auto r = db_->Exec(ctx, fmt::format("INSERT INTO knowledge_bases ({}) VALUES (?, ?, ?, ?, ?, ?)", kBaseColumns),
                     {row.id, row.name, row.description, row.owner_agent_id, row.account_id, row.created_at});
  if (!r) return Fail(Wrap(r.error(), "创建 KnowledgeBase 失败"));
  *kb = std::move(row);
  return Ok();
}

// An empty id counts as not found, even without a database. A base outside the account's scope
// also comes back as an empty optional, not as an error.
Result<std::optional<KnowledgeBase>> KnowledgeBaseRepository::GetKB(const Context& ctx, const std::string& kb_id) {
  if (kb_id.empty()) return std::optional<KnowledgeBase>();
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("id = ?", {kb_id}).And(AccountScope(ctx));
  auto row =
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM knowledge_bases{} ORDER BY id LIMIT 1", kBaseColumns, where.SQL()),
                    where.args());
  if (!row) return Fail(Wrap(row.error(), "查询 KnowledgeBase 失败"));
  if (!*row) return std::optional<KnowledgeBase>();
  return std::optional<KnowledgeBase>(BaseFromRow(**row));
}

// When several visible bases share the name, the one with the lowest id is returned, which keeps
// the answer the same from call to call.
Result<std::optional<KnowledgeBase>> KnowledgeBaseRepository::GetKBByName(const Context& ctx, const std::string& name) {
  if (name.empty()) return std::optional<KnowledgeBase>();
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("name = ?", {name}).And(AccountScope(ctx));
  auto row =
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM knowledge_bases{} ORDER BY id LIMIT 1", kBaseColumns, where.SQL()),
                    where.args());
  if (!row) return Fail(Wrap(row.error(), "按名称查询 KnowledgeBase 失败"));
  if (!*row) return std::optional<KnowledgeBase>();
  return std::optional<KnowledgeBase>(BaseFromRow(**row));
}

// Removes index entries, then documents, then the base. A failed document delete ends the call
// while the base still exists, so the call can be repeated.
Status KnowledgeBaseRepository::DeleteKB(const Context& ctx, const std::string& kb_id) {
  if (kb_id.empty()) return Fail("kbID 不能为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  Where docs;
  docs.And("kb_id = ?", {kb_id}).And(AccountScope(ctx));
  // The rowids are collected up front, since they cannot be looked up once the documents are
  // deleted. The same condition picks the rows for the later DELETE, so entries and documents
  // cover the same set.
  auto rowids = db_->Query(ctx, "SELECT rowid FROM knowledge_documents" + docs.SQL(), docs.args());
  if (!rowids) return Fail(Wrap(rowids.error(), "查询文档 rowid 失败"));
  // The entries go first, while the rows they index still exist: the
  // full-text table reads the texts to unindex from them.
  for (const auto& r : *rowids) {
    (void)db_->Exec(ctx, "DELETE FROM knowledge_documents_fts WHERE rowid = ?", {r.Int(size_t{0})});
  }
  if (auto r = db_->Exec(ctx, "DELETE FROM knowledge_documents" + docs.SQL(), docs.args()); !r) {
    return Fail(Wrap(r.error(), "删除文档失败"));
  }
  Where base;
  base.And("id = ?", {kb_id}).And(AccountScope(ctx));
  // The affected row count is not looked at, so an id that matches nothing also ends in success.
  if (auto r = db_->Exec(ctx, "DELETE FROM knowledge_bases" + base.SQL(), base.args()); !r) {
    return Fail(Wrap(r.error(), "删除 KnowledgeBase 失败"));
  }
  return Ok();
}

// Uses a copy as CreateKB does, so the caller's document changes only once its row is stored. The
// kb_id is saved as given, without looking up the base.
Status KnowledgeBaseRepository::AddDocument(const Context& ctx, KnowledgeDocument* doc) {
  if (!doc) return Fail("KnowledgeDocument 不能为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  KnowledgeDocument row = *doc;
  row.account_id = AccountForInsert(ctx, row.account_id);
  if (row.created_at.IsZero()) row.created_at = Time::Now();
  auto r = db_->Exec(ctx, fmt::format("INSERT INTO knowledge_documents ({}) VALUES (?, ?, ?, ?, ?, ?)", kDocColumns),
                     {row.id, row.kb_id, row.account_id, row.title, row.content, row.created_at});
  if (!r) return Fail(Wrap(r.error(), "创建 KnowledgeDocument 失败"));
  *doc = row;
  // The entry is best effort: without it the document is found again after
  // the next start's rebuild.
  auto rowid = db_->QueryInt(ctx, "SELECT rowid FROM knowledge_documents WHERE id = ?", {row.id});
  // The entry must carry the document's own rowid, because Search joins on it and a later delete
  // finds the entry by it. Without a positive rowid the entry is skipped and the call still
  // succeeds.
  if (rowid && *rowid > 0) {
    (void)db_->Exec(ctx, "INSERT INTO knowledge_documents_fts(rowid, title, content) VALUES(?, ?, ?)",
                    {*rowid, row.title, row.content});
  }
  return Ok();
}

Status KnowledgeBaseRepository::DeleteDocument(const Context& ctx, const std::string& doc_id) {
  if (doc_id.empty()) return Fail("docID 不能为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("id = ?", {doc_id}).And(AccountScope(ctx));
  // Looked up under the same condition as the DELETE below, so the entry of a document outside the
  // account's scope is left alone. As in DeleteKB, the entry has to go while the row still exists.
  auto rowid = db_->QueryInt(ctx, "SELECT rowid FROM knowledge_documents" + where.SQL(), where.args());
  if (rowid && *rowid > 0) {
    (void)db_->Exec(ctx, "DELETE FROM knowledge_documents_fts WHERE rowid = ?", {*rowid});
  }
  // Runs whether or not an entry was removed. Deleting an unknown id is a success.
  auto r = db_->Exec(ctx, "DELETE FROM knowledge_documents" + where.SQL(), where.args());
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<KnowledgeDocument>> KnowledgeBaseRepository::ListDocuments(const Context& ctx,
                                                                              const std::string& kb_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("kb_id = ?", {kb_id}).And(AccountScope(ctx));
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM knowledge_documents{} ORDER BY created_at ASC", kDocColumns, where.SQL()),
      where.args());
  if (!rows) return Fail(Wrap(rows.error(), "列出 KnowledgeDocument 失败"));
  std::vector<KnowledgeDocument> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DocFromRow(r));
  return out;
}

// Uses the same condition as ListDocuments, so the number agrees with the length of that list as
// long as nothing changes in between.
Result<int64_t> KnowledgeBaseRepository::CountDocuments(const Context& ctx, const std::string& kb_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("kb_id = ?", {kb_id}).And(AccountScope(ctx));
  auto n = db_->QueryInt(ctx, "SELECT count(*) FROM knowledge_documents" + where.SQL(), where.args());
  if (!n) return Fail(Wrap(n.error(), "统计文档数失败"));
  return *n;
}

// The query is bound as a value, but FTS5 still parses it in its own syntax: OR between two words
// is an operator, and an unclosed quote comes back as an error. An empty base id or query gives an
// empty result without touching the database.
Result<std::vector<KnowledgeDocument>> KnowledgeBaseRepository::Search(const Context& ctx, const std::string& kb_id,
                                                                       const std::string& query, int64_t top_k) {
  if (kb_id.empty() || query.empty()) return std::vector<KnowledgeDocument>();
  if (!db_) return Fail(ErrDBNotInitialized());
  // Zero and negative limits become 3; SQLite would take a negative LIMIT as no limit at all.
  if (top_k <= 0) top_k = 3;
  // The account condition is always there: without an account only the
  // rows bound to none are searched.
  const std::string account = middleware::AccountIDFromContext(ctx);
  Clause scope = account.empty() ? Clause{"d.account_id IS NULL OR d.account_id = ''", {}}
                                 : AccountScopeFor(account, "d.account_id");
  Where where;
  where.And("knowledge_documents_fts MATCH ?", {query}).And("d.kb_id = ?", {kb_id}).And(std::move(scope));
  // FTS5 gives better matches a lower rank, so ascending order puts the best first. The LIMIT
  // placeholder is the last in the statement, so top_k is added after the condition's values.
  auto rows = db_->ReadQuery(ctx,
                         "SELECT d.id, d.kb_id, d.title, d.content, d.created_at FROM knowledge_documents_fts "
                         "JOIN knowledge_documents d ON d.rowid = knowledge_documents_fts.rowid" +
                             where.SQL() + " ORDER BY knowledge_documents_fts.rank LIMIT ?",
                         where.ArgsWith({top_k}));
  if (!rows) return Fail(Wrap(rows.error(), "FTS5 检索失败"));
  std::vector<KnowledgeDocument> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    KnowledgeDocument d = DocFromRow(r);
    // The SELECT leaves the account out, so results carry none. An empty account_id here does not
    // mean that the document is bound to no account.
    d.account_id.clear();
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tovarin::storage
