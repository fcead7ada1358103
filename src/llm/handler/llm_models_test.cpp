/*
 * Drives the model endpoints through a real engine and a database-backed registry, and checks both
 * the answers and what was stored. A spy around the store can fail single operations and remembers
 * the context of the last lookup, while a fake router records the changes it is asked for. Each
 * test adds its rows first, then calls Build to choose registry, router, both or neither, and only
 * then sends requests. Set-up and inspection go to the real store directly, past the spy. The
 * in-process default and the peak mapping are shared by the whole process, so they are reset
 * around each test.
 */
#include "llm/handler/llm_models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/task_group.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"
#include "llm/builtin_models.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/model_router.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

// The real registry store with switches for the failures a test needs.
class SpyStore final : public ModelRegistryStore {
 public:
  // The fixture keeps its own pointer to the same inner store, so rows can be written and read
  // without touching the switches or the recorded context.
  explicit SpyStore(std::shared_ptr<ModelRegistryStore> inner) : inner_(std::move(inner)) {}
  // Fails only the read of the plain key. Get and Update go on working, which is exactly the state
  // in which the handlers put the stored key form back.
  bool fail_get_for_provider = false;
  bool fail_list = false;
  // Written by the handler's threads (concurrent creates), read by the test.
  Context LastGetCtx() {
    // Hands out a copy, so a caller can wait on the context after the lock is released.
    std::lock_guard lk(mu_);
    return last_get_ctx_;
  }

  Status Create(const Context& ctx, const ModelRegistryEntry& e) override { return inner_->Create(ctx, e); }
  Status Delete(const Context& ctx, const std::string& n) override { return inner_->Delete(ctx, n); }
  Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& n) override {
    {
      // The inner scope drops the lock before the real lookup, so the spy does not serialise the
      // concurrent creates it is meant to observe.
      std::lock_guard lk(mu_);
      last_get_ctx_ = ctx;
    }
    return inner_->Get(ctx, n);
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& ctx) override { return inner_->GetDefault(ctx); }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context& ctx, const std::string& n) override {
    if (fail_get_for_provider) return Fail(Error::New("key cipher unavailable"));
    return inner_->GetForProvider(ctx, n);
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context& ctx) override {
    // The handler does not pass this text to the client; it only triggers the fallback to the
    // router.
    if (fail_list) return Fail(Error::New("database is locked"));
    return inner_->List(ctx);
  }
  Status SetDefault(const Context& ctx, const std::string& n) override { return inner_->SetDefault(ctx, n); }
  Status Update(const Context& ctx, const ModelRegistryEntry& e) override { return inner_->Update(ctx, e); }

 private:
  std::shared_ptr<ModelRegistryStore> inner_;
  // Guards the recorded context only. The two switches are plain fields and must be set while no
  // request is running.
  std::mutex mu_;
  Context last_get_ctx_;
};

// A router with its own model operations, and a route map to refresh.
class FakeRouter final : public ModelRouter, public RouteMapRefresher {
 public:
  std::vector<ModelInfo> models;
  // While set, each recorded operation and ListModels fail with this error; clearing it restores
  // normal answers.
  std::optional<Error> fail;
  // Operations that change a model, in the order they came. Listing and route map refreshes are
  // not entered here.
  std::vector<std::string> calls;
  std::atomic<int> refreshes{0};

  Status AddModel(const Context&, const ModelDef& d) override { return op("add " + d.name); }
  Result<ChatResponse> Chat(const Context&, const ChatRequest&) override { return ChatResponse{}; }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest&) override {
    return Fail(Error::New("no stream"));
  }
  Status DeleteModel(const Context&, const std::string& n) override { return op("delete " + n); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override {
    if (fail) return Fail(*fail);
    return models;
  }
  Status SetModelAvailability(const Context&, const std::string& n, bool a) override {
    return op("toggle " + n + (a ? " on" : " off"));
  }
  Status UpdateModel(const Context&, const std::string& n, const ModelDef&) override { return op("update " + n); }
  void RefreshRouteMap() override { ++refreshes; }

 private:
  Status op(std::string what) {
    // Recorded before the failure check, so a refused operation shows up as well and a test can
    // prove that the handler did reach the router.
    calls.push_back(std::move(what));
    if (fail) return Fail(*fail);
    return Ok();
  }
};

ModelInfo Info(std::string name, std::vector<std::string> caps, std::string category) {
  ModelInfo m;
  m.name = std::move(name);
  m.capabilities = std::move(caps);
  m.category = std::move(category);
  m.available = true;
  return m;
}

// Gives each test a migrated registry, a spy over it, a fake router and captured logs. No handler
// exists until Build is called, so calling Call before that would dereference an empty engine
// pointer.
class ModelEndpointsTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = repository::NewModelRegistryRepository(db_, {});
    // Set before any row is written, so that keys go through encryption and the tests about
    // keeping or replacing a key have a stored form that differs from the plain one.
    repo_->SetCrypto(*crypto::NewAPIKeyCrypto("model-endpoints-test-key"));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    real_ = NewModelRegistryAdapter(repo_);
    store_ = std::make_shared<SpyStore>(real_);
    router_ = std::make_shared<FakeRouter>();
    logs_ = std::make_shared<logging::LogCapture>();
    // Both settings live outside the fixture and would otherwise carry over from whichever test
    // ran before.
    agent::testing::ResetPeakPricing();
    agent::SetDirectDefaultModel("");
  }
  void TearDown() override {
    (void)tasks_.Stop(std::chrono::seconds(5));
    // Comes after the task group has been stopped, so a background check gets its chance to end
    // before the shared settings and the database go away.
    agent::testing::ResetPeakPricing();
    agent::SetDirectDefaultModel("");
    DBFixture::TearDown();
  }

  // registry: with the store; router: with the router.
  void Build(bool registry, bool router) {
    // May be called several times in one test. The handler and engine are new each time, but
    // store, router and logs stay, so added rows and switched-on failures carry over. Probe and
    // check must be set again, as they belong to the handler.
    h_ = NewLLMLiteHandlerOver(router ? router_ : nullptr, logging::NewCaptureLogger(logs_));
    if (registry) h_->SetRegistryStore(store_);
    // With the fixture's own group a test can wait for the background check, which would be
    // impossible to single out in the process-wide group.
    h_->SetBackgroundTasks(&tasks_);
    engine_ = std::make_unique<net::Engine>();
    auto api = engine_->Group("/api/v4");
    MountModelRoutes(api, h_);
  }

  // Takes the path without the "/api/v4" prefix. An empty body is sent without a content type,
  // which is how the case of an absent body is produced.
  net::testing::Answer Call(const std::string& method, const std::string& path, std::string body = "") {
    net::testing::Call call{.method = method, .target = "/api/v4" + path};
    if (!body.empty()) call.header.Set("Content-Type", "application/json");
    call.body = std::move(body);
    return net::testing::Serve(*engine_, std::move(call));
  }

  // Writes past the handler, so it can create rows that the endpoints would refuse: locked,
  // built-in or without chat. The defaults describe a user's ordinary chat model.
  void Add(const std::string& name, std::vector<std::string> caps = {"chat", "function_calling"},
           bool custom = true, bool locked = false, const std::string& key = "", bool enabled = true) {
    ModelRegistryEntry e;
    e.name = name;
    e.provider = "openai";
    e.max_tokens = 4096;
    e.enabled = enabled;
    e.is_custom = custom;
    e.is_locked = locked;
    e.api_key = key;
    e.capabilities = std::move(caps);
    e.routing_method = "direct";
    ASSERT_TRUE(real_->Create(Context(), e));
    if (!enabled) {
      ASSERT_TRUE(real_->Update(Context(), e));  // a new row starts enabled
    }
  }
  // Gives "" both for "no default" and for a failed read; comparing with an expected name fails in
  // either case.
  std::string DefaultName() {
    auto d = real_->GetDefault(Context());
    return d && *d ? (*d)->name : "";
  }
  // Reads through the real store, so the decrypted key can be checked even while the spy refuses
  // that read to the handler. A model that does not exist gives nullopt, so dereference the result
  // only where the row must be there.
  std::optional<ModelRegistryEntry> Plain(const std::string& name) {
    auto e = real_->GetForProvider(Context(), name);
    return e ? *e : std::nullopt;
  }
  // Keeps the order of the answer, so comparing with a list of names checks the order too.
  static std::vector<std::string> Names(const Json& data) {
    std::vector<std::string> out;
    for (const auto& m : data) out.push_back(m["name"].get<std::string>());
    return out;
  }

  std::shared_ptr<repository::ModelRegistryRepository> repo_;
  // Same store that the spy wraps; tests use this pointer for set-up and for looking at results.
  std::shared_ptr<ModelRegistryStore> real_;
  std::shared_ptr<SpyStore> store_;
  std::shared_ptr<FakeRouter> router_;
  std::shared_ptr<logging::LogCapture> logs_;
  std::shared_ptr<LLMLiteHandler> h_;
  std::unique_ptr<net::Engine> engine_;
  // The handler is given its address in Build, and TearDown stops it with a limit of five seconds.
  TaskGroup tasks_{"model-endpoints-test"};
};

// ---- list -----------------------------------------------------------------------

TEST_F(ModelEndpointsTest, ListChoosesBetweenRegistryAndRouter) {
  // The two differ in capability and in category, so each filter alone would pick exactly one of
  // them.
  router_->models = {Info("r-chat", {"chat", "vision"}, "multimodal"), Info("r-embed", {"embedding"}, "embedding")};

  // An empty registry answers the router's list; without a router, [].
  Build(true, true);
  EXPECT_EQ(Names(Call("GET", "/llm/models").JSON()["data"]), (std::vector<std::string>{"r-chat", "r-embed"}));
  Build(true, false);
  auto a = Call("GET", "/llm/models");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.JSON()["data"].is_array() && a.JSON()["data"].empty()) << a.body;

  // On the router path capability filters and category does not.
  Build(false, true);
  // The two filters contradict each other: r-chat has vision, but its category is multimodal.
  // Getting r-chat back proves that the category was ignored.
  EXPECT_EQ(Names(Call("GET", "/llm/models?capability=vision&category=embedding").JSON()["data"]),
            (std::vector<std::string>{"r-chat"}));
  // A failing router list is an empty success.
  router_->fail = Error::New("boom");
  a = Call("GET", "/llm/models");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.JSON()["data"].empty());
  // Cleared because the last step needs the router's list to succeed again.
  router_->fail.reset();

  // A registry of disabled rows answers [], not the router's list.
  Add("off", {"chat"}, true, false, "", /*enabled=*/false);
  Build(true, true);
  a = Call("GET", "/llm/models");
  // The router has two models to offer at this point, so an empty answer shows that it was not
  // asked.
  EXPECT_TRUE(a.JSON()["data"].is_array() && a.JSON()["data"].empty()) << a.body;

  // A failing registry list falls back to the router.
  store_->fail_list = true;
  EXPECT_EQ(Names(Call("GET", "/llm/models").JSON()["data"]), (std::vector<std::string>{"r-chat", "r-embed"}));
  // The log line tells this fallback apart from the one for an empty registry, which gives the
  // same list without a warning.
  EXPECT_TRUE(logs_->Contains("LLM regStore.List 失败，回退到 router.ListModels"));
}

TEST_F(ModelEndpointsTest, RegistryListShowsEnabledUserModelsAndOnlyTheVisibleBuiltIn) {
  // Built-in, locked and without capabilities: being listed depends on neither the lock nor the
  // capabilities.
  Add("tovarin-flash", {}, /*custom=*/false, /*locked=*/true);
  Add("tovarin-pro", {"chat"}, false, true);
  Add("mine-chat", {"chat", "function_calling"});
  Add("mine-vision", {"chat", "vision"});
  Add("mine-off", {"chat"}, true, false, "", false);
  Build(true, true);

  auto a = Call("GET", "/llm/models");
  ASSERT_EQ(a.status, 200);
  const Json data = a.JSON()["data"];
  // tovarin-pro is enabled but not in the visible set, and mine-off is disabled, so these three
  // remain, in the order they were added.
  EXPECT_EQ(Names(data), (std::vector<std::string>{"tovarin-flash", "mine-chat", "mine-vision"}));
  // The built-in without capabilities lists as a chat model; no key, no window.
  EXPECT_EQ(data[0]["capabilities"], Json::parse(R"(["chat","stream"])"));
  EXPECT_EQ(data[0]["category"], "llm");
  EXPECT_FALSE(data[0].contains("context_window"));
  EXPECT_FALSE(data[0].contains("api_key"));

  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"?capability=function_calling", {"mine-chat"}},
      {"?capability=Vision", {}},  // exact
      {"?category=multimodal", {"mine-vision"}},
      {"?category=%20llm%20", {"tovarin-flash", "mine-chat"}},  // trimmed
  };
  // Each query runs against the same five rows. For function_calling only mine-chat qualifies:
  // mine-vision was added without it, and tovarin-flash gets just chat and stream from the
  // conversion.
  for (const auto& c : cases) EXPECT_EQ(Names(Call("GET", std::string("/llm/models") + c.query).JSON()["data"]), c.want) << c.query;
}

// ---- toggle ------------------------------------------------------------------------

TEST_F(ModelEndpointsTest, ToggleSwitchesAndKeepsTheKeyAndTheDefault) {
  // The key is what makes the test worthwhile: each toggle sends the whole row through Update,
  // where a key could be lost or encrypted a second time.
  Add("m1", {"chat", "function_calling"}, true, false, "sk-plain-1");
  ASSERT_TRUE(real_->SetDefault(Context(), "m1"));
  Build(true, true);

  // No "available": off. The default stays the default.
  auto a = Call("PUT", "/llm/models/m1/toggle", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compares the whole object, so an additional field in the answer would fail too.
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"name":"m1","available":false})"));
  EXPECT_FALSE(Plain("m1")->enabled);
  EXPECT_EQ(DefaultName(), "m1");

  a = Call("PUT", "/llm/models/m1/toggle", R"({"available":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Plain("m1")->enabled);
  // Two updates have passed by now. Reading back the same plain text shows that the key was
  // encrypted once per write and not on top of itself.
  EXPECT_EQ(Plain("m1")->api_key, "sk-plain-1");

  // When the plain key cannot be read, the stored one goes back unharmed.
  store_->fail_get_for_provider = true;
  // Off and on again while the plain key is unreadable, so the stored form makes two round trips.
  // A second encryption in either would show in the comparison below.
  ASSERT_EQ(Call("PUT", "/llm/models/m1/toggle", R"({"available":false})").status, 200);
  ASSERT_EQ(Call("PUT", "/llm/models/m1/toggle", R"({"available":true})").status, 200);
  EXPECT_EQ(Plain("m1")->api_key, "sk-plain-1");
}

TEST_F(ModelEndpointsTest, ToggleAndDeleteRefusals) {
  // One locked built-in row serves all the refusals; since none of them may change it, the cases
  // do not depend on their order.
  Add("locked", {"chat"}, false, true);
  Build(true, true);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    int code;
    // A null message skips the comparison, used where the text comes from the binding layer and
    // only status and code matter.
    const char* message;
  } cases[] = {
      {"PUT", "/llm/models/locked/toggle", "{}", 403, 40300,
       "model \"locked\" is locked, cannot toggle: model is locked (system default, cannot modify or delete)"},
      {"DELETE", "/llm/models/locked", "", 403, 40300,
       "model \"locked\" is locked, cannot delete: model is locked (system default, cannot modify or delete)"},
      {"PUT", "/llm/models/nope/toggle", "{}", 400, 40001, "模型不存在"},
      {"DELETE", "/llm/models/nope", "", 400, 40001, "模型不存在"},
      {"PUT", "/llm/models/locked/toggle", "", 400, 40001, "请求参数错误: EOF"},
      {"PUT", "/llm/models/locked/toggle", R"({"available":"yes"})", 400, 40001, nullptr},
  };
  // Expects 400 for "locked" with an empty or ill-typed body, although the model is locked: the
  // body is bound before the row is looked up.
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.JSON()["code"], c.code) << c.path;
    if (c.message) {
      EXPECT_EQ(a.JSON()["message"], c.message) << c.path;
    }
  }
  // Confirms that the refused DELETE left the row in place.
  EXPECT_TRUE(Plain("locked").has_value());
}

TEST_F(ModelEndpointsTest, RouterModeAndNeither) {
  Build(false, true);
  EXPECT_EQ(Call("PUT", "/llm/models/x/toggle", R"({"available":true})").status, 200);
  auto a = Call("DELETE", "/llm/models/x");
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"name":"x","deleted":true})"));
  // The locked error is wrapped in a message of its own, so this checks that the handler looks
  // through the wrapping and still answers 403.
  router_->fail = Wrap(ErrModelLocked(), "model \"x\" is locked, cannot delete");
  EXPECT_EQ(Call("DELETE", "/llm/models/x").JSON()["code"], 40300);
  EXPECT_EQ(Call("PUT", "/llm/models/x", R"({"capabilities":["chat"],"max_tokens":1})").status, 403);
  // An ordinary error, in contrast, must give 400 and pass its text on unchanged.
  router_->fail = Error::New("model registry not available (database not configured)");
  a = Call("PUT", "/llm/models/x/toggle", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["message"], "model registry not available (database not configured)");
  // Five entries for five changes: refused ones count too, hence "delete x" twice. The last shows
  // that "{}" reached the router as "off".
  EXPECT_EQ(router_->calls, (std::vector<std::string>{"toggle x on", "delete x", "delete x", "update x", "toggle x off"}));

  // Neither store nor router. The bodies below are valid on purpose, so that create and edit get
  // past their checks and reach the final 503; function_calling can be left out, since only the
  // registry path asks for it.
  Build(false, false);
  for (auto [method, path, body] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"PUT", "/llm/models/x/toggle", "{}"},
           {"DELETE", "/llm/models/x", ""},
           {"POST", "/llm/models", R"({"name":"x","capabilities":["chat"],"max_tokens":10})"},
           {"PUT", "/llm/models/x", R"({"capabilities":["chat"],"max_tokens":10})"}}) {
    a = Call(method, path, body);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["message"], "LLM Provider 未配置") << path;
  }
  a = Call("PUT", "/llm/models/x/default");
  // Setting the default answers with its own message, because it depends on the registry alone.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["message"], "模型管理未初始化");
}

// ---- set default ------------------------------------------------------------------------

TEST_F(ModelEndpointsTest, SetDefaultChecksThenSwitchesEverywhere) {
  // Holds the default from the start, so each refusal below can be checked against a known name.
  Add("tovarin-flash", {}, false, true);
  Add("locked-ok", {"chat"}, false, true);
  Add("off", {"chat"}, true, false, "", false);
  Add("broken", {"chat"});
  ASSERT_TRUE(real_->SetDefault(Context(), "tovarin-flash"));
  Build(true, true);
  std::vector<std::string> probed;
  // The probe runs inside the request, before the answer is given, so the list it fills needs no
  // lock. It refuses only "broken".
  h_->SetSavedModelProbe([&](const Context&, const std::string& name) -> Status {
    probed.push_back(name);
    if (name == "broken") return Fail(Error::New("HTTP 401: invalid key"));
    return Ok();
  });
  std::mutex mu;
  std::vector<std::string> checked;
  bool check_had_deadline = false;
  // This one runs in the task group after the answer may already be out, hence the mutex around
  // what it writes.
  h_->SetDefaultModelCheck([&](const Context& ctx, const std::string& preferred) {
    std::lock_guard lk(mu);
    checked.push_back(preferred);
    // The group's own context need not have a deadline; seeing one shows that the handler put its
    // limit on the task.
    check_had_deadline = ctx.Deadline().has_value();
  });

  struct Case {
    const char* name;
    int status;
    const char* message;
  } refusals[] = {
      {"off", 400, "无法设为默认模型：off 处于停用状态；请先启用该模型（并确认其可用）后再设为默认"},
      {"gone", 400, "无法设为默认模型：gone 不存在或已被删除；请刷新模型列表后选择其他模型"},
      {"broken", 400,
       "无法设为默认模型：broken 连通性预检未通过（HTTP 401: invalid key）；请先修复该模型的连通问题（凭证/网络/"
       "额度）或改用「测试」按钮排查后再设为默认"},
  };
  for (const auto& c : refusals) {
    auto a = Call("PUT", std::string("/llm/models/") + c.name + "/default");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.JSON()["message"], c.message);
    // Checked after each refusal, so a case that did move the default is named by its own label.
    EXPECT_EQ(DefaultName(), "tovarin-flash") << c.name;
  }
  // "off" and "gone" are refused before the probe, so only "broken" may appear here.
  EXPECT_EQ(probed, std::vector<std::string>{"broken"});
  EXPECT_EQ(router_->refreshes, 0);

  // A locked built-in may become the default.
  auto a = Call("PUT", "/llm/models/locked-ok/default");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"name":"locked-ok","is_default":true})"));
  // A successful switch shows in three places: the stored default, the in-process default and the
  // route map. The count of one also confirms that the refusals refreshed nothing.
  EXPECT_EQ(DefaultName(), "locked-ok");
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "locked-ok");
  EXPECT_EQ(router_->refreshes, 1);
  // Without this wait the check might not have run yet and the list below could still be empty.
  // The lock is taken only afterwards, since the check needs it to finish.
  ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  std::lock_guard lk(mu);
  EXPECT_EQ(checked, std::vector<std::string>{"locked-ok"});
  EXPECT_TRUE(check_had_deadline);
}

TEST_F(ModelEndpointsTest, SlowProbeLeavesTheFinalWriteWithoutBudget) {
  Add("tovarin-flash", {}, false, true);
  Add("slow", {"chat"});
  ASSERT_TRUE(real_->SetDefault(Context(), "tovarin-flash"));
  Build(true, true);
  // The first value is the budget for store calls, the second the one for the probe. The probe's
  // is far longer, so it is the first budget that runs out here.
  h_->SetModelBudgetsForTesting(std::chrono::milliseconds(200), std::chrono::seconds(5));
  // The probe passes, but only after the request's first budget has run out.
  h_->SetSavedModelProbe([this](const Context&, const std::string&) -> Status {
    // Waits on the very context that the handler used for its lookup, and so returns just after
    // that budget has ended. A fixed sleep would only guess at the moment.
    store_->LastGetCtx().Wait();
    return Ok();
  });
  auto a = Call("PUT", "/llm/models/slow/default");
  EXPECT_EQ(a.status, 400);
  // The text comes from the final write and not from the probe, which passed; a failing probe
  // would be wrapped in the pre-check message.
  EXPECT_EQ(a.JSON()["message"], "context deadline exceeded") << a.body;
  // The write did not happen, so the old default still stands.
  EXPECT_EQ(DefaultName(), "tovarin-flash");
}

// ---- delete ------------------------------------------------------------------------

TEST_F(ModelEndpointsTest, DeleteFallsBackToTheFactoryDefault) {
  // The fallback needs this row: the handler looks the factory model up before it makes it the
  // default.
  Add("tovarin-flash", {}, false, true);
  Add("mine", {"chat"});
  Add("other", {"chat"});
  ASSERT_TRUE(real_->SetDefault(Context(), "mine"));
  Build(true, true);

  // Deleting a model that is not the default leaves a default row behind, so no fallback is
  // reported and "mine" stays.
  auto a = Call("DELETE", "/llm/models/other");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"name":"other","deleted":true,"fallback":false})"));
  EXPECT_EQ(DefaultName(), "mine");

  a = Call("DELETE", "/llm/models/mine");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["fallback"], true);
  EXPECT_EQ(DefaultName(), "tovarin-flash");
  // The in-process value started as "" in SetUp, so finding the factory name here shows that the
  // fallback updated it along with the stored default.
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "tovarin-flash");
  EXPECT_FALSE(Plain("mine").has_value());
}

TEST_F(ModelEndpointsTest, DeleteRefusesAModelThePeakMappingNames) {
  Add("base-m", {"chat"});
  Add("peak-m", {"chat"});
  // Uses one pair, so that both roles can be tried: base-m as the model replaced at peak time and
  // peak-m as its replacement.
  agent::ConfigurePeakPricing({.windows = {}, .model_mapping = {{"base-m", "peak-m"}}});
  Build(true, true);
  auto a = Call("DELETE", "/llm/models/peak-m");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["message"],
            "模型 \"peak-m\" 被峰谷路由表引用，拒绝删除（引用位置: [峰谷映射 ModelMapping[base-m]=peak-m（峰时映射产物）]）；"
            "请先调整峰谷映射（TOVARIN_PEAK_MODEL_MAPPING）后再删除");
  // The key of the mapping is protected just as its value is.
  EXPECT_EQ(Call("DELETE", "/llm/models/base-m").status, 400);
  // The refusal comes before the store's Delete, so both rows must still exist.
  EXPECT_TRUE(Plain("peak-m").has_value());
  EXPECT_TRUE(Plain("base-m").has_value());
}

// ---- create and edit ------------------------------------------------------------------------

TEST_F(ModelEndpointsTest, CreateAndEditRules) {
  // Has a key and is complete, which makes it the target both for the edits and for the duplicate
  // create.
  Add("existing", {"chat", "function_calling"}, true, false, "sk-old");
  // Written directly to the store, because create refuses a model without chat. It stands for the
  // rows that the edit exemption is meant for.
  Add("legacy-audio", {"audio_output"});
  Build(true, true);

  // The cases run in order on one database, so an edit that succeeds is visible to the later ones.
  // Refused creates use the name "a"; the creates that should succeed have names of their own.
  struct Case {
    const char* label;
    const char* method;  // POST: create; PUT: edit of "existing" (or the path in body_path)
    const char* path;
    std::string body;
    int status;
    const char* message;  // nullptr: not checked
  };
  // Spliced into the bodies that need acceptable capabilities, so each case shows only what it is
  // about.
  const std::string fc = R"("capabilities":["chat","function_calling"])";
  // Limits are tried on both sides: 65536 and 65537 for "openai", 200000 and 200001 for "newapi".
  // The same body values, 100000 tokens with the local port 3000 base, are refused on create and
  // accepted on edit, since only the edit applies the inferred method's limit.
  const Case cases[] = {
      {"chat checked before max_tokens", "POST", "/llm/models", R"({"name":"a","capabilities":["vision"],"max_tokens":0})",
       400, "仅支持新增 chat（对话）模型；embedding / image / audio / reranker 等非对话模型请走系统内置模型"},
      {"non-chat category", "POST", "/llm/models",
       R"({"name":"a","category":"audio","capabilities":["chat"],"max_tokens":10})", 400,
       "类别 \"audio\" 不是 chat 模型，无法新增；embedding / image / audio / reranker 请走系统内置模型"},
      {"max_tokens 0", "POST", "/llm/models", R"({"name":"a",)" + fc + R"(,"max_tokens":0})", 400,
       "max_tokens=0 非法，必须 >= 1"},
      {"negative window", "POST", "/llm/models", R"({"name":"a",)" + fc + R"(,"max_tokens":1,"context_window":-1})",
       400, "context_window=-1 非法，必须 >= 0（0=未设置，回退默认窗口）"},
      {"openai 65537", "POST", "/llm/models",
       R"({"name":"a","provider":"openai",)" + fc + R"(,"max_tokens":65537,"api_base":"http://127.0.0.1:9"})", 400,
       "max_tokens=65537 超出 provider \"openai\" 单轮输出上限 65536（请填输出上限，非上下文窗口）"},
      {"openai 65536", "POST", "/llm/models",
       R"({"name":"ok-openai","provider":"openai",)" + fc + R"(,"max_tokens":65536,"api_base":"http://127.0.0.1:9"})",
       200, nullptr},
      {"unknown provider 8193", "POST", "/llm/models",
       R"({"name":"a","provider":"acme",)" + fc + R"(,"max_tokens":8193,"api_base":"http://127.0.0.1:9"})", 400,
       "max_tokens=8193 超出 provider \"acme\" 单轮输出上限 8192（请填输出上限，非上下文窗口）"},
      {"create held to direct though newapi inferred", "POST", "/llm/models",
       R"({"name":"a","provider":"openai",)" + fc + R"(,"max_tokens":100000,"api_base":"http://localhost:3000/v1"})",
       400, "max_tokens=100000 超出 provider \"openai\" 单轮输出上限 65536（请填输出上限，非上下文窗口）"},
      {"newapi 200000", "POST", "/llm/models",
       R"({"name":"ok-newapi","routing_method":"newapi",)" + fc + R"(,"max_tokens":200000,"context_window":4096})",
       200, nullptr},
      {"newapi 200001", "POST", "/llm/models",
       R"({"name":"a","routing_method":"newapi",)" + fc + R"(,"max_tokens":200001})", 400,
       "max_tokens=200001 超出合理范围（<=200000）；NewAPI 中转模型真实上限由 NewAPI 后台渠道决定，请与渠道配置保持一致"},
      {"window below output on direct", "POST", "/llm/models",
       R"({"name":"a","routing_method":"direct",)" + fc + R"(,"max_tokens":8192,"context_window":4096})", 400,
       "context_window=4096 不得小于 max_tokens=8192（上下文窗口须容纳单轮输出）"},
      {"no function_calling", "POST", "/llm/models",
       R"({"name":"a","capabilities":["chat","vision"],"max_tokens":10,"api_base":"http://127.0.0.1:9"})", 400,
       "自定义会话模型必须支持 function_calling 能力，无法添加"},
      {"existing name", "POST", "/llm/models", R"({"name":"existing",)" + fc + R"(,"max_tokens":10})", 400,
       "模型 \"existing\" 已存在"},
      {"routing not inferable", "POST", "/llm/models", R"({"name":"a",)" + fc + R"(,"max_tokens":10})", 400,
       "无法判定 routing_method：api_base 为空且 provider 非 local，请显式指定 routing_method（newapi=NewAPI 中转 / "
       "direct=直连 / local=本地模型）"},
      {"edit held to 200000 when newapi inferred", "PUT", "/llm/models/existing",
       R"({"provider":"openai",)" + fc + R"(,"max_tokens":100000,"api_base":"http://localhost:3000/v1"})", 200, nullptr},
      {"edit without chat", "PUT", "/llm/models/existing", R"({"capabilities":["embedding"],"max_tokens":10})", 400,
       "仅支持 chat（对话）模型；embedding / image / audio / reranker 等非对话模型请走系统内置模型"},
      {"edit bad body", "PUT", "/llm/models/existing", R"({"max_tokens":"many"})", 400, nullptr},
      {"legacy exemption", "PUT", "/llm/models/legacy-audio",
       R"({"category":"audio","capabilities":["audio_output"],"max_tokens":10,"routing_method":"direct"})", 200,
       nullptr},
      {"edit missing", "PUT", "/llm/models/nope", R"({"capabilities":["chat"],"max_tokens":10})", 400, "模型不存在"},
  };
  // Does not stop at a failing case; the label in the output says which one it was.
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body;
    if (c.message) {
      EXPECT_EQ(a.JSON()["message"], c.message) << c.label;
    }
  }
  // What the successful ones stored.
  EXPECT_EQ(Plain("ok-newapi")->routing_method, "newapi");
  // No method was sent for this model; "direct" was inferred from its api_base.
  EXPECT_EQ(Plain("ok-openai")->routing_method, "direct");
  EXPECT_TRUE(Plain("ok-openai")->is_custom);
  // The method was inferred during the edit, replacing the "direct" that Add had stored.
  EXPECT_EQ(Plain("existing")->routing_method, "newapi");
  EXPECT_EQ(Plain("existing")->max_tokens, 100000);
  // The exempted edit did write its category, although a normal edit refuses "audio".
  EXPECT_EQ(Plain("legacy-audio")->category, "audio");
  // The refused creates of this table that got past binding all used this name, so one lookup
  // shows that none of them left a row.
  EXPECT_FALSE(Plain("a").has_value());
}

TEST_F(ModelEndpointsTest, CreateFillsProviderAndCategoryEditDoesNot) {
  Build(true, true);
  // Pairs a capability list with the category that create should derive from it. No case sends a
  // category or a provider.
  struct Case {
    const char* caps;
    const char* category;
  } cases[] = {{R"(["chat","function_calling","vision"])", "multimodal"},
               {R"(["chat","function_calling","embedding"])", "embedding"},
               {R"(["chat","function_calling"])", "llm"}};
  int i = 0;
  // Names are m0, m1 and m2, and each key is "sk-" plus the name, so a key stored with the wrong
  // row would be noticed.
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(i++);
    auto a = Call("POST", "/llm/models",
                  R"({"name":")" + name + R"(","capabilities":)" + c.caps +
                      R"(,"max_tokens":100,"api_base":"http://127.0.0.1:8080/v1","api_key":"sk-)" + name + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["data"],
              Json::parse(R"({"name":")" + name + R"(","provider":"openai","is_custom":true,"routing_method":"direct"})"));
    auto e = Plain(name);
    EXPECT_EQ(e->category, c.category);
    EXPECT_EQ(e->provider, "openai");
    EXPECT_TRUE(e->enabled);
    // A created model is enabled at once but does not become the default.
    EXPECT_FALSE(e->is_default);
    EXPECT_EQ(e->api_key, "sk-" + name);
  }
  // Edit: no provider stays empty, no category stays empty, the key is kept
  // (also when the plain key cannot be read) or replaced.
  const std::string edit = R"({"capabilities":["chat"],"max_tokens":50,"routing_method":"direct")";
  // The shared text leaves out its closing brace, so that the last call can add an api_key before
  // closing it.
  auto a = Call("PUT", "/llm/models/m0", edit + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"name":"m0","provider":"","updated":true,"routing_method":"direct"})"));
  // Create had filled in "openai" for this row. The edit overwrites it with the empty value from
  // the body, and the category likewise.
  EXPECT_EQ(Plain("m0")->provider, "");
  EXPECT_EQ(Plain("m0")->category, "");
  // The body had no key, so the handler fetched the plain one and handed it back to Update.
  EXPECT_EQ(Plain("m0")->api_key, "sk-m0");
  // Stays on for the rest of the test, so the next two edits work without the plain key.
  store_->fail_get_for_provider = true;
  ASSERT_EQ(Call("PUT", "/llm/models/m0", edit + "}").status, 200);
  EXPECT_EQ(Plain("m0")->api_key, "sk-m0");
  // A key in the body is used directly, so this edit succeeds although the stored one cannot be
  // read.
  ASSERT_EQ(Call("PUT", "/llm/models/m0", edit + R"(,"api_key":"sk-new"})").status, 200);
  EXPECT_EQ(Plain("m0")->api_key, "sk-new");
}

TEST_F(ModelEndpointsTest, ConcurrentCreatesOfOneNameLeaveOneRow) {
  Build(true, true);
  // Names the routing method, so inference plays no part and only the name can cause a refusal.
  const std::string body =
      R"({"name":"twin","capabilities":["chat","function_calling"],"max_tokens":10,"routing_method":"direct"})";
  // Each thread writes its own answer, and both are read only after the joins, so no lock is
  // needed.
  net::testing::Answer a1, a2;
  std::thread t1([&] { a1 = Call("POST", "/llm/models", body); });
  std::thread t2([&] { a2 = Call("POST", "/llm/models", body); });
  t1.join();
  t2.join();
  // Which request wins is not fixed, hence a multiset. The loser may be stopped by the lookup or
  // by the store's Create; both give 400.
  std::multiset<int> statuses{a1.status, a2.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400}));
  // The answers alone would not reveal a second row, so the table itself is counted.
  auto all = real_->List(Context());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(ModelRulesTest, OutputLimitsAndCategories) {
  EXPECT_EQ(ProviderOutputLimit("anthropic"), 131072);
  // The provider name is not folded to lower case, so "OpenAI" counts as unknown and gets 8192
  // where "openai" would get 65536.
  EXPECT_EQ(ProviderOutputLimit("OpenAI"), 8192);  // exact
  EXPECT_TRUE(isNonChatCategory("reranker"));
  // The category is compared exactly as well, so a capital letter is enough to be treated as not
  // on the list.
  EXPECT_FALSE(isNonChatCategory("Audio"));
  // A stopping capability decides over one remembered before it.
  EXPECT_EQ(inferCategoryFromCaps({"vision", "audio_input"}), "audio");
  EXPECT_EQ(inferCategoryFromCaps({"embedding", "video_input"}), "multimodal");
  // Items are joined by a blank without quotes, the form used in the peak mapping refusal.
  EXPECT_EQ(GoList({"a", "b"}), "[a b]");
}

}  // namespace
}  // namespace tovarin::llm::handler
