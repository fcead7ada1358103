/*
 * Checks the adapter's pure functions with tables of inputs and the adapter itself against a
 * migrated test database. The routing and loopback tables pin down the order of the tests and the
 * exact host matching, with near misses beside the hits. The listing test covers filled-in
 * defaults and keeps the key out of the JSON. The database test follows one model through create,
 * read, update and the default switch, each step relying on the row left by the one before.
 */
#include "llm/handler/model_registry_adapter.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "llm/endpoints.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

TEST(RoutingMethodTest, InferredFromProviderAndBase) {
  ScopedEnv env;
  // The table expects the built-in addresses, so settings from the surrounding environment must
  // not reach it.
  env.Set(kDashScopeRootEnv, std::nullopt);
  env.Set(kDefaultGatewayEnv, std::nullopt);
  env.Set(kRelayHostFragmentEnv, std::nullopt);
  struct Case {
    const char* provider;
    const char* base;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"Local", "", "local"},
      {"LOCAL", "https://anything", "local"},
      {"openai", "https://dashscope.aliyuncs.com/compatible-mode/v1", "direct"},
      {"openai", "http://localhost:3000/v1", "newapi"},
      {"openai", "https://api.relay.tovarin.example/v1", "newapi"},
      {"openai", "  HTTP://127.0.0.1:3000/v1 ", "direct"},
      {"openai", "http://[::1]:8080", "direct"},
      {"openai", "http://0.0.0.0:9000", "direct"},
      {"openai", "http://localhost:8000/v1", "direct"},
      {"openai", "./data/models/q.gguf", "local"},
      {"openai", "data/x", "local"},
      {"openai", "", nullptr},
      {"openai", " https://api.openai.com/v1 ", nullptr},
  };
  for (const auto& c : cases) {
    ModelDef def{.provider = c.provider, .api_base = c.base};
    auto got = inferRoutingMethodFromDef(&def);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base;
    } else {
      // Has to be an ASSERT: the next check dereferences the result, which holds no value after a
      // failure.
      ASSERT_TRUE(got) << c.provider << " " << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.provider << " " << c.base;
    }
  }
  ModelDef pub{.provider = "openai", .api_base = " https://api.openai.com/v1 "};
  // The whole message is compared, so the quoted address must keep its outer spaces although
  // matching used the trimmed form.
  EXPECT_EQ(inferRoutingMethodFromDef(&pub).error().message(),
            "无法判定 routing_method：api_base \" https://api.openai.com/v1 \" 不属于已知形态（DashScope 直连 / NewAPI "
            "中转 / loopback 自建网关 / 本地路径），请显式指定 routing_method（newapi=NewAPI 中转 / direct=直连 / "
            "local=本地模型）");
  EXPECT_FALSE(inferRoutingMethodFromDef(nullptr));

  // The addresses are settings.
  env.Set(kDefaultGatewayEnv, "http://gateway.internal:7000");
  // The same function in the same process now accepts the new address, so the gateway setting is
  // read on each call and not kept from the first.
  ModelDef gw{.provider = "openai", .api_base = "http://gateway.internal:7000/v1"};
  EXPECT_EQ(*inferRoutingMethodFromDef(&gw), "newapi");
}

TEST(LoopbackTest, OnlyLiteralLocalHostsCount) {
  struct Case {
    const char* base;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost:11434", true},
      {"localhost", true},
      {"http://127.0.0.1/v1", true},
      {"http://127.8.9.10:1", true},
      {"http://0.0.0.0", true},
      {"http://[::1]:8080/x", true},
      {"http://[::]/", true},
      {"::1", true},
      {"http://[::ffff:127.0.0.1]:80", true},
      {"http://localhost:3000/v1/chat", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"0.0.0.0", true},
      {"192.168.1.10:8080", false},
      {"http://devbox:8080", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://10.0.0.1", false},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://128.0.0.1?x=127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAPIBase(c.base), c.want) << c.base;
}

TEST(ModelInfoTest, ListedFormFillsCapabilitiesAndCategory) {
  struct Case {
    std::vector<std::string> caps;
    std::string category;
    std::string want_category;
  };
  // Rows with two capabilities show which one wins: "reranker" beats "vision", and "video_output"
  // beats "reranker". Input and output differ too, as "video_input" gives "multimodal" but
  // "video_output" gives "video". The last row shows that a stored category is kept over the
  // derived one.
  const Case cases[] = {
      {{}, "", "llm"},
      {{"vision", "reranker"}, "", "reranker"},
      {{"embedding", "vision"}, "", "multimodal"},
      {{"embedding"}, "", "embedding"},
      {{"chat", "audio_input"}, "", "audio"},
      {{"video_input"}, "", "multimodal"},
      {{"image_output"}, "", "image"},
      {{"video_output", "reranker"}, "", "video"},
      {{"reranker"}, "custom-kind", "custom-kind"},
  };
  for (const auto& c : cases) {
    ModelRegistryEntry e{.name = "m", .enabled = true, .category = c.category, .capabilities = c.caps};
    auto info = registryEntryToModelInfo(&e);
    EXPECT_EQ(info.category, c.want_category) << ::testing::PrintToString(c.caps);
    if (c.caps.empty()) {
      // The listed capabilities must be filled in too, not just used to derive the category.
      EXPECT_EQ(info.capabilities, (std::vector<std::string>{"chat", "stream"}));
    }
  }
  ModelRegistryEntry full{.name = "m",
                          .provider = "p",
                          .max_tokens = 10,
                          .context_window = 2048,
                          .enabled = true,
                          .api_key = "sk-stored",
                          .cost_per_m_input = 1.5,
                          .cost_per_m_output = 2,
                          .is_default = true};
  auto info = registryEntryToModelInfo(&full);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.context_window, 2048);
  EXPECT_EQ(info.cost_per_m_input, 1.5);
  EXPECT_EQ(info.api_key, "sk-stored");
  // The key is present in the struct, as the check above shows, so its absence here comes from the
  // JSON conversion.
  EXPECT_EQ(Dump(ToJson(info)).find("sk-stored"), std::string::npos);
  EXPECT_EQ(registryEntryToModelInfo(nullptr).name, "");
}

class AdapterTest : public storage::testing::DBFixture {};

TEST_F(AdapterTest, ConvertsRowsAndOffersEveryCapability) {
  auto repo = repository::NewModelRegistryRepository(db_, logging::Logger());
  // The key cipher is set before the first write, since the checks below compare stored and usable
  // forms of the key.
  repo->SetCrypto(*crypto::NewAPIKeyCrypto("adapter-test-key"));
  ASSERT_TRUE(repo->AutoMigrate(Context()));
  auto adapter = NewModelRegistryAdapter(repo);
  // Held through the base interface, so each cast has to find the optional capability on the
  // object itself, as code that knows just the store would.
  ModelRegistryStore* store = adapter.get();
  EXPECT_NE(dynamic_cast<builtinRouterRepairer*>(store), nullptr);
  EXPECT_NE(dynamic_cast<builtinContextWindowRepairer*>(store), nullptr);
  EXPECT_NE(dynamic_cast<defaultFallbackStore*>(store), nullptr);

  auto absent = store->Get(Context(), "none");
  // An unknown name is a successful read without a value, not an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ModelRegistryEntry e{.name = "m",
                       .provider = "p",
                       .enabled = true,
                       .api_key = "sk-1",
                       .is_custom = true,
                       .capabilities = {"chat"},
                       .routing_method = "direct"};
  ASSERT_TRUE(store->Create(Context(), e));
  auto got = store->Get(Context(), "m");
  // Both levels are tested before the double dereference: the read succeeded, and it found a
  // model.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->capabilities, (std::vector<std::string>{"chat"}));
  // An ordinary read does not give out the plain key; the provider lookup below does.
  EXPECT_NE((*got)->api_key, "sk-1");
  // The entry was created without a time and the conversion to a row copies none, so this value
  // was set below the adapter.
  EXPECT_FALSE((*got)->created_at.IsZero());
  EXPECT_EQ((*store->GetForProvider(Context(), "m"))->api_key, "sk-1");
  // Written back as read, the key still works.
  ASSERT_TRUE(store->Update(Context(), **got));
  // The update wrote back the key in the form Get returned. Treating that form as a new plain key
  // would make this lookup return something other than "sk-1".
  EXPECT_EQ((*store->GetForProvider(Context(), "m"))->api_key, "sk-1");
  auto* fallback = dynamic_cast<defaultFallbackStore*>(store);
  // "m" becomes the default and "old" is remembered as the model it replaced. This test adds no
  // model named "old", so the name need not belong to an entry it created.
  ASSERT_TRUE(fallback->SetDefaultWithFallback(Context(), "m", "old"));
  EXPECT_EQ(*fallback->GetDefaultFallback(Context()), "old");
}

}  // namespace
}  // namespace tovarin::llm::handler
