/*
 * Saves, reads and deletes the embedding vectors of memories, keyed by memory id. Each method asks
 * for a database first and then looks at its arguments: saving refuses empty ones, while reading
 * and deleting treat an empty id as nothing to do. Vectors pass through EncodeVector on the way in
 * and DecodeVector on the way out. A failed save is logged as well as returned; the other failures
 * are only returned.
 */
#include "storage/memory_embedding_repository.hpp"

#include "common/uuid.hpp"
#include "storage/query.hpp"
#include "storage/vectors.hpp"

namespace tovarin::storage {

using logging::F;

std::shared_ptr<MemoryEmbeddingRepository> NewMemoryEmbeddingRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<MemoryEmbeddingRepository>(std::move(db), std::move(logger));
}

Status MemoryEmbeddingRepository::SaveEmbedding(const Context& ctx, const std::string& memory_id,
                                                const std::vector<double>& embedding, const std::string& model) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (memory_id.empty()) return Fail("memory_id cannot be empty");
  if (embedding.empty()) return Fail("embedding cannot be empty");
  if (model.empty()) return Fail("model cannot be empty");
  // The conflict clause relies on memory_id being unique in the table. A new UUID and an account
  // are bound on each call, but the update list names neither column, so they take effect only on
  // a first insert.
  auto r = db_->Exec(ctx,
                     "INSERT INTO memory.memory_embeddings (id, memory_id, account_id, embedding, dimensions, model, "
                     "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(memory_id) DO UPDATE SET "
                     "embedding = excluded.embedding, dimensions = excluded.dimensions, model = excluded.model, "
                     "created_at = excluded.created_at",
                     {NewUUID(), memory_id, AccountForInsert(ctx, ""), Blob{EncodeVector(embedding)},
                      static_cast<int64_t>(embedding.size()), model, Time::Now()});
  if (!r) {
    log_.Warn("memory_embeddings: save failed",
              {F("memory_id", memory_id), F("dimensions", static_cast<int64_t>(embedding.size())), F("model", model),
               logging::Err(r.error())});
    return Fail(Wrap(r.error(), "保存 embedding 失败 (memory_id={})", memory_id));
  }
  return Ok();
}

Result<std::vector<double>> MemoryEmbeddingRepository::GetEmbedding(const Context& ctx, const std::string& memory_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (memory_id.empty()) return std::vector<double>();
  std::vector<double> out;
  // Returning false ends the reading after the first row. Without a row the callback does not run
  // and out stays empty, so a missing vector is a success and not an error.
  auto st = db_->QueryEachView(ctx, "SELECT embedding FROM memory.memory_embeddings WHERE memory_id = ? LIMIT 1",
                               {memory_id}, [&](const RowView& r) {
                                 out = DecodeVector(r.Bytes(0));
                                 return false;
                               });
  if (!st) return Fail(Wrap(st.error(), "查询 embedding 失败 (memory_id={})", memory_id));
  return out;
}

Result<std::map<std::string, std::vector<double>>> MemoryEmbeddingRepository::BatchGetEmbeddings(
    const Context& ctx, const std::vector<std::string>& memory_ids) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::map<std::string, std::vector<double>> out;
  if (memory_ids.empty()) return out;
  const Clause in = InList("memory_id", memory_ids);
  // Rows may arrive in any order, so each vector is filed under the memory_id read with it and not
  // by its position in memory_ids. An id given twice still yields one entry.
  auto st = db_->QueryEachView(ctx, "SELECT memory_id, embedding FROM memory.memory_embeddings WHERE " + in.sql,
                               in.args, [&](const RowView& r) {
                                 out[std::string(r.Text(0))] = DecodeVector(r.Bytes(1));
                                 return true;
                               });
  if (!st) return Fail(Wrap(st.error(), "批量查询 embedding 失败"));
  return out;
}

Status MemoryEmbeddingRepository::DeleteByMemoryID(const Context& ctx, const std::string& memory_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (memory_id.empty()) return Ok();
  // The number of deleted rows is not looked at, so deleting the same memory twice succeeds both
  // times.
  auto r = db_->Exec(ctx, "DELETE FROM memory.memory_embeddings WHERE memory_id = ?", {memory_id});
  if (!r) return Fail(Wrap(r.error(), "删除 embedding 失败 (memory_id={})", memory_id));
  return Ok();
}

}  // namespace tovarin::storage
