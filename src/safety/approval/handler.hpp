// The page's side of approvals: answer one waiting approval (optionally
// exempting its category for the rest of the session), list the approvals
// still waiting, and drop a session's exemptions and guard memory. The
// answers are small plain JSON objects, not the common envelope.
#pragma once

#include <memory>
#include <string>

#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "safety/approval/guard.hpp"
#include "safety/approval/registry.hpp"
#include "storage/approval_repository.hpp"

namespace tovarin::safety::approval {

struct approvalReq {
  static constexpr std::string_view kRecordName = "approvalReq";
  std::string approval_id;
  bool approved = false;
  std::string message;
  std::string session_id;
  std::string category;
  bool approve_session = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ApprovalID", "approval_id", r.approval_id);
    v("Approved", "approved", r.approved);
    v("Message", "message", r.message);
    v("SessionID", "session_id", r.session_id);
    v("Category", "category", r.category);
    v("ApproveSession", "approve_session", r.approve_session);
  }
};

class ApprovalHandler {
 public:
  ApprovalHandler(std::shared_ptr<ApprovalRegistry> registry, logging::Logger logger);

  void SetStore(std::shared_ptr<storage::ApprovalPendingStore> store);
  void SetSessionExempter(std::shared_ptr<SessionApprovalExempter> exempter);

  void HandleApproval(net::Request& c);
  void ListPending(net::Request& c);
  void ClearSessionApproval(net::Request& c);

  void recordSessionExemptionTrace(const Context& ctx, const std::string& session, const std::string& category,
                                   const std::string& authorizer);

 private:
  void exemptSession(const Context& ctx, const approvalReq& req, const std::string& authorizer);

  std::shared_ptr<ApprovalRegistry> registry_;
  logging::Logger logger_;
  std::shared_ptr<storage::ApprovalPendingStore> store_;
  std::shared_ptr<SessionApprovalExempter> exempter_;
};

std::shared_ptr<ApprovalHandler> NewApprovalHandler(std::shared_ptr<ApprovalRegistry> registry, logging::Logger logger);

}  // namespace tovarin::safety::approval
