// The on-disk identity of the cloud account this machine is signed in to:
// "account.json" in the backend's home folder, both tokens sealed to the
// current user (seal.hpp). Nothing is held in memory; every read goes to the
// file, so a sign-in, a refresh or a deactivation is seen by the next call.
//
// Every write of the file, in this process, runs under one lock
// (AccountFileMutex), so concurrent saves never interleave and a
// read-check-write (the token refresh, the account proxy) is not raced by
// another writer of this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloudaccount/records.hpp"
#include "cloud/cloudaccount/seal.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::cloud::cloudaccount {

// A token expiring sooner than this is refreshed before use.
inline constexpr std::chrono::seconds minAccountJWTRefreshWindow{60};

struct LocalAccount {
  static constexpr std::string_view kRecordName = "cloudaccount.LocalAccount";
  std::string account_id;  // empty: no usable identity
  std::string username;
  std::string email;
  bool email_verified = false;
  std::string access_token;   // sealed in the file, plain in memory
  std::string refresh_token;  // sealed in the file, plain in memory
  int64_t token_version = 0;
  Time saved_at;  // first save of this record

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
    v("Username", "username", r.username);
    v("Email", "email", r.email);
    v("EmailVerified", "email_verified", r.email_verified);
    v("AccessToken", "access_token", r.access_token);
    v("RefreshToken", "refresh_token", r.refresh_token);
    v("TokenVersion", "token_version", r.token_version);
    v("SavedAt", "saved_at", r.saved_at);
  }
};

// Where the token functions read and write the account.
class AccountTokenStore {
 public:
  virtual ~AccountTokenStore() = default;
  virtual Result<std::optional<LocalAccount>> LoadAccount() const = 0;
  virtual Status SaveAccount(LocalAccount* account) const = 0;
};

// Who renews an access token (the cloud client).
class AccountTokenRefresher {
 public:
  virtual ~AccountTokenRefresher() = default;
  virtual Result<AccountRefreshResponse> RefreshAccountToken(const Context& ctx,
                                                             const std::string& refresh_token) const = 0;
};

// The lock every writer of "account.json" in this process holds. It may be
// taken again by the thread that holds it.
std::recursive_mutex& AccountFileMutex();

class LocalStore : public AccountTokenStore {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}

  // The home folder.
  const std::string& Dir() const { return dir_; }
  // The home folder joined with "account.json".
  std::string AccountPath() const;

  // Seals both tokens and replaces the file (temporary file, rename, 0600).
  // Sets saved_at, on the caller's record too, when it is unset. Nothing is
  // written when a token cannot be sealed.
  Status SaveAccount(LocalAccount* account) const override;
  // The stored account; nullopt without error when the file does not exist.
  // A sealed token that cannot be opened reads as empty (the other fields
  // stay); a plain token from an older file is returned as it is.
  Result<std::optional<LocalAccount>> LoadAccount() const override;
  // Removes the file; a missing file is success.
  Status DeleteAccount() const;

  // Under the file lock: reads the stored account and saves account only
  // when allow(stored) says so. True when it was written.
  Result<bool> SaveAccountIf(LocalAccount* account,
                             const std::function<bool(const std::optional<LocalAccount>& stored)>& allow) const;

 private:
  std::string dir_;
};

// Opens the store in dir; an empty dir means TOVARIN_HOME, else ".tovarin"
// in the user's home folder. Missing folders are created owner-only.
Result<std::shared_ptr<LocalStore>> NewLocalStore(const std::string& dir);

// The stored account id, or "" (with a warning when a logger is given) when
// there is no store, the file cannot be read or it holds no id.
std::string CurrentAccountID(const std::shared_ptr<const LocalStore>& store, const logging::Logger* logger);

// The expiry a JWT's payload names ("exp", seconds), read without checking
// the signature; nullopt when the token has no such claim.
std::optional<Time> jwtExpiryFromToken(std::string_view token);

// A usable access token: the stored one, refreshed first when it expires
// within minAccountJWTRefreshWindow and a refresh token is stored; the
// stored one when the refresh fails; "" when there is none.
std::string ValidAccountJWT(const Context& ctx, const AccountTokenStore* store, const AccountTokenRefresher* refresher,
                            const logging::Logger* logger, Clock& clock = *SystemClock());
// Forces a refresh; "" when it cannot be done or fails.
std::string RefreshAccountJWT(const Context& ctx, const AccountTokenStore* store,
                              const AccountTokenRefresher* refresher, const logging::Logger* logger);

}  // namespace tovarin::cloud::cloudaccount
