/*
 * Exercises the hub client against a fake account server and the local account store against
 * temporary folders. The client tests mostly build their client through ClientFor, which goes
 * through the environment as real start-up does, and then check headers or error prefixes. The
 * store tests write account.json by hand and read it back through the same store object.
 */
#include "cloud/hub_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_hub_account.hpp"

namespace tovarin::cloud {
namespace {

// Adds two slashes to the address, so each test that uses it also covers the trimming. The
// variable need not outlive this function because the client keeps its own copy of the address.
// EXPECT is used since ASSERT cannot return from a non-void function; callers assert on the null
// result.
std::shared_ptr<HubClient> ClientFor(const std::string& url) {
  ScopedEnv env("TOVARIN_HUB_URL", url + "//");
  auto hub = NewHubClientWithLogger(std::nullopt);
  EXPECT_TRUE(hub.has_value());
  return hub ? *hub : nullptr;
}

TEST(HubClient, ResolveAccountSendsTheBareTokenAndReadsTheId) {
  fixtures::FakeHubAccount fake;
  fake.Accept("Bearer tok", "acc-1");  // the token as given, prefix and all
  auto hub = ClientFor(fake.URL());
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->BaseURL(), fake.URL());

  auto id = hub->ResolveAccount(Context::Background(), "Bearer tok");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "acc-1");
  auto req = fake.Last();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer Bearer tok");
  EXPECT_EQ(req->header.Get("Accept"), "application/json");
  // No version was set here, so this is the one the constructor put in place.
  EXPECT_FALSE(req->header.Get("X-Client-Version").empty());
  EXPECT_EQ(req->header.Get("X-API-Key"), "");
  EXPECT_EQ(req->header.Get("Content-Type"), "");
}

// Runs the failure stages in turn on one client; stopping the server has to come last, as no
// answer can follow it.
TEST(HubClient, ResolveAccountFailures) {
  fixtures::FakeHubAccount fake;
  auto hub = ClientFor(fake.URL());
  ASSERT_TRUE(hub);

  // No token was registered with the fake, so it refuses this one, and the error must carry the
  // status and the body unchanged.
  auto rejected = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), R"(HTTP 401: {"detail":"invalid token"})");

  fake.Raw("not json");
  auto garbled = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().message().starts_with("解析响应失败: ")) << garbled.error().message();

  fake.Raw("{}");
  auto empty = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  fake.Stop();
  auto down = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(down.has_value());
  // A transport failure has a different prefix from the decoding failure above, so the message
  // shows which stage broke.
  EXPECT_TRUE(down.error().message().starts_with("HTTP 请求失败: ")) << down.error().message();
}

TEST(HubClient, ConstructionReadsTheEnvironment) {
  auto capture = std::make_shared<logging::LogCapture>();
  {
    ScopedEnv env;
    env.Set("TOVARIN_HUB_URL", std::nullopt);
    // With the first key variable unset, the lookup has to fall through to HUB_API_KEY.
    env.Set("TOVARIN_HUB_API_KEY", std::nullopt);
    env.Set("HUB_API_KEY", "fallback-key");
    auto hub = NewHubClientWithLogger(logging::NewCaptureLogger(capture));
    ASSERT_TRUE(hub.has_value());
    EXPECT_EQ((*hub)->BaseURL(), kDefaultHubBaseURL);
    EXPECT_EQ((*hub)->APIKey(), "fallback-key");
    EXPECT_TRUE(capture->Contains("未设置 TOVARIN_HUB_URL，使用内置默认地址"));
  }
  {
    // A space is not allowed in a host, so construction itself fails and no client is made.
    ScopedEnv env("TOVARIN_HUB_URL", "http://bad host");
    auto hub = NewHubClientWithLogger(std::nullopt);
    ASSERT_FALSE(hub.has_value());
    EXPECT_TRUE(hub.error().message().starts_with("invalid TOVARIN_HUB_URL: ")) << hub.error().message();
  }
}

TEST(LocalStore, OpensTheHomeFolderOwnerOnly) {
  testutil::TempDir tmp;
  // The nested path makes the store create the parent folders too, not just the last one.
  ScopedEnv env("TOVARIN_HOME", tmp / "a/b/home");
  auto store = NewLocalStore("");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Dir(), tmp / "a/b/home");
  struct stat st {};
  ASSERT_EQ(::stat((*store)->Dir().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0700 leaves group and others with
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*store)->AccountPath(), tmp / "a/b/home/account.json");
}

TEST(LocalStore, CurrentAccountIDReadsTheFileEachTime) {
  testutil::TempDir tmp;
  auto store = std::make_shared<LocalStore>(tmp.path().string());
  auto capture = std::make_shared<logging::LogCapture>();
  auto log = logging::NewCaptureLogger(capture);

  EXPECT_EQ(CurrentAccountID(nullptr, &log), "");
  EXPECT_TRUE(capture->Contains("LocalStore 未初始化，无法取 account_id，跳过本次 Hub 调用"));
  // The store exists but account.json does not yet, which gives an empty id and its own warning,
  // distinct from the one for a null store.
  EXPECT_EQ(CurrentAccountID(store, &log), "");
  EXPECT_TRUE(capture->Contains("本地未落盘 account_id（account.json 缺失或为空），跳过本次 Hub 调用"));

  tmp.Write("account.json", "{broken");
  EXPECT_EQ(CurrentAccountID(store, &log), "");
  EXPECT_TRUE(capture->Contains("读取本地账户信息失败，跳过本次 Hub 调用"));

  tmp.Write("account.json",
            R"({"account_id":"acc-1","username":"u","email":"","email_verified":false,)"
            R"("access_token":"enc:v1:AAAA","refresh_token":"plain-old","token_version":0,)"
            R"("saved_at":"2026-01-02T03:04:05+08:00"})");
  // The store object is the one that just failed on the broken file, so getting "acc-1" shows that
  // nothing was cached. It also covers a null logger.
  EXPECT_EQ(CurrentAccountID(store, nullptr), "acc-1");
  auto account = store->LoadAccount();
  ASSERT_TRUE(account.has_value() && account->has_value());
  EXPECT_EQ((*account)->access_token, "");  // sealed: not readable here
  EXPECT_EQ((*account)->refresh_token, "plain-old");
}

}  // namespace
}  // namespace tovarin::cloud
