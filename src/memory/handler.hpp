// The memory endpoints of the web page: list, add, change, delete and
// search the memories of the one local user, "lite-admin" (never a user id
// taken from the request). Adds go through the manager, changes and
// deletes straight to the store, searches through the manager's retriever.
// After every successful change the handler calls its change callback (the
// chat handler's MarkMemoryDirty) and drops the user's cached snapshot, so
// the next chat prompt is built from what the page left.
//
//   auto h = NewMemoryHandler(manager, repo);
//   h->SetOnMemoryChanged([chat] { chat->MarkMemoryDirty(); });
//   h->SetMemoryCacheInvalidator(snapshot_cache);
//   MountMemoryRoutes(api_v1_with_token, h);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/json.hpp"
#include "memory/types.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::memory {

// The personal edition's one memory user.
inline constexpr std::string_view kLiteUserID = "lite-admin";

// What the endpoints need of the snapshot cache: dropping a user's entry.
class MemoryCacheInvalidator {
 public:
  virtual ~MemoryCacheInvalidator() = default;
  virtual void Invalidate(const std::string& user_id) = 0;
};

struct CreateMemoryRequest {
  static constexpr std::string_view kRecordName = "CreateMemoryRequest";
  std::string layer;
  std::string content;
  std::optional<std::map<std::string, Json>> metadata;
  double importance = 0;  // logged only: a new memory always starts at 0.5

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Layer", "layer", r.layer, "required");
    v("Content", "content", r.content, "required,min=1");
    v("Metadata", "metadata", r.metadata);
    v("Importance", "importance", r.importance);
  }
};

// Content and importance replace the stored ones; absent ones become "" and
// 0. The metadata is read but not stored.
struct UpdateMemoryRequest {
  static constexpr std::string_view kRecordName = "UpdateMemoryRequest";
  std::string content;
  double importance = 0;
  std::optional<std::map<std::string, Json>> metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("Importance", "importance", r.importance);
    v("Metadata", "metadata", r.metadata);
  }
};

struct MemorySearchRequest {
  static constexpr std::string_view kRecordName = "MemorySearchRequest";
  std::string query;
  int64_t top_k = 0;  // 0 or less: 5

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Query", "query", r.query, "required,min=1");
    v("TopK", "top_k", r.top_k);
  }
};

// The request's call context with the account id replaced by "": the list
// and the search see every account's memories of the request's tenant.
Context memoryRetrievalCtx(const net::Request& c);

class MemoryHandler {
 public:
  MemoryHandler(std::shared_ptr<MemoryManager> manager, std::shared_ptr<MemoryStorage> storage);

  // Start-up only, before the routes serve.
  void SetOnMemoryChanged(std::function<void()> callback) { onMemoryChanged_ = std::move(callback); }
  void SetMemoryCacheInvalidator(std::shared_ptr<MemoryCacheInvalidator> invalidator) {
    memoryCacheInvalidator_ = std::move(invalidator);
  }

  // GET /memory?layer=&page=&page_size=&limit=&offset=: newest first, at most 100.
  void ListMemories(net::Request& c);
  // POST /memory: 201 with the stored memory.
  void CreateMemory(net::Request& c);
  // PUT /memory/:id
  void UpdateMemory(net::Request& c);
  // DELETE /memory/:id: the row only; its vector stays.
  void DeleteMemory(net::Request& c);
  // POST /memory/search: the retriever's hits in its order.
  void Search(net::Request& c);

 private:
  void memoryChanged() const;

  std::shared_ptr<MemoryManager> manager_;
  std::shared_ptr<MemoryStorage> storage_;
  std::function<void()> onMemoryChanged_;
  std::shared_ptr<MemoryCacheInvalidator> memoryCacheInvalidator_;
};

std::shared_ptr<MemoryHandler> NewMemoryHandler(std::shared_ptr<MemoryManager> manager,
                                                std::shared_ptr<MemoryStorage> storage);

// The five routes on a group that already checks the access token:
// GET/POST "/memory", PUT/DELETE "/memory/:id", POST "/memory/search".
void MountMemoryRoutes(net::RouterGroup& group, const std::shared_ptr<MemoryHandler>& h);

}  // namespace tovarin::memory
