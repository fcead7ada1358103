/*
 * Runs the account store against real files in a temporary folder and the token functions against
 * a scripted refresher. The fixture points the seal key's folder and the account folder at
 * separate temporary paths, so a test can damage or replace one without the other. Log output goes
 * to a capture that tests search for the expected warnings. Time-dependent cases use a fixed
 * clock, and the refresher counts its calls to show when a refresh was skipped.
 */
#include "cloud/cloudaccount/local_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"

namespace tovarin::cloud::cloudaccount {
namespace {

// The mask drops the file-type bits, so the result compares directly with values such as 0600. A
// failed stat is reported but does not stop the test; the zeroed struct then gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A JWT-shaped token whose payload is the given JSON (signature not checked).
std::string TokenWithPayload(const std::string& payload) {
  // The reverse of DecodeRawURLSegment: standard base64, then the URL alphabet, then the "=" fill
  // removed.
  std::string seg = Base64Encode(payload);
  for (char& c : seg) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!seg.empty() && seg.back() == '=') seg.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + seg + ".sig";
}

// Answers each refresh through fn, which a test must set before a call can reach it; an empty
// std::function throws when called.
struct ScriptedRefresher : AccountTokenRefresher {
  std::function<Result<AccountRefreshResponse>(const std::string&)> fn;
  // Mutable because the overridden method is const.
  mutable int calls = 0;
  Result<AccountRefreshResponse> RefreshAccountToken(const Context&, const std::string& refresh_token) const override {
    ++calls;
    return fn(refresh_token);
  }
};

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves the seal key into the temporary folder, so the tests neither use nor replace the real
    // user's key.
    env.Set("XDG_DATA_HOME", tmp.File("xdg"));
    store = std::make_shared<LocalStore>(tmp.File("home"));
    // The LocalStore constructor just keeps the path; this call is what creates the folder the
    // saves need.
    ASSERT_TRUE(NewLocalStore(tmp.File("home")));
  }
  std::string KeyPath() const { return tmp.File("xdg") + "/tovarin/" + std::string(kSealKeyFile); }
  Json FileJson() const { return ParseJson(ReadFile(store->AccountPath())).value(); }

  ScopedEnv env;
  testutil::TempDir tmp;
  std::shared_ptr<LocalStore> store;
  // Must stay above log, whose initialiser uses it. Each test gets its own fixture object, so
  // captured entries do not carry over.
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  logging::Logger log = logging::NewCaptureLogger(cap);
};

TEST_F(LocalStoreTest, OpensTheHomeFolderOwnerOnly) {
  {
    ScopedEnv home;
    // None of the three levels exists yet, so this also shows that parents are created.
    home.Set("TOVARIN_HOME", tmp / "a/b/home");
    auto nested = NewLocalStore("");
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ((*nested)->Dir(), tmp / "a/b/home");
    EXPECT_EQ(ModeOf((*nested)->Dir()), 0700u);
    EXPECT_EQ((*nested)->AccountPath(), tmp / "a/b/home/account.json");
  }
  {
    ScopedEnv home;
    // An unset TOVARIN_HOME is needed to reach the HOME branch, as it takes precedence.
    home.Set("TOVARIN_HOME", std::nullopt);
    home.Set("HOME", tmp.File("user"));
    auto fallback = NewLocalStore("");
    ASSERT_TRUE(fallback) << fallback.error().message();
    EXPECT_EQ((*fallback)->Dir(), tmp.File("user") + "/.tovarin");
    EXPECT_EQ(ModeOf((*fallback)->Dir()), 0700u);
  }
}

TEST_F(LocalStoreTest, SavesEightKeysWithSealedTokensAndLoadsThemPlain) {
  LocalAccount account{.account_id = "acc-1",
                       .username = "u",
                       .email = "u@x",
                       .email_verified = true,
                       .access_token = "access-plain",
                       .refresh_token = "refresh-plain",
                       .token_version = 3};
  ASSERT_TRUE(store->SaveAccount(&account));
  EXPECT_FALSE(account.saved_at.IsZero());  // set on the caller's record

  const std::string raw = ReadFile(store->AccountPath());
  EXPECT_EQ(ModeOf(store->AccountPath()), 0600u);
  // Pins the two-space indent and the leading keys, and so the exact text form of the file.
  EXPECT_TRUE(raw.starts_with("{\n  \"account_id\": \"acc-1\",\n  \"username\": \"u\",")) << raw;
  EXPECT_EQ(raw.find("access-plain"), std::string::npos);
  EXPECT_EQ(raw.find("refresh-plain"), std::string::npos);
  const Json file = FileJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  // The vectors compare in order, so the keys must follow LocalAccount::Fields; moving or renaming
  // an entry there fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "username", "email", "email_verified", "access_token",
                                            "refresh_token", "token_version", "saved_at"}));
  EXPECT_TRUE(file["access_token"].get<std::string>().starts_with(kSealedPrefix));

  // The key lives outside the account folder, owner-only.
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_EQ(ModeOf(tmp.File("xdg") + "/tovarin"), 0700u);

  auto loaded = store->LoadAccount();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->access_token, "access-plain");
  EXPECT_EQ((*loaded)->refresh_token, "refresh-plain");
  EXPECT_EQ((*loaded)->token_version, 3);
  // Compared in whole seconds, so the check does not depend on how finer parts of the time are
  // written.
  EXPECT_EQ((*loaded)->saved_at.Unix(), account.saved_at.Unix());

  // Empty tokens stay empty texts.
  LocalAccount bare{.account_id = "acc-2"};
  // Replaces acc-1 without deleting it first. The empty tokens get no sealed prefix, as the next
  // checks show.
  ASSERT_TRUE(store->SaveAccount(&bare));
  EXPECT_EQ(FileJson()["access_token"], "");
  EXPECT_EQ(FileJson()["refresh_token"], "");

  ASSERT_TRUE(store->DeleteAccount());
  ASSERT_TRUE(store->DeleteAccount());  // twice: still success
  auto gone = store->LoadAccount();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(store->SaveAccount(nullptr));
}

TEST_F(LocalStoreTest, UnopenableTokensReadAsEmptyWithTheAccountKept) {
  const std::string home = tmp.File("home");
  // Writes the file directly, past SaveAccount and its sealing, and leaves out the other keys to
  // show that a partial record still loads.
  auto write = [&](const std::string& access, const std::string& refresh) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next read.
    std::ofstream(store->AccountPath(), std::ios::trunc)
        << Json{{"account_id", "acc-1"}, {"access_token", access}, {"refresh_token", refresh}}.dump();
  };
  // A plain value of an older file reads unchanged and is sealed by the next save.
  write("legacy-plain", "enc:v1:!!!not-base64");
  auto legacy = store->LoadAccount();
  ASSERT_TRUE(legacy && legacy->has_value()) << ErrText(legacy);
  EXPECT_EQ((*legacy)->account_id, "acc-1");
  EXPECT_EQ((*legacy)->access_token, "legacy-plain");
  EXPECT_EQ((*legacy)->refresh_token, "");  // damaged base64
  // Saves the loaded record itself, whose refresh token is now empty, so the damaged text does not
  // survive in the file.
  ASSERT_TRUE(store->SaveAccount(&**legacy));
  EXPECT_TRUE(FileJson()["access_token"].get<std::string>().starts_with(kSealedPrefix));

  // Called directly, unsealSecret reports the error that LoadAccount turns into an empty token.
  auto damaged = unsealSecret("enc:v1:!!!");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(IsError(damaged.error(), errUnsealFailed()));
  EXPECT_TRUE(damaged.error().message().starts_with(errUnsealFailed().message() + ": base64 解码失败: "));

  // A replaced key file (another user or machine) opens nothing.
  const std::string sealed = FileJson()["access_token"];
  ASSERT_EQ(std::remove(KeyPath().c_str()), 0);
  ASSERT_TRUE(sealSecret("x"));  // makes a new key
  // The file itself is untouched since the save; its token was sealed under the key removed above.
  auto other = store->LoadAccount();
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ((*other)->account_id, "acc-1");
  EXPECT_EQ((*other)->access_token, "");
  auto unsealed = unsealSecret(sealed);
  ASSERT_FALSE(unsealed);
  EXPECT_TRUE(IsError(unsealed.error(), errUnsealFailed()));
  EXPECT_TRUE(Contains(unsealed.error().message(), "DPAPI 解密失败")) << unsealed.error().message();
}

TEST(JwtExpiry, ReadsOnlyAPositiveIntegerExp) {
  struct Row {
    std::string token;
    std::optional<int64_t> exp;
  };
  // Beyond the one valid row: no claim, zero, a negative number, digits in a text, two and four
  // segments, and a payload that is not base64.
  const Row rows[] = {
      {TokenWithPayload(R"({"exp":1700000100})"), 1700000100},
      {TokenWithPayload(R"({"sub":"x"})"), std::nullopt},
      {TokenWithPayload(R"({"exp":0})"), std::nullopt},
      {TokenWithPayload(R"({"exp":-5})"), std::nullopt},
      {TokenWithPayload(R"({"exp":"1700000100"})"), std::nullopt},
      {"a.b", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"h.!!!.s", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    auto exp = jwtExpiryFromToken(row.token);
    // Stops on a mismatch, so the dereference of row.exp below is reached with both values set.
    ASSERT_EQ(exp.has_value(), row.exp.has_value());
    if (exp) {
      EXPECT_EQ(exp->Unix(), *row.exp);
    }
  }
}

TEST_F(LocalStoreTest, ValidAccountJWTRefreshesOnlyWithinTheWindow) {
  // Holds the time still; otherwise the 59 s and 61 s rows could cross the window while the test
  // runs.
  FakeClock clock(Time::FromUnix(1700000000));
  const int64_t now = 1700000000;
  struct Row {
    std::string name;
    std::string access;
    std::string refresh;
    std::string reply;  // the refresh's new access token ("" : a failed refresh)
    std::string want;
    int calls;
  };
  // Doubled braces are fmt's escape for literal ones, giving {"exp":1700000059}. This and the next
  // token lie one second either side of the 60 s window.
  const std::string soon = TokenWithPayload(fmt::format(R"({{"exp":{}}})", now + 59));
  const std::string later = TokenWithPayload(fmt::format(R"({{"exp":{}}})", now + 61));
  const std::string past = TokenWithPayload(fmt::format(R"({{"exp":{}}})", now - 10));
  // The last four rows cover what stops or fails a refresh: no refresh token, an empty reply, an
  // unreadable expiry and no access token. The first three of those return the stored token, the
  // last returns "".
  const std::vector<Row> rows = {
      {"59 s left", soon, "r", "fresh", "fresh", 1},
      {"61 s left", later, "r", "fresh", later, 0},
      {"expired", past, "r", "fresh", "fresh", 1},
      {"no refresh token", soon, "", "fresh", soon, 0},
      {"empty reply", soon, "r", "", soon, 1},
      {"two parts", "a.b", "r", "fresh", "a.b", 0},
      {"no access token", "", "r", "fresh", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the account of the row before, so rows do not depend on each other's
    // result.
    LocalAccount account{.account_id = "acc-1", .access_token = row.access, .refresh_token = row.refresh};
    ASSERT_TRUE(store->SaveAccount(&account));
    ScriptedRefresher refresher;
    refresher.fn = [&](const std::string& rt) -> Result<AccountRefreshResponse> {
      EXPECT_EQ(rt, row.refresh);
      return AccountRefreshResponse{.access_token = row.reply};
    };
    EXPECT_EQ(ValidAccountJWT(Context(), store.get(), &refresher, &log, clock), row.want);
    EXPECT_EQ(refresher.calls, row.calls);
    // A successful refresh is written back, the refresh token kept.
    auto after = store->LoadAccount();
    ASSERT_TRUE(after && after->has_value());
    // The file changes when a refresh was made and gave a token; in the other rows the old access
    // token must still be there.
    EXPECT_EQ((*after)->access_token, row.calls && !row.reply.empty() ? row.reply : row.access);
    EXPECT_EQ((*after)->refresh_token, row.refresh);
  }
  // One entry over all rows: "empty reply" is the single row whose refresh is tried and fails.
  EXPECT_EQ(cap->Find({"账户 access_token 续期失败，后台任务按 fail-open 降级"}).size(), 1u);
  EXPECT_EQ(ValidAccountJWT(Context(), nullptr, nullptr, &log), "");
}

TEST_F(LocalStoreTest, RefreshAccountJWTNeedsAStoredRefreshTokenAndKeepsALoginMadeMeanwhile) {
  ScriptedRefresher refresher;
  refresher.fn = [](const std::string&) -> Result<AccountRefreshResponse> { return Fail("HTTP 401: expired"); };

  LocalAccount no_refresh{.account_id = "acc-1", .access_token = "a"};
  ASSERT_TRUE(store->SaveAccount(&no_refresh));
  // Without a refresh token the call ends early, so the failing script is not reached and the
  // count stays 0.
  EXPECT_EQ(RefreshAccountJWT(Context(), store.get(), &refresher, &log), "");
  EXPECT_EQ(refresher.calls, 0);

  LocalAccount old{.account_id = "acc-1", .access_token = "a1", .refresh_token = "r1"};
  ASSERT_TRUE(store->SaveAccount(&old));
  // The result is "" although "a1" is stored: a forced refresh does not fall back.
  EXPECT_EQ(RefreshAccountJWT(Context(), store.get(), &refresher, &log), "");
  EXPECT_EQ(refresher.calls, 1);
  // Both texts are searched together, so the warning must carry the refresher's error.
  EXPECT_EQ(cap->Find({"账户 access_token 续期失败，后台任务按 fail-open 降级", "HTTP 401: expired"}).size(), 1u);

  // A login lands while the refresh is out: the refresh must not undo it.
  refresher.fn = [&](const std::string&) -> Result<AccountRefreshResponse> {
    LocalAccount login{.account_id = "acc-2", .access_token = "a2", .refresh_token = "r2"};
    EXPECT_TRUE(store->SaveAccount(&login));
    return AccountRefreshResponse{.access_token = "a1-new"};
  };
  // The caller still gets the token made from "r1", while the file below must hold the login:
  // acc-2 and "r2" differ from the acc-1 and "r1" that were loaded.
  EXPECT_EQ(RefreshAccountJWT(Context(), store.get(), &refresher, &log), "a1-new");
  auto after = store->LoadAccount();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->account_id, "acc-2");
  EXPECT_EQ((*after)->access_token, "a2");
  EXPECT_EQ((*after)->refresh_token, "r2");
}

TEST_F(LocalStoreTest, CurrentAccountIDWarnsForEachMissingPiece) {
  EXPECT_EQ(CurrentAccountID(nullptr, &log), "");
  EXPECT_TRUE(cap->Contains("LocalStore 未初始化，无法取 account_id，跳过本次 Hub 调用"));
  // No account was saved yet, so this is the missing-file case, which is not a read error.
  EXPECT_EQ(CurrentAccountID(store, &log), "");
  EXPECT_TRUE(cap->Contains("本地未落盘 account_id（account.json 缺失或为空），跳过本次 Hub 调用"));
  std::ofstream(store->AccountPath()) << "{broken";
  EXPECT_EQ(CurrentAccountID(store, &log), "");
  EXPECT_TRUE(cap->Contains("读取本地账户信息失败，跳过本次 Hub 调用"));
  // A file with the id alone is enough, and the null logger shows that logging is optional.
  std::ofstream(store->AccountPath(), std::ios::trunc) << R"({"account_id":"acc-1"})";
  EXPECT_EQ(CurrentAccountID(store, nullptr), "acc-1");
}

}  // namespace
}  // namespace tovarin::cloud::cloudaccount
