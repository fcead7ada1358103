// Stopping a running tool-calling turn: the owner check, the cancel signal
// through the turn registry, a decomposition run the turn started, the
// stored answer marked "cancelled" and the live event. The stop answers at
// once; the cancelled turn winds down on its own task.
#include "chat/handler/chat_lite_handler.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Both successful stops answer with this data and differ only in the message.
Json stoppedData(const std::string& request_id, std::string_view message) {
  Json data = Json::object();
  data["message"] = message;
  data["request_id"] = request_id;
  data["status"] = kTurnCancelled;
  return data;
}

}  // namespace

// True lets the stop go on. On false the error response has already been written, so the caller
// must return without answering again.
bool ChatLiteHandler::ownsTurn(net::Request& c, const std::string& turn_request_id, const std::string&) {
  if (!db_) return true;
  const std::string user_id = middleware::GetUserID(c);
  if (user_id.empty()) {
    response::ErrorResponse(c, 401, 40100, "未认证");
    return false;
  }
  // Messages carry the request id but the owner is kept on the session, hence the join.
  auto row = db_->QueryRow(c.Context(),
                           "SELECT s.user_id FROM chat.messages m JOIN chat.sessions s ON s.id = m.session_id "
                           "WHERE m.request_id = ? LIMIT 1",
                           {turn_request_id});
  // Two layers are tested here: the outer result fails when the query fails, the inner optional is
  // empty when no row matched.
  if (!row) {
    logger_.Warn("ownsTurn: 查询会话属主失败", {F("request_id", turn_request_id), logging::Err(row.error())});
    response::ErrorResponse(c, 500, 50001, "查询会话属主失败");
    return false;
  }
  // An unknown id is let through so that StopTurn can choose the answer itself: a decomposition
  // run may still exist under it, and otherwise it ends in 404.
  if (!row->has_value()) return true;
  const std::string owner = (*row)->Text("user_id");
  if (owner.empty() || owner == user_id) return true;
  response::ErrorResponse(c, 403, 40300, "无权停止他人会话的轮次");
  return false;
}

// The cases are tried in order: a registered turn is cancelled (200), then a decomposition run
// left by an ended turn (200), then a stored turn that is not registered (409), and last an
// unknown id (404).
void ChatLiteHandler::StopTurn(net::Request& c) {
  const std::string turn_request_id = c.Param("requestID");
  const std::string request_id = middleware::GetRequestID(c);
  if (turn_request_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少 requestID");
    return;
  }
  if (!ownsTurn(c, turn_request_id, request_id)) return;

  auto [handle, running] = turn_registry_->Get(turn_request_id);
  if (running && handle) {
    if (handle->cancel) handle->cancel();
    // The hook's answer is ignored here, since a running turn need not have started a
    // decomposition and the stop succeeds either way.
    if (dag_cancel_hook_) (void)dag_cancel_hook_(turn_request_id);
    if (db_) {
      // A late write of its own: the stop must land even if this request's
      // client leaves.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kLateWriteTimeout);
      CancelGuard guard(cancel);
      // The status filter keeps an answer that finished in the meantime from being overwritten:
      // only pending or streaming rows change.
      auto r = db_->Exec(ctx,
                         "UPDATE chat.messages SET status = 'cancelled', updated_at = ? "
                         "WHERE request_id = ? AND role = 'assistant' AND status IN ('pending', 'streaming')",
                         {Time::Now(), turn_request_id});
      // A failed write is only logged, because the cancel signal has already gone out and cannot
      // be taken back.
      if (!r) {
        logger_.Warn("StopTurn: cancelled 落库失败（取消信号已发出）",
                     {F("request_id", turn_request_id), logging::Err(r.error())});
      }
    }
    // Once removed, a second stop no longer finds the turn and falls through to the cases below.
    // The local handle is still read afterwards for its ids.
    turn_registry_->Unregister(turn_request_id);
    if (ws_hub_) {
      // The event carries the text stored so far, so it is sent only when the turn can be found in
      // the database.
      if (auto stored = findTurnByRequestID(c, turn_request_id); stored.found) {
        SortedJson data = SortedJson::object();
        data["session_id"] = handle->conversation_id;
        data["message_id"] = handle->assistant_msg_id;
        data["request_id"] = turn_request_id;
        data["status"] = kTurnCancelled;
        data["content"] = stored.content;
        ws_hub_->Broadcast(ws::TenantEvent{.TenantID = middleware::GetTenantID(c),
                                           .AccountID = middleware::GetAccountID(c),
                                           .Type = "message.updated",
                                           .Data = ToOrdered(data)});
      }
    }
    logger_.Info("TurnRegistry: 停止信号已发出",
                 {F("request_id", turn_request_id), F("conversation_id", handle->conversation_id)});
    response::SuccessResponse(c, stoppedData(turn_request_id, "停止信号已发出，生成将级联终止"));
    return;
  }

  // Reached only when no running turn was found; here the hook's answer matters, as true means
  // there was a run to stop.
  if (dag_cancel_hook_ && dag_cancel_hook_(turn_request_id)) {
    logger_.Info("R2-DEF-K-04: Turn 已结束，后台拆解任务被停止", {F("request_id", turn_request_id)});
    response::SuccessResponse(c, stoppedData(turn_request_id, "后台拆解任务已停止"));
    return;
  }
  // The message quotes the stored status, whatever it is: a turn that was never registered gets
  // 409 even while its row says "streaming".
  if (auto stored = findTurnByRequestID(c, turn_request_id); stored.found) {
    response::ErrorResponse(c, 409, 40900, "轮次已结束（status=" + stored.status + "），无需停止");
    return;
  }
  response::ErrorResponse(c, 404, 40400, "进行中的轮次不存在: " + turn_request_id);
}

}  // namespace tovarin::chat::handler
