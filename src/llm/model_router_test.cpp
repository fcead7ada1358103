/*
 * Tests the provider pool's circuit breaker and the model router with scripted providers, an
 * in-memory registry and a usage recorder in place of real back ends. The pool tests drive Allow,
 * ReleaseTrial and the Record calls by hand; the router tests reach the same breaker through Chat
 * and ChatStream. Breaker state depends on failures recorded and on a fake clock, so a test
 * changes it by recording failures and advancing that clock, never by waiting. Scripts and
 * registry rows are plain members without a lock, so they have to be set before the call that
 * reads them.
 */
#include "llm/model_router.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <atomic>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/adapter_http.hpp"
#include "llm/estimator.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;

// A provider whose answers are scripted per call.
class ScriptedProvider final : public Provider {
 public:
  using ChatFn = std::function<Result<ChatResponse>(const Context&, const ChatRequest&)>;
  using StreamFn = std::function<Result<StreamReceiver>(const Context&, const ChatRequest&)>;
  explicit ScriptedProvider(std::string name) : name_(std::move(name)) {}
  // The request is stored before the script runs, so calls counts failed attempts too. Tests use
  // that to tell a provider that was skipped from one that was tried and failed.
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
    calls.push_back(req);
    if (chat) return chat(ctx, req);
    // The default answer uses 3 + 2 tokens, which is where the total of 5 in the router's usage
    // record comes from.
    return ChatResponse{.content = "hi from " + name_, .input_tokens = 3, .output_tokens = 2};
  }
  // Unlike Chat this has no default answer: stream must be set first, since calling an empty
  // std::function throws.
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override {
    calls.push_back(req);
    return stream(ctx, req);
  }
  Status HealthCheck(const Context&) override { return Ok(); }
  std::vector<std::string> SupportedModels() override { return {}; }
  ProviderType Type() override { return name_; }

  ChatFn chat;
  StreamFn stream;
  std::vector<ChatRequest> calls;

 private:
  std::string name_;
};

// Builds a stream that is complete before anyone reads it. The channel has room for every piece
// and one more, so the sends need no reader: two pieces get a capacity of 3, and an empty list
// still gets 1.
StreamReceiver Pieces(std::vector<StreamChunk> pieces) {
  auto ch = MakeChannel<StreamChunk>(pieces.size() + 1);
  for (auto& p : pieces) ch->Send(std::move(p));
  // Closing marks the end even when no piece is marked done, as in the case that stops after a
  // usage-only piece.
  ch->Close();
  return StreamReceiver(ch);
}

// An error ends a stream, so the piece is marked done as well. The optional usage lets a test fail
// a stream that has already reported its tokens.
StreamChunk ErrorPiece(std::string text, std::optional<TokenUsageInfo> usage = std::nullopt) {
  StreamChunk c;
  c.done = true;
  c.error = Error::New(std::move(text));
  c.token_usage = usage;
  return c;
}

class RecordingTracker final : public TokenTracker {
 public:
  // Record and All take the same lock, so a record may arrive from another thread while the test
  // reads. All hands out a copy that stays valid after the lock is gone.
  void Record(const Context&, TokenRecord r) override {
    std::lock_guard lk(mu);
    records.push_back(std::move(r));
  }
  std::vector<TokenRecord> All() {
    std::lock_guard lk(mu);
    return records;
  }
  std::mutex mu;
  std::vector<TokenRecord> records;
};

class MemoryRegistry final : public ModelRegistryStore {
 public:
  Status Create(const Context&, const ModelRegistryEntry& e) override {
    rows.push_back(e);
    return Ok();
  }
  // Deleting a name that is not there is still a success.
  Status Delete(const Context&, const std::string& name) override {
    std::erase_if(rows, [&](const auto& r) { return r.name == name; });
    return Ok();
  }
  // Get marks a stored key with "enc:", while GetForProvider and List return it as it was stored.
  // A candidate or call that shows "enc:k1" instead of "k1" therefore took its key from the wrong
  // lookup.
  Result<std::optional<ModelRegistryEntry>> Get(const Context&, const std::string& name) override {
    for (const auto& r : rows) {
      if (r.name == name) {
        auto stored = r;
        stored.api_key = stored.api_key.empty() ? "" : "enc:" + stored.api_key;
        return stored;
      }
    }
    // A missing row is a success holding an empty optional, so callers have to check the result
    // and the optional separately.
    return std::optional<ModelRegistryEntry>();
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context&) override {
    return std::optional<ModelRegistryEntry>();
  }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context&, const std::string& name) override {
    for (const auto& r : rows) {
      if (r.name == name) return r;
    }
    return std::optional<ModelRegistryEntry>();
  }
  // Rows keep their insertion order, which is the registry order that the tie rule for equally
  // large models refers to.
  Result<std::vector<ModelRegistryEntry>> List(const Context&) override { return rows; }
  Status SetDefault(const Context&, const std::string&) override { return Ok(); }
  // The row is replaced as a whole, not merged, and an unknown name changes nothing yet reports
  // success.
  Status Update(const Context&, const ModelRegistryEntry& e) override {
    for (auto& r : rows) {
      if (r.name == e.name) r = e;
    }
    return Ok();
  }
  std::vector<ModelRegistryEntry> rows;
};

// The defaults give an enabled row without key or base, so a test spells out only what its case
// depends on.
ModelRegistryEntry Row(std::string name, std::string provider, bool enabled = true, std::string key = "",
                       std::string base = "", int max_tokens = 4096) {
  ModelRegistryEntry e;
  e.name = std::move(name);
  e.provider = std::move(provider);
  e.enabled = enabled;
  e.api_key = std::move(key);
  e.api_base = std::move(base);
  e.max_tokens = max_tokens;
  return e;
}

ChatRequest Ask(std::string model = "m1") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {{.role = "user", .content = "hello"}};
  return r;
}

// ---- the breaker --------------------------------------------------------------------

TEST(ProviderPool, BreakerOpensHalfOpensAndClosesOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto p = std::make_shared<ScriptedProvider>("a");
  auto pool = NewProviderPool({p}, DefaultCircuitBreakerConfig(), clock);

  // The default threshold is five failures in a row. Four, a success and four more leave the count
  // at 4, not 8, so the provider is still healthy and the very next failure opens the breaker.
  for (int i = 0; i < 4; ++i) pool->RecordFailure("a");
  pool->RecordSuccess("a");  // a success starts the run again
  for (int i = 0; i < 4; ++i) pool->RecordFailure("a");
  EXPECT_EQ(pool->GetHealthy("a"), kProviderHealthy);
  pool->RecordFailure("a");
  EXPECT_EQ(pool->GetHealthy("a"), kProviderUnhealthy);
  EXPECT_FALSE(pool->Allow("a"));

  // The open time is 30s from the moment of opening. At 20 + 9 = 29s calls are still refused, and
  // one second later the state is degraded. Had the failure at 20s renewed it, the breaker would
  // stay open until 50s.
  clock->Advance(20s);
  pool->RecordFailure("a");  // does not renew the open time
  clock->Advance(9s);
  EXPECT_FALSE(pool->Allow("a"));
  clock->Advance(1s);
  EXPECT_EQ(pool->GetHealthy("a"), kProviderDegraded);

  EXPECT_TRUE(pool->Allow("a"));
  EXPECT_TRUE(pool->Allow("a"));
  // Half-open admits three trials at a time. The third admission is kept because ReleaseTrial
  // needs the very admission that took the slot; once it is returned, one more call gets in.
  const Admission third = pool->Allow("a");
  EXPECT_TRUE(third);
  EXPECT_FALSE(pool->Allow("a"));
  pool->ReleaseTrial("a", third);  // an outcome that says nothing of the provider
  EXPECT_TRUE(pool->Allow("a"));

  // Closing takes three successes during the trial period: after two the provider still reads
  // degraded.
  pool->RecordSuccess("a");
  pool->RecordSuccess("a");
  EXPECT_EQ(pool->GetHealthy("a"), kProviderDegraded);
  pool->RecordSuccess("a");
  EXPECT_EQ(pool->GetHealthy("a"), kProviderHealthy);

  for (int i = 0; i < 5; ++i) pool->RecordFailure("a");
  clock->Advance(30s);
  EXPECT_TRUE(pool->Allow("a"));
  pool->RecordFailure("a");  // one failure on trial reopens for a fresh open time
  EXPECT_EQ(pool->GetHealthy("a"), kProviderUnhealthy);
  // The wait is split into 29s and 1s to show that the reopened breaker serves the full 30s again,
  // counted from the failed trial.
  clock->Advance(29s);
  EXPECT_EQ(pool->GetHealthy("a"), kProviderUnhealthy);
  clock->Advance(1s);
  EXPECT_EQ(pool->GetHealthy("a"), kProviderDegraded);
}

// Only a call that took a trial slot gives one back, and only to the
// half-open period it took it from.
TEST(ProviderPool, TrialSlotsGoBackOnlyToWhoTookThem) {
  auto clock = std::make_shared<FakeClock>();
  auto pool = NewProviderPool({std::make_shared<ScriptedProvider>("a")}, DefaultCircuitBreakerConfig(), clock);
  // This admission is granted but holds no trial slot, because the breaker was closed when it was
  // given.
  const Admission early = pool->Allow("a");  // admitted while closed
  ASSERT_TRUE(early);
  for (int i = 0; i < 5; ++i) pool->RecordFailure("a");
  clock->Advance(31s);
  std::vector<Admission> trials;
  // Takes all three slots of the first half-open period, so the refusal that follows can change
  // only if some release frees one.
  for (int i = 0; i < 3; ++i) trials.push_back(pool->Allow("a"));
  for (const auto& t : trials) EXPECT_TRUE(t);
  EXPECT_FALSE(pool->Allow("a"));
  pool->ReleaseTrial("a", early);  // the early call ends uncounted
  EXPECT_FALSE(pool->Allow("a")) << "a slot the call never took was handed out";

  // A trial of an earlier half-open period gives nothing back to a later one.
  pool->RecordFailure("a");
  // The failure above reopened the breaker, so after 30s a second half-open period starts with
  // three slots of its own.
  clock->Advance(30s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool->Allow("a"));
  // trials[0] did hold a slot, but in the first period. If release merely lowered a counter, the
  // next Allow would let in a fourth trial.
  pool->ReleaseTrial("a", trials[0]);
  EXPECT_FALSE(pool->Allow("a"));
}

// A provider whose probe waits until the probe's context ends.
class HangingProbe final : public Provider {
 public:
  Result<ChatResponse> Chat(const Context&, const ChatRequest&) override { return ChatResponse{}; }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest&) override { return Fail("no"); }
  // Reports its start through probing and its end through ended, and returns only once its context
  // is done. Only a cancelled context can therefore finish this probe.
  Status HealthCheck(const Context& ctx) override {
    probing = true;
    while (!ctx.Done()) ctx.WaitFor(std::chrono::hours(1));
    ended = true;
    return Fail(ctx.Err());
  }
  std::vector<std::string> SupportedModels() override { return {}; }
  ProviderType Type() override { return "hang"; }
  // Both flags are atomic because the probe loop writes them while the test's thread reads them.
  std::atomic<bool> probing{false};
  std::atomic<bool> ended{false};
};

// The probe loop runs under its task group: the stop ends a probe in
// flight, even one started with a context nobody cancels.
TEST(ProviderPool, StopEndsAProbeInFlight) {
  auto clock = std::make_shared<FakeClock>();
  auto p = std::make_shared<HangingProbe>();
  auto pool = NewProviderPool({p}, DefaultCircuitBreakerConfig(), clock);
  pool->StartHealthCheck(Context::Background());
  // The loop must already be asleep on the fake clock before time moves. Advancing earlier could
  // pass unnoticed by a loop that has not begun its wait, and the probe would not start.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(DefaultHealthCheckInterval);
  while (!p->probing) std::this_thread::yield();
  pool->Stop();
  // Checked straight after Stop with no waiting, so Stop has to cancel the probe and also wait
  // until it has returned.
  EXPECT_TRUE(p->ended);
}

TEST(ProviderPool, SettingsNamesAndUnknownProviders) {
  struct Case {
    CircuitBreakerConfig in;
    CircuitBreakerConfig want;
  };
  // One field of zero or less discards the whole configuration, not just that field: {0, 3, 3,
  // 10s} becomes {5, 3, 3, 30s}, losing its valid 10s as well. The last row has only positive
  // values and is kept as given.
  const Case cases[] = {
      {{0, 3, 3, 10s}, {5, 3, 3, 30s}}, {{5, 0, 3, 10s}, {5, 3, 3, 30s}}, {{5, 3, -1, 10s}, {5, 3, 3, 30s}},
      {{5, 3, 3, 0s}, {5, 3, 3, 30s}},  {{2, 1, 1, 5s}, {2, 1, 1, 5s}},
  };
  for (const auto& c : cases) {
    auto pool = NewProviderPool({}, c.in);
    EXPECT_EQ(pool->config().FailureThreshold, c.want.FailureThreshold);
    EXPECT_EQ(pool->config().SuccessThreshold, c.want.SuccessThreshold);
    EXPECT_EQ(pool->config().HalfOpenMaxCalls, c.want.HalfOpenMaxCalls);
    EXPECT_EQ(pool->config().OpenTimeout, c.want.OpenTimeout);
  }
  auto first = std::make_shared<ScriptedProvider>("same");
  auto second = std::make_shared<ScriptedProvider>("same");
  auto pool = NewProviderPool({first, second}, {});
  // Providers are keyed by their type name, and of two with the same name the first stays.
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->provider("same"), first);
  // A name the pool does not know reads as unhealthy and is refused, rather than raising an error.
  EXPECT_EQ(pool->GetHealthy("nobody"), kProviderUnhealthy);
  EXPECT_FALSE(pool->Allow("nobody"));
  // A second Stop has to be harmless, and a stopped pool cannot be started again.
  pool->Stop();
  pool->Stop();
  pool->StartHealthCheck(Context::Background());  // after Stop: nothing starts
}

// ---- the router ------------------------------------------------------------------------

struct RouterFixture {
  // Members are initialised in the order they are declared: the pool needs the clock and both
  // providers, and the router needs the pool, so the order must stay. Listing a before b makes a
  // the primary provider. The registry is built but not attached; a test that wants it calls
  // SetRegistry.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedProvider> a = std::make_shared<ScriptedProvider>("a");
  std::shared_ptr<ScriptedProvider> b = std::make_shared<ScriptedProvider>("b");
  std::shared_ptr<providerPool> pool = NewProviderPool({a, b}, DefaultCircuitBreakerConfig(), clock);
  std::shared_ptr<modelRouter> router = NewModelRouter({a, b}, pool, std::make_shared<tokenEstimator>());
  std::shared_ptr<MemoryRegistry> reg = std::make_shared<MemoryRegistry>();
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
  RouterFixture() { router->SetTokenTracker(tracker); }
  // Five failures are the default threshold, so this opens a breaker that is closed at the start.
  void Open(const std::string& name) {
    for (int i = 0; i < 5; ++i) pool->RecordFailure(name);
  }
};

TEST(ModelRouter, CandidatesFollowTheRegistry) {
  struct Case {
    const char* name;
    std::vector<ModelRegistryEntry> rows;
    bool with_registry;
    std::string model;
    std::vector<std::string> want;  // "provider/model/key/base"
  };
  // The last case picks per provider. For a, big1 and big2 tie at 8000 and big1 comes first; for
  // b, the larger model with 9000 is disabled, so bm with 50 is taken. An enabled row whose
  // provider is not registered can be used only if it brings its own base.
  const Case cases[] = {
      {"own key and base replace the caller's",
       {Row("m1", "b", true, "k1", "http://m1")},
       true,
       "m1",
       {"b/m1/k1/http://m1"}},
      {"unregistered provider with a base rides the first chain provider",
       {Row("m1", "elsewhere", true, "k1", "http://own")},
       true,
       "m1",
       {"a/m1/k1/http://own"}},
      {"unregistered provider without a base", {Row("m1", "elsewhere", true, "k1")}, true, "m1", {}},
      {"unknown to the registry", {}, true, "m1", {}},
      {"no registry: every provider in order", {}, false, "m1", {"a/m1//", "b/m1//"}},
      {"no registry and no model", {}, false, "", {}},
      {"no model: the largest fitting model per provider, ties in registry order",
       {Row("small", "a", true, "", "", 100), Row("big1", "a", true, "ka", "", 8000),
        Row("big2", "a", true, "", "", 8000), Row("off", "b", false, "", "", 9000),
        Row("bm", "b", true, "", "http://b", 50)},
       true,
       "",
       {"a/big1/ka/", "b/bm//http://b"}},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    f.reg->rows = c.rows;
    // No registry and an empty registry are different: without one every provider is a candidate
    // for the named model, while an empty one knows no model and yields no candidates.
    if (c.with_registry) f.router->SetRegistry(f.reg);
    ChatRequest req = Ask(c.model);
    // The caller's key appears in none of the wanted strings: a candidate carries the key of its
    // registry row, or an empty one when there is no registry.
    req.per_call_api_key = "caller-key";
    auto cands = f.router->buildCandidatesWithChain(Context::Background(), f.router->FallbackOrder(), req);
    // Having no candidates is a successful empty list here; it becomes an error only in Chat or
    // ChatStream.
    ASSERT_TRUE(cands) << c.name;
    std::vector<std::string> got;
    for (const auto& x : *cands) got.push_back(x.providerName + "/" + x.model + "/" + x.apiKey + "/" + x.apiBase);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ModelRouter, NoCandidatesAndDisabledModelsFailWithTheTriedList) {
  RouterFixture f;
  f.router->SetRegistry(f.reg);
  auto r = f.router->Chat(Context::Background(), Ask("ghost"));
  ASSERT_FALSE(r);
  // Nothing was tried, so there is no provider error to report and the sentinel itself fills
  // last_err. That is why the same words appear twice.
  EXPECT_EQ(r.error().message(), "all providers unavailable: tried=[] last_err=all providers unavailable");
  EXPECT_TRUE(IsError(r.error(), ErrAllProvidersUnavailable()));

  f.reg->rows = {Row("m1", "a", false, "k")};
  // Chat and ChatStream have to refuse a disabled model alike: before any provider is called, with
  // an empty tried list and the reason kept as the last error.
  for (bool stream : {false, true}) {
    Error err = stream ? f.router->ChatStream(Context::Background(), Ask()).error()
                       : f.router->Chat(Context::Background(), Ask()).error();
    EXPECT_TRUE(IsError(err, ErrAllProvidersUnavailable()));
    auto facts = AsError<AllProvidersUnavailableError>(err);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->Tried.empty());
    EXPECT_EQ(facts->Last.message(), "model m1 is disabled");
  }
  EXPECT_TRUE(f.a->calls.empty());
  EXPECT_TRUE(f.b->calls.empty());

  // The text prints the list as Go does, and unwraps to the last error.
  Error last = Error::Sentinel("boom");
  Error e = MakeAllProvidersUnavailable({{"local", "openai(skipped:unhealthy)"}, last});
  EXPECT_EQ(e.message(), "all providers unavailable: tried=[local openai(skipped:unhealthy)] last_err=boom");
  EXPECT_TRUE(IsError(e, last));
  // With an empty last error the last_err part is left out of the text altogether.
  EXPECT_EQ(MakeAllProvidersUnavailable({{"x"}, Error()}).message(), "all providers unavailable: tried=[x]");
}

TEST(ModelRouter, ChatSkipsAnOpenProviderAndReportsTheFallback) {
  RouterFixture f;
  f.Open("a");
  // The route and request id travel in the context alone; the record checked below has to pick
  // them up from there.
  auto ctx = llmctx::WithRoute(llmctx::WithRequestID(Context::Background(), "req-1"), "chat");
  auto r = f.router->Chat(ctx, Ask());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider, "b");
  ASSERT_TRUE(r->metadata);
  EXPECT_TRUE(r->metadata->fallback_attempted);
  // A skipped provider is listed with its reason although it was never called, and the skip counts
  // as a fallback. The primary stays the head of the chain, not the first provider actually tried.
  EXPECT_EQ(r->metadata->fallback_providers, std::vector<std::string>{"a(skipped:unhealthy)"});
  EXPECT_EQ(r->metadata->primary_provider, "a");
  EXPECT_EQ(r->metadata->selected_provider, "b");
  EXPECT_TRUE(f.a->calls.empty());
  auto recs = f.tracker->All();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].provider, "b");
  EXPECT_EQ(recs[0].route, "chat");
  EXPECT_EQ(recs[0].request_id, "req-1");
  EXPECT_EQ(recs[0].total_tokens, 5);
  EXPECT_EQ(recs[0].status, "ok");

  // A blank answer is returned but recorded as "empty"; a call without a
  // route reads "unknown".
  f.b->chat = [](const Context&, const ChatRequest&) { return Result<ChatResponse>(ChatResponse{.content = " \n"}); };
  ASSERT_TRUE(f.router->Chat(Context::Background(), Ask()));
  EXPECT_EQ(f.tracker->All().back().status, "empty");
  EXPECT_EQ(f.tracker->All().back().route, "unknown");
}

TEST(ModelRouter, OutcomesThatSayNothingOfTheProviderAreNotCounted) {
  struct Case {
    const char* name;
    Error err;
    bool counts;
  };
  // Errors are judged by status code and by the not-configured mark, not by their text. A 400 does
  // not count while 401, 429 and 503 do, and an error without a status counts. The mark must
  // survive wrapping, or a missing key would open the breaker.
  const Case cases[] = {
      {"429", WithHTTPStatus(Error::New("HTTP 429"), 429), true},
      {"503", WithHTTPStatus(Error::New("HTTP 503"), 503), true},
      {"401", WithHTTPStatus(Error::New("HTTP 401"), 401), true},
      {"reset", Error::New("openai adapter 调用失败: connection reset"), true},
      {"400", WithHTTPStatus(Error::New("HTTP 400"), 400), false},
      {"missing key", NotConfigured(Error::New("openai adapter: api key 未配置")), false},
      {"missing key, wrapped", Wrap(NotConfigured(Error::New("no key")), "call"), false},
      // A service's own words decide nothing, whatever they say.
      {"service text", Error::New("openai adapter 调用失败: HTTP 502: 上游未配置"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countsAgainstProvider(Context::Background(), c.err), c.counts) << c.name;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The same "reset" text would count on a live context. Once the caller has cancelled, the
  // failure may be the caller's own doing.
  EXPECT_FALSE(countsAgainstProvider(ctx, Error::New("reset")));

  // In "degraded", an uncounted attempt gives its trial slot back, so the
  // breaker does not stay half-open with every slot spent.
  RouterFixture f;
  f.Open("a");
  f.clock->Advance(30s);
  f.a->chat = [](const Context&, const ChatRequest&) {
    return Result<ChatResponse>(Fail(WithHTTPStatus(Error::New("HTTP 400: bad"), 400)));
  };
  // There are three trial slots but five calls. If a 400 kept its slot, provider a would be
  // reached only three times; five recorded calls show that each slot came back. Every call still
  // succeeds, because b answers.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.router->Chat(Context::Background(), Ask()));
  EXPECT_EQ(f.a->calls.size(), 5u);
  // The five 400s were neither failures, which would reopen the breaker, nor successes, which
  // would close it.
  EXPECT_EQ(f.pool->GetHealthy("a"), kProviderDegraded);
}

TEST(ModelRouter, PerCallKeyRunsWhileOpenAndACancelledCallStops) {
  RouterFixture f;
  f.router->SetRegistry(f.reg);
  f.reg->rows = {Row("m1", "a", true, "own-key", "http://own")};
  f.Open("a");
  // The breaker of a is open, yet the call goes to a: a candidate with a key of its own is not
  // held back by it.
  auto r = f.router->Chat(Context::Background(), Ask());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, "a");
  // The plain key, without the "enc:" mark, shows that the router did not take it from Get.
  EXPECT_EQ(f.a->calls.back().per_call_api_key, "own-key");

  RouterFixture g;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The script cancels from inside the call, so the context has already ended when the router
  // looks at the failure. It must then stop instead of moving on, which leaves tried=[a] and no
  // call to b.
  g.a->chat = [&, c = cancel](const Context&, const ChatRequest&) {
    c();
    return Result<ChatResponse>(Fail(Error::New("interrupted")));
  };
  auto failed = g.router->Chat(ctx, Ask());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "all providers unavailable: tried=[a] last_err=interrupted");
  EXPECT_TRUE(g.b->calls.empty());
  EXPECT_EQ(g.pool->GetHealthy("a"), kProviderHealthy);
}

TEST(ModelRouter, StreamsFailOverUntilTheFirstPiece) {
  RouterFixture f;
  StreamChunk hello{.content = "hel"};
  // The closing piece carries text as well as usage, so "hello" comes out whole only if the
  // content of a done piece is passed on too.
  StreamChunk end{.content = "lo", .done = true, .token_usage = TokenUsageInfo{4, 2, 6}};
  int a_calls = 0;
  // Covers both ways to fail before speaking: the first round cannot open the stream at all, the
  // second opens it and gets an error as its first piece. Two failures stay below the threshold of
  // five, so a is really tried in both rounds.
  f.a->stream = [&](const Context&, const ChatRequest&) -> Result<StreamReceiver> {
    ++a_calls;
    if (a_calls == 1) return Fail(WithHTTPStatus(Error::New("HTTP 429"), 429));
    return Pieces({ErrorPiece("connection reset by peer")});
  };
  f.b->stream = [&](const Context&, const ChatRequest&) -> Result<StreamReceiver> { return Pieces({hello, end}); };
  for (int round = 0; round < 2; ++round) {
    auto rx = f.router->ChatStream(Context::Background(), Ask());
    ASSERT_TRUE(rx) << rx.error().message();
    auto got = testing::ReadStream(*rx);
    EXPECT_EQ(got.content, "hello");
    EXPECT_TRUE(got.error.ok());
    // The scripted pieces name no provider, so the router has to stamp each one; two pieces give
    // two entries.
    EXPECT_EQ(got.providers, (std::vector<std::string>{"b", "b"}));
  }
  auto recs = f.tracker->All();
  // One record per round: the failed attempts on a leave none.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].status, "ok");
  EXPECT_EQ(recs[1].total_tokens, 6);

  // Once a piece went out, an error piece ends the stream: no failover.
  for (bool with_usage : {true, false}) {
    RouterFixture g;
    g.a->stream = [&](const Context&, const ChatRequest&) -> Result<StreamReceiver> {
      return Pieces({hello, ErrorPiece("reset", with_usage ? std::optional(TokenUsageInfo{4, 1, 5}) : std::nullopt)});
    };
    auto rx = g.router->ChatStream(Context::Background(), Ask());
    ASSERT_TRUE(rx);
    auto got = testing::ReadStream(*rx);
    // The provider's error reaches the reader unchanged, not wrapped as "all providers
    // unavailable", because the stream had already begun.
    EXPECT_EQ(got.error.message(), "reset");
    EXPECT_TRUE(g.b->calls.empty());
    ASSERT_EQ(g.tracker->All().size(), 1u);
    EXPECT_EQ(g.tracker->All()[0].status, with_usage ? "cancelled" : "cancelled_no_usage");
  }

  // All fail before speaking: the same error as Chat.
  RouterFixture h;
  // An error in the first piece makes ChatStream itself fail, so the caller gets no receiver that
  // would only deliver an error.
  h.a->stream = h.b->stream = [](const Context&, const ChatRequest&) -> Result<StreamReceiver> {
    return Pieces({ErrorPiece("timeout")});
  };
  auto none = h.router->ChatStream(Context::Background(), Ask());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "all providers unavailable: tried=[a b] last_err=timeout");
}

TEST(ModelRouter, AStreamIsRecordedOnceWithItsFinalUsage) {
  // A finish piece followed by a separate usage piece (and possibly a second
  // done piece) is still one call: one record, with the last usage.
  StreamChunk text{.content = "hi"};
  StreamChunk finish{.done = true};
  // This piece is not marked done and comes after the finish piece. A record written at the finish
  // would miss it and show a total of 0 instead of 10.
  StreamChunk usage_only{.token_usage = TokenUsageInfo{7, 3, 10}};
  StreamChunk final_done{.done = true, .token_usage = TokenUsageInfo{7, 3, 10}};
  // The last done piece decides the status and the last usage the total. In the third case finish
  // looks clean, but the later error makes it "cancelled" while the total stays 10. Two finishes
  // without usage still give one "ok" record with 0 tokens.
  const struct {
    const char* name;
    std::vector<StreamChunk> pieces;
    const char* status;
    int64_t total;
  } cases[] = {
      {"finish, usage, done", {text, finish, usage_only, final_done}, "ok", 10},
      {"finish, then usage only", {text, finish, usage_only}, "ok", 10},
      {"finish, usage, then an error", {text, finish, usage_only, ErrorPiece("reset")}, "cancelled", 10},
      {"two finishes without usage", {text, finish, finish}, "ok", 0},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    f.a->stream = [&](const Context&, const ChatRequest&) -> Result<StreamReceiver> { return Pieces(c.pieces); };
    auto rx = f.router->ChatStream(Context::Background(), Ask());
    ASSERT_TRUE(rx) << c.name;
    // The stream has to be read to its end before the records are checked, since the record is
    // complete only then.
    auto got = testing::ReadStream(*rx);
    EXPECT_EQ(got.content, "hi") << c.name;
    auto recs = f.tracker->All();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].status, c.status) << c.name;
    EXPECT_EQ(recs[0].total_tokens, c.total) << c.name;
    EXPECT_EQ(recs[0].provider, "a") << c.name;
  }
}

TEST(ModelRouter, LockedModelsAreRefusedByIdentity) {
  RouterFixture f;
  EXPECT_EQ(f.router->DeleteModel(Context::Background(), "x").error().message(),
            "model registry not available (database not configured)");
  f.router->SetRegistry(f.reg);
  int refreshed = 0;
  // Counts catalog refreshes, to show which changes trigger one.
  f.router->SetCatalogRefresher([&] { ++refreshed; });
  auto locked = Row("tovarin-flash", "a");
  locked.is_locked = true;
  f.reg->rows = {locked};
  auto del = f.router->DeleteModel(Context::Background(), "tovarin-flash");
  ASSERT_FALSE(del);
  // DeleteModel wraps the sentinel in a text naming the model, so IsError has to find it inside.
  // SetModelAvailability returns the sentinel itself, which is why SameAs is used for it below.
  EXPECT_TRUE(IsError(del.error(), ErrModelLocked()));
  EXPECT_EQ(
      del.error().message(),
      "model \"tovarin-flash\" is locked, cannot delete: model is locked (system default, cannot modify or delete)");
  EXPECT_TRUE(IsError(f.router->UpdateModel(Context::Background(), "tovarin-flash", {}).error(), ErrModelLocked()));
  EXPECT_TRUE(
      f.router->SetModelAvailability(Context::Background(), "tovarin-flash", false).error().SameAs(ErrModelLocked()));

  EXPECT_EQ(f.router->AddModel(Context::Background(), {.name = "mine", .category = "vision"}).error().message(),
            "custom models must have category=llm, got \"vision\"");
  ASSERT_TRUE(
      f.router->AddModel(Context::Background(), {.name = "mine", .provider = "a", .api_key = "k", .category = "llm"}));
  ASSERT_TRUE(f.router->DeleteModel(Context::Background(), "mine"));
  // One refresh for the add and one for the delete; the refused changes, to the locked model and
  // with the wrong category, cause none.
  EXPECT_EQ(refreshed, 2);
}

}  // namespace
}  // namespace tovarin::llm
