// The approval side of the chat routes, built once at start-up: the one
// registry the waiting tool calls and the answer endpoint share, the guard
// installed in front of both tool executors, and the three answer routes on
// the chat group. Until this runs the executors refuse every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/tools_wiring.hpp"
#include "common/context.hpp"
#include "foundation/logging/logging.hpp"
#include "net/router.hpp"
#include "safety/approval/guard.hpp"
#include "safety/approval/handler.hpp"
#include "safety/approval/registry.hpp"
#include "storage/approval_repository.hpp"

namespace tovarin::app {

// The session an approval belongs to: the agent layer's conversation id,
// else the conversation id of the call's attribution, else "".
std::string ApprovalSessionID(const Context& ctx);
// The task id stored with an approval: the request id of the call's
// attribution, else "".
std::string ApprovalTaskID(const Context& ctx);

struct ApprovalWiringDeps {
  // The guard stores its approvals here whenever it exists; the endpoints
  // read and resolve through it only when its table was prepared.
  std::shared_ptr<storage::ApprovalRepository> repository;
  bool table_ready = false;
  logging::Logger log;
};

struct ApprovalWiring {
  std::shared_ptr<safety::approval::ApprovalRegistry> registry;
  std::shared_ptr<safety::approval::ApprovalHandler> handler;
  std::shared_ptr<safety::approval::DefaultApprovalGuard> guard;
};

// The registry, the handler and the guard with its default timings (15 s
// heartbeat, 120 s wait without a stream, 300 s with one) and the two
// extractors above; the guard is the handler's session exempter.
ApprovalWiring BuildApprovals(const ApprovalWiringDeps& deps);

// The body limit of the answer routes: an answer is a few short fields.
inline constexpr int64_t kApprovalBodyLimit = 64 << 10;

// POST "/approval", GET "/approval/pending" and DELETE "/approval/session"
// on the given group (the root mounts them on "/api/v1/chat").
void MountApprovalRoutes(net::RouterGroup& group, std::shared_ptr<safety::approval::ApprovalHandler> handler);

// All of the above: builds, installs the guard on both executors of the tool
// wiring and mounts the routes.
ApprovalWiring WireApprovals(const ApprovalWiringDeps& deps, const ToolWiring& tools, net::RouterGroup& chat_group);

}  // namespace tovarin::app
