// Request values on the HTTP request, written by the request-id and token
// middleware. One of four key spaces that never see each other's values; the
// others are the identity in the call context (identity.hpp), the tenant of
// the call context (foundation/tenant) and model-call attribution
// (foundation/llmctx).
#pragma once

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "foundation/middleware/identity.hpp"
#include "net/request.hpp"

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
