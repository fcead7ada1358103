/*
 * Builds the handlers that stand in front of protected routes. The token guard reads a token from
 * the request, validates it, asks the blocklist and then stores the identity in both the request
 * values and the call context before it passes control on. A refusal answers with a JSON body and
 * returns without calling Next. The ticket handlers work on a shared store: one issues a ticket,
 * the other consumes it and admits the request without attaching an identity.
 */
#include "foundation/middleware/auth_middleware.hpp"

#include "common/text.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::middleware {

using logging::F;

namespace {

void Refuse(net::Request& c, int status, int code, std::string_view message, const std::string& request_id) {
  c.AbortWithStatusJSON(status, response::ErrorResponse(code, std::string(message), request_id).ToJson());
}

void Unauthorized(net::Request& c, std::string_view message, const std::string& request_id) {
  Refuse(c, 401, response::ErrCodeUnauthorized, message, request_id);
}

}  // namespace

bool isQueryTokenPath(std::string_view path) {
  if (path == "/ws" || HasPrefix(path, "/ws/")) return true;
  if (HasPrefix(path, "/api/v1/files/")) return true;
  // All three conditions must hold: an artifact path without /download stays off the list, and so
  // does a /download outside /artifacts/.
  if (HasPrefix(path, "/api/v1/chat/conversations/") && Contains(path, "/artifacts/") && HasSuffix(path, "/download")) {
    return true;
  }
  if (path == "/api/v1/sandbox/file") return true;
  return HasPrefix(path, "/api/v1/uploads/");
}

Result<std::string> RequestAccessToken(const net::Request& c) {
  const std::string header = c.GetHeader("Authorization");
  std::string token;
  if (!header.empty()) {
    const size_t space = header.find(' ');
    // The scheme is compared without regard to case. A malformed header fails at once, even on a
    // path where a query token would be accepted.
    if (space == std::string::npos || !EqualFold(header.substr(0, space), "Bearer")) {
      return Fail("Authorization header 格式错误，应为 Bearer <token>");
    }
    // Only the first space separates, so "Bearer " with nothing after it yields an empty token and
    // is treated below like a missing header.
    token = header.substr(space + 1);
  }
  if (token.empty() && isQueryTokenPath(c.Path())) token = c.Query("token");
  return token;
}

net::Handler AuthRequired(std::shared_ptr<const auth::JWTService> jwt) {
  return AuthRequiredWithBlocklist(std::move(jwt), nullptr);
}

net::Handler AuthRequiredWithBlocklist(std::shared_ptr<const auth::JWTService> jwt,
                                       std::shared_ptr<TokenBlocklistChecker> blocklist) {
  return [jwt = std::move(jwt), blocklist = std::move(blocklist)](net::Request& c) {
    const std::string request_id = GetRequestID(c);
    auto found = RequestAccessToken(c);
    if (!found) {
      Unauthorized(c, found.error().message(), request_id);
      return;
    }
    const std::string& token = *found;
    if (token.empty()) {
      Unauthorized(c, "缺少 Authorization header 或 token 参数", request_id);
      return;
    }
    if (!jwt) {
      // A guard without a token service admits nobody.
      Unauthorized(c, "token 无效或已过期", request_id);
      return;
    }
    auto claims = jwt->ValidateAccessToken(token);
    if (!claims) {
      // The log keeps the exact cause, while the client gets one text for a bad signature, an
      // expired token and a refresh token alike.
      logging::WithRequestID(request_id).Warn("token 验证失败", {logging::Err(claims.error())});
      Unauthorized(c, "token 无效或已过期", request_id);
      return;
    }
    // The lookup comes after validation, so the id is taken from a verified token. It is skipped
    // without a blocklist or for a token that has no id.
    if (blocklist && !claims->jti.empty() && blocklist->IsBlocked(c.Context(), claims->jti)) {
      logging::WithRequestID(request_id)
          .Warn("token 已被加入黑名单（已登出）", {F("jti", claims->jti), F("user_id", claims->user_id)});
      Unauthorized(c, "token 已失效，请重新登录", request_id);
      return;
    }
    c.Set(std::string(kUserIDKey), claims->user_id);
    c.Set(std::string(kTenantIDKey), claims->tenant_id);
    c.Set(std::string(kRoleKey), claims->role);
    c.Set(std::string(kJTIKey), claims->jti);
    c.Set(std::string(kAccountIDKey), claims->account_id);
    // Code that is handed only a Context reads the identity from here, so it must match the
    // request values above, and both must be in place before Next runs the later handlers.
    c.SetContext(
        WithIdentity(c.Context(), claims->user_id, claims->tenant_id, claims->role, claims->jti, claims->account_id));
    c.Next();
  };
}

net::Handler WSTicketIssueHandlerFor(std::shared_ptr<WSTicketStore> store) {
  return [store = std::move(store)](net::Request& c) {
    const std::string request_id = GetRequestID(c);
    if (!store) {
      Refuse(c, 500, response::ErrCodeInternalError, "WS 票据服务未初始化", request_id);
      return;
    }
    auto [ticket, expiry] = store->Issue();
    Json data = Json::object();
    data["ticket"] = ticket;
    // This is the store's full lifetime in whole seconds, so a lifetime under one second would
    // read 0.
    data["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(store->TTL()).count();
    data["expire_at"] = FormatRFC3339(expiry.UTC());
    c.JSON(200, response::SuccessResponse(std::move(data), request_id).ToJson());
  };
}

// The store is fetched once, when the handler is built. WSTicketAuth must use the same one, since
// a ticket is known only to the store that issued it.
net::Handler WSTicketIssueHandler() { return WSTicketIssueHandlerFor(DefaultWSTicketStore()); }

net::Handler WSTicketAuthFor(std::shared_ptr<WSTicketStore> store) {
  return [store = std::move(store)](net::Request& c) {
    const std::string request_id = GetRequestID(c);
    if (!store) {
      Refuse(c, 500, response::ErrCodeInternalError, "WS 票据服务未初始化", request_id);
      return;
    }
    const std::string ticket = c.Query("ticket");
    if (ticket.empty()) {
      Unauthorized(c, "缺少 WS 票据：请先 POST /api/v4/auth/ws-ticket 换取 ticket，再以 ?ticket= 建连", request_id);
      return;
    }
    // Consume erases the ticket even when it has expired, and returns the same false for an
    // unknown, used or late one, so one message covers the three.
    if (!store->Consume(ticket)) {
      Unauthorized(c, "WS 票据无效、已过期或已被使用（票据一次性，用完即焚）", request_id);
      return;
    }
    c.Next();
  };
}

net::Handler WSTicketAuth() { return WSTicketAuthFor(DefaultWSTicketStore()); }

}  // namespace tovarin::middleware
