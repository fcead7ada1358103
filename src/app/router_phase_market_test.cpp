// Router phase 11: the marketplace's account token provider logs the
// sign-in state the first time and then only its changes, once per change
// however many callers see it together.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"
#include "fixtures/fake_catalogue.hpp"

namespace tovarin::app {
namespace {

constexpr const char* kSignedIn = "marketplace: 账户 JWT 可用，市场请求走 Hub 代理（需鉴权）";
constexpr const char* kSignedOut = "marketplace: 未登录，市场请求走公开只读端点（无需鉴权）";

class AccountTokenProviderTest : public ::testing::Test {
 protected:
  void SetToken(std::string t) {
    std::lock_guard lk(mu);
    token = std::move(t);
  }
  size_t Lines(const char* text) const { return cap->Find({text}).size(); }

  std::mutex mu;
  std::string token;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  AccountTokenProvider provider{[this](const Context&) {
                                  std::lock_guard lk(mu);
                                  return token;
                                },
                                logging::NewCaptureLogger(cap)};
};

TEST_F(AccountTokenProviderTest, LogsTheFirstStateAndThenOnlyChanges) {
  // Each step: the token the source has, then the lines expected so far.
  struct Step {
    std::string token;
    size_t signed_in, signed_out;
  };
  const Step steps[] = {
      {"", 0, 1},      // the first call always says where requests go
      {"", 0, 1},      // same state: silent
      {"jwt-1", 1, 1}, // signed in
      {"jwt-2", 1, 1}, // another token, same state
      {"", 1, 2},      // signed out
      {"jwt-3", 2, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    SetToken(steps[i].token);
    EXPECT_EQ(provider(), steps[i].token);
    EXPECT_EQ(Lines(kSignedIn), steps[i].signed_in);
    EXPECT_EQ(Lines(kSignedOut), steps[i].signed_out);
  }
}

TEST_F(AccountTokenProviderTest, ConcurrentCallersLogEachChangeOnce) {
  SetToken("jwt");
  constexpr int kThreads = 8;
  auto burst = [&] {
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int n = 0; n < 50; ++n) (void)provider();
      });
    }
    for (auto& t : threads) t.join();
  };
  burst();
  EXPECT_EQ(Lines(kSignedIn), 1u);
  EXPECT_EQ(Lines(kSignedOut), 0u);
  SetToken("");
  burst();
  EXPECT_EQ(Lines(kSignedIn), 1u);
  EXPECT_EQ(Lines(kSignedOut), 1u);
}

// Phase 11 builds the catalogue client over the hub's relay paths, the cache
// and the sync, and starts the sync loop in the periodic group: 30 s later
// it reads the public path while no account is signed in, and the external
// path with the account's token once one is.
class MarketPhaseTest : public app::testing::RouterPhaseTest {
 protected:
  void SetUp() override {
    RouterPhaseTest::SetUp();
    env.Set("XDG_DATA_HOME", dir.File("xdg"));
    env.Set("TOVARIN_HUB_URL", hub.URL() + "/");
    // The marketplace's key encryption then writes no key file.
    env.Set("TOVARIN_MASTER_KEY", "phase-test-master-key");
    hub.SetSkills(fixtures::FakeCatalogue::Skills(2));
  }
  fixtures::FakeCatalogue hub;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(MarketPhaseTest, TheSyncRunsThroughTheHubRelaysWithTheAccountToken) {
  RunThroughTK01();
  ASSERT_TRUE(rc.cloud.hub_client && rc.cloud.local_store);
  rc.phaseClock = clock;
  runner.routerPhaseMarket(rc);
  ASSERT_TRUE(rc.marketClient && rc.marketCache && rc.marketSync);
  EXPECT_EQ(rc.marketClient->GetBaseURL(), hub.URL() + "/api/v1/external/modelscope");
  EXPECT_EQ(cap->Find({"魔搭市场已切到 Hub 代理", "/api/v1/external/modelscope", "/api/v1/public/modelscope"}).size(),
            1u);

  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(hub.Service().WaitHits("PUT", "/*", 1));
  auto first = hub.Requests(fixtures::FakeCatalogue::kListSkills);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/api/v1/public/modelscope/openapi/v1/skills");
  EXPECT_FALSE(first[0].header.Has("Authorization"));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  auto cached = rc.marketCache->ListSkillsCached(Context(), "", 1, 10);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->total, 2);

  cloud::cloudaccount::LocalAccount account;
  account.account_id = "acc-1";
  account.access_token = "jwt-account";
  ASSERT_TRUE(rc.cloud.local_store->SaveAccount(&account));
  clock->Advance(std::chrono::hours(6));
  ASSERT_TRUE(hub.Service().WaitHits("PUT", "/*", 2));
  auto second = hub.Requests(fixtures::FakeCatalogue::kListSkills).back();
  EXPECT_EQ(second.path, "/api/v1/external/modelscope/openapi/v1/skills");
  EXPECT_EQ(second.header.Get("Authorization"), "Bearer jwt-account");
  // TearDown's ordered stop of the periodic group ends the loop.
}

TEST_F(MarketPhaseTest, TheMarketplaceRoutesSitBehindTheTokenAndKeepWholeIds) {
  RunThroughTK01();
  rc.phaseClock = clock;
  runner.routerPhaseMarket(rc);
  EXPECT_EQ(cap->Find({"Tovarin 市场模块 API 路由已挂载"}).size(), 1u);

  hub.SetSkillDetail("owner/name", Json{{"id", "owner/name"}, {"display_name", "Whole"}});
  auto a = Call("GET", "/api/v1/marketplace/skills/owner/name");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["display_name"], "Whole");
  ASSERT_FALSE(hub.Requests(fixtures::FakeCatalogue::kGetSkill).empty());
  EXPECT_TRUE(hub.Requests(fixtures::FakeCatalogue::kGetSkill).back().path.ends_with("/openapi/v1/skills/owner/name"));

  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/skills"},          {"GET", "/skills/a/b"},        {"POST", "/skills/install"},
      {"GET", "/connectors"},      {"GET", "/connectors/a"},      {"POST", "/connectors/install"},
      {"DELETE", "/connectors/a"}, {"POST", "/connectors/custom"}, {"GET", "/installed"},
      {"GET", "/sync/status"},     {"POST", "/sync/trigger"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(Call(method, "/api/v1/marketplace" + path, false, "{}").status, 401) << method << " " << path;
  }
}

}  // namespace
}  // namespace tovarin::app
