/*
 * Implements the sign-in handlers. Login resolves the cloud token to an account, compares that
 * with the account recorded on this machine, and only then issues a local token pair. Refresh
 * takes the account from the refresh token's claims instead and repeats the comparison against the
 * local record. Both read that record on every request, so a changed machine account takes effect
 * without a restart. The remaining two handlers report the caller's identity and acknowledge a
 * logout.
 */
#include "app/auth_login.hpp"

#include <utility>

#include "common/record.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::app {

using logging::F;

namespace {

// Shared by a failed lookup, an empty account and a foreign account; the reply doesn't tell them
// apart, and the log separates the failed lookup from the mismatch.
constexpr const char* kCredentialRejected = "账户凭证无效或已过期，请重新登录";
constexpr const char* kRefreshRejected = "refresh token 无效";
constexpr const char* kIssueFailed = "签发token失败";

// Members missing from the body stay empty, so the handler tests for an empty hub_token rather
// than for its presence.
struct LoginRequest {
  static constexpr std::string_view kRecordName = "loginRequest";
  std::string username;
  std::string password;  // accepted, never compared
  std::string hub_token;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Username", "username", r.username);
    v("Password", "password", r.password);
    v("HubToken", "hub_token", r.hub_token);
  }
};

struct RefreshRequest {
  static constexpr std::string_view kRecordName = "refreshRequest";
  std::string refresh_token;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("RefreshToken", "refresh_token", r.refresh_token);
  }
};

// A body that can't be read, isn't JSON or has a member of the wrong type comes back as one failed
// Status, so callers need a single check.
template <class T>
Status DecodeBody(net::Request& c, T& out) {
  TOVARIN_ASSIGN_OR_RETURN(const Json body, c.ShouldBindJSON(kAuthBodyLimit));
  return FromJson(body, out);
}

// The machine's own cloud account, as the hub client's owner store records
// it; "" when there is no client, no store or no recorded account.
std::string MachineAccountID(const cloud::cloudaccount::HubClient* hub, const logging::Logger& log) {
  // Callers must treat the empty result as a refusal before comparing, because an empty account on
  // the other side would otherwise match it.
  if (!hub) return {};
  return cloud::cloudaccount::CurrentAccountID(hub->OwnerStore(), &log);
}

void Unauthorized(net::Request& c, const char* message) {
  response::ErrorResponse(c, 401, response::ErrCodeUnauthorized, message);
}

}  // namespace

net::Handler LoginHandler(std::shared_ptr<const cloud::cloudaccount::HubClient> hub, std::shared_ptr<const auth::JWTService> jwt,
                          logging::Logger log) {
  return [hub = std::move(hub), jwt = std::move(jwt), log = std::move(log)](net::Request& c) {
    LoginRequest req;
    if (auto st = DecodeBody(c, req); !st) {
      response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数格式错误: " + st.error().message());
      return;
    }
    // Checked ahead of the client, so a request without a token gets this message even when no hub
    // client exists.
    if (req.hub_token.empty()) {
      Unauthorized(c, "缺少账户凭证（hub_token），请先登录 Hub 账户");
      return;
    }
    if (!hub) {
      Unauthorized(c, "Hub 客户端不可用，无法登录");
      return;
    }
    // Bound to the request: a client that goes away cancels the call.
    auto resolved = hub->ResolveAccount(c.Context(), req.hub_token);
    if (!resolved) log.Warn("阶段3 包A：Hub 账户解析失败，拒绝登录", {logging::Err(resolved.error())});
    // A lookup can succeed and still name no account; that is refused like a failure, but without
    // the warning above.
    if (!resolved || resolved->empty()) {
      Unauthorized(c, kCredentialRejected);
      return;
    }
    const std::string& account_id = *resolved;
    // A token of "acc-2" on a machine recorded as "acc-1" stops here although the cloud accepted
    // it. The warning carries both ids.
    if (const std::string machine = MachineAccountID(hub.get(), log); machine.empty() || machine != account_id) {
      log.Warn("登录账户不是本机账户，拒绝登录", {F("account_id", account_id), F("machine_account_id", machine)});
      Unauthorized(c, kCredentialRejected);
      return;
    }
    // The account id serves as both user id and account id; the tenant and role are fixed, not
    // taken from the request.
    auto pair = jwt->GenerateTokenPairForAccount(account_id, "default", "user", account_id);
    if (!pair) {
      log.Error("签发token失败", {logging::Err(pair.error())});
      response::ErrorResponse(c, 500, response::ErrCodeInternalError, kIssueFailed);
      return;
    }
    Json data = pair->ToJson();
    // The username is echoed from the request and was not checked against the account, so it is
    // display text only. Refresh replies carry no user object.
    data["user"] = Json{{"id", account_id},
                        {"username", req.username},
                        {"role", "user"},
                        {"tenant_id", "default"},
                        {"account_id", account_id}};
    response::SuccessResponse(c, std::move(data));
  };
}

net::Handler RefreshHandler(std::shared_ptr<const cloud::cloudaccount::HubClient> hub, std::shared_ptr<const auth::JWTService> jwt,
                            logging::Logger log) {
  return [hub = std::move(hub), jwt = std::move(jwt), log = std::move(log)](net::Request& c) {
    RefreshRequest req;
    // A malformed body and a missing token share one answer, so the decoder's message is not
    // passed on here.
    if (auto st = DecodeBody(c, req); !st || req.refresh_token.empty()) {
      response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少 refresh_token");
      return;
    }
    // An access token presented here fails as well, even though the same service issued it.
    auto claims = jwt->ValidateRefreshToken(req.refresh_token);
    if (!claims) {
      Unauthorized(c, kRefreshRejected);
      return;
    }
    // The empty test matters on its own: claims without an account would equal a machine without
    // one.
    if (const std::string machine = MachineAccountID(hub.get(), log);
        machine.empty() || machine != claims->account_id) {
      log.Warn("刷新令牌的账户不是本机账户，拒绝续期",
               {F("account_id", claims->account_id), F("machine_account_id", machine)});
      Unauthorized(c, kRefreshRejected);
      return;
    }
    // User, tenant, role and account are copied from the old claims, so a renewal can't change
    // what the caller was given at login.
    auto pair = jwt->GenerateTokenPairForAccount(claims->user_id, claims->tenant_id, claims->role, claims->account_id);
    if (!pair) {
      log.Error("签发token失败", {logging::Err(pair.error())});
      response::ErrorResponse(c, 500, response::ErrCodeInternalError, kIssueFailed);
      return;
    }
    response::SuccessResponse(c, pair->ToJson());
  };
}

// Reads the ids that the access-token middleware left on the request; the fallbacks apply when an
// id is empty. The role does not come from the token.
void MeHandler(net::Request& c) {
  std::string user_id = middleware::GetUserID(c);
  std::string tenant_id = middleware::GetTenantID(c);
  response::SuccessResponse(c, Json{{"id", user_id.empty() ? "lite-admin" : user_id},
                                   {"username", "admin"},
                                   {"role", "admin"},
                                   {"tenant_id", tenant_id.empty() ? "default" : tenant_id},
                                   {"account_id", middleware::GetAccountID(c)}});
}

void LogoutHandler(net::Request& c) { response::SuccessResponse(c, Json{{"logged_out", true}}); }

}  // namespace tovarin::app
