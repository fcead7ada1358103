/*
 * Drives the watcher against a fake model service, a real registry adapter on a test database and
 * a fake clock, so no test waits for real ten-second steps. Some tests call a single cycle or
 * refresh directly, and one runs the background task in step with the clock. The network state and
 * the start flag are global to the process, so the fixture resets them on both sides of each test.
 * Results are read from the snapshot's JSON, the captured log and the service's request count.
 */
#include "llm/handler/net_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/agent/netstate.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

using namespace std::chrono_literals;

// A model service whose model list answers with the status of the moment.
struct Endpoint {
  // The handler keeps a pointer to this object and reads the status on each request, so a test can
  // change the answer midway but must not move the endpoint.
  Endpoint() {
    svc.OnFunc("GET", "/models", [this](const fixtures::Captured&) {
      return fixtures::JsonReply(status.load(), {{"data", Json::array()}});
    });
  }
  int Hits() const { return svc.Hits("GET", "/models"); }
  fixtures::FakeService svc;
  std::atomic<int> status{200};
};

// The state shares the fixture's fake clock, so recorded times are exact: it starts at 1700000000
// and moves just when a test advances it.
class NetWatcherTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    agent::testing::ResetNetState();
    agent::testing::SetNetStateClock(clock_);
    testing::ResetNetWatcherStarted();
    auto repo = repository::NewModelRegistryRepository(db_, {});
    repo->SetCrypto(*crypto::NewAPIKeyCrypto("net-watcher-test-key"));
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    store_ = NewModelRegistryAdapter(repo);
    log_ = logging::NewCaptureLogger(logs_);
  }
  void TearDown() override {
    // The task must end before the resets, or a running cycle could write into the state that the
    // next test starts from.
    EXPECT_TRUE(tasks_.Stop(5s));
    testing::ResetNetWatcherStarted();
    agent::testing::ResetNetState();
    DBFixture::TearDown();
  }

  void Add(const std::string& name, const std::string& route, const std::string& base, bool enabled = true,
           std::vector<std::string> caps = {"chat"}) {
    // The key is built from the name, so each model has its own.
    ModelRegistryEntry e{.name = name, .provider = "openai", .enabled = true, .api_base = base, .api_key = "sk-" + name,
                         .category = "llm", .capabilities = std::move(caps), .routing_method = route};
    ASSERT_TRUE(store_->Create(Context(), e));
    if (!enabled) {
      e.enabled = false;
      ASSERT_TRUE(store_->Update(Context(), e));
    }
  }
  void Cycle() { runNetProbeCycle(Context(), *store_, log_); }
  Json Status() { return ToJson(GetNetStatusSnapshot()); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<modelRegistryAdapter> store_;
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_;
  // Declared last and so destroyed first, before the store, clock and log that its task uses.
  TaskGroup tasks_{"net-watcher-test"};
};

TEST_F(NetWatcherTest, WhatCountsAsReachable) {
  Endpoint ep;
  struct Case {
    int status;
    bool reachable;
  };
  for (const Case c : {Case{200, true}, {204, true}, {401, true}, {403, true}, {404, false}, {500, false}}) {
    ep.status = c.status;
    // The two added slashes must vanish, or the request would miss the "/models" handler and the
    // reachable rows would fail.
    EXPECT_EQ(probeEndpoint(Context(), ep.svc.URL() + "//", "sk-x"), c.reachable) << c.status;
  }
  EXPECT_EQ(ep.Hits(), 6);
  // The table ended on 500, so the status is restored before the probe without a key.
  ep.status = 200;
  auto last = ep.svc.Last("GET", "/models");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Authorization"), "Bearer sk-x");
  EXPECT_TRUE(probeEndpoint(Context(), ep.svc.URL() + "/", ""));
  // An empty key sends no Authorization value at all, not a bare "Bearer".
  EXPECT_EQ(ep.svc.Last("GET", "/models")->header.Get("Authorization"), "");
  const int hits = ep.Hits();
  EXPECT_FALSE(probeEndpoint(Context(), "", "sk-x"));
  // The unchanged count proves that the empty base was refused before a request went out.
  EXPECT_EQ(ep.Hits(), hits);

  // Started and stopped just to get an address where nothing listens, which covers the failed
  // connection as opposed to a bad status.
  fixtures::FakeService closed;
  const std::string gone = closed.URL();
  closed.Stop();
  EXPECT_FALSE(probeEndpoint(Context(), gone, ""));
}

TEST_F(NetWatcherTest, TheWatcherProbesAtOnceThenEveryTenSecondsUntilTheStop) {
  Endpoint ep;
  Add("flash", "newapi", ep.svc.URL());
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));

  EXPECT_FALSE(StartNetWatcher(tasks_, nullptr, log_, {.clock = clock_}));  // no store: nothing starts
  // Succeeds although a call came before it, because the call without a store left the start flag
  // alone.
  ASSERT_TRUE(StartNetWatcher(tasks_, store_, log_, {.clock = clock_}));
  EXPECT_FALSE(StartNetWatcher(tasks_, store_, log_, {.clock = clock_}));  // once per process

  // The watcher sleeps only after a full cycle, so a waiting sleeper means the first result is
  // recorded.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(ep.Hits(), 1);  // the first cycle ran without waiting
  EXPECT_EQ(Status()["online"], true);
  EXPECT_EQ(Status()["last_success_unix"], 1700000000);

  ep.status = 500;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    // The cycle's request shows the sleeper has left; the next sleep ends the cycle.
    clock_->Advance(10s);
    // The first cycle made one request, so cycle n brings the count to n + 1.
    ASSERT_TRUE(ep.svc.WaitHits("GET", "/models", cycle + 1));
    ASSERT_TRUE(clock_->AwaitSleepers(1));
  }
  const Json offline = Status();
  EXPECT_EQ(offline["online"], false);
  EXPECT_EQ(offline["consecutive_failures"], 3);
  // The failures fall at 10, 20 and 30 s after the start, and the offline time is that of the
  // third, not of the first.
  EXPECT_EQ(offline["offline_since_unix"], 1700000030);
  // The first two failures log as failed probes; the third crosses the threshold and uses the
  // offline message.
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 远端端点探测失败"}).size(), 2u);
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 远端端点不可达（离线态持续）"}).size(), 1u);

  ep.status = 401;  // answered, even if refused: online again
  clock_->Advance(10s);
  // One request at the start, three failures and this one make five.
  ASSERT_TRUE(ep.svc.WaitHits("GET", "/models", 5));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(Status()["online"], true);
  // One success is enough to return, and it clears the offline time.
  EXPECT_EQ(Status()["offline_since_unix"], 0);

  // The watcher is asleep at this point, so the stop has to wake it; the log line shows that the
  // loop was left normally.
  ASSERT_TRUE(tasks_.Stop(5s));
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 网络状态探测器已停止"}).size(), 1u);
}

TEST_F(NetWatcherTest, WhichEntryIsProbed) {
  Endpoint remote;
  // An empty base fails without a request: offline at the third cycle.
  Add("blank", "newapi", "");
  ASSERT_TRUE(store_->SetDefault(Context(), "blank"));
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(Status()["online"], false);

  // A local default is never probed: the first enabled non-local chat
  // candidate is.
  agent::testing::ResetNetState();
  agent::testing::SetNetStateClock(clock_);
  Add("here", "local", "http://127.0.0.1:9/local");
  Add("off", "newapi", remote.svc.URL(), /*enabled=*/false);
  // Enabled and remote, but an embedding model is no chat candidate, so the scan has to pass over
  // it.
  Add("emb", "newapi", remote.svc.URL(), true, {"embedding"});
  Add("there", "direct", remote.svc.URL() + "/there");
  // Disabled so that the scan cannot choose it; it was an enabled remote chat model until now.
  ASSERT_TRUE(store_->Update(Context(), ModelRegistryEntry{.name = "blank", .provider = "openai", .enabled = false,
                                                           .category = "llm", .capabilities = {"chat"},
                                                           .routing_method = "newapi"}));
  ASSERT_TRUE(store_->SetDefault(Context(), "here"));
  auto picked = pickRemoteEndpointEntry(Context(), *store_);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "there");
  // The base has its own path, so a hit here can come from this entry alone and not from the
  // others on the same service.
  remote.svc.On("GET", "/there/models", fixtures::JsonReply(200, Json::object()));
  Cycle();
  EXPECT_EQ(remote.svc.Hits("GET", "/there/models"), 1);
  // The clock has not moved, so the success carries the starting time.
  EXPECT_EQ(Status()["last_success_unix"], 1700000000);

  // No remote entry at all: nothing is recorded.
  ASSERT_TRUE(store_->Delete(Context(), "there"));
  agent::testing::ResetNetState();
  Cycle();
  // What remains is disabled, local or not a chat model. Zero successes and zero failures show
  // that the cycle recorded neither outcome.
  EXPECT_EQ(Status()["last_success_unix"], 0);
  EXPECT_EQ(Status()["consecutive_failures"], 0);
}

TEST_F(NetWatcherTest, TheLocalFallbackFollowsTheRegistry) {
  Add("a", "local", "data/a");
  Add("b", "local", "data/b");
  Add("c", "local", "data/c");
  // b is the default: b, with no warning.
  ASSERT_TRUE(store_->SetDefault(Context(), "b"));
  refreshLocalFallback(Context(), *store_, log_);
  EXPECT_EQ(agent::LocalFallbackModel(), "b");
  EXPECT_TRUE(logs_->Find({"存在多条 local 模型"}).empty());
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 离线回落模型已刷新", "\"fallback_model\":\"b\""}).size(), 1u);

  // No local default: the first, with the warning on every cycle.
  ASSERT_TRUE(store_->Delete(Context(), "b"));
  refreshLocalFallback(Context(), *store_, log_);
  // The second refresh changes nothing, which separates the repeated warning from the message
  // logged on a change.
  refreshLocalFallback(Context(), *store_, log_);
  EXPECT_EQ(agent::LocalFallbackModel(), "a");
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 存在多条 local 模型且均未设默认，取第一条作离线回落", "[a c]"}).size(), 2u);
  // One for the move to "b" and one for the move to "a"; the repeated refresh adds none.
  EXPECT_EQ(logs_->Find({"R11-FIX-14: 离线回落模型已刷新"}).size(), 2u);  // once per change

  // The last local model gone: the fallback is cleared.
  ASSERT_TRUE(store_->Delete(Context(), "a"));
  ASSERT_TRUE(store_->Delete(Context(), "c"));
  refreshLocalFallback(Context(), *store_, log_);
  // With no candidate left, the empty choice replaces "a" instead of leaving a deleted model in
  // place.
  EXPECT_EQ(Status()["fallback_model"], "");
}

TEST_F(NetWatcherTest, TheSnapshotShowsTheLastSwitchOnlyOnceThereWasOne) {
  Json s = Status();
  EXPECT_FALSE(s.contains("last_fallback"));
  // The exact text fixes the field names and their order as well as the values of a fresh state.
  EXPECT_EQ(s.dump(),
            R"({"online":true,"offline_since_unix":0,"last_success_unix":0,"consecutive_failures":0,"fallback_model":""})");
  agent::RecordOfflineFallback("flash", "qwen-local", "precheck");
  s = Status();
  // The time was not passed in: the state took it from the fake clock when the switch was
  // recorded.
  EXPECT_EQ(s["last_fallback"], (Json{{"fallback_from", "flash"}, {"fallback_to", "qwen-local"},
                                      {"trigger", "precheck"}, {"unix", 1700000000}}));
}

}  // namespace
}  // namespace tovarin::llm::handler
