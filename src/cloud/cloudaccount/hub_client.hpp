// The backend's one client of the cloud service (Tovarin Hub). It keeps no
// per-user state: calls that act for the cloud account take its token,
// calls for the installation carry only the installation's API key.
//
//   auto hub = NewHubClientWithLogger(log);     // TOVARIN_HUB_URL, TOVARIN_HUB_API_KEY
//   if (hub) (*hub)->SetOwnerStore(store);      // the machine's own account
//   Result<std::string> id = (*hub)->ResolveAccount(ctx, cloud_token);
//
// Errors are plain texts; a failed call's status exists only inside its
// message ("HTTP 401: detail"), which IsUnauthorizedError and
// IsRateLimitError read. The client never retries and never logs a failed
// call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloudaccount/local_store.hpp"
#include "cloud/cloudaccount/records.hpp"
#include "cloud/cloudaccount/wl_records.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"

namespace tovarin::cloud::cloudaccount {

// Overall limit of one call.
inline constexpr std::chrono::seconds kHubTimeout{30};

// The cloud service's address when TOVARIN_HUB_URL is not set: a setting
// of the deployment (the build's TOVARIN_DEFAULT_HUB_URL).
std::string_view DefaultHubBaseURL();

// TOVARIN_HUB_URL (surrounding blanks trimmed) when set and not empty,
// else the default; every trailing "/" removed.
struct HubBaseURLSetting {
  std::string url;
  bool from_env = false;
};
HubBaseURLSetting ResolveHubBaseURL();
// The resolved address alone (what other users of the cloud's address,
// such as the peak pricing, call).
std::string HubBaseURL();

class HubClient : public AccountTokenRefresher {
 public:
  HubClient(std::string base_url, std::string api_key, std::optional<logging::Logger> logger);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& APIKey() const { return api_key_; }

  // Trimmed; sent as "X-Client-Version" when not empty.
  void SetClientVersion(std::string_view version);
  std::string ClientVersion() const;

  // The store whose account id is this machine's own cloud account. Set
  // once during start-up wiring.
  void SetOwnerStore(std::shared_ptr<const LocalStore> store);
  std::shared_ptr<const LocalStore> OwnerStore() const;

  // GET /api/v1/account/resolve with "Bearer " + the cloud token: the cloud
  // account id it belongs to (possibly empty). Errors: "HTTP %d: %s" with
  // the whole answer body, or the transport and decoding failures.
  Result<std::string> ResolveAccount(const Context& ctx, const std::string& hub_token) const;

  Result<AccountSignupResponse> Signup(const Context& ctx, const AccountSignupRequest& req) const;
  Result<AccountLoginResponse> Login(const Context& ctx, const AccountLoginRequest& req) const;
  Result<AccountRefreshResponse> RefreshAccountToken(const Context& ctx,
                                                     const std::string& refresh_token) const override;
  Result<ActiveAdvertisementsResponse> GetActiveAdvertisements(const Context& ctx, const std::string& platform,
                                                               const std::string& token) const;
  // account_id is not sent: the token names the account. limit <= 0: 200.
  Result<HubTransactionListResponse> GetTransactions(const Context& ctx, const std::string& account_id,
                                                     const std::string& start_date, const std::string& end_date,
                                                     int64_t limit, const std::string& token) const;
  // limit <= 0: 30; a negative offset: 0.
  Result<HubTransactionListResponse> GetTransactionsPaged(const Context& ctx, const std::string& account_id,
                                                          const std::string& tx_type, const std::string& start_date,
                                                          const std::string& end_date, int64_t limit, int64_t offset,
                                                          const std::string& token) const;
  Result<ShareFactoryHubResponse> ShareCreate(const Context& ctx, const std::string& share_type,
                                              const std::map<std::string, Json>& context) const;
  // Refused, with nothing sent, for an account other than the machine's.
  Result<HubChatUsageResponse> GetChatUsage(const Context& ctx, const std::string& account_id,
                                            const std::string& start_date, const std::string& end_date,
                                            const std::string& token) const;
  // max_results: 5 when <= 0, at most 20.
  Result<SearchPaidResponse> SearchPaid(const Context& ctx, const std::string& token, const std::string& account_id,
                                        const std::string& query, int64_t max_results,
                                        const std::string& request_id) const;

  // The request core: base address + path_and_query; request (when given)
  // as compact JSON; the headers in a fixed order, each replacing an
  // earlier one of the same name, extra headers last (names compared
  // without case); decode (when given) reads a 2xx body. Other statuses
  // give "HTTP %d: %s" with the body's "detail", else the whole body.
  Status doJSONWithHeaders(const Context& ctx, std::string_view method, std::string_view path_and_query,
                           const Json* request, const std::function<Status(const Json&)>& decode,
                           const std::string& token, const net::Header* extra_headers) const;

  // The same with the body sent as the given bytes (nullptr: no body).
  Status doRawWithHeaders(const Context& ctx, std::string_view method, std::string_view path_and_query,
                          const std::string* body, const std::function<Status(const Json&)>& decode,
                          const std::string& token, const net::Header* extra_headers) const;

  // ---- the white-label machine channel: signed with the machine
  // credential, never with a user token.
  // GET /api/v1/instance/version/check?component=..&current_version=..
  // (the query is not signed).
  Result<WLVersionCheckResp> CheckVersion(const Context& ctx, const WLCredential* cred, const std::string& component,
                                          const std::string& currentVersion) const;
  // POST /api/v1/instance/channel-sync with {"channels":[...]}, signed over
  // the exact bytes sent.
  Result<WLChannelSyncResp> PushChannelSnapshot(const Context& ctx, const WLCredential* cred,
                                                const std::vector<WLChannelItem>& items) const;
  // POST /api/v1/instance/credentials/rotate. The new key is not kept.
  Result<WLRotateResp> RotateCredential(const Context& ctx, const WLCredential* cred) const;
  // The clock of the signed timestamps (the system clock by default).
  void SetClock(std::shared_ptr<Clock> clock);

  // Passes for an empty id, without an owner store or without a recorded
  // account; fails for an id that is not the recorded one.
  Status ensureAccountOwnership(const std::string& account_id) const;

 private:
  template <class Resp>
  Result<Resp> call(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                    const std::string& token, std::string_view prefix) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<net::Client> http_;
  std::optional<logging::Logger> logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const LocalStore> owner_store_;
  std::string client_version_;
  std::shared_ptr<Clock> clock_ = SystemClock();
};

// Reads TOVARIN_HUB_URL (unset: the default address, reported at error
// level), TOVARIN_HUB_API_KEY else HUB_API_KEY. An address that does not
// parse gives "invalid TOVARIN_HUB_URL: ..." and no client.
Result<std::shared_ptr<HubClient>> NewHubClientWithLogger(std::optional<logging::Logger> logger);

// Whether the message holds "HTTP 401".
bool IsUnauthorizedError(const Error& err);
// Whether the message holds "HTTP 429" or the cloud's rate-limit code "42900".
bool IsRateLimitError(const Error& err);

}  // namespace tovarin::cloud::cloudaccount
