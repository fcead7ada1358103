// Model-call attribution carried in the call context: route, request,
// conversation, task and billing facts the model layer records with each call.
#pragma once

#include <functional>
#include <string>

#include "common/context.hpp"

namespace tovarin::llmctx {

// Lets the model layer report progress.
using ProgressMarker = std::function<void(const std::string&)>;

// Sets each of request id and conversation id only when non-empty.
Context WithAttribution(const Context& ctx, const std::string& request_id, const std::string& conversation_id);
// Sets each of task id, session id and agent level only when non-empty.
Context WithTaskAttribution(const Context& ctx, const std::string& task_id, const std::string& session_id,
                            const std::string& agent_level);
// Each sets its one value as given (also when empty).
Context WithRoute(const Context& ctx, const std::string& route);
Context WithRequestID(const Context& ctx, const std::string& request_id);
Context WithConversationID(const Context& ctx, const std::string& conversation_id);
Context WithBillSource(const Context& ctx, const std::string& bill_source);
Context WithContent(const Context& ctx, const std::string& content);
Context WithFingerprint(const Context& ctx, const std::string& fingerprint);
Context WithUserMessage(const Context& ctx, const std::string& user_message);
Context WithProgressMarker(const Context& ctx, ProgressMarker marker);

// "" (no callback) when never set.
std::string FromCtx(const Context& ctx);  // the route
std::string RequestIDFromCtx(const Context& ctx);
std::string ConversationIDFromCtx(const Context& ctx);
std::string TaskIDFromCtx(const Context& ctx);
std::string SessionIDFromCtx(const Context& ctx);
std::string AgentLevelFromCtx(const Context& ctx);
std::string BillSourceFromCtx(const Context& ctx);
std::string ContentFromCtx(const Context& ctx);
std::string FingerprintFromCtx(const Context& ctx);
std::string UserMessageFromCtx(const Context& ctx);
ProgressMarker ProgressMarkerFromCtx(const Context& ctx);

// The agent layer's conversation id: the one key "tovarin_conversation_id"
// of ports/agent_context.hpp (distinct from the attribution key above; a
// call may carry either or both).
Context WithAgentConversationID(const Context& ctx, const std::string& conversation_id);
std::string ConversationIDFromContext(const Context& ctx);

}  // namespace tovarin::llmctx
