// The stores of memories, memory embeddings, maintenance, mining, knowledge bases and documents.
#pragma once

#include <memory>

#include "storage/knowledge_base_repository.hpp"
#include "storage/knowledge_repository.hpp"
#include "storage/maintenance_repository.hpp"
#include "storage/memory_embedding_repository.hpp"
#include "storage/memory_repository.hpp"
#include "storage/memory_snapshot.hpp"
#include "storage/mining_repository.hpp"

namespace tovarin::app {

struct MemoryStores {
  std::shared_ptr<storage::MemoryEmbeddingRepository> embeddings;
  std::shared_ptr<storage::MemoryRepository> memories;  // reads its vectors through `embeddings`
  std::shared_ptr<storage::MemorySnapshotService> snapshots;
  std::shared_ptr<storage::MaintenanceRepository> maintenance;
  std::shared_ptr<storage::MiningRepository> mining;
  // The expert agents' named bases; their full-text index is checked (and
  // rebuilt when out of step) at start.
  std::shared_ptr<storage::KnowledgeBaseRepository> knowledge_bases;
  // The retrieval engine's documents and chunks.
  std::shared_ptr<storage::KnowledgeRepository> knowledge;
};

}  // namespace tovarin::app
