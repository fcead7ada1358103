// The approval guard: between the model's decision and every tool call. Per
// call it decides to run, to back the target up first, to ask the user and
// wait, or to refuse; it fails closed. Its lock guards only the session
// memory and is never held while it waits, backs up, stores or sends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/mcp/guard_ports.hpp"
#include "foundation/logging/logging.hpp"
#include "safety/approval/registry.hpp"
#include "safety/approval/session_memory.hpp"
#include "storage/approval_repository.hpp"

namespace tovarin::safety::approval {

using fc::mcp::ApprovalDecision;

// No way to ask the user (no registry, or neither a stream nor a store).
const Error& ErrNoApprovalChannel();
using fc::mcp::ErrAutoModeRejected;
using fc::mcp::ErrForbiddenAction;
using fc::mcp::ErrReadOnlyMode;
using fc::mcp::ErrTierBackupFailed;

inline constexpr int64_t BulkWriteConfirmThreshold = 50;
inline constexpr Duration approvalDrainHeartbeat = std::chrono::seconds(15);
inline constexpr Duration approvalDrainTimeout = std::chrono::seconds(120);
inline constexpr Duration approvalDrainTimeoutSync = std::chrono::seconds(300);

using ContextTextFunc = std::function<std::string(const Context&)>;
// A fresh approval id; an error refuses the call.
using ApprovalIDSource = std::function<Result<std::string>()>;

// The endpoint's view of the guard.
class SessionApprovalExempter {
 public:
  virtual ~SessionApprovalExempter() = default;
  virtual void ApproveSession(const std::string& session, const std::string& category) = 0;
  virtual void ClearSession(const std::string& session) = 0;
};

class DefaultApprovalGuard final : public fc::mcp::ApprovalGuard,
                                   public fc::mcp::CreatedFileRegistrar,
                                   public SessionApprovalExempter {
 public:
  DefaultApprovalGuard(std::shared_ptr<ApprovalRegistry> registry, std::shared_ptr<storage::ApprovalStore> store,
                       ContextTextFunc session, logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

  void SetTaskIDExtractor(ContextTextFunc extractor);
  // Positive values replace the heartbeat and both wait limits.
  void SetTimings(Duration heartbeat, Duration wait_limit);
  void SetIDSource(ApprovalIDSource source);

  Result<std::optional<fc::mcp::ApprovalRequest>> Check(const Context& ctx, const std::string& tool,
                                                        const SortedJson& args) override;
  Result<std::optional<ApprovalDecision>> Confirm(const Context& ctx, const fc::mcp::ApprovalRequest& request) override;
  // Confirm without a request: approved, "无需确认", channel "none".
  Result<ApprovalDecision> Confirm(const Context& ctx, const fc::mcp::ApprovalRequest* request);

  void ApproveSession(const std::string& session, const std::string& category) override;
  bool IsSessionApproved(const std::string& session, const std::string& category) const;
  void ClearSession(const std::string& session) override;
  int64_t SessionWriteCount(const std::string& session) const;
  void RegisterCreatedFile(const Context& ctx, const std::string& tool, const SortedJson& args) override;

  std::string sessionIDOf(const Context& ctx) const;

 private:
  struct Outcome {
    ApprovalResponse response;
    std::string channel;
  };
  Outcome drain(const Context& ctx, AnswerSlot& slot, const std::string& approval_id, const std::string& category,
                const fc::approval::SSEEventCallback& callback, Duration limit, const std::string& channel);
  Status backupAndTrace(const Context& ctx, const std::string& session, const std::string& tool,
                        const SortedJson& args);
  Error rejectReadOnly(const std::string& session, const std::string& tool, const SortedJson& args,
                       const std::string& tier);
  std::string taskIDOf(const Context& ctx) const;
  struct Timings {
    Duration heartbeat, timeout, sync_timeout;
  };
  Timings timings() const;

  std::shared_ptr<ApprovalRegistry> registry_;
  std::shared_ptr<storage::ApprovalStore> store_;
  ContextTextFunc session_;
  ContextTextFunc task_id_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
  ApprovalIDSource ids_;
  mutable std::mutex settings_mu_;
  Timings timings_{approvalDrainHeartbeat, approvalDrainTimeout, approvalDrainTimeoutSync};
  SessionMemory memory_;
};

std::shared_ptr<DefaultApprovalGuard> NewDefaultApprovalGuard(std::shared_ptr<ApprovalRegistry> registry,
                                                              std::shared_ptr<storage::ApprovalStore> store,
                                                              ContextTextFunc session, logging::Logger logger,
                                                              std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::safety::approval
