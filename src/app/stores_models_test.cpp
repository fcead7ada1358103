// The runner's model-service wiring over a gateway-mode router: the user's
// gateway key reaches the gateway adapter inside the router, and the
// periodic refresher keeps the route map in step with the registry.
#include "app/stores_models.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/stores.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_models.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "llm/adapter_test_support.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

// The in-memory registry, telling how many times it was listed.
class CountingRegistry final : public llm::ModelRegistryStore {
 public:
  // Public so that a test can put rows in directly, without a call that the router or the count
  // would notice.
  llm::testing::MemoryRegistry rows;

  // Blocks until List ran at least n times (or 5 s passed).
  bool AwaitLists(int n) {
    std::unique_lock lk(mu_);
    // The condition is checked before waiting, so a List that ran earlier is not missed; on
    // timeout the result is false.
    return cv_.wait_for(lk, 5s, [&] { return lists_ >= n; });
  }
  int Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }

  Status Create(const Context& c, const llm::ModelRegistryEntry& e) override { return rows.Create(c, e); }
  Status Delete(const Context& c, const std::string& n) override { return rows.Delete(c, n); }
  Result<std::optional<llm::ModelRegistryEntry>> Get(const Context& c, const std::string& n) override {
    return rows.Get(c, n);
  }
  Result<std::optional<llm::ModelRegistryEntry>> GetDefault(const Context& c) override { return rows.GetDefault(c); }
  Result<std::optional<llm::ModelRegistryEntry>> GetForProvider(const Context& c, const std::string& n) override {
    return rows.GetForProvider(c, n);
  }
  // The rows are read before the count rises, so a waiter that sees the new count knows the read
  // is done, though not that the caller has used the rows yet.
  Result<std::vector<llm::ModelRegistryEntry>> List(const Context& c) override {
    auto out = rows.List(c);
    std::lock_guard lk(mu_);
    ++lists_;
    cv_.notify_all();
    return out;
  }
  Status SetDefault(const Context& c, const std::string& n) override { return rows.SetDefault(c, n); }
  Status Update(const Context& c, const llm::ModelRegistryEntry& e) override { return rows.Update(c, e); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, since the refresh task raises it while the test thread reads it.
  int lists_ = 0;
};

// Members are initialised in declaration order and each builds on earlier ones: the adapter needs
// the service's URL, the router the adapter and the registry, the handler the router. Reordering
// them would use members before they exist.
struct GatewayRig {
  fixtures::FakeModelService gw{fixtures::ModelServiceKind::kNewAPI};
  std::shared_ptr<CountingRegistry> registry = std::make_shared<CountingRegistry>();
  std::shared_ptr<llm::NewAPIAdapter> gateway = llm::NewNewAPIAdapter({.BaseURL = gw.BaseURL()});
  std::shared_ptr<llm::MultiRouter> router = llm::NewMultiRouter(gateway, nullptr, registry);
  std::shared_ptr<llm::handler::LLMLiteHandler> handler = llm::handler::NewLLMLiteHandlerOver(router, {});
};

TEST(ModelStoresTest, TheUserGatewayKeyReachesTheGatewayInsideTheRouter) {
  GatewayRig rig;
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.content = "ok"}));
  llm::ChatRequest req;
  req.model = "tovarin-flash";
  req.messages = {{.role = "user", .content = "hi"}};

  ApplyUserGatewayKey(rig.handler, "sk-user-1");
  ApplyUserGatewayKey(rig.handler, "");  // an empty key changes nothing
  EXPECT_EQ(rig.handler->UserNewAPIKey(), "sk-user-1");
  ASSERT_TRUE(rig.handler->Router()->Chat(Context(), req));
  // Checks what the service received, not just what the handler stored, so a key that stops short
  // of the adapter fails here.
  EXPECT_EQ(rig.gw.LastChat()->header.Get("Authorization"), "Bearer sk-user-1");

  // A later key replaces the first on the same router, from the next call on.
  ApplyUserGatewayKey(rig.handler, "sk-user-2");
  ASSERT_TRUE(rig.handler->Router()->Chat(Context(), req));
  EXPECT_EQ(rig.gw.LastChat()->header.Get("Authorization"), "Bearer sk-user-2");
  EXPECT_EQ(rig.handler->UserNewAPIKey(), "sk-user-2");
}

TEST(ModelStoresTest, ThePeriodicRefresherReloadsTheRouteMap) {
  GatewayRig rig;
  auto clock = std::make_shared<FakeClock>();
  TaskGroup tasks("model-refresh-test");
  // Building the rig may already list the registry, so the test waits for one more listing than
  // this instead of a fixed number.
  const int at_start = rig.registry->Lists();
  ASSERT_TRUE(StartModelRefresh(rig.handler, tasks, clock, 30s));
  // The task must be asleep before the clock moves; otherwise the advance could pass before its
  // sleep begins and no refresh would follow.
  ASSERT_TRUE(clock->AwaitSleepers(1));

  llm::ModelRegistryEntry row;
  row.name = "own";
  row.routing_method = "direct";
  row.enabled = true;
  rig.registry->rows.Put(row);
  // The row is in the registry but no refresh has run since, so the route map cannot know it yet.
  EXPECT_EQ(rig.router->routeMap().count("own"), 0u);

  // Exactly one interval, which ends the sleep and lets the loop run a single refresh.
  clock->Advance(30s);
  ASSERT_TRUE(rig.registry->AwaitLists(at_start + 1));
  // Asleep again: the refresh that listed the registry has finished.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(rig.router->routeMap().at("own"), "direct");
  EXPECT_EQ(rig.router->resolveAdapter("own"), rig.gateway.get());  // no direct adapter here
  // The clock stands still now, so the sleeping task has to be ended by the group's stop, not by
  // its interval.
  ASSERT_TRUE(tasks.Stop(5s));
}

// The gateway base changes between two starts: the first start after the
// change already calls the new base, because the model handler reads the
// built-in rows only after they were moved there.
TEST(ModelStoresTest, AChangedGatewayBaseHoldsFromTheFirstStart) {
  testutil::TempDir dir("tovarin-models-start");
  fixtures::FakeModelService old_gw(fixtures::ModelServiceKind::kNewAPI);
  fixtures::FakeModelService new_gw(fixtures::ModelServiceKind::kNewAPI);
  new_gw.OnChat(new_gw.Success(fixtures::Completion{.content = "from the new base"}));
  ScopedEnv env;
  env.Set("TOVARIN_MASTER_KEY", "models-start-test-master-key");
  env.Set("TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:8");
  // Unset, so that keys, URLs or a router mode from the machine running the test cannot change the
  // routing.
  for (const char* name : {"LLM_API_KEY", "LLM_API_URL", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_BASE_URL",
                           "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "LLM_ROUTER_MODE"}) {
    env.Set(name, std::nullopt);
  }
  env.Set("OPENAI_API_KEY", "sk-gateway-key-0001");
  const std::string path = (dir.path() / "models.db").string();
  // One start of the program: set the base, open the same database file, migrate, then build the
  // stores. The base is set first because the build takes it from the environment, and the
  // database is returned so that the caller can close it.
  auto start = [&](const std::string& base) {
    env.Set("LLM_NEWAPI_BASE_URL", base);
    auto db = storage::NewDB(path);
    // EXPECT is used because the ASSERT macros return without a value, which this lambda cannot
    // do.
    EXPECT_TRUE(db) << db.error().message();
    EXPECT_TRUE(storage::RunMigrations(Context(), **db));
    ModelStores models;
    BuildModelStores(StoreDeps{.ctx = Context(), .db = *db}, models);
    return std::make_pair(*db, std::move(models));
  };
  {
    // The first start stores the built-in rows with the old base; its own scope ends everything it
    // holds before the file is opened again.
    auto [db, models] = start(old_gw.BaseURL());
    // The handler is closed before the database it was built over, here and at the end of the
    // test.
    models.llm->Close();
    ASSERT_TRUE(db->Close());
  }
  // Same file, new base: the rows left by the first start have to be moved during this build, with
  // no further restart or refresh.
  auto [db, models] = start(new_gw.BaseURL());
  llm::ChatRequest req;
  req.model = "tovarin-flash";
  req.messages = {{.role = "user", .content = "hi"}};
  auto resp = models.llm->Router()->Chat(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content, "from the new base");
  // One call at the new base and none at the old rules out a first try at the old address followed
  // by a retry.
  EXPECT_EQ(new_gw.ChatHits(), 1);
  EXPECT_EQ(old_gw.ChatHits(), 0);
  models.llm->Close();
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace tovarin::app
