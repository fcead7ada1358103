/*
 * Creates the approval objects, links them to each other, then connects them to the tool executors
 * and the HTTP routes. The handler and the guard are given the same registry and must keep sharing
 * it, or answers would miss the waiting calls. BuildApprovals has no effect on executors or
 * routes; WireApprovals adds both.
 */
#include "app/approval_wiring.hpp"

#include <utility>

#include "foundation/llmctx/llmctx.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::app {

using logging::F;

std::string ApprovalSessionID(const Context& ctx) {
  // An empty stored id counts as absent and falls through to the attribution.
  if (std::string s = ctx.Text(ports::kConversationIDKey); !s.empty()) return s;
  return llmctx::ConversationIDFromCtx(ctx);
}

std::string ApprovalTaskID(const Context& ctx) { return llmctx::RequestIDFromCtx(ctx); }

ApprovalWiring BuildApprovals(const ApprovalWiringDeps& deps) {
  namespace approval = safety::approval;
  ApprovalWiring w;
  w.registry = approval::NewApprovalRegistry();
  w.handler = approval::NewApprovalHandler(w.registry, deps.log);
  if (deps.repository && deps.table_ready) w.handler->SetStore(deps.repository);
  w.guard = approval::NewDefaultApprovalGuard(w.registry, deps.repository, ApprovalSessionID, deps.log);
  w.guard->SetTaskIDExtractor(ApprovalTaskID);
  // The guard is created after the handler, so this link can't be passed at construction.
  w.handler->SetSessionExempter(w.guard);
  deps.log.Info("E2: 执行前高危动作确认已构造", {F("async_store_wired", deps.repository != nullptr),
                                                 F("bulk_write_threshold", approval::BulkWriteConfirmThreshold)});
  return w;
}

void MountApprovalRoutes(net::RouterGroup& group, std::shared_ptr<safety::approval::ApprovalHandler> handler) {
  const auto limit = net::BodyLimit(kApprovalBodyLimit);
  // Each route's closure owns a reference to the handler, keeping it alive after the caller's
  // ApprovalWiring is gone.
  group.POST("/approval", limit, [handler](net::Request& c) { handler->HandleApproval(c); });
  group.GET("/approval/pending", limit, [handler](net::Request& c) { handler->ListPending(c); });
  group.DELETE("/approval/session", limit, [handler](net::Request& c) { handler->ClearSessionApproval(c); });
}

ApprovalWiring WireApprovals(const ApprovalWiringDeps& deps, const ToolWiring& tools, net::RouterGroup& chat_group) {
  ApprovalWiring w = BuildApprovals(deps);
  InstallApprovalGuard(tools, w.guard, deps.log);
  MountApprovalRoutes(chat_group, w.handler);
  return w;
}

}  // namespace tovarin::app
