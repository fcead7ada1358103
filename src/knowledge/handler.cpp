/*
 * Answers the HTTP requests for listing, uploading, reading, deleting and searching knowledge
 * documents. Each endpoint makes a logger from the request id, checks its input, makes its call
 * and turns the result into one JSON reply. Adding, deleting and searching go through the engine,
 * while listing and reading go straight to the persistence. When either returns an error, the
 * cause goes to the log and the client gets a fixed message. A return must follow each error
 * reply, or a second reply would be written.
 */
#include "knowledge/handler.hpp"

#include <utility>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::knowledge {

using logging::F;
using response::ErrCodeBadRequest;
using response::ErrCodeInternalError;
using response::ErrCodeKnowledgeNotFound;

// A null engine or persistence is accepted here; the endpoints that need it answer 500 instead of
// calling it.
KnowledgeHandler::KnowledgeHandler(std::shared_ptr<RAGEngine> rag_engine, std::shared_ptr<ConversationMiner> miner,
                                   std::shared_ptr<KnowledgePersistence> persistence, edition::Features features)
    : rag_engine_(std::move(rag_engine)),
      miner_(std::move(miner)),
      persistence_(std::move(persistence)),
      features_(std::move(features)) {}

// The features are copied into the handler, so the caller's object need not outlive this call.
std::shared_ptr<KnowledgeHandler> NewKnowledgeHandler(std::shared_ptr<RAGEngine> rag_engine,
                                                      std::shared_ptr<ConversationMiner> miner,
                                                      std::shared_ptr<KnowledgePersistence> persistence,
                                                      const edition::Features& features) {
  return std::make_shared<KnowledgeHandler>(std::move(rag_engine), std::move(miner), std::move(persistence),
                                            features);
}

// Writes the 400 reply itself when the id is empty, so a caller that gets nullopt must return
// without answering again.
std::optional<std::string> KnowledgeHandler::pathID(net::Request& c) {
  std::string id = c.Param("id");
  if (id.empty()) {
    response::ErrorResponse(c, 400, ErrCodeBadRequest, "缺少 id 参数");
    return std::nullopt;
  }
  return id;
}

// Without MultiTenant the tenant in the request is not looked at, and documents are listed and
// stored under "default".
std::string KnowledgeHandler::resolveTenant(const net::Request& c) const {
  if (features_.MultiTenant) return middleware::GetTenantID(c);
  return "default";
}

void KnowledgeHandler::ListDocuments(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = resolveTenant(c);
  const auto p = response::parsePagination(c);
  const std::string keyword = c.Query("keyword");
  log.Info("列出知识文档", {F("tenant_id", tenant), F("page", p.page), F("page_size", p.page_size),
                            F("limit", p.limit), F("offset", p.offset), F("keyword", keyword)});
  if (!persistence_) {
    response::ErrorResponse(c, 500, ErrCodeInternalError, "列出知识文档失败");
    return;
  }
  const Context ctx = c.Context();
  auto docs = persistence_->ListDocuments(ctx, tenant, p.limit, p.offset, keyword);
  if (!docs) {
    log.Error("列出知识文档失败", {F("tenant_id", tenant), logging::Err(docs.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "列出知识文档失败");
    return;
  }
  auto total = persistence_->CountDocuments(ctx, tenant);
  // A failed count drops the documents already read: the client gets an error, not a page without
  // a total.
  if (!total) {
    log.Error("统计知识文档总数失败", {F("tenant_id", tenant), logging::Err(total.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "统计知识文档总数失败");
    return;
  }
  // Starting from an array makes an empty page come out as [] and not as null.
  Json items = Json::array();
  for (const auto& d : *docs) items.push_back(ToJson(d));
  response::SuccessPageResponse(c, std::move(items), *total, p.page, p.limit);
}

void KnowledgeHandler::CreateDocument(net::Request& c) {
  // The route's own limit replaces the server's default; a longer body is
  // refused at the first read past it, without reading on.
  c.SetBodyLimit(kCreateDocumentBodyLimit);
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = resolveTenant(c);
  CreateDocumentRequest req;
  auto body = response::detail::ReadJSONBody(c);
  // A read error and a binding error both end up in st, so one branch below handles the two.
  Status st = body ? response::detail::BindParsed(*body, req) : Status(Fail(body.error()));
  if (!st) {
    // A body over the limit is picked out for a plain 400 with the translated text; other errors
    // are left to AnswerBindError, which writes the reply.
    if (IsError(st.error(), net::ErrBodyTooLarge())) {
      response::ErrorResponse(c, 400, ErrCodeBadRequest, response::TranslateBindingError(st.error()));
    } else {
      response::detail::AnswerBindError(c, st.error(), rid);
    }
    return;
  }
  // The title is logged only through TextLen and TextSha8, and the content not at all, so the text
  // of a document stays out of the log.
  log.Info("上传知识文档", {F("tenant_id", tenant), logging::TextLen("title", req.title),
                            logging::TextSha8("title", req.title), F("source", req.source)});
  AddDocumentResult added;
  if (rag_engine_) {
    added = rag_engine_->AddDocument(c.Context(), tenant, req.title, req.content, req.source, req.metadata);
  } else {
    // Turns a missing engine into an ordinary failed result, so it shares the log entry and reply
    // below.
    added.err = Error::New("knowledge engine not available");
  }
  if (!added.ok()) {
    log.Error("上传知识文档失败", {F("tenant_id", tenant), logging::TextLen("title", req.title),
                                   logging::TextSha8("title", req.title), logging::Err(added.err)});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "上传知识文档失败");
    return;
  }
  Json data = Json::object();
  data["doc_id"] = added.id;
  data["title"] = req.title;
  data["source"] = req.source;
  // This overload only builds the reply body, which lets the status be set to 201; the one taking
  // c, used by the other endpoints, sends the reply itself.
  c.JSON(201, response::SuccessResponse(std::move(data), rid).ToJson());
}

// Keeps two cases apart: a store that failed gives 500, while a lookup that worked but found
// nothing gives 404.
void KnowledgeHandler::GetDocument(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const auto path_id = pathID(c);
  if (!path_id) return;
  // Refers into path_id, which lives until the end of the method.
  const std::string& id = *path_id;
  // Both branches must have the same type, so the error for a missing store is wrapped in the full
  // Result type.
  Result<std::optional<Document>> doc =
      persistence_ ? persistence_->GetDocument(c.Context(), id)
                   : Result<std::optional<Document>>(Fail(Error::New("knowledge store not available")));
  if (!doc) {
    log.Error("获取文档详情失败", {F("doc_id", id), logging::Err(doc.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "获取文档详情失败");
    return;
  }
  if (!doc->has_value()) {
    response::ErrorResponse(c, 404, ErrCodeKnowledgeNotFound, "文档不存在");
    return;
  }
  // The first * opens the Result and the second the optional; both were checked above.
  response::SuccessResponse(c, ToJson(**doc));
}

void KnowledgeHandler::DeleteDocument(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const auto path_id = pathID(c);
  if (!path_id) return;
  const std::string& id = *path_id;
  log.Info("删除知识文档", {F("doc_id", id)});
  Status st = rag_engine_ ? rag_engine_->DeleteDocument(c.Context(), id)
                          : Status(Fail(Error::New("knowledge engine not available")));
  if (!st) {
    log.Error("删除知识文档失败", {F("doc_id", id), logging::Err(st.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "删除知识文档失败");
    return;
  }
  // A list of pairs that each start with a string becomes a JSON object, not an array.
  response::SuccessResponse(c, Json{{"doc_id", id}, {"status", "deleted"}});
}

void KnowledgeHandler::Search(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  // Used only for the log entry; the engine's search takes the request context and no tenant
  // argument.
  const std::string tenant = middleware::GetTenantID(c);
  SearchRequest req;
  // On failure BindJSON has already answered, so there is nothing left to send.
  if (!response::BindJSON(c, req, rid)) return;
  // Zero and negative values become 5, so the engine's own default of 10 never applies to requests
  // that come this way.
  const int64_t top_k = req.top_k > 0 ? req.top_k : 5;
  log.Info("语义搜索知识库", {F("tenant_id", tenant), logging::TextLen("query", req.query),
                              logging::TextSha8("query", req.query), F("top_k", top_k)});
  // The engine applies the filters after cutting to top_k, so a filtered search can return fewer
  // hits than asked for even when more would match.
  auto hits = rag_engine_ ? rag_engine_->Search(c.Context(), req.query, top_k, req.filters)
                          : Result<std::vector<SearchResult>>(Fail(Error::New("knowledge engine not available")));
  if (!hits) {
    log.Error("语义搜索失败", {logging::TextLen("query", req.query), logging::TextSha8("query", req.query),
                               logging::Err(hits.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "语义搜索失败");
    return;
  }
  Json data = Json::array();
  for (const auto& h : *hits) data.push_back(ToJson(h));
  response::SuccessResponse(c, std::move(data));
}

}  // namespace tovarin::knowledge
