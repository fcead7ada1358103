/*
 * Serves the approval endpoints by turning each request into calls on the slot registry, the store
 * and the session exempter. An answer goes into the waiting call's slot first, and only a
 * delivered one goes on to the store write and, if approved on request for the session, to the
 * exemption with its trace row. Store and exempter are optional: without them their steps are
 * skipped. They are set by plain assignment with no lock, so set both before requests are served.
 */
#include "safety/approval/handler.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/reqctx.hpp"

namespace tovarin::safety::approval {

using logging::F;

namespace {
Json ErrorBody(std::string_view text) { return Json{{"error", text}}; }
Json OkBody() { return Json{{"status", "ok"}}; }
}  // namespace

ApprovalHandler::ApprovalHandler(std::shared_ptr<ApprovalRegistry> registry, logging::Logger logger)
    : registry_(std::move(registry)), logger_(std::move(logger)) {}

std::shared_ptr<ApprovalHandler> NewApprovalHandler(std::shared_ptr<ApprovalRegistry> registry,
                                                    logging::Logger logger) {
  return std::make_shared<ApprovalHandler>(std::move(registry), std::move(logger));
}

void ApprovalHandler::SetStore(std::shared_ptr<storage::ApprovalPendingStore> store) { store_ = std::move(store); }
void ApprovalHandler::SetSessionExempter(std::shared_ptr<SessionApprovalExempter> exempter) {
  exempter_ = std::move(exempter);
}

void ApprovalHandler::HandleApproval(net::Request& c) {
  auto body = c.ShouldBindJSON();
  std::optional<approvalReq> req;
  if (body) {
    if (auto decoded = FromJson<approvalReq>(*body)) req = std::move(*decoded);
  }
  if (!req || req->approval_id.empty()) {
    c.JSON(400, ErrorBody("缺少 approval_id"));
    return;
  }
  const std::string account = middleware::GetAccountID(c);
  const std::string authorizer = "user:" + (account.empty() ? std::string("unknown") : account);

  // Only a live waiter takes an answer; a closed or unknown slot is expired.
  auto slot = registry_ ? registry_->Resolve(req->approval_id) : nullptr;
  const Delivery delivery =
      slot ? slot->Offer({.approved = req->approved, .message = req->message, .authorized_by = authorizer})
           : Delivery::kClosed;
  if (delivery == Delivery::kClosed) {
    c.JSON(410, ErrorBody("审批请求不存在或已过期"));
    return;
  }
  // An earlier answer already fills the slot and decides the call. This one is dropped, so it must
  // not reach the store or grant an exemption, though the page still gets 200.
  if (delivery == Delivery::kFull) {
    logger_.Warn("审批回复投递失败（channel 已满）", {F("approval_id", req->approval_id)});
    c.JSON(200, OkBody());
    return;
  }
  logger_.Info("审批回复已投递", {F("approval_id", req->approval_id), F("approved", req->approved)});

  // The waiter may already be acting on the answer, so a page that disconnects now must not cancel
  // the writes that follow.
  const Context ctx = c.Context().WithoutCancel();
  if (store_) {
    auto st = store_->Resolve(ctx, req->approval_id, req->approved ? "approved" : "rejected", req->message, authorizer);
    // The waiter wrote the same answer first: the first write stands.
    if (!st && !IsError(st.error(), storage::ErrApprovalAlreadyResolved())) {
      logger_.Warn("E2: pending 审批终态回写失败（不影响唤醒）",
                   {F("approval_id", req->approval_id), logging::Err(st.error())});
    }
  }
  if (req->approved && req->approve_session && exempter_) exemptSession(ctx, *req, authorizer);
  c.JSON(200, OkBody());
}

void ApprovalHandler::exemptSession(const Context& ctx, const approvalReq& req, const std::string& authorizer) {
  std::string session = req.session_id;
  std::string category = req.category;
  if (store_) {
    auto stored = store_->GetByID(ctx, req.approval_id);
    if (stored && stored->has_value()) {
      // An empty field in the body matches anything and is filled from the record; a filled one
      // must be equal. With a record for s1, a body naming session "other" is refused here, while
      // the delivered approval itself stands.
      const storage::PendingApproval& rec = **stored;
      // The exemption follows the approval that was answered, never a body
      // that names another session or category.
      if ((!session.empty() && session != rec.session_id) || (!category.empty() && category != rec.category)) {
        logger_.Warn(
            "FIX-07 M2: approve_session 的 session_id 与 pending 记录不一致（属主存疑，已留痕）",
            {F("approval_id", req.approval_id), F("req_session", session), F("record_session", rec.session_id)});
        return;
      }
      session = rec.session_id;
      category = rec.category;
    }
  }
  if (session.empty() || category.empty()) {
    logger_.Warn("E2: approve_session 缺少 session_id/category，豁免未登记", {F("approval_id", req.approval_id)});
    return;
  }
  // HandleApproval has checked that exempter_ is set. The exemption is registered before its trace
  // is written, so a failed trace write does not undo it.
  exempter_->ApproveSession(session, category);
  recordSessionExemptionTrace(ctx, session, category, authorizer);
  logger_.Info("E2: 会话级确认豁免已登记", {F("session_id", session), F("category", category)});
}

void ApprovalHandler::recordSessionExemptionTrace(const Context& ctx, const std::string& session,
                                                  const std::string& category, const std::string& authorizer) {
  if (!store_) return;
  const Time now = Time::Now().UTC();
  // The trace is a row of its own under a new id, stored as approved because nobody has to answer
  // it. Its category field holds the marker approve_session; the exempted category, say H1_delete,
  // is found in the operation text and in scope_json. Both times derive from one now, so they lie
  // exactly kSessionExemptionTTL apart.
  storage::PendingApproval record{
      .approval_id = NewUUID(),
      .session_id = session,
      .tool = "approval_session",
      .operation = fmt::format("会话级豁免登记（category={}，默认随会话结束失效，TTL 上限 24h）", category),
      .category = "approve_session",
      .risk = "medium",
      .status = "approved",
      .created_at = now,
      .authorized_by = authorizer,
      .expires_at = now.Add(kSessionExemptionTTL),
      .scope_json = BuildScopeJSON(category, "", true)};
  if (auto st = store_->SavePending(ctx, &record); !st) {
    logger_.Warn("FIX-07 M4: 会话豁免留痕落库失败（不阻断）", {F("session_id", session), logging::Err(st.error())});
  }
}

void ApprovalHandler::ListPending(net::Request& c) {
  const std::string session = c.Query("session_id");
  // Starts as an array so that no store or no rows gives [] rather than null.
  Json items = Json::array();
  if (store_) {
    auto list = store_->ListPending(c.Context(), session);
    if (!list) {
      logger_.Warn("E2: 查询 pending 审批失败", {F("session_id", session), logging::Err(list.error())});
      c.JSON(500, ErrorBody("查询待确认审批失败"));
      return;
    }
    for (const auto& r : *list) items.push_back(ToJson(r));
  }
  // Taken before the move: braced initialisers run left to right, so a size read after
  // std::move(items) could count an emptied array.
  const size_t total = items.size();
  c.JSON(200, Json{{"items", std::move(items)}, {"total", total}});
}

void ApprovalHandler::ClearSessionApproval(net::Request& c) {
  const std::string session = c.Query("session_id");
  if (session.empty()) {
    c.JSON(400, ErrorBody("缺少 session_id"));
    return;
  }
  if (exempter_) {
    exempter_->ClearSession(session);
    logger_.Info("E2: 会话确认豁免已清除", {F("session_id", session)});
  }
  c.JSON(200, OkBody());
}

}  // namespace tovarin::safety::approval
