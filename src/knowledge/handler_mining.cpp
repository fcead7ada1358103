// Mining endpoints of the knowledge handler, its import of reviewed
// snippets and the after-turn mining.
#include <utility>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/response/response.hpp"
#include "knowledge/handler.hpp"
#include "storage/db.hpp"

namespace tovarin::knowledge {

namespace {

using logging::F;
using response::ErrCodeInternalError;
using response::ErrCodeKnowledgeNotFound;

// The part of a snippet that a row keeps. ImportMining parses it back later and takes the
// document's content and the session id from it.
storage::MiningResultData dataOf(const MinedKnowledge& k) {
  storage::MiningResultData d;
  d.content = k.content;
  d.confidence = k.confidence;
  d.source_role = k.source_role;
  d.session_id = k.session_id;
  d.message_id = k.message_id;
  d.knowledge_type = k.knowledge_type;
  return d;
}

}  // namespace

// Mines within the request and answers the snippets themselves. Each is also saved as a row
// without a document, which then waits for ConfirmMining or RejectMining.
void KnowledgeHandler::Mining(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string user = middleware::GetUserID(c);
  const std::string tenant = middleware::GetTenantID(c);
  MiningRequest req;
  if (!response::BindJSON(c, req, rid)) return;
  log.Info("知识挖掘", {F("tenant_id", tenant), F("user_id", user), F("session_id", req.session_id),
                        F("message_count", static_cast<int64_t>(req.messages.size()))});
  const Context ctx = c.Context();
  // A missing miner becomes a failed result, so both cases share the 500 answer below.
  auto mined = miner_ ? miner_->MineConversation(ctx, req.messages, req.session_id)
                      : Result<std::vector<MinedKnowledge>>(Fail(Error::New("miner not available")));
  if (!mined) {
    log.Error("知识挖掘失败", {F("session_id", req.session_id), logging::Err(mined.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "知识挖掘失败");
    return;
  }
  if (mining_repo_) {
    for (const auto& k : *mined) {
      // A failed save costs that row only: the loop goes on and the answer still holds the
      // snippet, so it can list more snippets than there are new rows.
      auto saved = mining_repo_->Save(ctx, tenant, std::nullopt, k.knowledge_type, dataOf(k));
      if (!saved) log.Warn("持久化挖掘结果失败", {F("session_id", req.session_id), logging::Err(saved.error())});
    }
  }
  // No snippet answers null, as an empty list of the miner reads.
  response::SuccessResponse(c, mined->empty() ? Json(nullptr) : ToJson(*mined));
}

void KnowledgeHandler::ListMining(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = middleware::GetTenantID(c);
  const auto p = response::parsePagination(c);
  const std::string status = c.Query("status");
  log.Info("列出知识挖掘结果", {F("tenant_id", tenant), F("limit", p.limit), F("offset", p.offset)});
  if (!mining_repo_) {
    response::SuccessResponse(
        c, Json{{"items", Json::array()}, {"total", 0}, {"limit", p.limit}, {"offset", p.offset}});
    return;
  }
  // An empty status does not narrow the list: rows of every status are counted and paged.
  auto page = mining_repo_->List(c.Context(), tenant, status, p.limit, p.offset);
  if (!page) {
    log.Error("查询挖掘结果列表失败", {F("tenant_id", tenant), logging::Err(page.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "查询挖掘结果列表失败");
    return;
  }
  // Created as an array so that a page without rows answers [] and not null.
  Json items = Json::array();
  for (const auto& row : page->rows) items.push_back(ToJson(row));
  response::SuccessResponse(
      c, Json{{"items", std::move(items)}, {"total", page->total}, {"limit", p.limit}, {"offset", p.offset}});
}

void KnowledgeHandler::GetMiningStats(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = middleware::GetTenantID(c);
  log.Info("获取知识挖掘统计", {F("tenant_id", tenant)});
  // Reading a missing status through [] inserts 0, so every field has a number even without a
  // repository or rows. Imported rows have no field of their own: 12 rows with 3 imported and 9
  // pending answer total_mined 12 and pending 9.
  std::map<std::string, int64_t> stats;
  if (mining_repo_) {
    auto got = mining_repo_->GetStats(c.Context(), tenant);
    if (!got) {
      log.Error("查询挖掘结果统计失败", {F("tenant_id", tenant), logging::Err(got.error())});
      response::ErrorResponse(c, 500, ErrCodeInternalError, "查询挖掘结果统计失败");
      return;
    }
    stats = std::move(*got);
  }
  response::SuccessResponse(c, Json{{"total_mined", stats["total"]},
                                    {"confirmed", stats["confirmed"]},
                                    {"rejected", stats["rejected"]},
                                    {"pending", stats["pending"]},
                                    {"by_session", Json::array()}});
}

// The shared body of confirm and reject. The row's present status is not looked at here, so a
// rejected row can be confirmed later. Without a repository the id and the status are answered
// back unchanged.
void KnowledgeHandler::setMiningStatus(net::Request& c, const std::string& status, std::string_view log_msg,
                                       std::string_view fail_msg) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const auto path_id = pathID(c);
  if (!path_id) return;
  const std::string& id = *path_id;
  log.Info(log_msg, {F("mining_id", id)});
  if (mining_repo_) {
    if (auto st = mining_repo_->UpdateStatus(c.Context(), id, status); !st) {
      // An unknown id is the caller's mistake and answers 404 without an error line; any other
      // failure is logged and answers 500.
      if (IsError(st.error(), storage::ErrRecordNotFound())) {
        response::ErrorResponse(c, 404, ErrCodeKnowledgeNotFound, "挖掘结果不存在");
        return;
      }
      log.Error(fail_msg, {F("mining_id", id), logging::Err(st.error())});
      response::ErrorResponse(c, 500, ErrCodeInternalError, std::string(fail_msg));
      return;
    }
  }
  response::SuccessResponse(c, Json{{"id", id}, {"status", status}});
}

void KnowledgeHandler::ConfirmMining(net::Request& c) {
  setMiningStatus(c, "confirmed", "确认挖掘结果", "确认挖掘结果失败");
}

void KnowledgeHandler::RejectMining(net::Request& c) {
  setMiningStatus(c, "rejected", "拒绝挖掘结果", "拒绝挖掘结果失败");
}

void KnowledgeHandler::ImportMining(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = resolveTenant(c);
  importReq req;
  if (!response::BindJSON(c, req, rid)) return;
  // 0 and -5 both become 100; a larger limit is passed on as it is.
  const int64_t limit = req.limit < 1 ? 100 : req.limit;
  if (!mining_repo_) {
    response::SuccessResponse(c, Json{{"imported", 0}, {"failed", 0}, {"note", "mining repository 未注入"}});
    return;
  }
  const Context ctx = c.Context();
  // A row leaves this list once it is linked to a document, so repeated calls work through the
  // rest and try failed links again.
  auto rows = mining_repo_->ListConfirmed(ctx, tenant, limit);
  if (!rows) {
    log.Error("查询待入库挖掘结果失败", {F("tenant_id", tenant), logging::Err(rows.error())});
    response::ErrorResponse(c, 500, ErrCodeInternalError, "查询待入库挖掘结果失败");
    return;
  }
  int64_t imported = 0, failed = 0;
  for (const auto& row : *rows) {
    storage::MiningResultData data;
    // Unreadable data costs this row only; it counts as failed and the loop goes on.
    if (!storage::ParseResultData(row.result_data, data)) {
      ++failed;
      continue;
    }
    // Ties the document to its row and session. The type comes from the row's own column, not from
    // the parsed data.
    Metadata meta{{"mining_id", row.id}, {"mining_session_id", data.session_id}, {"knowledge_type", row.result_type}};
    if (!rag_engine_) {
      ++failed;
      continue;
    }
    auto added = rag_engine_->AddDocument(ctx, tenant, row.result_type, data.content, "mining-manual", meta);
    // Must stand before the ok() test, which would count known content as failed. With this error
    // added.id holds the id of the document that already has the content.
    if (IsError(added.err, ErrDuplicate())) {
      // The content is a document already (an earlier import whose link
      // failed, or the user's own): link the row to it.
      if (mining_repo_->UpdateDocID(ctx, row.id, added.id)) {
        ++imported;
      } else {
        ++failed;
      }
      continue;
    }
    if (!added.ok()) {
      log.Warn("导入挖掘结果入库失败", {F("mining_id", row.id), logging::Err(added.err)});
      ++failed;
      continue;
    }
    // The document is stored by now and stays if the link fails. The row keeps no document id, so
    // the next import meets the duplicate case above and links it then.
    if (auto st = mining_repo_->UpdateDocID(ctx, row.id, added.id); !st) {
      log.Warn("回填 document_id 失败", {F("mining_id", row.id), logging::Err(st.error())});
      ++failed;
      continue;
    }
    ++imported;
  }
  response::SuccessResponse(c, Json{{"imported", imported}, {"failed", failed}});
}

// Returns an error only when the mining itself fails. Trouble with a single snippet skips that
// snippet, and the counts tell what was made.
Result<AutoMineCounts> KnowledgeHandler::AutoMineConversation(const Context& ctx, const std::string& tenant_id,
                                                              const std::string& session_id,
                                                              const std::vector<chat::Message>& messages) {
  AutoMineCounts counts;
  // Without a miner this is a success with both counts at 0.
  if (!miner_) return counts;
  auto mined = miner_->MineConversation(ctx, messages, session_id);
  if (!mined) return Fail(Wrap(mined.error(), "自动挖掘失败"));
  for (const auto& k : *mined) {
    if (features_.AutoImport) {
      // Only the exact role "user" gives mining-user; any other role gives mining-auto.
      const std::string source = k.source_role == "user" ? "mining-user" : "mining-auto";
      Metadata meta{{"mining_session_id", k.session_id},
                    {"mining_message_id", k.message_id},
                    {"knowledge_type", k.knowledge_type}};
      if (!rag_engine_) continue;
      auto added = rag_engine_->AddDocument(ctx, tenant_id, k.knowledge_type, k.content, source, meta);
      // Known content is passed over without a log line, a row or a count, so mining the same turn
      // again adds nothing.
      if (IsError(added.err, ErrDuplicate())) continue;
      if (!added.ok()) {
        logging::L().Warn("自动入库失败", {F("session_id", session_id), F("knowledge_type", k.knowledge_type),
                                           logging::Err(added.err)});
        continue;
      }
      // The document comes first because the row needs its id. The snippet counts as imported
      // whatever happens to the row, since its document exists.
      if (mining_repo_) {
        if (auto row = mining_repo_->Save(ctx, tenant_id, added.id, k.knowledge_type, dataOf(k))) {
          (void)mining_repo_->UpdateDocID(ctx, row->id, added.id);
        }
      }
      ++counts.imported;
    } else {
      if (mining_repo_) {
        // A snippet whose row could not be saved is left out of the pending count.
        if (auto row = mining_repo_->Save(ctx, tenant_id, std::nullopt, k.knowledge_type, dataOf(k)); !row) {
          logging::L().Warn("持久化挖掘结果失败", {F("session_id", session_id), logging::Err(row.error())});
          continue;
        }
      }
      ++counts.pending;
    }
  }
  return counts;
}

}  // namespace tovarin::knowledge
