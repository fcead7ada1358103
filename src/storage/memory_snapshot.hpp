// The memory snapshot of the chat prompt: a user's most recently updated
// long-term memories (every layer but L1), each cut to 500 characters and
// all of them to 8000, read with one statement.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// One row of the snapshot block: the memory's layer and its (cut) content.
struct MemorySnapshotItem {
  static constexpr std::string_view kRecordName = "MemorySnapshotItem";
  std::string key;
  std::string summary;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Key", "", r.key);
    v("Summary", "", r.summary);
  }
};

// What the chat handler builds its snapshot block from.
class MemorySnapshotProvider {
 public:
  virtual ~MemorySnapshotProvider() = default;
  virtual Result<std::vector<MemorySnapshotItem>> GetSnapshot(const Context& ctx, const std::string& user_id) = 0;
};

class MemorySnapshotService final : public MemorySnapshotProvider {
 public:
  explicit MemorySnapshotService(DBPtr db) : db_(std::move(db)) {}
  // The newest 20 by update; a content over 500 characters keeps its first
  // 500 and gets "…（已截断）"; the list ends before the item that would
  // take the total past 8000 characters (code points). No handle or no user:
  // an empty list. A failed read is returned as it is.
  Result<std::vector<MemorySnapshotItem>> GetSnapshot(const Context& ctx, const std::string& user_id) override;

 private:
  DBPtr db_;
};

std::shared_ptr<MemorySnapshotService> NewMemorySnapshotService(DBPtr db);

}  // namespace tovarin::storage
