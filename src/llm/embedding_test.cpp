// The embedding client against loopback embedding services (batches, the
// pairing of vectors with texts, the learnt dimension, error answers) and
// the router over a listing model router (the model filter, the cache, and
// which key and base each model's client gets).
#include "llm/embedding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_embeddings.hpp"
#include "llm/adapter_http.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {
namespace {

using fixtures::EmbeddingServiceKind;
using fixtures::EmbeddingShape;
using fixtures::FakeEmbeddingService;
using fixtures::FakeVector;

// The number at the end keeps the texts distinct, so a vector attached to the wrong one shows up
// in a comparison: Texts(3) gives "text 0", "text 1" and "text 2".
std::vector<std::string> Texts(int n, std::string_view prefix = "text ") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

std::vector<std::string> Inputs(const Json& body) { return body["input"].get<std::vector<std::string>>(); }

// ---- the client ---------------------------------------------------------------------------

TEST(OpenAIEmbeddingClient, TwentyFiveTextsGoAsThreeBatchesInOrder) {
  FakeEmbeddingService svc;
  // The base is given with a trailing slash and the dimension as 0, so the path and "dimensions"
  // checks below also cover the constructor's clean-up of both: no double slash in the path, and
  // 1024 as the length asked for.
  auto client = NewOpenAIEmbeddingClient("sk-e", svc.BaseURL() + "/", "embed-1", 0);
  const auto texts = Texts(25);
  auto got = client->GenerateEmbeddings(Context(), texts);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 25u);
  // Checks each position against the vector of its own text, so a swap inside a batch or between
  // batches fails here, not only a wrong total.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*got)[i], FakeVector(texts[i], 1024)) << i;

  auto bodies = svc.Bodies();
  // 25 texts split as 10, 10 and 5. The last batch is a short one, sent as it is.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(Inputs(bodies[0]), std::vector<std::string>(texts.begin(), texts.begin() + 10));
  EXPECT_EQ(Inputs(bodies[1]), std::vector<std::string>(texts.begin() + 10, texts.begin() + 20));
  EXPECT_EQ(Inputs(bodies[2]), std::vector<std::string>(texts.begin() + 20, texts.end()));
  EXPECT_EQ(bodies[0]["model"], "embed-1");
  EXPECT_EQ(bodies[0]["dimensions"], 1024);
  auto last = svc.Last();
  EXPECT_EQ(last->path, "/v1/embeddings");
  EXPECT_EQ(last->header.Get("Authorization"), "Bearer sk-e");
  EXPECT_EQ(last->header.Get("X-Tovarin-Source"), "system:rag");
  EXPECT_TRUE(HasPrefix(last->header.Get("Content-Type"), "application/json"));
}

TEST(OpenAIEmbeddingClient, AFailingBatchFailsTheCallAndNamesItsPositions) {
  FakeEmbeddingService svc;
  const auto texts = Texts(25);
  // The first batch gets a good answer and the second a 500, which shows that vectors already
  // received are dropped: the call returns an error, not a partial result.
  svc.OnSequence({fixtures::JsonReply(200, fixtures::EmbeddingAnswer({texts.begin(), texts.begin() + 10}, {}, 0)),
                  FakeEmbeddingService::Error(500, "overloaded")});
  auto client = NewOpenAIEmbeddingClient("sk", svc.BaseURL(), "m", 0);
  auto got = client->GenerateEmbeddings(Context(), texts);
  ASSERT_FALSE(got);
  // The range is half open and counts positions in the caller's list: [10:20] is the second batch,
  // texts 10 to 19.
  EXPECT_TRUE(HasPrefix(got.error().message(), "embedding batch [10:20] failed: embedding http 500: "))
      << got.error().message();
  EXPECT_TRUE(Contains(got.error().message(), "overloaded"));
  EXPECT_EQ(svc.Hits(), 2);  // nothing after the failing batch, nothing retried
}

TEST(OpenAIEmbeddingClient, VectorsArePairedWithTheirTexts) {
  struct Case {
    std::string name;
    EmbeddingShape shape;
    int texts;
    // The text each returned vector was made for; empty: the call fails.
    std::vector<int> made_for;
  };
  // made_for is read as result position to text number. With three texts sent back reversed and no
  // usable index, the list order is 2, 1, 0, so result 0 holds the vector of text 2. The case with
  // 13 texts goes as ten and three, so the vectors of the second answer must land at 10 to 12 and
  // not start again at 0.
  const std::vector<Case> cases = {
      {"in order", {}, 3, {0, 1, 2}},
      {"reordered, placed by index", {.reversed = true}, 3, {0, 1, 2}},
      {"reordered in a later batch", {.reversed = true}, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // Without usable indexes only the list order is left.
      {"no index: list order", {.reversed = true, .without_index = true}, 3, {2, 1, 0}},
      {"repeated index: list order", {.reversed = true, .same_index = true}, 3, {2, 1, 0}},
      {"one short", {.missing = 1}, 3, {}},
      {"one short, reordered", {.reversed = true, .missing = 1}, 3, {}},
      {"one too many", {.extra = 1}, 3, {}},
      {"short in a later batch", {.missing = 1}, 12, {}},
  };
  for (const auto& c : cases) {
    // A service and a client for each case, so neither the answer shape nor a learnt dimension
    // carries over to the next one.
    FakeEmbeddingService svc;
    svc.Answer(c.shape);
    auto client = NewOpenAIEmbeddingClient("sk", svc.BaseURL(), "m", 4);
    const auto texts = Texts(c.texts);
    auto got = client->GenerateEmbeddings(Context(), texts);
    if (c.made_for.empty()) {
      ASSERT_FALSE(got) << c.name;
      // Only the fixed part of the message is checked, since the counts in it differ from case to
      // case.
      EXPECT_TRUE(Contains(got.error().message(), "vectors for")) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.made_for.size()) << c.name;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i], FakeVector(texts[static_cast<size_t>(c.made_for[i])], 4)) << c.name << " at " << i;
    }
  }
}

TEST(OpenAIEmbeddingClient, LearnsTheDimensionOnce) {
  FakeEmbeddingService svc;
  // The service returns 1536 numbers although the client, built with dim 0, asks for 1024.
  svc.Answer({.dim = 1536});
  auto client = NewOpenAIEmbeddingClient("sk", svc.BaseURL(), "m", 0);
  EXPECT_EQ(client->Dimensions(), 1024);
  ASSERT_TRUE(client->GenerateEmbedding(Context(), "a"));
  EXPECT_EQ(client->Dimensions(), 1536);

  svc.Answer({.dim = 8});  // later answers do not move it again
  auto v = client->GenerateEmbedding(Context(), "b");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 8u);
  // The vector just returned has 8 numbers while Dimensions() still says 1536. The value is learnt
  // once per client, so it need not match the length of a later vector.
  EXPECT_EQ(client->Dimensions(), 1536);
  auto bodies = svc.Bodies();
  EXPECT_EQ(bodies[0]["dimensions"], 1024);
  // The learnt length is also what later requests ask for: 1024 went out first, then 1536.
  EXPECT_EQ(bodies[1]["dimensions"], 1536);

  // A failed first answer teaches nothing.
  svc.On(FakeEmbeddingService::Error(500, "x"));
  // A new client is needed because the first has already learnt its dimension. Starting from 256
  // instead of the default shows that the given value is kept after a failure.
  auto fresh = NewOpenAIEmbeddingClient("sk", svc.BaseURL(), "m", 256);
  EXPECT_FALSE(fresh->GenerateEmbedding(Context(), "c"));
  EXPECT_EQ(fresh->Dimensions(), 256);
}

TEST(OpenAIEmbeddingClient, FailuresAndEmptyInput) {
  FakeEmbeddingService svc;
  // No texts: no request, and no key needed.
  auto nokey = NewOpenAIEmbeddingClient("", svc.BaseURL(), "m", 0);
  // The empty list is answered before the key is looked at, so this succeeds on a client whose
  // next real call fails for want of a key.
  auto none = nokey->GenerateEmbeddings(Context(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(nokey->GenerateEmbedding(Context(), "x").error().message(),
            "OpenAIEmbeddingClient: apiKey is empty (model=m)");
  // A base of "/" is empty once its trailing slash is gone, and is reported like a base that was
  // never given.
  EXPECT_EQ(NewOpenAIEmbeddingClient("k", "/", "m", 0)->GenerateEmbedding(Context(), "x").error().message(),
            "OpenAIEmbeddingClient: baseURL is empty (model=m)");
  // Both configuration errors are found before anything is sent, and the empty list sends nothing
  // either.
  EXPECT_EQ(svc.Hits(), 0);

  auto client = NewOpenAIEmbeddingClient("k", svc.BaseURL(), "m", 0);
  struct Case {
    std::string name;
    fixtures::Reply reply;
    std::string want;  // the message, or its beginning when it ends in "*"
  };
  // A 200 status is not enough for success: an error object in the body fails the call too. Its
  // code may be a number, printed as 400, and a missing type leaves nothing after "type=". An
  // error object with an empty message and no code is passed over, so the call fails for its
  // missing data instead.
  const std::vector<Case> cases = {
      {"error inside 200", FakeEmbeddingService::ErrorInOK("quota used up", "Arrearage", "billing"),
       "embedding api error: code=Arrearage message=quota used up type=billing"},
      {"error with a numeric code", fixtures::JsonReply(200, Json{{"error", {{"message", "bad"}, {"code", 400}}}}),
       "embedding api error: code=400 message=bad type="},
      {"status", fixtures::TextReply(429, "slow down"), "embedding http 429: slow down"},
      {"not JSON", fixtures::TextReply(200, "<html>"), "unmarshal embedding response failed: *"},
      {"no data", fixtures::JsonReply(200, Json{{"data", Json::array()}}), "embedding response has no data (model=m)"},
      {"empty error object", fixtures::JsonReply(200, Json{{"error", {{"message", ""}}}}),
       "embedding response has no data (model=m)"},
  };
  for (const auto& c : cases) {
    svc.On(c.reply);
    auto got = client->GenerateEmbeddings(Context(), {"a", "b"});
    ASSERT_FALSE(got) << c.name;
    // The star is for the message that goes on with the JSON parser's own wording, which the test
    // does not pin down.
    if (HasSuffix(c.want, "*")) {
      EXPECT_TRUE(HasPrefix(got.error().message(), TrimSuffix(c.want, "*"))) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // A refusal that echoes the key is quoted masked, and only its start.
  auto keyed = NewOpenAIEmbeddingClient("sk-embed-secret", svc.BaseURL(), "m", 0);
  // The key stands near the start, inside the part that is quoted, and the 10000 letters after it
  // push the body past the quoting limit.
  svc.On(fixtures::TextReply(401, "invalid key sk-embed-secret " + std::string(10000, 'x')));
  auto refused = keyed->GenerateEmbeddings(Context(), {"a"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "embedding http 401: invalid key *** xx")) << refused.error().message();
  EXPECT_TRUE(HasSuffix(refused.error().message(), "x..."));
  // The limit applies to the quoted body, and the 64 leaves room for what surrounds it: "embedding
  // http 401: " is 20 characters and the closing "..." is 3.
  EXPECT_LE(refused.error().message().size(), kErrorBodyLimit + 64);

  const std::string url = svc.BaseURL() + "/v1/embeddings";
  // With the server stopped there is no HTTP status to report, so the error names the full URL
  // that was called.
  svc.server().Stop();
  auto transport = client->GenerateEmbedding(Context(), "a");
  ASSERT_FALSE(transport);
  EXPECT_TRUE(HasPrefix(transport.error().message(), "call " + url + " failed: ")) << transport.error().message();
}

// ---- the router ---------------------------------------------------------------------------

// A model router that only lists models.
class ListingRouter : public ModelRouter {
 public:
  Status AddModel(const Context&, const ModelDef&) override { return Ok(); }
  // Both chat calls fail instead of returning an empty answer, so a test that reached them by
  // mistake would see an error.
  Result<ChatResponse> Chat(const Context&, const ChatRequest&) override { return Fail("not used"); }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest&) override { return Fail("not used"); }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override {
    // Counted before the failure check, so a failed listing counts as well. Tests that measure the
    // cache by this number must set it back to 0 after provoking a failure.
    ++lists;
    if (!fail.ok()) return Fail(fail);
    return models;
  }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const ModelDef&) override { return Ok(); }

  // Plain data without a lock: fill it before the router is shared between threads.
  std::vector<ModelInfo> models;
  // A default-constructed Error means no failure, and assigning Error() again ends a simulated
  // one.
  Error fail;
  std::atomic<int> lists{0};  // counted from several tasks
};

// One that also offers the internal list (with the models' keys).
class InternalListingRouter final : public ListingRouter, public InternalModelLister {
 public:
  Result<std::vector<ModelInfo>> ListModelsInternal(const Context&) override {
    // Kept apart from lists, so a test can tell which of the two listings was used. The fail
    // member has no effect on this one.
    ++internal_lists;
    return internal;
  }
  std::vector<ModelInfo> internal;
  std::atomic<int> internal_lists{0};
};

// Routing, base and key stay at their ModelInfo defaults. Tests about keys or hosts set them
// afterwards or go through KeyRig::Add.
ModelInfo Model(std::string name, std::string category, std::vector<std::string> caps = {}, bool available = true) {
  ModelInfo m;
  m.name = std::move(name);
  m.category = std::move(category);
  m.capabilities = std::move(caps);
  m.available = available;
  return m;
}

std::vector<std::string> Names(const std::vector<ModelInfo>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

// APIKey() and BaseURL() are not part of EmbeddingClient, so tests need the concrete type to see
// them. The result is null for another kind of client and does not own it: keep the shared_ptr
// alive while using it.
OpenAIEmbeddingClient* AsOpenAI(const std::shared_ptr<EmbeddingClient>& c) {
  return dynamic_cast<OpenAIEmbeddingClient*>(c.get());
}

TEST(EmbeddingRouter, KeepsOnlyAvailableEmbeddingModels) {
  auto router = std::make_shared<ListingRouter>();
  // Two of the six pass. "embed-a" has the exact category, and "caps-only" has an empty category
  // with the capability in another case. "plain" also has an empty category but lacks the
  // capability, and "embed-off" matches on both counts but is not available.
  router->models = {
      Model("chat-with-embed", "chat", {"chat", "embedding"}),  // another category wins
      Model("embed-a", "embedding"),
      Model("caps-only", "", {"vision", "Embedding"}),
      Model("embed-off", "embedding", {"embedding"}, false),
      Model("plain", "", {"chat"}),
      Model("EMBED-cat", "Embedding"),  // the category is compared exactly
  };
  EmbeddingRouter er(router);
  auto got = er.ListEmbeddingModels(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"embed-a", "caps-only"}));

  // An unavailable model gives the same error as an unknown name.
  auto off = er.GetClient(Context(), "embed-off");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "EmbeddingRouter: embedding model \"embed-off\" not found or not available");
  auto def = er.GetDefaultClient(Context());
  ASSERT_TRUE(def);
  // The default is the first model that passes the filter, not the first one listed, which is
  // "chat-with-embed".
  EXPECT_EQ((*def)->ModelName(), "embed-a");
}

TEST(EmbeddingRouter, PrefersTheInternalListWithKeys) {
  auto router = std::make_shared<InternalListingRouter>();
  // The two lists hold different names, so the name of the client tells which list it came from.
  router->models = {Model("public-embed", "embedding")};
  router->internal = {Model("internal-embed", "embedding")};
  router->internal[0].api_key = "own-key";
  router->internal[0].routing_method = "direct";
  router->internal[0].api_base = "https://embed.example.com/v1";
  EmbeddingRouter er(router);
  auto c = er.GetDefaultClient(Context());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ModelName(), "internal-embed");
  EXPECT_EQ(AsOpenAI(*c)->APIKey(), "own-key");
  EXPECT_EQ(router->lists.load(), 0);
}

TEST(EmbeddingRouter, FailuresAndTheCache) {
  // A null router is accepted by the constructor and reported by each call.
  EmbeddingRouter none(nullptr);
  EXPECT_EQ(none.GetDefaultClient(Context()).error().message(), "EmbeddingRouter: router not configured");
  EXPECT_EQ(none.ListEmbeddingModels(Context()).error().message(), "EmbeddingRouter: router not configured");

  auto router = std::make_shared<ListingRouter>();
  EmbeddingRouter er(router);
  EXPECT_EQ(er.GetDefaultClient(Context()).error().message(),
            "EmbeddingRouter: no embedding model available (registry has no model with capability \"embedding\")");
  // A listing that fails is told apart from one that succeeds with no embedding model, and the
  // router's own message is kept at the end.
  router->fail = Error::New("registry closed");
  EXPECT_EQ(er.GetDefaultClient(Context()).error().message(),
            "EmbeddingRouter: list embedding models failed: registry closed");
  router->fail = Error();

  router->models = {Model("e1", "embedding"), Model("e2", "embedding")};
  // The two failing lookups above have already listed twice, so the count starts over for the
  // cache checks.
  router->lists = 0;
  auto e2 = er.GetClient(Context(), "e2");
  ASSERT_TRUE(e2);
  auto again = er.GetClient(Context(), "e2");
  ASSERT_TRUE(again);
  EXPECT_EQ(e2->get(), again->get());
  EXPECT_EQ(router->lists.load(), 1);  // the second was a cache hit

  // The default is chosen afresh each time, and cached under its name.
  auto d1 = er.GetDefaultClient(Context());
  auto d2 = er.GetDefaultClient(Context());
  // One listing for "e2" and one for each of the two default lookups make 3: a default lookup
  // lists even when the client it returns is cached.
  EXPECT_EQ(router->lists.load(), 3);
  EXPECT_EQ((*d1)->ModelName(), "e1");
  auto byName = er.GetClient(Context(), "e1");
  // Asking for "e1" by name finds the client that the default lookup stored, so the count stays at
  // 3.
  EXPECT_EQ(router->lists.load(), 3);
  EXPECT_EQ(byName->get(), d2->get());
}

// The gateway, DashScope and an unrelated embedding host on loopback.
struct KeyRig {
  FakeEmbeddingService gateway;
  FakeEmbeddingService dashscope{EmbeddingServiceKind::kDashScope};
  FakeEmbeddingService other;
  ScopedEnv env;
  std::shared_ptr<ListingRouter> router = std::make_shared<ListingRouter>();
  // The services are members, so they exist before this body reads their URLs. Tests create the
  // rig before the router under test, so that its clients are built with these settings in place.
  KeyRig() {
    env.Set("LLM_NEWAPI_BASE_URL", gateway.RootURL());
    env.Set(kDashScopeRootEnv, dashscope.RootURL());
    env.Set("DASHSCOPE_API_KEY", "ds-env-key");
    // The blanks are deliberate: the multi-tenant case expects "system-key" without them.
    env.Set("NEWAPI_SYSTEM_TOKEN", "  system-key  ");
  }
  // The router gets its own copy, so changing the returned ModelInfo does not change what is
  // listed.
  ModelInfo Add(std::string name, std::string routing, std::string base, std::string key) {
    ModelInfo m = Model(std::move(name), "embedding");
    m.routing_method = std::move(routing);
    m.api_base = std::move(base);
    m.api_key = std::move(key);
    router->models.push_back(m);
    return m;
  }
};

TEST(EmbeddingRouter, KeysStayWithTheirHosts) {
  KeyRig rig;
  const std::string gw = rig.gateway.RootURL();
  const std::string ds = rig.dashscope.RootURL();
  const std::string other = rig.other.RootURL();
  struct Case {
    std::string name, routing, base, own;
    std::string user;  // the router's user key
    bool multi_tenant;
    // The expected base has no "/v1", because the client adds "/v1/embeddings" itself: a base
    // ending in "/v1" or "/v1/" comes out as the bare root.
    std::string want_key, want_base;
  };
  // On the gateway host the user key beats the model's own key, and the system key is used only
  // when both are empty and multi_tenant is set. On any other host a "newapi" model has just its
  // own key, even with a user key set and multi_tenant on. Without a base it goes to DashScope,
  // yet gets neither the user key nor the DashScope one. The environment's DashScope key needs
  // both "direct" or "local" routing and the DashScope host.
  const std::vector<Case> cases = {
      {"gw-user-wins", "newapi", gw + "/v1", "own", "user", false, "user", gw},
      {"gw-own-without-user", "newapi", gw + "/v1/", "own", "", false, "own", gw},
      {"gw-empty-routing", "", gw, "", "user", false, "user", gw},
      {"gw-no-key", "newapi", gw + "/v1", "", "", false, "", gw},
      {"gw-system-key-multi-tenant", "newapi", gw + "/v1", "", "", true, "system-key", gw},
      {"gw-other-host-keeps-own", "newapi", other + "/v1", "own", "user", false, "own", other},
      {"gw-other-host-no-key", "newapi", other, "", "user", true, "", other},
      {"gw-no-base-goes-to-dashscope", "newapi", "", "", "user", false, "", ds + "/compatible-mode"},
      {"direct-dashscope-env", "direct", "", "", "user", false, "ds-env-key", ds + "/compatible-mode"},
      {"local-dashscope-base", "local", ds + "/compatible-mode/v1/", "", "", false, "ds-env-key",
       ds + "/compatible-mode"},
      {"direct-own", "direct", ds, "own", "user", false, "own", ds},
      {"direct-other-host-no-env", "direct", other + "/v1", "", "user", false, "", other},
  };
  for (const auto& c : cases) {
    rig.router->models.clear();
    rig.Add(c.name, c.routing, c.base, c.own);
    // A router per case, so no cached client or user key is left from the case before.
    EmbeddingRouter er(rig.router, {.multi_tenant = c.multi_tenant});
    er.SetUserKey(c.user);
    auto client = er.GetClient(Context(), c.name);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    EXPECT_EQ(AsOpenAI(*client)->APIKey(), c.want_key) << c.name;
    EXPECT_EQ(AsOpenAI(*client)->BaseURL(), c.want_base) << c.name;
  }
  EXPECT_FALSE(DefaultEmbeddingRouterOptions().multi_tenant);

  // A model with no base really speaks to DashScope's compatible mode.
  rig.router->models.clear();
  rig.Add("ds-embed", "direct", "", "");
  // The temporary router is gone at the end of this statement, and the client must still work
  // after it.
  auto client = EmbeddingRouter(rig.router).GetDefaultClient(Context());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->GenerateEmbedding(Context(), "q"));
  EXPECT_EQ(rig.dashscope.Last()->path, "/compatible-mode/v1/embeddings");
  EXPECT_EQ(rig.dashscope.Keys(), (std::vector<std::string>{"ds-env-key"}));
}

TEST(EmbeddingRouter, GatewayClientsReadTheCurrentUserKey) {
  KeyRig rig;
  // The gateway model has no key of its own, so whatever key reaches the gateway comes from
  // SetUserKey. It is added first, which makes it the default.
  rig.Add("tovarin-embedding", "newapi", rig.gateway.RootURL() + "/v1", "");
  rig.Add("direct-embed", "direct", rig.other.RootURL() + "/v1", "own-direct");
  auto er = NewEmbeddingRouter(rig.router);

  // Handed out at start, before any user key is known.
  auto client = er->GetDefaultClient(Context());
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->GenerateEmbedding(Context(), "x").error().message(),
            "OpenAIEmbeddingClient: apiKey is empty (model=tovarin-embedding)");

  er->SetUserKey("user-1");
  ASSERT_TRUE((*client)->GenerateEmbedding(Context(), "x"));
  er->SetUserKey("user-2");
  // Twelve texts go as batches of ten and two, which is why "user-2" appears twice in the keys
  // below. The call made before any key was set left no entry there.
  ASSERT_TRUE((*client)->GenerateEmbeddings(Context(), Texts(12)));
  EXPECT_EQ(rig.gateway.Keys(), (std::vector<std::string>{"user-1", "user-2", "user-2"}));
  EXPECT_EQ(rig.gateway.Last()->path, "/v1/embeddings");

  // A model on another host never sees it.
  auto direct = er->GetClient(Context(), "direct-embed");
  ASSERT_TRUE((*direct)->GenerateEmbedding(Context(), "y"));
  EXPECT_EQ(rig.other.Keys(), (std::vector<std::string>{"own-direct"}));
  EXPECT_EQ(er->UserKey(), "user-2");
}

TEST(EmbeddingRouter, SharedByManyTasks) {
  KeyRig rig;
  rig.Add("tovarin-embedding", "newapi", rig.gateway.RootURL() + "/v1", "own");
  auto er = NewEmbeddingRouter(rig.router);
  constexpr int kTasks = 6;
  constexpr int kCalls = 5;
  std::atomic<int> ok{0};
  {
    // The threads are joined when this vector is destroyed at the end of the block, so ok is final
    // when it is read, and the router and the rig outlive every thread.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      // The user key flips between two values while the other threads send, so reads and writes of
      // it overlap.
      for (int i = 0; i < kCalls * 2; ++i) er->SetUserKey("user-" + std::to_string(i % 2));
    });
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Odd threads ask for the default and even ones for the name. Both lead to the same
          // model, so the first lookups compete to build and cache one client.
          auto c = t % 2 ? er->GetDefaultClient(Context()) : er->GetClient(Context(), "tovarin-embedding");
          // Successes are counted and compared once at the end, 6 times 5 being 30, because an
          // ASSERT in here would only leave the lambda.
          if (c && (*c)->GenerateEmbedding(Context(), "t" + std::to_string(t)) && (*c)->Dimensions() == 1024) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kTasks * kCalls);
  // Every request carried one whole key.
  for (const auto& k : rig.gateway.Keys()) EXPECT_TRUE(k == "own" || k == "user-0" || k == "user-1") << k;
}

}  // namespace
}  // namespace tovarin::llm
