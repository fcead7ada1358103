// What the tool executor asks before a tool runs, as ports the root wires:
// the worker-level write boundary and the approval guard (with its optional
// created-file registrar). The guard's refusals that the executor explains to
// the model in their own words are the four sentinels below; a guard returns
// them bare or wrapped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::fc::mcp {

// Refuses write actions the running worker's level does not allow; every
// other call passes.
using WriteBoundaryFunc = std::function<Status(const Context& ctx, std::string_view tool, const SortedJson& args)>;

// A call the user must confirm. The executor reads only operation, a short
// description of the risky action.
struct ApprovalRequest {
  std::string approval_id;
  std::string category;
  std::string tool;
  std::string operation;
  std::string risk;
  std::string tier;
};

// The user's answer; message may be empty.
struct ApprovalDecision {
  bool approved = false;
  std::string message;
  std::string channel;
};

class ApprovalGuard {
 public:
  virtual ~ApprovalGuard() = default;
  // nullopt: the call may run; a request: the user must confirm first; an
  // error: the call is refused.
  virtual Result<std::optional<ApprovalRequest>> Check(const Context& ctx, const std::string& tool,
                                                       const SortedJson& args) = 0;
  // Asks the user and waits for the answer; an error when no answer can be
  // had. nullopt counts as a rejection.
  virtual Result<std::optional<ApprovalDecision>> Confirm(const Context& ctx, const ApprovalRequest& request) = 0;
};

// An optional second face of a guard: told of every call that succeeded, so
// that files a session created count as its own afterwards.
class CreatedFileRegistrar {
 public:
  virtual ~CreatedFileRegistrar() = default;
  virtual void RegisterCreatedFile(const Context& ctx, const std::string& tool, const SortedJson& args) = 0;
};

// The guard's refusals with their own explanation for the model.
const Error& ErrForbiddenAction();
const Error& ErrReadOnlyMode();
const Error& ErrAutoModeRejected();
const Error& ErrTierBackupFailed();

}  // namespace tovarin::fc::mcp
