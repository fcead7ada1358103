/*
 * Builds the start-up services for real and checks what comes out: a complete server bundle over a
 * temporary database file, an event bus that delivers within the process, and a switch that stays
 * off for near misses of its value. Tests that depend on the environment set it through a
 * ScopedEnv made inside the loop, so one value does not reach the next pass.
 */
#include "app/infra_providers.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/expert_wiring.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "llm/router_llm_client.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

config::Config ConfigIn(const testutil::TempDir& dir) {
  config::Config cfg;
  cfg.database.driver = "postgres";  // whatever was configured
  cfg.database.sqlite_path = (dir.path() / "tovarin.db").string();
  return cfg;
}

TEST(InfrastructureBundle, AlwaysSQLiteAndNothingBuiltWhenTheDatabaseFails) {
  testutil::TempDir dir;
  auto bundle = InitializeLiteServer(ConfigIn(dir), {});
  ASSERT_TRUE(bundle) << ErrText(bundle);
  EXPECT_EQ(bundle->config.database.driver, "sqlite");
  EXPECT_TRUE(bundle->db && bundle->cache && bundle->event_bus && bundle->dag_engine && bundle->mcp_server &&
              bundle->ws_hub);

  // The same file again: its single-instance lock refuses, and no other
  // part is made.
  auto second = InitializeLiteServer(ConfigIn(dir), {});
  // The first bundle is still open here and closes only on the last line; closing it earlier would
  // leave nothing to refuse the second start.
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message().empty());
  EXPECT_TRUE(bundle->db->Close());
}

TEST(InfrastructureBundle, TheEventBusWorksInProcessWhateverTheFlag) {
  for (const char* flag : {"no", "true"}) {
    SCOPED_TRACE(flag);
    ScopedEnv env;
    env.Set("TOVARIN_NATS_JETSTREAM", flag);
    auto bus = ProvideLiteEventBus({});
    // The promise is shared because the handler may run after this scope moves on, and a promise
    // itself cannot be copied into the closure. One event is published, so set_value runs once.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto sub = bus->Subscribe(Context(), "t.>", [seen](const Context&, const events::Event& e) -> Status {
      seen->set_value(e.Payload);
      return Ok();
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(bus->Publish(Context(), "t.one", "payload"));
    auto got = seen->get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), "payload");
    (void)bus->Close();
  }
}

TEST(InfrastructureBundle, TheMixtureOfAgentsOnlyForExactlyTrue) {
  auto cap = std::make_shared<logging::LogCapture>();
  auto log = logging::NewCaptureLogger(cap);
  auto client = llm::NewRouterLLMClientAdapter(nullptr);
  for (const char* value : {"TRUE", "1", " true"}) {
    ScopedEnv env;
    env.Set("TOVARIN_MOA_ENABLED", value);
    EXPECT_EQ(InitializeLiteMoAService(client, log), nullptr) << value;
  }
  // One line for each of the three refused values.
  EXPECT_EQ(cap->Find({"TP-MOA-SWITCH: MoA 未启用"}).size(), 3u);
  auto registry = InitializeSubagentRegistry(&log);
  EXPECT_EQ(registry->MaxDepth(), 3);
  EXPECT_EQ(cap->Find({"TP-SUBAGENT-REGISTRY: SubagentRegistry 已初始化", "\"max_siblings\":8"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
