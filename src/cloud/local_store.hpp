// The on-disk identity of the cloud account this machine is signed in to:
// "account.json" in the backend's home folder. Nothing is held in memory;
// every read goes to the file, so a sign-in or a deactivation is seen by the
// next call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::cloud {

// Prefix of a token sealed to the current user.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

struct LocalAccount {
  static constexpr std::string_view kRecordName = "LocalAccount";
  std::string account_id;  // empty: no usable identity
  std::string username;
  std::string email;
  bool email_verified = false;
  std::string access_token;   // sealed in the file, plain in memory
  std::string refresh_token;  // sealed in the file, plain in memory
  int64_t token_version = 0;
  Time saved_at;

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

class LocalStore {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}

  // The home folder.
  const std::string& Dir() const { return dir_; }
  // The home folder joined with "account.json".
  std::string AccountPath() const;

  // The stored account; nullopt without error when the file does not exist.
  // A sealed token this build cannot open reads as empty (the account id
  // stays known); a plain token from an older file is returned as it is.
  Result<std::optional<LocalAccount>> LoadAccount() const;

 private:
  std::string dir_;
};

// Opens the store in dir; an empty dir means TOVARIN_HOME, else ".tovarin"
// in the user's home folder. Missing folders are created owner-only.
Result<std::shared_ptr<LocalStore>> NewLocalStore(const std::string& dir);

// The stored account id, or "" (with a warning when a logger is given) when
// there is no store, the file cannot be read or it holds no id.
std::string CurrentAccountID(const std::shared_ptr<const LocalStore>& store, const logging::Logger* logger);

}  // namespace tovarin::cloud
