/*
 * Answers the memory requests of the web page by translating between JSON bodies and calls on the
 * manager and the store. Each handler reads its input, logs the request, makes one call and turns
 * its outcome into an answer. Bad input ends with a 400 before that call, and a failed call is
 * logged and ends with a 500. The three handlers that change something run memoryChanged after the
 * write has succeeded and before they answer, so a client that has its answer finds the cached
 * snapshot already dropped.
 */
#include "memory/handler.hpp"

#include <utility>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::memory {

namespace {

using logging::F;

// Searches without a usable "top_k" return this many hits.
constexpr int64_t kDefaultSearchTopK = 5;

// Decodes the body and checks the record's rules; on failure answers 400
// with the decoder's or validator's own text and returns false.
template <class T>
bool bindMemoryBody(net::Request& c, T& target) {
  // A body that cannot be read skips the binding, and its error takes the place of the binding
  // status, so both kinds of failure leave through the one answer below. On false the response is
  // already written: the caller must return without answering again.
  auto parsed = response::detail::ReadJSONBody(c);
  Status st = parsed ? response::detail::BindParsed(*parsed, target) : Status(Fail(parsed.error()));
  if (st) return true;
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数错误: " + st.error().message());
  return false;
}

// Returns void so that a handler can answer and leave in one return statement. The message reaches
// the client as given.
void internalError(net::Request& c, std::string message) {
  response::ErrorResponse(c, 500, response::ErrCodeInternalError, std::move(message));
}

// Shared by update and delete, which answer with the id rather than the row, for example
// {"memory_id":"m1","status":"deleted"}.
Json changeAnswer(const std::string& id, std::string_view status) {
  Json data = Json::object();
  data["memory_id"] = id;
  data["status"] = status;
  return data;
}

}  // namespace

// Used by the list and the search. Create, update and delete pass c.Context() as it is, with the
// caller's account id still in it.
Context memoryRetrievalCtx(const net::Request& c) {
  return c.Context().WithValue(middleware::AuthKeys().account_id, std::string());
}

// Both arguments must lead to the same data: an add goes through the manager, while list, update
// and delete use the storage directly.
MemoryHandler::MemoryHandler(std::shared_ptr<MemoryManager> manager, std::shared_ptr<MemoryStorage> storage)
    : manager_(std::move(manager)), storage_(std::move(storage)) {}

std::shared_ptr<MemoryHandler> NewMemoryHandler(std::shared_ptr<MemoryManager> manager,
                                                std::shared_ptr<MemoryStorage> storage) {
  return std::make_shared<MemoryHandler>(std::move(manager), std::move(storage));
}

// Each hook is optional, and one that was not set is skipped. Call this after a successful write
// only: a failed change must leave the cached snapshot and the callback alone.
void MemoryHandler::memoryChanged() const {
  if (onMemoryChanged_) onMemoryChanged_();
  if (memoryCacheInvalidator_) memoryCacheInvalidator_->Invalidate(std::string(kLiteUserID));
}

void MemoryHandler::ListMemories(net::Request& c) {
  const auto log = logging::WithRequestID(middleware::GetRequestID(c));
  const std::string user_id(kLiteUserID);
  const std::string layer = c.Query("layer");
  const auto page = response::parsePagination(c);
  log.Info("列出用户记忆",
           {F("user_id", user_id), F("layer", layer), F("limit", page.limit), F("offset", page.offset)});
  // The limit is handed on as parsed. A request for 500 is logged as 500 and still gets 100 rows,
  // because the cap is applied below this handler.
  auto rows = storage_->Query(memoryRetrievalCtx(c), user_id, layer, "", page.limit, page.offset);
  if (!rows) {
    log.Error("列出用户记忆失败", {logging::Err(rows.error())});
    // The cause stays in the log here; the other handlers append the error's own text to their
    // answer.
    return internalError(c, "列出用户记忆失败");
  }
  response::SuccessResponse(c, ToJson(*rows));
}

void MemoryHandler::CreateMemory(net::Request& c) {
  const auto log = logging::WithRequestID(middleware::GetRequestID(c));
  CreateMemoryRequest req;
  if (!bindMemoryBody(c, req)) return;
  const std::string user_id(kLiteUserID);
  log.Info("添加记忆", {F("user_id", user_id), F("tenant_id", middleware::GetTenantID(c)), F("layer", req.layer),
                        F("importance", req.importance)});
  auto metadata = req.metadata.value_or(std::map<std::string, Json>{});
  // Store takes the memory's owner from this metadata key, so the assignment decides whose memory
  // it becomes. It has to come after the copy of the sent metadata, or a user_id from the page
  // would win.
  metadata["user_id"] = user_id;  // whatever the page sent
  auto saved = manager_->Store(c.Context(), req.layer, req.content, metadata);
  if (!saved) {
    log.Error("添加记忆失败", {logging::Err(saved.error())});
    return internalError(c, "添加记忆失败: " + saved.error().message());
  }
  memoryChanged();
  // The envelope is built by hand for the sake of the 201: the SuccessResponse overload that takes
  // the request answers 200. The request id must therefore be passed in explicitly.
  c.JSON(201, response::SuccessResponse(ToJson(*saved), middleware::GetRequestID(c)).ToJson());
}

void MemoryHandler::UpdateMemory(net::Request& c) {
  const auto log = logging::WithRequestID(middleware::GetRequestID(c));
  const std::string id = c.Param("id");
  // Checked before the body is read, so a missing id is reported even when the body is bad too.
  if (id.empty()) return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少 id 参数");
  UpdateMemoryRequest req;
  if (!bindMemoryBody(c, req)) return;
  const std::string user_id(kLiteUserID);
  log.Info("更新记忆", {F("user_id", user_id), F("memory_id", id), F("importance", req.importance)});
  // Content and importance only: the metadata sent is not stored.
  if (auto st = storage_->Update(c.Context(), id, req.content, req.importance, std::nullopt); !st) {
    log.Error("更新记忆失败", {F("memory_id", id), logging::Err(st.error())});
    return internalError(c, "更新记忆失败: " + st.error().message());
  }
  memoryChanged();
  response::SuccessResponse(c, changeAnswer(id, "updated"));
}

void MemoryHandler::DeleteMemory(net::Request& c) {
  const auto log = logging::WithRequestID(middleware::GetRequestID(c));
  const std::string id = c.Param("id");
  if (id.empty()) return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少 id 参数");
  const std::string user_id(kLiteUserID);
  log.Info("删除记忆", {F("user_id", user_id), F("memory_id", id)});
  // An id the store does not know comes back as an error, so it answers 500, as it does for an
  // update.
  if (auto st = storage_->Delete(c.Context(), id); !st) {
    log.Error("删除记忆失败", {F("memory_id", id), logging::Err(st.error())});
    return internalError(c, "删除记忆失败: " + st.error().message());
  }
  memoryChanged();
  response::SuccessResponse(c, changeAnswer(id, "deleted"));
}

void MemoryHandler::Search(net::Request& c) {
  const auto log = logging::WithRequestID(middleware::GetRequestID(c));
  MemorySearchRequest req;
  if (!bindMemoryBody(c, req)) return;
  // A top_k of 0 or -3 becomes 5, and 2 stays 2. No upper bound is applied here.
  const int64_t top_k = req.top_k > 0 ? req.top_k : kDefaultSearchTopK;
  const std::string user_id(kLiteUserID);
  // The query itself never reaches the log: its length and fingerprint do.
  log.Info("记忆检索", {F("user_id", user_id), logging::TextLen("query", req.query),
                        logging::TextSha8("query", req.query), F("top_k", top_k)});
  auto hits = manager_->Search(memoryRetrievalCtx(c), req.query, user_id, top_k, "");
  if (!hits) {
    // The failure line repeats the length and fingerprint, so it can be matched to the request
    // line without showing the query.
    log.Error("记忆检索失败", {logging::TextLen("query", req.query), logging::TextSha8("query", req.query),
                               logging::Err(hits.error())});
    return internalError(c, "记忆检索失败: " + hits.error().message());
  }
  response::SuccessResponse(c, ToJson(*hits));
}

// Each lambda holds its own copy of the shared pointer, so the handler lives as long as the routes
// that call it.
void MountMemoryRoutes(net::RouterGroup& group, const std::shared_ptr<MemoryHandler>& h) {
  group.GET("/memory", [h](net::Request& c) { h->ListMemories(c); });
  group.POST("/memory", [h](net::Request& c) { h->CreateMemory(c); });
  group.PUT("/memory/:id", [h](net::Request& c) { h->UpdateMemory(c); });
  group.DELETE("/memory/:id", [h](net::Request& c) { h->DeleteMemory(c); });
  group.POST("/memory/search", [h](net::Request& c) { h->Search(c); });
}

}  // namespace tovarin::memory
