/*
 * Runs one query for a user's memories and walks the rows newest first, cutting each content
 * before adding its length to the running total, so a long memory counts by its cut size.
 */
#include "storage/memory_snapshot.hpp"

#include "common/text.hpp"

namespace tovarin::storage {

namespace {
constexpr int64_t kItemMaxRunes = 500;
constexpr int64_t kTotalMaxRunes = 8000;
constexpr std::string_view kCutMark = "…（已截断）";
}  // namespace

std::shared_ptr<MemorySnapshotService> NewMemorySnapshotService(DBPtr db) {
  return std::make_shared<MemorySnapshotService>(std::move(db));
}

Result<std::vector<MemorySnapshotItem>> MemorySnapshotService::GetSnapshot(const Context& ctx,
                                                                           const std::string& user_id) {
  std::vector<MemorySnapshotItem> items;
  if (!db_ || user_id.empty()) return items;
  TOVARIN_ASSIGN_OR_RETURN(
      const auto rows,
      db_->Query(ctx,
                 "SELECT memory_type, content FROM memory.memories WHERE user_id = ? AND memory_type <> 'L1' ORDER BY "
                 "updated_at DESC LIMIT 20",
                 {user_id}));
  int64_t total = 0;
  for (const auto& r : rows) {
    std::string content = r.Text("content");
    if (RuneCount(content) > kItemMaxRunes) content = CutRunes(content, kItemMaxRunes) + std::string(kCutMark);
    total += RuneCount(content);
    // The cut mark counts too: a cut item has 506 runes, so 15 of them make 7590 and a 16th would
    // make 8096, which ends the list. Older rows that would still fit are not tried.
    if (total > kTotalMaxRunes) break;
    items.push_back({r.Text("memory_type"), std::move(content)});
  }
  return items;
}

}  // namespace tovarin::storage
