// The memory snapshot as one text block for background workers and
// sub-agents, which do not build the chat system prompt. It shares the chat
// prompt's snapshot cache, so a worker sees what the chat sees.
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/sse_helpers.hpp"

namespace tovarin::chat::handler {

Result<std::string> ChatLiteHandler::MemorySegment(const Context& ctx) {
  if (!memory_snapshot_) return std::string();
  // The personal edition's single local user.
  const std::string user = "lite-admin";
  std::optional<std::vector<storage::MemorySnapshotItem>> items;
  if (memory_snapshot_cache_) items = memory_snapshot_cache_->Get(user);
  if (!items) {
    TOVARIN_ASSIGN_OR_RETURN(auto fresh, memory_snapshot_->GetSnapshot(ctx, user));
    // An empty snapshot is cached too: it is a valid answer for 24 h.
    if (memory_snapshot_cache_) memory_snapshot_cache_->Set(user, fresh);
    items = std::move(fresh);
  }
  if (items->empty()) return std::string();
  return "[MEMORY_SNAPSHOT]\n" + formatMemorySnapshotItems(*items);
}

}  // namespace tovarin::chat::handler
