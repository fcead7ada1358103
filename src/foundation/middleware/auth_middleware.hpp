// The token check that guards route groups, and the ticket routes of the
// WebSocket endpoints that take a one-time ticket instead of the token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_ws_ticket.hpp"
#include "net/request.hpp"

namespace tovarin::middleware {

// Revoked token ids (the personal edition wires none).
class TokenBlocklistChecker {
 public:
  virtual ~TokenBlocklistChecker() = default;
  virtual bool IsBlocked(const Context& ctx, const std::string& jti) = 0;
};

// Paths on which the token may come in the query parameter "token".
bool isQueryTokenPath(std::string_view path);

// The access token a request carries: the "Authorization: Bearer" header,
// else the "token" query parameter on the query-token paths; "" when it
// carries none. Fails with the format message for a header that is not of
// the Bearer form.
Result<std::string> RequestAccessToken(const net::Request& c);

// Requires a valid access token ("Authorization: Bearer <token>", or the
// "token" query parameter on the whitelisted paths) and copies its
// identity into the request values and the call context.
net::Handler AuthRequired(std::shared_ptr<const auth::JWTService> jwt);
net::Handler AuthRequiredWithBlocklist(std::shared_ptr<const auth::JWTService> jwt,
                                       std::shared_ptr<TokenBlocklistChecker> blocklist);

// POST /api/v4/auth/ws-ticket: {ticket, expires_in, expire_at}.
net::Handler WSTicketIssueHandlerFor(std::shared_ptr<WSTicketStore> store);
net::Handler WSTicketIssueHandler();  // the process-wide store
// Admits a request carrying a valid one-time "ticket" query parameter.
net::Handler WSTicketAuthFor(std::shared_ptr<WSTicketStore> store);
net::Handler WSTicketAuth();  // the process-wide store

}  // namespace tovarin::middleware
