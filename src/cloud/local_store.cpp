/*
 * Locates the account folder, reads account.json on demand and reduces it to an account id.
 * LoadAccount keeps "no file" apart from "unreadable file"; CurrentAccountID folds both into an
 * empty string and tells them apart only in its warnings.
 */
#include "cloud/local_store.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace tovarin::cloud {

using logging::F;

namespace {

// A sealed token needs the sealing layer, which this build does not carry
// yet: it reads as a token that cannot be unsealed (empty).
std::string OpenToken(const std::string& stored) {
  // "enc:v1:AAAA" becomes an empty token, while "plain-old" has no such prefix and passes through.
  if (HasPrefix(stored, kSealedPrefix)) return {};
  return stored;
}

}  // namespace

std::string LocalStore::AccountPath() const { return dir_ + "/account.json"; }

Result<std::optional<LocalAccount>> LocalStore::LoadAccount() const {
  const std::string path = AccountPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file counts as "no account"; another open failure, such as denied permission,
    // must not look like being signed out.
    if (errno == ENOENT) return std::optional<LocalAccount>();
    return Fail(Wrap(platform::OsError("open", path, errno), "读取账户文件失败"));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Wrap(platform::OsError("read", path, EIO), "读取账户文件失败"));
  LocalAccount account;
  Json parsed = Json::parse(ss.str(), nullptr, false);
  // A file that exists but is empty lands here too, as empty text is not valid JSON: it is an
  // error, not a missing account.
  if (parsed.is_discarded()) {
    return Fail(Wrap(Error::New("invalid character in account file"), "解析账户文件失败"));
  }
  if (auto st = FromJson(parsed, account); !st) return Fail(Wrap(st.error(), "解析账户文件失败"));
  account.access_token = OpenToken(account.access_token);
  account.refresh_token = OpenToken(account.refresh_token);
  return std::optional<LocalAccount>(std::move(account));
}

Result<std::shared_ptr<LocalStore>> NewLocalStore(const std::string& dir) {
  std::string folder = dir;
  // TOVARIN_HOME is used as it stands, whereas HOME gets "/.tovarin" appended; a missing HOME
  // matters only when both earlier choices are empty.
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
  // Two layers are unpacked: the check above ruled out an error, and has_value must come first
  // here because the optional may hold no account.
  if (!account->has_value() || (*account)->account_id.empty()) {
    if (logger) logger->Warn("本地未落盘 account_id（account.json 缺失或为空），跳过本次 Hub 调用");
    return {};
  }
  return (*account)->account_id;
}

}  // namespace tovarin::cloud
