/*
 * Reads the request, user, tenant and account ids back from the HTTP request's own values, each by
 * handing its fixed key to GetString.
 */
#include "foundation/middleware/reqctx.hpp"

#include "net/request.hpp"

namespace tovarin::middleware {

std::string GetRequestID(const net::Request& c) { return c.GetString(kRequestIDKey); }
std::string GetUserID(const net::Request& c) { return c.GetString(kUserIDKey); }
std::string GetTenantID(const net::Request& c) { return c.GetString(kTenantIDKey); }
std::string GetAccountID(const net::Request& c) { return c.GetString(kAccountIDKey); }

}  // namespace tovarin::middleware
