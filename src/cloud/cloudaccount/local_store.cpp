/*
 * Keeps one signed-in account in a JSON file and hands out access tokens from it, renewing them
 * shortly before they expire. The token functions work through AccountTokenStore and
 * AccountTokenRefresher: load the account, judge the token's expiry, call the refresher, then
 * store the reply. The file and AccountFileMutex are the state that callers share. The remote call
 * runs before the refresh takes the lock, so the file is read a second time under the lock before
 * it is written.
 */
#include "cloud/cloudaccount/local_store.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace tovarin::cloud::cloudaccount {

using logging::F;

namespace {

// Unseals one stored token; one that cannot be opened reads as empty.
std::string OpenToken(const std::string& stored) {
  // The unseal error is dropped here; the token functions treat the resulting empty text as no
  // token.
  auto plain = unsealSecret(stored);
  return plain ? std::move(*plain) : std::string();
}

// base64url without "=" fill, as a JWT's segments are written.
Result<std::string> DecodeRawURLSegment(std::string_view seg) {
  std::string std_form(seg);
  for (char& c : std_form) {
    // Maps the URL alphabet to the standard one and refuses the characters that belong to the
    // standard one alone. "-_8" becomes "+/8", and the fill below makes it "+/8=", a multiple of
    // four characters.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return Fail("illegal base64 data");
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  return Base64Decode(std_form);
}

// The refresh of a loaded account: the new access token, or "".
std::string refreshAccountToken(const Context& ctx, const AccountTokenStore& store,
                                const AccountTokenRefresher& refresher, const LocalAccount& loaded,
                                const logging::Logger* logger) {
  auto resp = refresher.RefreshAccountToken(ctx, loaded.refresh_token);
  // A reply without a token counts as a failure too. It carries no error to log, hence the two
  // warnings below.
  if (!resp || resp->access_token.empty()) {
    if (logger) {
      if (resp) {
        logger->Warn("账户 access_token 续期失败，后台任务按 fail-open 降级");
      } else {
        logger->Warn("账户 access_token 续期失败，后台任务按 fail-open 降级", {logging::Err(resp.error())});
      }
    }
    return {};
  }
  // Written back only over the account that was refreshed: a login or a
  // deactivation while the call was out is never undone.
  std::lock_guard lock(AccountFileMutex());
  // loaded may be stale once the remote call returns, so the decision to write rests on this
  // second read. SaveAccount below locks the same mutex again, which works because it is
  // recursive.
  auto current = store.LoadAccount();
  if (!current) {
    if (logger) logger->Warn("续期后的 access_token 回写 account.json 失败", {logging::Err(current.error())});
    return resp->access_token;
  }
  // The refresh token is compared as well as the id, so a new login to the same account that
  // brought another refresh token also blocks the write.
  if (!current->has_value() || (*current)->account_id != loaded.account_id ||
      (*current)->refresh_token != loaded.refresh_token) {
    if (logger) {
      logger->Warn("续期期间本机账户已变更，新 access_token 不回写 account.json",
                   {F("account_id", loaded.account_id),
                    F("current_account_id", current->has_value() ? (*current)->account_id : std::string())});
    }
    return resp->access_token;
  }
  // Starts from the record just read, not from loaded, so other fields changed meanwhile are kept.
  LocalAccount updated = **current;
  updated.access_token = resp->access_token;
  // A failed save is logged and the new token is still returned; the file then keeps the old one.
  if (auto st = store.SaveAccount(&updated); !st) {
    if (logger) logger->Warn("续期后的 access_token 回写 account.json 失败", {logging::Err(st.error())});
  }
  return resp->access_token;
}

}  // namespace

std::recursive_mutex& AccountFileMutex() {
  // Built on first use, which C++ makes thread-safe, and shared by all LocalStore objects whatever
  // their folder.
  static std::recursive_mutex mu;
  return mu;
}

std::string LocalStore::AccountPath() const { return dir_ + "/account.json"; }

Status LocalStore::SaveAccount(LocalAccount* account) const {
  if (!account) return Fail("account 不能为空");
  if (account->saved_at.IsZero()) account->saved_at = Time::Now();
  // Sealing works on a copy, so the caller's record keeps its plain tokens.
  LocalAccount sealed = *account;
  TOVARIN_ASSIGN_OR_RETURN(sealed.access_token, sealSecret(account->access_token));
  TOVARIN_ASSIGN_OR_RETURN(sealed.refresh_token, sealSecret(account->refresh_token));
  const std::string data = Dump(ToJson(sealed), {.indent = 2});
  std::lock_guard lock(AccountFileMutex());
  if (auto st = platform::WriteFileAtomic(AccountPath(), data, 0600); !st) {
    return Fail(Wrap(st.error(), "写入账户文件失败"));
  }
  return Ok();
}

// Takes no lock of its own. A caller that bases a write on the result must hold AccountFileMutex
// from this read to the save, as SaveAccountIf does.
Result<std::optional<LocalAccount>> LocalStore::LoadAccount() const {
  const std::string path = AccountPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<LocalAccount>();
    return Fail(Wrap(platform::OsError("open", path, errno), "读取账户文件失败"));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Wrap(platform::OsError("read", path, EIO), "读取账户文件失败"));
  auto parsed = ParseJson(ss.str());
  if (!parsed) return Fail(Wrap(parsed.error(), "解析账户文件失败"));
  LocalAccount account;
  if (auto st = FromJson(*parsed, account); !st) return Fail(Wrap(st.error(), "解析账户文件失败"));
  // Each token is opened on its own, so a damaged one does not cost the other.
  account.access_token = OpenToken(account.access_token);
  account.refresh_token = OpenToken(account.refresh_token);
  return std::optional<LocalAccount>(std::move(account));
}

Status LocalStore::DeleteAccount() const {
  std::lock_guard lock(AccountFileMutex());
  const std::string path = AccountPath();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(platform::OsError("remove", path, errno), "删除账户文件失败"));
  }
  return Ok();
}

// allow runs with the lock held and gets nullopt when there is no file. A read error returns
// before allow is asked, so a file that cannot be read is not overwritten; a refusal is false, not
// an error.
Result<bool> LocalStore::SaveAccountIf(
    LocalAccount* account, const std::function<bool(const std::optional<LocalAccount>& stored)>& allow) const {
  std::lock_guard lock(AccountFileMutex());
  TOVARIN_ASSIGN_OR_RETURN(const auto stored, LoadAccount());
  if (!allow(stored)) return false;
  TOVARIN_TRY(SaveAccount(account));
  return true;
}

Result<std::shared_ptr<LocalStore>> NewLocalStore(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) folder = Getenv("TOVARIN_HOME");
  if (folder.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return Fail(Wrap(Error::New("$HOME is not defined"), "获取用户目录失败"));
    folder = home + "/.tovarin";
  }
  if (auto st = platform::MkdirAll(folder, 0700); !st) return Fail(Wrap(st.error(), "创建存储目录失败"));
  return std::make_shared<LocalStore>(folder);
}

std::string CurrentAccountID(const std::shared_ptr<const LocalStore>& store, const logging::Logger* logger) {
  if (!store) {
    if (logger) logger->Warn("LocalStore 未初始化，无法取 account_id，跳过本次 Hub 调用");
    return {};
  }
  auto account = store->LoadAccount();
  if (!account) {
    if (logger) logger->Warn("读取本地账户信息失败，跳过本次 Hub 调用", {logging::Err(account.error())});
    return {};
  }
  if (!account->has_value() || (*account)->account_id.empty()) {
    if (logger) logger->Warn("本地未落盘 account_id（account.json 缺失或为空），跳过本次 Hub 调用");
    return {};
  }
  return (*account)->account_id;
}

std::optional<Time> jwtExpiryFromToken(std::string_view token) {
  // Every failure below ends in nullopt, which makes ValidAccountJWT hand out the token without a
  // refresh.
  const std::vector<std::string> parts = Split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  auto payload = DecodeRawURLSegment(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = ParseJson(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  const Json* exp = FindField(*claims, "exp");
  if (!exp || exp->is_null()) return std::nullopt;
  // Go reads "exp" into an int64: a fraction or a text does not decode.
  if (!exp->is_number_integer()) return std::nullopt;
  auto secs = JsonInt64(*exp);
  if (!secs || *secs <= 0) return std::nullopt;
  return Time::FromUnix(*secs);
}

std::string ValidAccountJWT(const Context& ctx, const AccountTokenStore* store, const AccountTokenRefresher* refresher,
                            const logging::Logger* logger, Clock& clock) {
  if (!store || !refresher) return {};
  auto loaded = store->LoadAccount();
  // An empty access token ends here even when a refresh token is stored; RefreshAccountJWT covers
  // that case.
  if (!loaded || !loaded->has_value() || (*loaded)->access_token.empty()) return {};
  const LocalAccount& account = **loaded;
  if (auto exp = jwtExpiryFromToken(account.access_token)) {
    // Negative for an expired token, so it also falls under the window. With 59 s left the token
    // is refreshed; with exactly 60 s it is not, as the comparison is strict.
    const auto left = std::chrono::nanoseconds(exp->UnixNano() - clock.Now().UnixNano());
    if (left < minAccountJWTRefreshWindow && !account.refresh_token.empty()) {
      if (std::string fresh = refreshAccountToken(ctx, *store, *refresher, account, logger); !fresh.empty()) {
        return fresh;
      }
    }
  }
  return account.access_token;
}

// Looks at neither the stored access token nor its expiry, and unlike ValidAccountJWT does not
// fall back to the stored token on failure.
std::string RefreshAccountJWT(const Context& ctx, const AccountTokenStore* store,
                              const AccountTokenRefresher* refresher, const logging::Logger* logger) {
  if (!store || !refresher) return {};
  auto loaded = store->LoadAccount();
  if (!loaded || !loaded->has_value() || (*loaded)->refresh_token.empty()) return {};
  return refreshAccountToken(ctx, *store, *refresher, **loaded, logger);
}

}  // namespace tovarin::cloud::cloudaccount
