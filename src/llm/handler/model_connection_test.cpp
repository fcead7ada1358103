/*
 * Drives the connection tests over HTTP routes against scripted fake services, then checks both
 * the JSON answers and the requests those services received. The fixture gives each test its own
 * database, registry store, handler and engine, with the gateway variables cleared. Unsaved tests
 * post provider details directly, while registry tests first store an entry with Add and then post
 * to its name. The order and size of the recorded calls matter as much as the answers, because
 * they show which branch the handler took. Two plain tests at the side cover the capability list
 * and the SSE error frame.
 */
#include "llm/handler/model_connection.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/handler/llm_models.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

using fixtures::Captured;
using fixtures::Completion;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::Reply;

// SetUp must finish before Add or Post is used: Add writes through store_, and Post needs the
// engine that Build creates.
class ConnectionTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    env_.Set("TOVARIN_HOME", home_.path().string());
    // Setting nullopt keeps gateway settings of the machine running the tests from changing which
    // key or base URL a probe uses.
    env_.Set("LLM_NEWAPI_BASE_URL", std::nullopt);
    env_.Set("NEWAPI_SYSTEM_TOKEN", std::nullopt);
    env_.Set("LLM_API_KEY", std::nullopt);
    repo_ = repository::NewModelRegistryRepository(db_, {});
    // The repository gets its key cipher before any entry with an API key is stored.
    repo_->SetCrypto(*crypto::NewAPIKeyCrypto("connection-test-key"));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    store_ = NewModelRegistryAdapter(repo_);
    Build(true);
  }

  // Replaces the handler and the engine together, so the routes point at the new handler. With
  // false the handler has no registry store, which is how the 503 answer is reached.
  void Build(bool registry) {
    h_ = NewLLMLiteHandlerOver(nullptr, {});
    if (registry) h_->SetRegistryStore(store_);
    engine_ = std::make_unique<net::Engine>();
    auto api = engine_->Group("/api/v4");
    MountModelRoutes(api, h_);
  }

  net::testing::Answer Post(const std::string& path, const std::string& body = "") {
    net::testing::Call call{.method = "POST", .target = "/api/v4" + path};
    // Registry tests are posted without a body and so without a content type.
    if (!body.empty()) call.header.Set("Content-Type", "application/json");
    call.body = body;
    return net::testing::Serve(*engine_, std::move(call));
  }
  Json Data(const net::testing::Answer& a) {
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function that
    // returns void. A wrong status is recorded and the body printed, but the code runs on.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON()["data"];
  }

  void Add(ModelRegistryEntry e) {
    e.enabled = true;
    // Entries default to "openai", which is why the saved-model cases expect that provider without
    // naming it.
    if (e.provider.empty()) e.provider = "openai";
    ASSERT_TRUE(store_->Create(Context(), e));
  }

  ScopedEnv env_;
  testutil::TempDir home_;
  std::shared_ptr<repository::ModelRegistryRepository> repo_;
  std::shared_ptr<ModelRegistryStore> store_;
  std::shared_ptr<LLMLiteHandler> h_;
  std::unique_ptr<net::Engine> engine_;
};

// The max_tokens of every chat call the service saw, in order.
std::vector<int> MaxTokensSent(const FakeModelService& fake) {
  std::vector<int> out;
  // A call that carries no max_tokens is recorded as 0, so it shows up as a mismatch instead of
  // being skipped.
  for (const auto& b : fake.ChatBodies()) out.push_back(b.value("max_tokens", 0));
  return out;
}

bool OffersTools(const Json& body) { return body.contains("tools") && !body["tools"].empty(); }

// Scripted service: the connectivity calls answer by max_tokens, the tool
// probe with a call or words.
struct Script {
  // Receives the requested max_tokens, which is how a script tells the first connectivity call
  // (65536) from the retry (10).
  std::function<Reply(const FakeModelService&, int max_tokens)> connect;
  bool calls_tool = true;
};

void Apply(FakeModelService& fake, Script s) {
  // The script is captured by copy because the handler runs after Apply has returned. The fake is
  // captured by reference and must outlive the calls it serves.
  fake.OnChatFunc([&fake, s](const Captured& c) -> Reply {
    const Json& body = *c.json;
    // The probe is recognised by the tools it offers, not by its limit of 128, so scripts need to
    // deal only with connectivity calls.
    if (OffersTools(body)) {
      Completion answer;
      if (s.calls_tool) {
        answer.tool_calls = Json::array({fixtures::ToolCallJson("t1", "tovarin_probe", R"({"value":1})")});
        answer.finish_reason = "tool_calls";
      } else {
        answer.content = "好的，value=1";
      }
      return fake.Success(answer);
    }
    return s.connect(fake, body.value("max_tokens", 0));
  });
}

// The unused int gives it the signature of Script::connect, so it can serve as a script by itself
// or as the fallback of the refusing ones.
Reply Fine(const FakeModelService& fake, int) {
  Completion c;
  c.content = "ok";
  return fake.Success(c);
}

// Each case fixes the exact list of limits sent, so an extra or missing call fails even when the
// answer looks right.
TEST_F(ConnectionTest, UnsavedTestsFindTheLimitAndToolCalls) {
  struct Case {
    std::string name;
    std::string provider;
    Script script;
    std::vector<int> sent;  // max_tokens of the calls, tool probe included
    bool success;
    int max_tokens;
    bool tool_calling;
    std::string error;
  };
  // The refusal names a range, from which the upper bound 8192 is read. The handler then goes
  // straight to the tool probe, giving 65536, 128.
  auto refuse_big = [](const FakeModelService& f, int max) {
    return max == 65536 ? f.Error(400, "max_tokens must be in [1, 8192]") : Fine(f, max);
  };
  // Nothing in this text gives a bound, so the handler retries with 10 and takes the limit from
  // the table: 65536, 10, 128.
  auto refuse_big_vaguely = [](const FakeModelService& f, int max) {
    return max == 65536 ? f.Error(400, "request too large") : Fine(f, max);
  };
  // The two refusals differ in wording so that the case can tell which error reached the answer.
  auto refuse_all = [](const FakeModelService& f, int max) {
    return f.Error(400, max == 65536 ? "first refusal" : "second refusal");
  };
  // The second and third cases differ only in the spelling of the provider. "OpenAI" misses the
  // table and gives 8192, while "openai" finds 65536, although both are answered as "openai". An
  // empty provider also becomes "openai".
  const Case cases[] = {
      {"a bound in the refusal, no second call", "openai", {refuse_big}, {65536, 128}, true, 8192, true, ""},
      {"no bound: the table by the provider as sent", "OpenAI", {refuse_big_vaguely}, {65536, 10, 128}, true, 8192, true,
       ""},
      {"no bound: openai's table value", "openai", {refuse_big_vaguely}, {65536, 10, 128}, true, 65536, true, ""},
      {"both calls fail: the first error", "openai", {refuse_all}, {65536, 10}, false, 0, false, "first refusal"},
      {"the model answers the tool probe in words", "", {Fine, false}, {65536, 128}, true, 65536, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so the recorded calls start empty.
    FakeModelService fake(ModelServiceKind::kOpenAI);
    Apply(fake, c.script);
    const Json body = {{"provider", c.provider}, {"api_key", "sk-test"}, {"api_base", fake.BaseURL()},
                       {"model", "gpt-test"}};
    const Json data = Data(Post("/llm/models/test", body.dump()));
    EXPECT_EQ(MaxTokensSent(fake), c.sent);
    EXPECT_EQ(data["success"], c.success) << data.dump();
    EXPECT_EQ(data["model"], "gpt-test");
    EXPECT_EQ(data["provider"], "openai");
    EXPECT_TRUE(data["latency_ms"].is_number_integer());
    if (!c.success) {
      // Searched as a substring, so text that the adapter puts around the service's message does
      // not break the case.
      EXPECT_NE(data["error"].get<std::string>().find(c.error), std::string::npos) << data.dump();
      EXPECT_FALSE(data.contains("max_tokens"));
      // A failed test ends before the limit, capabilities and tool fields are filled, so the
      // checks below do not apply.
      continue;
    }
    EXPECT_EQ(data["max_tokens"], c.max_tokens);
    EXPECT_EQ(data["tool_calling"], c.tool_calling);
    const auto caps = data["capabilities"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(caps.begin(), caps.end(), "chat"), caps.end());
    // Compares two booleans: the capability must be listed exactly when the probe passed.
    EXPECT_EQ(std::find(caps.begin(), caps.end(), "function_calling") != caps.end(), c.tool_calling);
    if (c.tool_calling) {
      EXPECT_FALSE(data.contains("tool_error"));
    } else {
      EXPECT_EQ(data["tool_error"], "该模型不支持工具调用（function calling），无法作为会话模型保存：模型未按预期发起工具调用");
    }
    // The answer's keys come in alphabetical order.
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << data.dump();
  }
}

TEST_F(ConnectionTest, AnthropicUnsavedTestCapsItsTableValue) {
  FakeModelService fake(ModelServiceKind::kAnthropic);
  fake.OnChatFunc([&fake](const Captured& c) {
    const Json& body = *c.json;
    // The refusal gives no bound, so the limit comes from the table after a retry with 10.
    if (body.value("max_tokens", 0) == 65536) return fake.Error(400, "too many tokens requested");
    fixtures::AnthropicMessage m;
    // The tool probe is told apart from the retry by its tools and gets a tool_use block in
    // Anthropic's format.
    if (body.contains("tools")) {
      m.content = Json::array({fixtures::AnthropicToolUse("t1", "tovarin_probe", {{"value", 1}})});
      m.stop_reason = "tool_use";
    } else {
      m.content = Json::array({fixtures::AnthropicText("ok")});
    }
    return fake.Success(m);
  });
  const Json body = {{"provider", " Anthropic "}, {"api_key", "sk-ant"}, {"api_base", fake.BaseURL()},
                     {"model", "claude-test"}};
  const Json data = Data(Post("/llm/models/test", body.dump()));
  EXPECT_EQ(data["provider"], "anthropic");
  // " Anthropic " as sent is not in the table: the unknown provider's value.
  EXPECT_EQ(data["max_tokens"], 8192);
  EXPECT_EQ(data["tool_calling"], true);
  ASSERT_TRUE(fake.LastChat());
  // The x-api-key header shows that the Anthropic adapter was chosen, although the provider was
  // sent padded and capitalised.
  EXPECT_EQ(fake.LastChat()->header.Get("x-api-key"), "sk-ant");
}

TEST_F(ConnectionTest, UnsavedTestNeedsAKey) {
  // The model is given so that the refusal comes from the missing api_key, the one field marked as
  // required.
  auto a = Post("/llm/models/test", R"({"model":"m"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["code"], 40001);
  EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
}

TEST(ToolCallingCapability, AddsOnceOrRemovesEveryCopy) {
  using V = std::vector<std::string>;
  // Covers adding at the end, leaving an existing entry alone, and removing two copies while
  // "chat" and "vision" keep their order.
  EXPECT_EQ(applyToolCallingCapability({"chat", "stream"}, true), (V{"chat", "stream", "function_calling"}));
  EXPECT_EQ(applyToolCallingCapability({"chat", "function_calling"}, true), (V{"chat", "function_calling"}));
  EXPECT_EQ(applyToolCallingCapability({"function_calling", "chat", "function_calling", "vision"}, false),
            (V{"chat", "vision"}));
}

TEST_F(ConnectionTest, SavedModelsAreProbedByTheirCategory) {
  fixtures::FakeService svc;
  svc.On("POST", "/embeddings", fixtures::JsonReply(200, {{"data", Json::array()}}));
  // The refusal here checks that the HTTP status reaches the error text.
  svc.On("POST", "/rerank", fixtures::JsonReply(401, {{"error", "bad key"}}));
  svc.On("POST", "/images/generations", fixtures::JsonReply(200, {{"data", Json::array()}}));
  FakeModelService chat(ModelServiceKind::kOpenAI);
  chat.OnChatFunc([&chat](const Captured&) { return Fine(chat, 0); });

  // The trailing slash and the padded, capitalised category check the normalisation: the request
  // must still arrive at "/embeddings".
  Add({.name = "emb", .api_base = svc.URL() + "/", .api_key = "sk-emb", .category = " Embedding "});
  Add({.name = "rr", .api_base = svc.URL(), .api_key = "sk-rr", .category = "reranker"});
  Add({.name = "img", .api_base = svc.URL(), .api_key = "sk-img", .category = "image"});
  Add({.name = "voice", .api_base = chat.BaseURL(), .api_key = "sk-voice", .category = "audio"});
  // Has a working service but no key. It shares that service with "voice", so the single chat call
  // counted at the end also shows that this model was never contacted.
  Add({.name = "nokey", .api_base = chat.BaseURL(), .category = "llm"});

  struct Case {
    std::string name;
    bool success;
    std::string error;
  };
  const Case cases[] = {
      {"emb", true, ""},
      {"rr", false, "model test probe /rerank failed: HTTP 401"},
      {"img", true, ""},
      {"voice", true, ""},
      {"nokey", false, "模型未配置 API Key，请在编辑中填写后测试"},
      {"ghost", false, "模型不存在或已被删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json data = Data(Post("/llm/models/" + c.name + "/test"));
    EXPECT_EQ(data["success"], c.success) << data.dump();
    EXPECT_EQ(data["model"], c.name);
    // "ghost" has no entry to take a provider from, so the field is present but empty.
    EXPECT_EQ(data["provider"], c.name == "ghost" ? "" : "openai");
    if (!c.success) {
      EXPECT_EQ(data["error"], c.error);
    }
    // Both stop before a probe is sent, so the latency keeps its initial zero.
    if (c.name == "ghost" || c.name == "nokey") {
      EXPECT_EQ(data["latency_ms"], 0);
    }
  }
  auto emb = svc.Last("POST", "/embeddings");
  ASSERT_TRUE(emb);
  EXPECT_EQ(emb->header.Get("Authorization"), "Bearer sk-emb");
  // The whole body is compared, so an added or renamed field fails here.
  EXPECT_EQ(*emb->json, (Json{{"model", "emb"}, {"input", "hello world"}}));
  EXPECT_EQ(svc.Last("POST", "/rerank")->json->at("documents"), Json::array({"文档一", "文档二"}));
  EXPECT_EQ(svc.Last("POST", "/images/generations")->json->at("size"), "512x512");
  // "audio" falls through to the one small chat call.
  ASSERT_EQ(chat.ChatBodies().size(), 1u);
  EXPECT_EQ(chat.ChatBodies()[0]["max_tokens"], 10);
  EXPECT_EQ(chat.ChatBodies()[0]["messages"][0]["content"], "hi");
}

TEST_F(ConnectionTest, GatewayKeysGoOnlyToTheConfiguredGateway) {
  FakeModelService gateway(ModelServiceKind::kNewAPI);
  gateway.OnChatFunc([&gateway](const Captured&) { return Fine(gateway, 0); });
  // Stored without a key and with a base URL other than the gateway's, so a probe that used the
  // stored address would not show up at the fake gateway.
  Add({.name = "gw", .api_base = "http://127.0.0.1:9/elsewhere", .category = "llm", .routing_method = "newapi"});

  // No gateway configured: no key leaves, and the test says why.
  env_.Set("LLM_API_KEY", "sk-system");
  Json data = Data(Post("/llm/models/gw/test"));
  EXPECT_EQ(data["success"], false);
  EXPECT_EQ(data["error"], "模型走 NewAPI 路由，但未配置 NewAPI 入口凭证（设置 LLM_API_KEY 环境变量）");
  // An error answer alone would not prove that nothing was sent; the hit count does so for the
  // gateway.
  EXPECT_EQ(gateway.ChatHits(), 0);

  // Configured (a trailing "/" and no "/v1"): probed there, keys in their order.
  env_.Set("LLM_NEWAPI_BASE_URL", gateway.BaseURL() + "/");
  struct Case {
    std::string user, system, llm, want;
  };
  // Each row empties one more source, so the next in line must be used: the user's key, then
  // NEWAPI_SYSTEM_TOKEN, then LLM_API_KEY. An empty string counts as not set.
  const Case cases[] = {
      {"sk-user", "sk-newapi", "sk-llm", "sk-user"},
      {"", "sk-newapi", "sk-llm", "sk-newapi"},
      {"", "", "sk-llm", "sk-llm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The user key is kept on the handler, which lives across the cases, so it is set each time,
    // with "" to clear the previous one.
    h_->SetUserNewAPIKey(c.user);
    env_.Set("NEWAPI_SYSTEM_TOKEN", c.system);
    env_.Set("LLM_API_KEY", c.llm);
    data = Data(Post("/llm/models/gw/test"));
    EXPECT_EQ(data["success"], true) << data.dump();
    ASSERT_TRUE(gateway.LastChat());
    EXPECT_EQ(gateway.LastChat()->header.Get("Authorization"), "Bearer " + c.want);
    // The base was given with a trailing slash and no version, so this path shows that "/v1" was
    // added without doubling the slash.
    EXPECT_EQ(gateway.LastChat()->path, "/v1/chat/completions");
  }
  // Nothing stored changed.
  auto stored = store_->GetForProvider(Context(), "gw");
  // Checks two layers: that the lookup succeeded and that it found an entry. The dereferences
  // below need both.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->api_base, "http://127.0.0.1:9/elsewhere");
  // The key borrowed for the probe must not be saved with the entry.
  EXPECT_EQ((*stored)->api_key, "");
}

TEST_F(ConnectionTest, RegistryTestRefusals) {
  // "%20" decodes to a single space, which trims to an empty name; the registry is present here,
  // so the refusal comes from the name check.
  auto blank = Post("/llm/models/%20/test");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.JSON()["message"], "模型名不能为空");
  // The same routes without a registry store. The name "m" is valid, so the request gets past the
  // name check and reaches the 503.
  Build(false);
  auto none = Post("/llm/models/m/test");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.JSON()["code"], 50001);
  EXPECT_EQ(none.JSON()["message"], "模型注册表未初始化");
}

TEST(LLMSSEError, OneFrame) {
  net::Engine engine;
  engine.GET("/e", [](net::Request& c) { writeLLMSSEError(c.Writer(), Error::New("boom"), nullptr); });
  auto a = net::testing::Serve(engine, {.method = "GET", .target = "/e"});
  // The full body is compared because the blank line that ends an SSE event is part of the format:
  // without it a client would keep waiting for the rest of the event.
  EXPECT_EQ(a.body, "data: {\"error\":\"boom\"}\n\n");
}

}  // namespace
}  // namespace tovarin::llm::handler
