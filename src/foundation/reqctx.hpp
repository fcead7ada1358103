// Per-request and per-call facts carried without extra arguments. Four key
// spaces that never see each other's values:
//   1. request values on the HTTP request (middleware: request getters),
//   2. identity in the call context (foundation/identity.hpp),
//   3. the tenant of the call context (tenant::WithTenant/GetFromContext),
//   4. model-call attribution (llmctx).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "foundation/identity.hpp"

namespace tovarin::net {
class Request;
}

namespace tovarin::middleware {

// Request value keys written by the request-id and token middleware.
inline constexpr std::string_view kRequestIDKey = "request_id";
inline constexpr std::string_view kUserIDKey = "user_id";
inline constexpr std::string_view kTenantIDKey = "tenant_id";
inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kJTIKey = "jti";
inline constexpr std::string_view kAccountIDKey = "account_id";

// The request value, "" when absent or not text.
std::string GetRequestID(const net::Request& c);
std::string GetUserID(const net::Request& c);
std::string GetTenantID(const net::Request& c);
std::string GetAccountID(const net::Request& c);

}  // namespace tovarin::middleware

namespace tovarin::tenant {

// Carries the tenant id (also when empty).
Context WithTenant(const Context& ctx, const std::string& tenant_id);
// The id put there by WithTenant; "" when absent.
std::string GetFromContext(const Context& ctx);

}  // namespace tovarin::tenant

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

}  // namespace tovarin::llmctx
