/*
 * Stores documents and their chunks with embedding vectors in SQLite, and finds the chunks most
 * similar to a query vector by cosine. A document, its chunk rows and their vectors are written in
 * separate steps, and a chunk may exist without a vector. SearchSimilar first tries the tenant's
 * vectors held in memory and falls back to SearchSimilarStreaming, which scores the stored bytes
 * while reading them. Cached vectors are keyed by tenant and table version, so a changed version
 * makes them stale without a call to clear them. Methods that take the tenant from the context
 * refuse to run without one, except the searches, which log the reason and return nothing.
 */
#include "storage/knowledge_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/tenant/tenant.hpp"
#include "storage/parallel.hpp"
#include "storage/query.hpp"
#include "storage/vectors.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

// Used for both the INSERT and the SELECTs. The order matters to SaveDocument, whose nine values
// follow it; DocFromRow reads by name but needs all of these columns selected.
constexpr const char* kDocColumns =
    "id, tenant_id, account_id, title, content, source, content_hash, created_at, updated_at";
// The embedding is absent because SaveChunks writes it in a later UPDATE. The eight names must
// match the placeholder groups and the argument order there.
constexpr const char* kChunkInsertColumns =
    "id, tenant_id, account_id, document_id, content, retrieval_count, last_retrieved, created_at";
// Rows per INSERT statement. At eight values a row a full batch binds 800 parameters, and SQLite
// limits how many one statement may have.
constexpr size_t kChunkBatch = 100;

// The metadata has no column in kDocColumns, so it stays unset in a document read back.
Document DocFromRow(const Row& r) {
  Document d;
  d.id = r.Text("id");
  d.tenant_id = r.Text("tenant_id");
  d.account_id = r.Text("account_id");
  d.title = r.Text("title");
  d.content = r.Text("content");
  d.source = r.Text("source");
  d.content_hash = r.Text("content_hash");
  d.created_at = r.TimeOf("created_at");
  d.updated_at = r.TimeOf("updated_at");
  return d;
}

// A chunk row without its vector: the tenant is not carried.
Chunk ChunkFromRow(const Row& r) {
  Chunk c;
  c.id = r.Text("id");
  c.document_id = r.Text("document_id");
  c.account_id = r.Text("account_id");
  c.content = r.Text("content");
  c.retrieval_count = r.Int("retrieval_count");
  c.last_retrieved = r.TimeOf("last_retrieved");
  return c;
}

std::string NoTenant(std::string_view op, std::string_view why) {
  return fmt::format("{}: ctx 中缺少 tenant_id（{}）", op, why);
}

// Whether score a ranks before score b: higher first, NaN after every
// number (a strict weak order, safe for the sort and the heap).
bool RanksBefore(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// The vector cache bound from TOVARIN_VECTOR_CACHE_MB (MiB), else the default.
int64_t VectorCacheBytes() {
  const std::string text = Getenv("TOVARIN_VECTOR_CACHE_MB");
  // An unset, unreadable or negative value gives the default, while 0 is accepted and gives a
  // bound of zero bytes.
  if (text.empty()) return KnowledgeRepository::kDefaultVectorCacheBytes;
  auto mb = ParseInt(TrimSpace(text));
  if (!mb || *mb < 0) return KnowledgeRepository::kDefaultVectorCacheBytes;
  // The shift turns MiB into bytes, so 64 becomes 67108864. Values above 2^40 are cut to
  // INT64_MAX, since from 2^43 on the shifted number would no longer fit.
  return *mb > (int64_t{1} << 40) ? INT64_MAX : *mb << 20;
}

// Threads a cached scan is spread over.
int ScanThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

}  // namespace

KnowledgeRepository::KnowledgeRepository(DBPtr db, logging::Logger logger, int64_t vector_cache_bytes)
    : db_(std::move(db)), log_(std::move(logger)), cache_(std::make_shared<VectorCache>(vector_cache_bytes)) {}

// The environment is read once, here, so a later change does not reach an existing repository.
// Code that calls the constructor directly sets the bound itself.
std::shared_ptr<KnowledgeRepository> NewKnowledgeRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<KnowledgeRepository>(std::move(db), std::move(logger), VectorCacheBytes());
}

// The id and account are written into the caller's document, even if the insert then fails. The
// times appear only in the returned copy, and times set by the caller are ignored.
Result<Document> KnowledgeRepository::SaveDocument(const Context& ctx, Document* doc) {
  if (!doc) return Fail("document is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  if (doc->id.empty()) doc->id = NewUUID();
  doc->account_id = AccountForInsert(ctx, doc->account_id);
  const Time now = Time::Now();
  auto r = db_->Exec(
      ctx, fmt::format("INSERT INTO knowledge.documents ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kDocColumns),
      {doc->id, doc->tenant_id, doc->account_id, doc->title, doc->content, doc->source, doc->content_hash, now, now});
  if (!r) return Fail(Wrap(r.error(), "保存文档失败"));
  Document stored = *doc;
  // Metadata is not stored by the insert, so the returned copy drops it and matches what a later
  // read gives.
  stored.metadata.reset();
  stored.created_at = now;
  stored.updated_at = now;
  return stored;
}

// Writes the rows first and the vectors after them. A failed row insert is returned as an error,
// but a failed vector is only logged, so Ok does not mean that each chunk can be found by
// similarity. Null pointers are skipped, and new ids and accounts are written back into the
// caller's chunks.
Status KnowledgeRepository::SaveChunks(const Context& ctx, const std::vector<Chunk*>& chunks) {
  if (chunks.empty()) return Ok();
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<Chunk*> present;
  present.reserve(chunks.size());
  for (Chunk* c : chunks) {
    if (!c) continue;
    if (c->id.empty()) c->id = NewUUID();
    c->account_id = AccountForInsert(ctx, c->account_id);
    present.push_back(c);
  }
  if (present.empty()) return Ok();

  // One time serves the whole call, across batches too, so created_at orders chunks between calls
  // but not within one.
  const Time now = Time::Now();
  // Takes a Querier so that the same code runs on the database directly or inside a transaction.
  // The range includes from and excludes to, and must not be empty, or the statement would end
  // after VALUES.
  auto insert_batch = [&](Querier& q, size_t from, size_t to) -> Status {
    std::string sql = fmt::format("INSERT INTO knowledge.chunks ({}) VALUES ", kChunkInsertColumns);
    Args args;
    args.reserve((to - from) * 8);
    for (size_t i = from; i < to; ++i) {
      const Chunk& c = *present[i];
      sql += i == from ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
      args.insert(args.end(), {c.id, c.tenant_id, c.account_id, c.document_id, c.content, c.retrieval_count,
                               c.last_retrieved, now});
    }
    TOVARIN_TRY(q.Exec(ctx, sql, args));
    return Ok();
  };
  Status inserted;
  // A single INSERT is atomic by itself and needs no transaction. More rows are split, 250 of them
  // into 0 to 99, 100 to 199 and 200 to 249, and the transaction keeps a failed batch from leaving
  // the earlier ones behind.
  if (present.size() <= kChunkBatch) {
    inserted = insert_batch(*db_, 0, present.size());
  } else {
    inserted = db_->Transaction(ctx, [&](Tx& tx) -> Status {
      for (size_t from = 0; from < present.size(); from += kChunkBatch) {
        TOVARIN_TRY(insert_batch(tx, from, std::min(present.size(), from + kChunkBatch)));
      }
      return Ok();
    });
  }
  if (!inserted) return Fail(Wrap(inserted.error(), "保存分块失败"));

  for (const Chunk* c : present) {
    if (c->embedding.empty() || c->id.empty()) continue;
    // Runs outside the insert's transaction, so a failure here costs this chunk its vector but
    // keeps its text and the other chunks.
    auto r =
        db_->Exec(ctx, "UPDATE knowledge.chunks SET embedding=? WHERE id=?", {Blob{EncodeVector(c->embedding)}, c->id});
    if (!r) {
      log_.Warn("lite 写入 embedding BLOB 失败，降级为无向量分块", {F("chunk_id", c->id), logging::Err(r.error())});
    }
  }
  return Ok();
}

// An id that does not exist and one outside the account scope both give nullopt, so the caller
// cannot tell them apart. An error means the query itself failed.
Result<std::optional<Document>> KnowledgeRepository::GetDocument(const Context& ctx, const std::string& doc_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("id = ?", {doc_id}).And(AccountScope(ctx));
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM knowledge.documents{} ORDER BY id LIMIT 1", kDocColumns, where.SQL()),
      where.args());
  if (!row) return Fail(Wrap(row.error(), "查询文档失败 (id={})", doc_id));
  if (!*row) return std::optional<Document>();
  return std::optional<Document>(DocFromRow(**row));
}

Result<std::vector<Document>> KnowledgeRepository::ListDocuments(const Context& ctx, const std::string& tenant_id,
                                                                 int64_t limit, int64_t offset,
                                                                 const std::string& keyword) {
  if (tenant_id.empty()) return Fail("ListDocuments: tenantID 不能为空（防跨租户泄漏）");
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("tenant_id = ?", {tenant_id}).And(AccountScope(ctx));
  if (!keyword.empty()) {
    // Matches the keyword anywhere in the title or the content. A % or _ inside it acts as a LIKE
    // wildcard.
    const std::string pattern = "%" + keyword + "%";
    where.And("title LIKE ? OR content LIKE ?", {pattern, pattern});
  }
  // Newest first. The limit and offset go after the condition's arguments because their
  // placeholders stand last in the statement.
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM knowledge.documents{} ORDER BY created_at DESC LIMIT ? OFFSET ?",
                                     kDocColumns, where.SQL()),
                         where.ArgsWith({ClampLimit(limit, 20, 100), ClampOffset(offset)}));
  if (!rows) return Fail(Wrap(rows.error(), "查询文档列表失败"));
  std::vector<Document> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DocFromRow(r));
  return out;
}

// Counts under the same tenant and account conditions as ListDocuments, but without a keyword, so
// a filtered list can hold fewer documents than this total.
Result<int64_t> KnowledgeRepository::CountDocuments(const Context& ctx, const std::string& tenant_id) {
  if (tenant_id.empty()) return Fail("CountDocuments: tenantID 不能为空（防跨租户泄漏）");
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("tenant_id = ?", {tenant_id}).And(AccountScope(ctx));
  auto n = db_->QueryInt(ctx, "SELECT count(*) FROM knowledge.documents" + where.SQL(), where.args());
  if (!n) return Fail(Wrap(n.error(), "统计文档总数失败"));
  return *n;
}

Result<std::string> KnowledgeRepository::ExistsByContentHash(const Context& ctx, const std::string& tenant_id,
                                                             const std::string& content_hash) {
  // An empty hash counts as no duplicate; searching for it would match documents that were saved
  // without a hash.
  if (content_hash.empty()) return std::string();
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("content_hash = ?", {content_hash});
  // An empty tenant leaves this condition out, where ListDocuments and CountDocuments return an
  // error. The account scope below applies either way.
  if (!tenant_id.empty()) where.And("tenant_id = ?", {tenant_id});
  where.And(AccountScope(ctx));
  auto row = db_->QueryRow(ctx, "SELECT id FROM knowledge.documents" + where.SQL() + " LIMIT 1", where.args());
  if (!row) return Fail(Wrap(row.error(), "查重失败"));
  if (!*row) return std::string();
  return (*row)->Text(size_t{0});
}

// The addition happens inside the UPDATE, so concurrent calls do not overwrite each other's
// counts. An id listed twice is still counted once, because IN selects each row a single time.
Status KnowledgeRepository::IncrementRetrievalCount(const Context& ctx, const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return Ok();
  if (!db_) return Fail(ErrDBNotInitialized());
  const Clause in = InList("id", chunk_ids);
  // The time comes first because its placeholder, in SET, precedes those of the IN list.
  Args args{Time::Now()};
  args.insert(args.end(), in.args.begin(), in.args.end());
  auto r = db_->Exec(
      ctx, "UPDATE knowledge.chunks SET retrieval_count = retrieval_count + 1, last_retrieved = ? WHERE " + in.sql,
      args);
  if (!r) return Fail(Wrap(r.error(), "更新检索计数失败"));
  return Ok();
}

// Removes the chunks and the document in one transaction, so neither is left without the other
// when a step fails. A document that is missing or out of scope is no error here, whereas
// UpdateDocument reports it.
Status KnowledgeRepository::DeleteDocument(const Context& ctx, const std::string& doc_id) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("DeleteDocument", "防跨租户删除"));
  if (!db_) return Fail(ErrDBNotInitialized());
  Where chunks;
  chunks.And("document_id = ? AND tenant_id = ?", {doc_id, tenant}).And(AccountScope(ctx));
  Where doc;
  doc.And("id = ? AND tenant_id = ?", {doc_id, tenant}).And(AccountScope(ctx));
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "DELETE FROM knowledge.chunks" + chunks.SQL(), chunks.args()); !r) {
      return Fail(Wrap(r.error(), "删除分块失败 (doc_id={})", doc_id));
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM knowledge.documents" + doc.SQL(), doc.args()); !r) {
      return Fail(Wrap(r.error(), "删除文档失败 (id={})", doc_id));
    }
    return Ok();
  });
}

// An empty title or content means "leave as it is", so this call cannot clear a field, and with
// both empty it returns Ok without looking for the document. Chunks are not touched: similarity
// search keeps using the old text until the caller replaces them.
Status KnowledgeRepository::UpdateDocument(const Context& ctx, const std::string& doc_id, const std::string& title,
                                           const std::string& content) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("UpdateDocument", "防跨租户更新"));
  if (title.empty() && content.empty()) return Ok();
  if (!db_) return Fail(ErrDBNotInitialized());
  std::string set;
  Args args;
  if (!title.empty()) {
    set += "title = ?, ";
    args.emplace_back(title);
  }
  if (!content.empty()) {
    // The hash follows the content, so that duplicate detection and the
    // clean-up of duplicates compare against what the document now holds.
    set += "content = ?, content_hash = ?, ";
    args.emplace_back(content);
    args.emplace_back(SHA256Hex(content));
  }
  // Earlier fragments end in a comma, and this one closes the list. With only a title the clause
  // reads "title = ?, updated_at = ?".
  set += "updated_at = ?";
  args.emplace_back(Time::Now());
  Where where;
  where.And("id = ? AND tenant_id = ?", {doc_id, tenant}).And(AccountScope(ctx));
  // The SET arguments come first in the statement, then the condition's.
  args.insert(args.end(), where.args().begin(), where.args().end());
  auto r = db_->Exec(ctx, "UPDATE knowledge.documents SET " + set + where.SQL(), args);
  if (!r) return Fail(Wrap(r.error(), "更新文档失败 (id={})", doc_id));
  // No row matched: the document is missing or belongs to another tenant or account, and the
  // message leaves open which.
  if (r->rows_affected == 0) return Fail(Errorf("文档不存在或无权限: {}", doc_id));
  return Ok();
}

// Keeps the document row, so new chunks can be saved under the same id. Finding no chunks to
// delete is a success.
Status KnowledgeRepository::DeleteChunksByDocument(const Context& ctx, const std::string& doc_id) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("DeleteChunksByDocument", "防跨租户删除"));
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("document_id = ? AND tenant_id = ?", {doc_id, tenant}).And(AccountScope(ctx));
  auto r = db_->Exec(ctx, "DELETE FROM knowledge.chunks" + where.SQL(), where.args());
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<Chunk>> KnowledgeRepository::GetChunksByDocument(const Context& ctx, const std::string& doc_id) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("GetChunksByDocument", "防跨租户访问"));
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("document_id = ? AND tenant_id = ?", {doc_id, tenant}).And(AccountScope(ctx));
  auto rows = db_->Query(ctx,
                         "SELECT id, document_id, account_id, content, retrieval_count, last_retrieved FROM "
                         "knowledge.chunks" +
                             where.SQL() + " ORDER BY created_at ASC",
                         where.args());
  if (!rows) return Fail(Wrap(rows.error(), "查询分块失败 (doc_id={})", doc_id));
  std::vector<Chunk> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ChunkFromRow(r));
  return out;
}

// Copies the tenant's chunks and decoded vectors into memory at once. ForEachChunk visits the
// tenant's rows without collecting them, which suits large tenants better.
Result<std::vector<Chunk>> KnowledgeRepository::GetAllChunks(const Context& ctx) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("GetAllChunks", "防跨租户数据泄漏"));
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<Chunk> out;
  auto st = db_->QueryEachView(
      ctx,
      "SELECT id, document_id, tenant_id, content, embedding FROM knowledge.chunks WHERE tenant_id = ? "
      "ORDER BY created_at ASC",
      {tenant}, [&](const RowView& r) {
        // Columns are read by position, so these indices have to change together with the SELECT
        // list.
        Chunk& c = out.emplace_back();
        c.id = r.Text(0);
        c.document_id = r.Text(1);
        c.tenant_id = r.Text(2);
        c.content = r.Text(3);
        DecodeVectorInto(r.Bytes(4), c.embedding);
        return true;
      });
  if (!st) return Fail(Wrap(st.error(), "查询全部分块失败"));
  return out;
}

// Selects by document id alone and needs no tenant in the context. The returned chunks carry
// neither tenant nor account.
Result<std::vector<Chunk>> KnowledgeRepository::GetChunksByDocumentWithEmbedding(const Context& ctx,
                                                                                 const std::string& doc_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<Chunk> out;
  auto st = db_->QueryEachView(
      ctx,
      "SELECT id, document_id, content, embedding FROM knowledge.chunks WHERE document_id = ? ORDER BY created_at ASC",
      {doc_id}, [&](const RowView& r) {
        Chunk& c = out.emplace_back();
        c.id = r.Text(0);
        c.document_id = r.Text(1);
        c.content = r.Text(2);
        DecodeVectorInto(r.Bytes(3), c.embedding);
        return true;
      });
  if (!st) return Fail(Wrap(st.error(), "查询分块(含embedding)失败 (doc_id={})", doc_id));
  return out;
}

// Null means "use the streaming scan": the cache declined the load, the read failed, or the
// vectors exceed the bound. None of these is reported as an error to SearchSimilar.
std::shared_ptr<const TenantVectors> KnowledgeRepository::CachedVectors(const Context& ctx, const std::string& tenant) {
  // The version is taken before the rows are read: a change committed while
  // they are read moves it on, and the next search reads them again.
  const uint64_t version = db_->TableVersion("knowledge", "chunks");
  if (auto hit = cache_->Get(tenant, version)) return hit;
  if (!cache_->WorthLoading(tenant, version)) return nullptr;
  auto vectors = std::make_shared<TenantVectors>();
  bool too_large = false;
  size_t vector_bytes = 0;
  const auto bound = static_cast<size_t>(cache_->max_bytes());
  auto st = db_->ReadEachView(
      ctx,
      "SELECT id, document_id, tenant_id, content, embedding, length(embedding) FROM knowledge.chunks "
      "WHERE tenant_id = ?",
      {tenant}, [&](const RowView& r) {
        // SQLite's length() counts bytes for a BLOB but characters for text, so the comparison
        // drops text values where the two differ. The streaming scan tests both lengths as well.
        const std::string_view bytes = r.Bytes(4);
        // Only what the scan could match: whole numbers, and a length the
        // database reports as the byte count.
        if (bytes.empty() || bytes.size() % 8 != 0 || r.Int(5) != static_cast<int64_t>(bytes.size())) return true;
        // The strings are copied because the cached set outlives the row being read.
        vectors->Add({std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)), std::string(r.Text(3))},
                     bytes);
        // Eight bytes a number plus one for its code: a vector of 1024 numbers adds 8192 + 1024 =
        // 9216 bytes. Testing the sum at each row ends the read soon after the bound is passed,
        // instead of loading a whole large tenant first.
        vector_bytes += bytes.size() + bytes.size() / 8;  // the values and their coarse codes
        too_large = vectors->Bytes() + vector_bytes > bound;
        return !too_large;
      });
  if (!st) return nullptr;
  if (too_large) {
    cache_->TooLarge(tenant, version);
    return nullptr;
  }
  // Sealing comes after the last Add and before Put, since from then on other searches may share
  // the set.
  vectors->Seal();
  cache_->Put(tenant, version, vectors);
  return vectors;
}

Result<std::vector<SearchResult>> KnowledgeRepository::SearchSimilar(const Context& ctx,
                                                                     const std::vector<double>& query, int64_t top_k) {
  if (query.empty()) return std::vector<SearchResult>();
  const std::string tenant = tenant::GetFromContext(ctx);
  // The streaming path handles a missing tenant or database by logging it and returning an empty
  // list. A closed database is tested here too, because a cache hit could otherwise still answer
  // from memory.
  if (tenant.empty() || !db_ || db_->Closed()) return SearchSimilarStreaming(ctx, query, top_k);
  auto vectors = CachedVectors(ctx, tenant);
  if (!vectors) return SearchSimilarStreaming(ctx, query, top_k);
  std::vector<SearchResult> results;
  // As in the streaming path, a top_k of zero or less means 10. The shared pointer keeps the set
  // alive during the scan even if the cache drops it meanwhile.
  const auto best = vectors->Top(query, static_cast<size_t>(top_k <= 0 ? 10 : top_k), ScanThreads());
  results.reserve(best.size());
  for (const auto& b : best) {
    const TenantVectors::Meta& m = vectors->meta(b.index);
    SearchResult& sr = results.emplace_back();
    sr.chunk.emplace();
    sr.chunk->id = m.id;
    sr.chunk->document_id = m.document_id;
    sr.chunk->tenant_id = m.tenant_id;
    sr.chunk->content = m.content;
    sr.chunk->embedding = vectors->Vector(b.index);
    sr.score = b.score;
  }
  return results;
}

// Failures end in a warning and an empty result, not in an error, so only the log tells a failed
// search from one without matches.
Result<std::vector<SearchResult>> KnowledgeRepository::SearchSimilarStreaming(const Context& ctx,
                                                                              const std::vector<double>& query,
                                                                              int64_t top_k) {
  std::vector<SearchResult> results;
  if (query.empty()) return results;
  const std::string tenant = tenant::GetFromContext(ctx);
  Error failure;
  bool failed = false;
  if (tenant.empty()) {
    failure = Error::New(NoTenant("GetAllChunks", "防跨租户数据泄漏"));
    failed = true;
  } else if (!db_) {
    failure = ErrDBNotInitialized();
    failed = true;
  }
  if (top_k <= 0) top_k = 10;
  const size_t keep = static_cast<size_t>(top_k);

  // One pass over the tenant's chunks: each vector is scored in place over
  // its BLOB bytes, and only a chunk that enters the best `keep` is copied
  // out (into the storage of the one it displaces). Chunks whose vector has
  // another length than the query cannot be candidates and are left to the
  // database to skip. Equal scores have no order, so neither has the scan.
  // A large table is scanned in spans of row ids side by side, each keeping
  // its own best `keep`; the best of those are the best of all.
  struct Candidate {
    double score = 0;
    Chunk chunk;
  };
  std::vector<Candidate> best;
  if (!failed) {
    double query_norm = 0;
    // The query's squared norm is the same for all rows, so it is summed once; each row then adds
    // only its dot product and its own squared norm.
    for (double x : query) query_norm += x * x;
    const size_t want_bytes = query.size() * 8;
    // The worst kept candidate sits at the front of the heap.
    auto worse_on_top = [](const Candidate& a, const Candidate& b) { return RanksBefore(a.score, b.score); };
    // Scans one span of the table and leaves up to `keep` candidates in kept, in heap order and
    // not sorted. The span's text is appended to the condition, so its arguments must follow the
    // two fixed ones.
    auto scan = [&](const std::string& span, const Args& span_args, std::vector<Candidate>& kept) -> Status {
      // The cap keeps a huge top_k from reserving memory for candidates that may not exist.
      kept.reserve(std::min<size_t>(keep, 1024));
      Args args{tenant, static_cast<int64_t>(want_bytes)};
      args.insert(args.end(), span_args.begin(), span_args.end());
      return db_->ReadEachView(
          ctx,
          "SELECT id, document_id, tenant_id, content, embedding FROM knowledge.chunks WHERE tenant_id = ? AND "
          "length(embedding) = ?" +
              span,
          args, [&](const RowView& r) {
            const std::string_view bytes = r.Bytes(4);
            // The condition's length() counts characters for a text value, so the byte count is
            // tested again before the bytes are read as exactly query.size() numbers.
            if (bytes.size() != want_bytes) return true;
            const DotAndNorm sums = DotWithEncoded(query, bytes);
            const double score = CosineFromSums(sums.dot, query_norm, sums.norm_sq);
            Candidate* slot = nullptr;
            // With keep = 2 and scores 0.9 and 0.5 held, 0.5 is at the front. A 0.7 moves 0.5 to
            // the back and overwrites it there, while a 0.4 is passed over before anything is
            // copied. A NaN gets in only while there is room, and any number can displace it.
            // Since keep is at least 1, front() exists once the heap is full.
            if (kept.size() < keep) {
              slot = &kept.emplace_back();
            } else if (RanksBefore(score, kept.front().score)) {
              std::pop_heap(kept.begin(), kept.end(), worse_on_top);
              slot = &kept.back();
            } else {
              return true;
            }
            slot->score = score;
            slot->chunk.id.assign(r.Text(0));
            slot->chunk.document_id.assign(r.Text(1));
            slot->chunk.tenant_id.assign(r.Text(2));
            slot->chunk.content.assign(r.Text(3));
            DecodeVectorInto(bytes, slot->chunk.embedding);
            // push_heap expects the new element last and a valid heap before it; both branches
            // above leave the slot in that place.
            std::push_heap(kept.begin(), kept.end(), worse_on_top);
            return true;
          });
    };
    // Spans of row ids: each part a share of the table's id range.
    std::vector<std::pair<int64_t, int64_t>> spans;
    if (const size_t parts = std::min<size_t>(4, db_->ReadConnections()); parts >= 2) {
      auto bounds = db_->ReadQuery(
          ctx, "SELECT (SELECT min(rowid) FROM knowledge.chunks), (SELECT max(rowid) FROM knowledge.chunks)");
      // An empty table has a NULL minimum and is not split. A failed bounds query is not an error
      // either, as the single scan still covers the table.
      if (bounds && bounds->size() == 1 && !bounds->front().IsNull(size_t{0})) {
        const int64_t low = bounds->front().Int(size_t{0}), high = bounds->front().Int(size_t{1});
        // Row ids may span the whole 64-bit range, where the difference and the products below
        // would overflow int64_t.
        const auto width = static_cast<__int128>(high) - low + 1;
        // The width measures the id range and not the rows in it: gaps and other tenants' chunks
        // count too.
        if (width >= stream_split_rows_) {
          for (size_t i = 0; i < parts; ++i) {
            // Each span ends one before the next begins, so no id is skipped or scanned twice. Ids
            // 1 to 1000 in four parts give 1-250, 251-500, 501-750 and 751-1000.
            spans.emplace_back(static_cast<int64_t>(low + width * static_cast<__int128>(i) / parts),
                               static_cast<int64_t>(low + width * static_cast<__int128>(i + 1) / parts - 1));
          }
        }
      }
    }
    Status st;
    if (spans.empty()) {
      st = scan("", {}, best);
    } else {
      std::vector<std::vector<Candidate>> kept(spans.size());
      std::vector<Status> outcome(spans.size());
      // Both vectors have their full size beforehand and a part writes only to its own index, so
      // the threads need no lock.
      ForParts("vector-stream", spans.size(), spans.size(), [&](size_t part, size_t, size_t) {
        outcome[part] = scan(" AND rowid BETWEEN ? AND ?", {spans[part].first, spans[part].second}, kept[part]);
      });
      // The first failed span decides the outcome. The search then returns nothing, since a best
      // list that lacks a span could be wrong.
      for (size_t i = 0; i < spans.size() && st; ++i) st = outcome[i];
      for (auto& part : kept) {
        for (auto& c : part) best.push_back(std::move(c));
      }
      // Up to `keep` candidates per span are merged here. Sorting before the cut matters, because
      // the parts arrive in heap order and resize drops whatever stands last.
      std::sort(best.begin(), best.end(),
                [](const Candidate& a, const Candidate& b) { return RanksBefore(a.score, b.score); });
      if (best.size() > keep) best.resize(keep);
    }
    if (!st) {
      failure = Wrap(st.error(), "查询全部分块失败");
      failed = true;
    }
  }
  if (failed) {
    log_.Warn("lite 语义搜索读取分块失败，降级为空结果", {logging::Err(failure)});
    return results;
  }
  // The single scan leaves a heap, with only its worst element in a known place, so it needs this
  // sort to return the best first.
  std::sort(best.begin(), best.end(),
            [](const Candidate& a, const Candidate& b) { return RanksBefore(a.score, b.score); });
  results.reserve(best.size());
  for (auto& c : best) {
    SearchResult& sr = results.emplace_back();
    sr.chunk = std::move(c.chunk);
    sr.score = c.score;
  }
  return results;
}


// Hands fn views into the current row without copying, so fn must copy what it wants to keep. Its
// return value goes on to the reader, where false ends the scan early. The row id it receives can
// later be given to GetChunksByRows.
Status KnowledgeRepository::ForEachChunk(const Context& ctx, const std::function<bool(const ChunkRowView&)>& fn,
                                         bool with_vectors) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("GetAllChunks", "防跨租户数据泄漏"));
  if (!db_) return Fail(ErrDBNotInitialized());
  // Without vectors a NULL takes the embedding's column, which spares reading the BLOBs and keeps
  // position 5 valid for both statements.
  auto st = db_->ReadEachView(
      ctx,
      with_vectors
          ? "SELECT rowid, id, document_id, tenant_id, content, embedding FROM knowledge.chunks WHERE tenant_id = ?"
          : "SELECT rowid, id, document_id, tenant_id, content, NULL FROM knowledge.chunks WHERE tenant_id = ?",
      {tenant}, [&](const RowView& r) {
        return fn(ChunkRowView{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Bytes(5)});
      });
  if (!st) return Fail(Wrap(st.error(), "查询全部分块失败"));
  return Ok();
}

// The answer keeps the positions of the request: out[i] belongs to rows[i]. A row that is gone or
// belongs to another tenant stays nullopt, and a row id given twice is filled in twice. One failed
// lookup fails the whole call.
Result<std::vector<std::optional<Chunk>>> KnowledgeRepository::GetChunksByRows(const Context& ctx,
                                                                                const std::vector<int64_t>& rows) {
  const std::string tenant = tenant::GetFromContext(ctx);
  if (tenant.empty()) return Fail(NoTenant("GetAllChunks", "防跨租户数据泄漏"));
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<std::optional<Chunk>> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto st = db_->ReadEachView(
        ctx,
        "SELECT id, document_id, tenant_id, content, embedding FROM knowledge.chunks WHERE rowid = ? AND "
        "tenant_id = ?",
        {rows[i], tenant}, [&](const RowView& r) {
          Chunk& c = out[i].emplace();
          c.id = r.Text(0);
          c.document_id = r.Text(1);
          c.tenant_id = r.Text(2);
          c.content = r.Text(3);
          DecodeVectorInto(r.Bytes(4), c.embedding);
          // A row id names at most one row, so reading stops after it.
          return false;
        });
    if (!st) return Fail(Wrap(st.error(), "查询全部分块失败"));
  }
  return out;
}

}  // namespace tovarin::storage
