/*
 * Runs the default-model check against a registry store on a test database, with a scripted router
 * and a clock that does not wait. A test scripts the models' answers, runs the check, and compares
 * the returned name with the registry's default, the remembered origin and the process-wide
 * default. The router also records the order of the calls, which shows what was probed and what
 * was skipped. Wrapper stores around the same database hide the memory of a replaced default or
 * make a write fail. Since the direct default belongs to the process, the fixture clears it before
 * and after each test.
 */
#include "llm/handler/default_model_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/channel.hpp"
#include "common/env.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

// Sleeps return at once and are remembered.
class RecordingClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() override { return SteadyTime{}; }
  // True means the context has ended, so the probe goes on to its second attempt as long as the
  // context is live.
  bool Sleep(const Context& ctx, Duration d) override {
    slept.push_back(d);
    return ctx.Done();
  }
  std::vector<Duration> slept;
};

// Answers each model by a script of its attempts; refreshing the route map
// can change what a model answers.
class ScriptedRouter final : public ModelRouter, public RouteMapRefresher {
 public:
  using Answer = std::function<Result<ChatResponse>(int attempt)>;
  // A model with no entry here is down: Chat fails for it. Erasing an entry is how a test takes a
  // model down again.
  std::map<std::string, Answer> chat;
  std::map<std::string, std::vector<StreamChunk>> streams;
  // Called in the middle of a chat call, before the answer is looked up, so a test can change the
  // registry while a probe is under way.
  std::function<void(const std::string& model)> on_chat;
  std::vector<std::string> calls;  // model names, in order ("~name" for streams)
  std::vector<ChatRequest> requests;
  int refreshes = 0;

  Result<ChatResponse> Chat(const Context&, const ChatRequest& req) override {
    // Attempts count from 1 and run on for the router's lifetime; clearing calls does not reset
    // them.
    const int attempt = ++attempts_[req.model];
    calls.push_back(req.model);
    requests.push_back(req);
    if (on_chat) on_chat(req.model);
    auto it = chat.find(req.model);
    if (it == chat.end()) return Fail(Error::New("model " + req.model + " is down"));
    return it->second(attempt);
  }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest& req) override {
    calls.push_back("~" + req.model);
    // The pieces are queued before the reader starts and the channel is then closed, so a script
    // has to fit in the 16 slots; a model without a script yields a stream that closes at once.
    auto ch = MakeChannel<StreamChunk>(16);
    for (const auto& p : streams[req.model]) ch->TrySend(p);
    ch->Close();
    return StreamReceiver(ch);
  }
  void RefreshRouteMap() override { ++refreshes; }
  Status AddModel(const Context&, const ModelDef&) override { return Ok(); }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override { return std::vector<ModelInfo>{}; }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const ModelDef&) override { return Ok(); }

 private:
  std::map<std::string, int> attempts_;
};

Result<ChatResponse> Says(std::string text) {
  ChatResponse r;
  r.content = std::move(text);
  return r;
}
ScriptedRouter::Answer Alive() {
  return [](int) { return Says("pong"); };
}

// The registry store without the remembered-previous-default capability,
// and with a switch that makes SetDefault fail.
class PlainStore : public ModelRegistryStore {
 public:
  // Forwards to the wrapped store. As the class does not derive from defaultFallbackStore, the
  // check's dynamic_cast gives null, whatever the inner store can do.
  explicit PlainStore(std::shared_ptr<ModelRegistryStore> inner) : inner_(std::move(inner)) {}
  bool fail_set_default = false;
  Status Create(const Context& ctx, const ModelRegistryEntry& e) override { return inner_->Create(ctx, e); }
  Status Delete(const Context& ctx, const std::string& n) override { return inner_->Delete(ctx, n); }
  Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& n) override {
    return inner_->Get(ctx, n);
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& ctx) override { return inner_->GetDefault(ctx); }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context& ctx, const std::string& n) override {
    return inner_->GetForProvider(ctx, n);
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context& ctx) override { return inner_->List(ctx); }
  Status SetDefault(const Context& ctx, const std::string& n) override {
    // Fails before touching the database, so the stored default stays as it was.
    if (fail_set_default) return Fail(Error::New("database is locked"));
    return inner_->SetDefault(ctx, n);
  }
  Status Update(const Context& ctx, const ModelRegistryEntry& e) override { return inner_->Update(ctx, e); }

 private:
  std::shared_ptr<ModelRegistryStore> inner_;
};

// The same, keeping the marks of the real store.
class MarkingStore final : public PlainStore, public defaultFallbackStore {
 public:
  // Base classes are initialised first, so PlainStore copies the pointer before marks_ takes it
  // over by move; both refer to the same adapter.
  explicit MarkingStore(std::shared_ptr<modelRegistryAdapter> inner) : PlainStore(inner), marks_(std::move(inner)) {}
  Status ClearDefaultFallback(const Context& ctx) override { return marks_->ClearDefaultFallback(ctx); }
  Result<std::string> GetDefaultFallback(const Context& ctx) override { return marks_->GetDefaultFallback(ctx); }
  // Goes straight to the adapter, so fail_set_default does not affect it; that switch blocks the
  // plain write that the restore uses.
  Status SetDefaultWithFallback(const Context& ctx, const std::string& n, const std::string& from) override {
    return marks_->SetDefaultWithFallback(ctx, n, from);
  }

 private:
  std::shared_ptr<modelRegistryAdapter> marks_;
};

class DefaultCheckTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // Unset, so a value from the surrounding environment cannot switch on the stream probe and add
    // calls.
    env_.Set("TOVARIN_PROBE_STREAM", std::nullopt);
    auto repo = repository::NewModelRegistryRepository(db_, {});
    repo->SetCrypto(*crypto::NewAPIKeyCrypto("default-check-test-key"));
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    store_ = NewModelRegistryAdapter(repo);
    log_ = logging::NewCaptureLogger(logs_);
    agent::SetDirectDefaultModel("");
  }
  void TearDown() override {
    agent::SetDirectDefaultModel("");
    DBFixture::TearDown();
  }

  // Enabled chat models, in id order.
  void Add(const std::string& name, const std::string& route, std::vector<std::string> caps = {"chat"},
           std::string category = "llm") {
    ModelRegistryEntry e{.name = name, .provider = "openai", .enabled = true, .category = std::move(category),
                         .capabilities = std::move(caps), .routing_method = route};
    ASSERT_TRUE(store_->Create(Context(), e));
  }
  std::string DefaultName() {
    auto d = store_->GetDefault(Context());
    return d && *d ? (*d)->name : "";
  }
  std::string Mark() { return *store_->GetDefaultFallback(Context()); }
  std::string Check(const std::string& prefer, ModelRegistryStore* store = nullptr) {
    // The recording clock replaces the real 800 ms pause, and a null store means the fixture's
    // own, which remembers marks.
    return EnsureDefaultModelUsable(Context(), &router_, store ? store : store_.get(), log_, prefer,
                                    {.clock = clock_});
  }

  ScopedEnv env_;
  std::shared_ptr<modelRegistryAdapter> store_;
  ScriptedRouter router_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_;
};

TEST_F(DefaultCheckTest, ThePreferredModelIsProbedThroughTheRouter) {
  // Nothing to check.
  EXPECT_EQ(Check(""), "");
  EXPECT_TRUE(router_.calls.empty());
  EXPECT_TRUE(logs_->Lines().empty());

  Add("flash", "newapi");
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  // Blank content cut by the length limit still counts as an answer.
  router_.chat["flash"] = [](int) {
    ChatResponse r;
    r.content = "  ";
    r.finish_reason = "length";
    return Result<ChatResponse>(r);
  };
  EXPECT_EQ(Check("flash"), "flash");
  // One request shows that the length case passed at the first attempt, with no retry.
  ASSERT_EQ(router_.requests.size(), 1u);
  const ChatRequest& req = router_.requests[0];
  EXPECT_EQ(req.max_tokens, 64);
  EXPECT_EQ(req.tool_choice, "auto");
  EXPECT_EQ(req.source, "system:model_probe");
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.tools[0].function.name, "probe_ping");
  EXPECT_EQ(req.messages[0].content, modelProbePayload());
  EXPECT_TRUE(modelProbePayload().ends_with("\n\n请立即调用 probe_ping 工具，参数 value 固定填 \"probe\"。"));
  EXPECT_EQ(logs_->Find({"默认模型探活通过"}).size(), 1u);

  // Answers only once its route was refreshed: the second attempt, 800 ms later.
  router_.chat["flash"] = [this](int) {
    // The first attempt sees no refresh and gets empty text, which fails; the probe then refreshes
    // the routes, and the second attempt gets "pong".
    if (router_.refreshes == 0) return Result<ChatResponse>(Says(""));
    return Says("pong");
  };
  router_.calls.clear();
  EXPECT_EQ(Check("flash"), "flash");
  EXPECT_EQ(router_.calls, (std::vector<std::string>{"flash", "flash"}));
  EXPECT_EQ(router_.refreshes, 1);
  EXPECT_EQ(clock_->slept, std::vector<Duration>{std::chrono::milliseconds(800)});
  EXPECT_EQ(DefaultName(), "flash");
}

TEST_F(DefaultCheckTest, TheStreamProbeRunsOnlyWhenSwitchedOnExactly) {
  router_.chat["m"] = Alive();
  // Blank text is no content, so this stream produces nothing although it ends properly.
  router_.streams["m"] = {StreamChunk{.content = " \n "}, StreamChunk{.done = true}};
  // The switch needs the exact word "true": with "1" the chat call suffices and no "~m" appears.
  env_.Set("TOVARIN_PROBE_STREAM", "1");
  EXPECT_TRUE(probeModel(Context(), &router_, "m", {.clock = clock_}));
  EXPECT_EQ(router_.calls, std::vector<std::string>{"m"});

  env_.Set("TOVARIN_PROBE_STREAM", "true");
  router_.calls.clear();
  auto once = probeModelOnce(Context(), &router_, "m");
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(),
            "model probe: m 流式不可用（两次均失败）: 流式探活零产出（Done 时无 content）");
  // One chat call, then two stream attempts, since a failed stream is tried once more before the
  // model is given up.
  EXPECT_EQ(router_.calls, (std::vector<std::string>{"m", "~m", "~m"}));

  struct Case {
    std::vector<StreamChunk> pieces;
    std::string want;  // "" passes
  };
  // The second case ends by the channel closing with no done piece and passes on its content; the
  // last has content too, but the error in between fails it when done arrives.
  const Case cases[] = {
      {{StreamChunk{.content = "在线"}, StreamChunk{.done = true}}, ""},
      {{StreamChunk{.content = "在"}}, ""},
      {{}, "流式探活零产出（通道关闭前无 content）"},
      {{StreamChunk{.content = "在"}, StreamChunk{.error = Error::New("reset")}, StreamChunk{.done = true}},
       "流式探活中断: reset"},
  };
  for (const auto& c : cases) {
    // Calling the stream probe directly leaves out its repetition, so each case shows the outcome
    // of one attempt.
    router_.streams["s"] = c.pieces;
    auto st = probeModelStream(Context(), &router_, "s");
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

TEST_F(DefaultCheckTest, ADeadDefaultMovesToTheFirstAnsweringModelOfItsRoute) {
  Add("flash", "newapi");
  Add("local-a", "local");
  Add("vision", "newapi", {"chat"}, "multimodal");
  Add("pro", "newapi");
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  // Everything but flash answers, so what keeps local-a and vision out is the choice of candidates
  // and not a failed probe.
  router_.chat["local-a"] = Alive();
  router_.chat["vision"] = Alive();
  router_.chat["pro"] = Alive();

  EXPECT_EQ(Check("flash"), "pro");
  EXPECT_EQ(DefaultName(), "pro");
  EXPECT_EQ(Mark(), "flash");
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "pro");
  // local-a is another route and vision no chat candidate: neither was probed.
  EXPECT_EQ(router_.calls, (std::vector<std::string>{"flash", "flash", "pro"}));
  EXPECT_EQ(logs_->Find({"降级候选跨路由档，跳过（只在同一故障域内降级）", "local-a"}).size(), 1u);
  EXPECT_EQ(logs_->Find({"R11-FIX-02: 默认模型探活失败，已自动降级", "\"from\":\"flash\"", "\"to\":\"pro\"",
                         "probe_failed"})
                .size(),
            1u);

  // The next run finds flash answering again: it is put back.
  router_.chat["flash"] = Alive();
  // The mark left by the downgrade makes the check probe flash before pro, and success there ends
  // the run.
  EXPECT_EQ(Check("pro"), "flash");
  EXPECT_EQ(DefaultName(), "flash");
  EXPECT_EQ(Mark(), "");
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "flash");
  EXPECT_EQ(logs_->Find({"BUG-06R: 原首选模型恢复可用，默认模型已回滚"}).size(), 1u);
}

TEST_F(DefaultCheckTest, CandidatesWithoutARouteAndFailingWrites) {
  Add("flash", "newapi");
  Add("bare", "");
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  router_.chat["bare"] = Alive();
  EXPECT_EQ(Check("flash"), "bare");  // no route is never "another route"

  // A restore whose write fails changes nothing.
  ASSERT_TRUE(store_->SetDefaultWithFallback(Context(), "bare", "flash"));
  router_.chat["flash"] = Alive();
  PlainStore failing(store_);
  failing.fail_set_default = true;
  // Without the capability the mark is not even read: no restore at all.
  router_.calls.clear();
  EXPECT_EQ(Check("bare", &failing), "bare");
  EXPECT_EQ(router_.calls, std::vector<std::string>{"bare"});

  // With it, the failing restore keeps the current default.
  MarkingStore restore(store_);
  restore.fail_set_default = true;
  // flash passes its probe, but the write back fails, so the run stops with bare and does not
  // probe it.
  EXPECT_EQ(Check("bare", &restore), "bare");
  EXPECT_EQ(DefaultName(), "bare");
  // The mark must survive the failed write; clearing it would lose the record of which model to
  // restore.
  EXPECT_EQ(Mark(), "flash");
  EXPECT_EQ(logs_->Find({"BUG-06R: 原首选已恢复但回滚落库失败，维持当前默认"}).size(), 1u);
}

TEST_F(DefaultCheckTest, AStoreWithoutMarksStillDowngradesButCannotRestore) {
  Add("flash", "newapi");
  Add("pro", "newapi");
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  router_.chat["pro"] = Alive();
  PlainStore plain(store_);
  EXPECT_EQ(Check("flash", &plain), "pro");
  EXPECT_EQ(DefaultName(), "pro");
  // No mark is written through this store, which is why the next check stays with pro although
  // flash answers again.
  EXPECT_EQ(Mark(), "");
  router_.chat["flash"] = Alive();
  EXPECT_EQ(Check("pro", &plain), "pro");

  // A failing write still switches the process to the candidate.
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  router_.chat.erase("flash");
  plain.fail_set_default = true;
  EXPECT_EQ(Check("flash", &plain), "pro");
  // The registry and the process part ways here: the stored default stays flash, while the direct
  // default of this process becomes pro.
  EXPECT_EQ(DefaultName(), "flash");
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "pro");
  EXPECT_EQ(logs_->Find({"R11-FIX-02: 降级落库失败（运行时降级仍生效）"}).size(), 1u);
}

TEST_F(DefaultCheckTest, AChoiceMadeWhileTheCheckProbesStays) {
  Add("flash", "newapi");
  Add("pro", "newapi");
  Add("mine", "newapi");
  ASSERT_TRUE(store_->SetDefault(Context(), "flash"));
  router_.chat["pro"] = Alive();
  // While pro is being probed the user makes "mine" the default.
  router_.on_chat = [this](const std::string& model) {
    if (model == "pro") {
      // ASSERT_TRUE returns from the enclosing function without a value, which works here since
      // the lambda returns void.
      ASSERT_TRUE(store_->SetDefault(Context(), "mine"));
      agent::SetDirectDefaultModel("mine");
    }
  };
  // pro passes its probe, yet the second look at the registry finds mine instead of flash, and
  // that name is returned before any write.
  EXPECT_EQ(Check("flash"), "mine");
  EXPECT_EQ(DefaultName(), "mine");
  // An empty mark confirms that no downgrade was recorded over the user's choice.
  EXPECT_EQ(Mark(), "");
  EXPECT_EQ(agent::detail::getDirectDefaultModel(), "mine");
}

TEST(ChatCandidate, OnlyEnabledChatModels) {
  struct Case {
    std::string name;
    ModelRegistryEntry e;
    bool want;
  };
  // The entries after the first break one condition each, so a failure points to the rule
  // concerned.
  const Case cases[] = {
      {"chat", {.enabled = true, .category = "llm", .capabilities = {"chat", "stream"}}, true},
      {"disabled", {.enabled = false, .category = "llm", .capabilities = {"chat"}}, false},
      {"no chat", {.enabled = true, .category = "llm", .capabilities = {"stream"}}, false},
      {"embedding too", {.enabled = true, .category = "llm", .capabilities = {"chat", "embedding"}}, false},
      {"multimodal", {.enabled = true, .category = "multimodal", .capabilities = {"chat"}}, false},
      {"Chat is not chat", {.enabled = true, .category = "llm", .capabilities = {"Chat"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isChatCandidate(c.e), c.want) << c.name;
}

}  // namespace
}  // namespace tovarin::llm::handler
