// One embedding vector per memory (memory.memory_embeddings), stored as a
// little-endian binary64 BLOB; read back in one batch for a whole result
// list of the memory store.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// The memory service's vector store.
class EmbeddingStore {
 public:
  virtual ~EmbeddingStore() = default;
  // Memory id → vector; ids without a row are absent, a row whose BLOB does
  // not decode is present with an empty vector.
  virtual Result<std::map<std::string, std::vector<double>>> BatchGetEmbeddings(
      const Context& ctx, const std::vector<std::string>& memory_ids) = 0;
  virtual Status DeleteByMemoryID(const Context& ctx, const std::string& memory_id) = 0;
  virtual Status SaveEmbedding(const Context& ctx, const std::string& memory_id, const std::vector<double>& embedding,
                               const std::string& model) = 0;
};

// What the memory repository reads its vectors through: the same three and
// a single read.
class MemoryEmbeddingRepo : public EmbeddingStore {
 public:
  // An empty vector for no row (or an undecodable BLOB).
  virtual Result<std::vector<double>> GetEmbedding(const Context& ctx, const std::string& memory_id) = 0;
};

class MemoryEmbeddingRepository final : public MemoryEmbeddingRepo {
 public:
  MemoryEmbeddingRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Inserts {new id, memory id, the call's account, vector, dimensions,
  // model, now}; a second save for the same memory updates the vector,
  // dimensions, model and time of the row it has (same id and account).
  Status SaveEmbedding(const Context& ctx, const std::string& memory_id, const std::vector<double>& embedding,
                       const std::string& model) override;
  Result<std::vector<double>> GetEmbedding(const Context& ctx, const std::string& memory_id) override;
  // One statement for all ids; an empty list reads nothing.
  Result<std::map<std::string, std::vector<double>>> BatchGetEmbeddings(
      const Context& ctx, const std::vector<std::string>& memory_ids) override;
  // An empty id does nothing; deleting nothing is no error.
  Status DeleteByMemoryID(const Context& ctx, const std::string& memory_id) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<MemoryEmbeddingRepository> NewMemoryEmbeddingRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
