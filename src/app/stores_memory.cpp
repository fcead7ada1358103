#include "app/stores.hpp"

namespace tovarin::app {

void BuildMemoryStores(const StoreDeps& deps, MemoryStores& out) {
  out.embeddings = storage::NewMemoryEmbeddingRepository(deps.db, deps.log);
  out.memories = storage::NewMemoryRepository(deps.db, deps.log);
  out.memories->SetEmbeddingRepo(out.embeddings);
  out.snapshots = storage::NewMemorySnapshotService(deps.db);
  out.maintenance = storage::NewMaintenanceRepository(deps.db, deps.log);
  out.mining = storage::NewMiningRepository(deps.db, deps.log);
  out.knowledge = storage::NewKnowledgeRepository(deps.db, deps.log);

  // The full-text index is derived data: checked against the documents at
  // every start and rebuilt when it is out of step, so whatever a previous
  // run missed is found again. Without it only the knowledge-base keyword
  // search degrades.
  out.knowledge_bases = storage::NewKnowledgeBaseRepository(deps.db);
  if (auto st = out.knowledge_bases->InitFTS(deps.ctx); !st) {
    deps.NotReady("knowledge_documents_fts", st.error());
    deps.log.Warn("Phase2: FTS5 虚拟表初始化失败（不影响启动，KB Search 将降级为空结果）", {logging::Err(st.error())});
  }
}

}  // namespace tovarin::app
