/*
 * Checks how a model is picked from the registry and which key and base end up with it. Each test
 * fills an in-memory store, asks a real handler to resolve a media or rerank model, and then looks
 * at the chosen model, the provider's concrete type and key, or the captured log lines. The
 * fixture pins the environment variables for the keys, the gateway and the DashScope root before
 * it builds the handler, so results do not depend on the machine. Within a test the store, the
 * handler and the log are shared, so later steps see what earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/env.hpp"
#include "common/text.hpp"
#include "llm/endpoints.hpp"
#include "llm/handler/llm_lite_handler.hpp"

namespace tovarin::llm::handler {
namespace {

// A registry in memory: List answers the entries in order; GetForProvider
// can be made to fail or to find nothing, as after a deletion.
class FakeStore final : public ModelRegistryStore {
 public:
  std::vector<ModelRegistryEntry> entries;
  std::set<std::string> failing;   // GetForProvider errors
  std::set<std::string> vanished;  // GetForProvider finds nothing
  bool list_fails = false;
  // Names asked for through GetForProvider, in call order and including those that fail, so a test
  // can count credential reads.
  std::vector<std::string> reads;

  Status Create(const Context&, const ModelRegistryEntry&) override { return Ok(); }
  Status Delete(const Context&, const std::string&) override { return Ok(); }
  Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& name) override {
    // Shares the path of GetForProvider, so it is recorded in reads and obeys failing and vanished
    // too.
    return GetForProvider(ctx, name);
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context&) override { return std::nullopt; }
  // The name is recorded before anything else, then failing is checked before vanished, and both
  // win over a matching entry. A name can therefore be listed by List and still fail here, which
  // is the gap between selection and credential read that the tests need.
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context&, const std::string& name) override {
    reads.push_back(name);
    if (failing.contains(name)) return Fail(Error::New("decrypt failed"));
    if (vanished.contains(name)) return std::nullopt;
    for (const auto& e : entries) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context&) override {
    // Affects the listing only; GetForProvider goes on answering.
    if (list_fails) return Fail(Error::New("database is locked"));
    return entries;
  }
  Status SetDefault(const Context&, const std::string&) override { return Ok(); }
  Status Update(const Context&, const ModelRegistryEntry&) override { return Ok(); }
};

// The defaults describe an enabled entry that is not routed through the gateway and has neither
// base nor key, so a test spells out only what it is about.
ModelRegistryEntry Entry(std::string name, std::string category, std::vector<std::string> caps, std::string base = "",
                         std::string key = "", bool enabled = true, std::string routing = "direct") {
  // Ids keep rising across all tests in the process, so no test should expect a particular one.
  static int64_t next_id = 0;
  ModelRegistryEntry e;
  e.id = ++next_id;
  e.name = std::move(name);
  e.category = std::move(category);
  e.capabilities = std::move(caps);
  e.api_base = std::move(base);
  e.api_key = std::move(key);
  e.enabled = enabled;
  e.routing_method = std::move(routing);
  return e;
}

// The two origins the handler is configured with. The tests append paths such as /v1 to show that
// only the origin counts.
constexpr const char* kDashScope = "https://dashscope.test";
constexpr const char* kGateway = "http://gateway.test:3000";

class MediaResolutionTest : public ::testing::Test {
 protected:
  // The variables that could supply a key or another base are cleared first, then the two roots
  // are set. A variable left over from the developer's shell could otherwise turn an expected
  // empty key into a real one.
  MediaResolutionTest() {
    for (const char* name : {"LLM_API_KEY", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_API_KEY",
                             "OPENAI_BASE_URL", "TOVARIN_LLM_NEWAPI_BASE_URL", "TOVARIN_LLM_ROUTER_MODE"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set(kDashScopeRootEnv, kDashScope);
    env_.Set("LLM_NEWAPI_BASE_URL", kGateway);
    store_ = std::make_shared<FakeStore>();
    // logs_ has its initializer in the class, so it already exists when the constructor body hands
    // it to the logger.
    handler_ = NewLLMLiteHandlerOver(nullptr, logging::NewCaptureLogger(logs_));
    handler_->SetRegistryStore(store_);
  }

  // Leaving out preferred passes an empty name, which selects the first-enabled path.
  Result<LLMLiteHandler::ResolvedMedia> Resolve(const std::string& category, const std::string& capability,
                                                const std::string& preferred = "") {
    return handler_->ResolveMediaModelWithPreferred(Context::Background(), category, capability, preferred);
  }

  ScopedEnv env_;
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<FakeStore> store_;
  std::shared_ptr<LLMLiteHandler> handler_;
};

// All cases ask for audio with audio_output, so each entry is built to miss a particular check,
// except tts-a, which passes them all.
TEST_F(MediaResolutionTest, PreferredModelIsCheckedInOrder) {
  store_->entries = {
      Entry("tts-a", "audio", {"audio_output"}, kDashScope, "sk-a"),
      Entry("img-off", "image", {"image_output"}, kDashScope, "sk", false),
      Entry("img", "image", {"image_output"}, kDashScope, "sk"),
      Entry("asr", "audio", {"audio_input"}, kDashScope, "sk"),
      Entry("locked", "audio", {"audio_output"}, kDashScope, "sk"),
      Entry("gone", "audio", {"audio_output"}, kDashScope, "sk"),
  };
  // Both names stay in entries, so they pass every check on the listing and fail only when their
  // credentials are read.
  store_->failing = {"locked"};
  store_->vanished = {"gone"};
  const struct {
    const char* preferred;
    const char* want;  // the model, or the error text
  } cases[] = {
      {"  tts-a\t", "tts-a"},
      {"nope", "指定的模型 \"nope\" 不存在（category=audio capability=audio_output）"},
      // Disabled wins over the category and capability that do not fit either.
      {"img-off", "指定的模型 \"img-off\" 已禁用，请在模型管理中启用后再试"},
      {"img", "指定的模型 \"img\" 类别为 image，不匹配请求类别 audio"},
      {"asr", "指定的模型 \"asr\" 不具备能力 audio_output"},
      {"locked", "获取指定模型 locked 的凭证失败: decrypt failed"},
  };
  for (const auto& c : cases) {
    auto r = Resolve("audio", "audio_output", c.preferred);
    // Success and failure are compared as one string: the model name on success, the error text
    // otherwise.
    EXPECT_EQ(r ? r->model : r.error().message(), c.want) << c.preferred;
  }
  // A named model whose credentials fail is not replaced by another one.
  EXPECT_EQ(std::count(store_->reads.begin(), store_->reads.end(), "tts-a"), 1);
  EXPECT_EQ(logs_->Find({"指定模型获取凭证失败（fail-loud）", "locked", "decrypt failed"}).size(), 1u);

  auto gone = Resolve("audio", "audio_output", "gone");
  ASSERT_FALSE(gone);
  // Only the prefix is compared; what follows is the text readCredentials makes up for an entry
  // that is no longer there.
  EXPECT_TRUE(HasPrefix(gone.error().message(), "获取指定模型 gone 的凭证失败: ")) << gone.error().message();
  auto gone_log = logs_->Find({"fail-loud", "gone"});
  ASSERT_EQ(gone_log.size(), 1u);
  // A missing entry carries no store error, so its log line has the name alone, whereas the line
  // for locked above includes the store's message.
  EXPECT_FALSE(Contains(gone_log[0], "error")) << gone_log[0];
}

TEST_F(MediaResolutionTest, FirstEnabledSkipsModelsWhoseCredentialsFail) {
  store_->entries = {
      Entry("img", "image", {"image_output"}, kDashScope, "sk"),
      Entry("off", "audio", {"audio_output"}, kDashScope, "sk", false),
      Entry("tts-1st", "audio", {"audio_output"}, kDashScope, "sk-1"),
      Entry("tts-2nd", "audio", {"audio_output"}, "https://tts.example", "sk-2"),
  };
  // A name of blanks only counts as no preference. img misses the category and off is disabled, so
  // tts-1st is the first that fits, ahead of tts-2nd.
  auto r = Resolve("audio", "audio_output", "   ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "tts-1st");

  // The entry is still listed and enabled, but its credentials now fail, so the walk moves on to
  // tts-2nd.
  store_->failing = {"tts-1st"};
  r = Resolve("audio", "audio_output");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "tts-2nd");
  auto* oa = dynamic_cast<OpenAIMediaProvider*>(r->provider.get());
  ASSERT_NE(oa, nullptr);
  EXPECT_EQ(oa->APIKey(), "sk-2");
  EXPECT_EQ(oa->BaseURL(), "https://tts.example");
  EXPECT_EQ(logs_->Find({"ResolveMediaModel: 获取模型凭证失败", "tts-1st", "decrypt failed"}).size(), 1u);

  // No entry has audio_input, so the walk ends without reading any credentials.
  EXPECT_EQ(ErrText(Resolve("audio", "audio_input")),
            "no enabled model found for category=audio capability=audio_input");
  store_->list_fails = true;
  EXPECT_EQ(ErrText(Resolve("audio", "audio_output")), "query model registry: database is locked");
  // list_fails is still set, yet the error is now the one about the registry, because the handler
  // checks for a registry before it lists.
  handler_->SetRegistryStore(nullptr);
  EXPECT_EQ(ErrText(Resolve("audio", "audio_output")), "model registry not initialized");
}

// Which provider a model gets and which key travels with it.
TEST_F(MediaResolutionTest, KeysStayWithTheirHosts) {
  // Each row gives one entry, the environment and the user key, then the expected provider kind
  // and key. The gateway rows fix the precedence: the entry's own key, then the user key, then
  // NEWAPI_SYSTEM_TOKEN, then LLM_API_KEY, with blanks around the environment values trimmed. The
  // rows that expect an empty key matter as much as the others: there a key is available, or none
  // is, and the resolution still succeeds without one.
  const struct {
    const char* what;
    ModelRegistryEntry entry;
    std::map<std::string, std::string> env;
    std::string user_key;
    bool dashscope;
    const char* want_key;
  } cases[] = {
      {"DashScope base, own key",
       Entry("m", "image", {"image_output"}, std::string(kDashScope) + "/api/v1", "sk-own"),
       {{"DASHSCOPE_API_KEY", "sk-ds-env"}},
       "",
       true,
       "sk-own"},
      {"DashScope base, no key",
       Entry("m", "image", {"image_output"}, kDashScope),
       {{"DASHSCOPE_API_KEY", "sk-ds-env"}},
       "",
       true,
       "sk-ds-env"},
      {"host named only in the path",
       Entry("m", "image", {"image_output"}, "https://evil.example/dashscope.test"),
       {{"DASHSCOPE_API_KEY", "sk-ds-env"}},
       "",
       false,
       ""},
      {"empty base", Entry("m", "image", {"image_output"}, "", "sk-own"), {}, "", false, "sk-own"},
      {"gateway model, user key",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1", "", true, "newapi"),
       {{"NEWAPI_SYSTEM_TOKEN", "sys"}},
       "user-key",
       false,
       "user-key"},
      {"gateway model, system token",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1", "", true, "newapi"),
       {{"NEWAPI_SYSTEM_TOKEN", "  sys  "}, {"LLM_API_KEY", "llm"}},
       "",
       false,
       "sys"},
      {"gateway model, LLM_API_KEY",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1", "", true, "newapi"),
       {{"LLM_API_KEY", " llm "}},
       "",
       false,
       "llm"},
      {"gateway model, no key anywhere",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1", "", true, "newapi"),
       {},
       "",
       false,
       ""},
      {"gateway model keeps its own key",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1", "sk-own", true, "newapi"),
       {},
       "user-key",
       false,
       "sk-own"},
      {"routed through the gateway but based elsewhere",
       Entry("m", "image", {"image_output"}, "https://other.example/v1", "", true, "newapi"),
       {{"NEWAPI_SYSTEM_TOKEN", "sys"}},
       "user-key",
       false,
       ""},
      {"not routed through the gateway",
       Entry("m", "image", {"image_output"}, std::string(kGateway) + "/v1"),
       {{"NEWAPI_SYSTEM_TOKEN", "sys"}},
       "user-key",
       false,
       ""},
  };
  for (const auto& c : cases) {
    // Scoped to one row. Rows with an empty env, such as the one with no key anywhere, rely on the
    // values of the rows before them being gone.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    // Set for every row, even to an empty string, because the handler is shared and would
    // otherwise keep the previous row's key.
    handler_->SetUserNewAPIKey(c.user_key);
    store_->entries = {c.entry};
    // Every entry is called m and asked for by name, so a row that did not fit would fail loudly
    // here instead of falling through to another model.
    auto r = Resolve("image", "image_output", "m");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->model, "m");
    if (c.dashscope) {
      // The null check on the cast verifies the provider kind, and only then is the key read from
      // the concrete type.
      auto* ds = dynamic_cast<DashScopeMediaProvider*>(r->provider.get());
      ASSERT_NE(ds, nullptr) << c.what;
      EXPECT_EQ(ds->APIKey(), c.want_key) << c.what;
    } else {
      auto* oa = dynamic_cast<OpenAIMediaProvider*>(r->provider.get());
      ASSERT_NE(oa, nullptr) << c.what;
      EXPECT_EQ(oa->APIKey(), c.want_key) << c.what;
    }
  }
  // These two messages belong to the path for a model asked for by name, and the second must also
  // log the base.
  EXPECT_FALSE(logs_->Find({"使用 DashScope provider（显式指定）"}).empty());
  EXPECT_FALSE(logs_->Find({"使用 OpenAI-compatible provider（显式指定）", "api_base"}).empty());
}

TEST_F(MediaResolutionTest, RerankerFallsBackToTheLocalOne) {
  // Resolves afresh on each call, so it sees whatever the store holds at that moment.
  auto rerank = [&] { return handler_->ResolveRerankerModel(Context::Background()); };
  const std::string ds_base = std::string(kDashScope) + "/api/v1";

  // The first entry has the right category but not the capability, and the second is disabled, so
  // rr is chosen. Its empty base must turn into the DashScope root plus /api/v1.
  store_->entries = {
      Entry("not-really", "reranker", {"chat"}, "", "sk-x"),
      Entry("off", "reranker", {"reranker"}, "", "sk-off", false),
      Entry("rr", "reranker", {"reranker"}, "", "sk-rr"),
  };
  auto c = rerank();
  EXPECT_TRUE(c.remote);
  EXPECT_EQ(c.model, "rr");
  EXPECT_EQ(c.api_key, "sk-rr");
  EXPECT_EQ(c.api_base, ds_base);

  // A first candidate without a key ends the walk with the local reranker.
  store_->entries = {Entry("keyless", "reranker", {"reranker"}, "https://rr.example"),
                     Entry("later", "reranker", {"reranker"}, "https://rr.example", "sk")};
  // The entry named later has a key and would fit, but it is never reached.
  c = rerank();
  EXPECT_FALSE(c.remote);
  EXPECT_EQ(c.model, "bm25-local");
  EXPECT_EQ(logs_->Find({"模型无 api_key，降级到 BM25 本地兜底", "keyless"}).size(), 1u);

  // One whose credentials fail is skipped for the next.
  store_->entries = {Entry("broken", "reranker", {"reranker"}, "", "sk"),
                     Entry("cohere", "reranker", {"reranker"}, "https://rr.example/", "sk-c")};
  store_->failing = {"broken"};
  c = rerank();
  EXPECT_TRUE(c.remote);
  EXPECT_EQ(c.model, "cohere");
  // The trailing slash survives, since a base that is set is not normalized.
  EXPECT_EQ(c.api_base, "https://rr.example/");

  // An audio entry does not fit the reranker category, so the walk finds nothing and the local
  // model is returned without an error.
  store_->entries = {Entry("tts", "audio", {"audio_output"}, "", "sk")};
  EXPECT_EQ(rerank().model, "bm25-local");
  store_->list_fails = true;
  EXPECT_EQ(rerank().model, "bm25-local");
  // Exactly one line, because only the call just above ran with the listing failing.
  EXPECT_EQ(logs_->Find({"查询 registry 失败，降级到 BM25 本地兜底", "database is locked"}).size(), 1u);
  handler_->SetRegistryStore(nullptr);
  EXPECT_EQ(rerank().model, "bm25-local");
  EXPECT_FALSE(rerank().remote);
}

}  // namespace
}  // namespace tovarin::llm::handler
