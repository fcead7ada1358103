// Stored approval requests (approval_requests): the waiting requests of the
// approval guard, the trail of automatic and session-wide approvals, and the
// outcome of every decision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

struct PendingApproval {
  std::string approval_id;
  std::string session_id;
  std::string task_id;
  std::string tool;
  std::string operation;
  std::string category;
  std::string risk;
  std::string status;  // "pending", "approved", "rejected", "timeout"
  std::string message;
  Time created_at;
  std::optional<Time> resolved_at;
  std::string authorized_by;
  std::optional<Time> expires_at;
  std::string scope_json;

  static constexpr std::string_view kRecordName = "PendingApproval";
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ApprovalID", "approval_id", r.approval_id);
    v("SessionID", "session_id", r.session_id);
    v("TaskID", "task_id,omitempty", r.task_id);
    v("Tool", "tool", r.tool);
    v("Operation", "operation", r.operation);
    v("Category", "category", r.category);
    v("Risk", "risk", r.risk);
    v("Status", "status", r.status);
    v("Message", "message,omitempty", r.message);
    v("CreatedAt", "created_at", r.created_at);
    v("ResolvedAt", "resolved_at,omitempty", r.resolved_at);
    v("AuthorizedBy", "authorized_by,omitempty", r.authorized_by);
    v("ExpiresAt", "expires_at,omitempty", r.expires_at);
    v("ScopeJSON", "scope_json,omitempty", r.scope_json);
  }
};

// Resolving a request that is no longer pending.
const Error& ErrApprovalAlreadyResolved();

// The approval guard's store.
class ApprovalStore {
 public:
  virtual ~ApprovalStore() = default;
  virtual Result<std::vector<PendingApproval>> ListPending(const Context& ctx, const std::string& session_id) = 0;
  virtual Status Resolve(const Context& ctx, const std::string& approval_id, const std::string& status,
                         const std::string& message, const std::string& authorized_by) = 0;
  virtual Status SavePending(const Context& ctx, const PendingApproval* record) = 0;
};

// The approval endpoints' store.
class ApprovalPendingStore : public ApprovalStore {
 public:
  virtual Result<std::optional<PendingApproval>> GetByID(const Context& ctx, const std::string& approval_id) = 0;
};

class ApprovalRepository final : public ApprovalPendingStore {
 public:
  ApprovalRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its indexes, or adds what it lacks.
  Status AutoMigrate(const Context& ctx);

  // Inserts every field. An unset created_at is now (UTC); a final status
  // without resolved_at gets now (UTC) as resolved_at. A duplicate id fails.
  Status SavePending(const Context& ctx, const PendingApproval* record) override;
  // Decides a pending request: status, message, resolved_at now (UTC), and
  // authorized_by when given. A request that is already final is left as
  // it is and the call fails with ErrApprovalAlreadyResolved(), so a late
  // time-out never overwrites the user's answer. An unknown id: no error.
  Status Resolve(const Context& ctx, const std::string& approval_id, const std::string& status,
                 const std::string& message, const std::string& authorized_by) override;
  // Pending requests, oldest first, at most 50; one session's when given.
  Result<std::vector<PendingApproval>> ListPending(const Context& ctx, const std::string& session_id) override;
  // nullopt and no error for an unknown id.
  Result<std::optional<PendingApproval>> GetByID(const Context& ctx, const std::string& approval_id) override;
  // Start-up sweep: every pending request becomes "timeout" (the previous
  // process can no longer answer it). Returns the number of rows changed.
  Result<int64_t> ExpireStalePending(const Context& ctx);

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<ApprovalRepository> NewApprovalRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
