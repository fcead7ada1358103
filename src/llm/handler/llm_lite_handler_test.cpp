#include "llm/handler/llm_lite_handler.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/model_router.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/providers_env.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::handler {
namespace {

// Every variable the assembly may read, unset, so the host's environment
// cannot leak into a case.
void ClearModelEnv(ScopedEnv& env) {
  for (const char* name :
       {"LLM_API_KEY", "LLM_API_URL", "DASHSCOPE_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY",
        "ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "ZHIPU_API_KEY", "ZHIPU_BASE_URL",
        "EVIL_API_KEY", "EVIL_BASE_URL", "NEWAPI_SYSTEM_TOKEN", "LLM_ROUTER_MODE", "TOVARIN_LLM_ROUTER_MODE",
        "LLM_NEWAPI_BASE_URL", "TOVARIN_LLM_NEWAPI_BASE_URL"}) {
    env.Set(name, std::nullopt);
  }
}

std::vector<std::string> Types(const LLMLiteHandler& h) {
  std::vector<std::string> out;
  for (const auto& a : h.Assembled()) out.push_back(a.type);
  return out;
}

std::vector<std::string> Order(const LLMLiteHandler& h) {
  auto* r = dynamic_cast<modelRouter*>(h.Router().get());
  return r ? r->FallbackOrder() : std::vector<std::string>{"<not a provider-pool router>"};
}

TEST(LLMLiteHandlerTest, NoDatabaseNoKeysGivesThePlaceholderProvider) {
  ScopedEnv env;
  ClearModelEnv(env);
  auto h = NewLLMLiteHandler({}, nullptr);
  ASSERT_TRUE(h->HasRouter());
  EXPECT_EQ(Order(*h), std::vector<std::string>{"openai-compat"});
  EXPECT_EQ(h->ProviderInfo(), "LLM Provider: openai-compat @  (model=auto)");
  EXPECT_EQ(h->Tracker(), nullptr);
  EXPECT_EQ(h->RegistryStore(), nullptr);
  h->Close();  // nothing to close
}

TEST(LLMLiteHandlerTest, EnvironmentFallbackNormalisesTheBaseAndKeepsTheFirstOpenAI) {
  ScopedEnv env;
  ClearModelEnv(env);
  env.Set("LLM_API_KEY", "sk-llm");
  env.Set("LLM_API_URL", "https://relay.example/v1/chat/completions/");
  env.Set("OPENAI_API_KEY", "sk-openai");
  env.Set("ANTHROPIC_API_KEY", "sk-ant");
  auto h = NewLLMLiteHandler({}, nullptr);
  ASSERT_FALSE(h->Assembled().empty());
  EXPECT_EQ(h->Assembled()[0].type, "openai");
  EXPECT_EQ(h->Assembled()[0].base, "https://relay.example/v1");
  EXPECT_EQ(Types(*h), (std::vector<std::string>{"openai", "openai", "anthropic"}));
  EXPECT_EQ(Order(*h), (std::vector<std::string>{"openai", "anthropic"}));
  // The URL as read, not normalised.
  EXPECT_EQ(h->ProviderInfo(), "LLM Provider: openai @ https://relay.example/v1/chat/completions/ (model=auto)");
}

TEST(LLMLiteHandlerTest, RouterModeIsMatchedExactly) {
  const struct {
    const char* mode;
    bool gateway;
  } cases[] = {{"newapi", true}, {"NewAPI", false}, {" newapi", false}, {"", false}, {"pool", false}};
  for (const auto& c : cases) {
    ScopedEnv env;
    ClearModelEnv(env);
    env.Set("LLM_ROUTER_MODE", c.mode);
    auto h = NewLLMLiteHandler({}, nullptr);
    EXPECT_EQ(dynamic_cast<NewAPIAdapter*>(h->Router().get()) != nullptr, c.gateway) << "mode '" << c.mode << "'";
    EXPECT_EQ(dynamic_cast<modelRouter*>(h->Router().get()) != nullptr, !c.gateway) << "mode '" << c.mode << "'";
  }
}

TEST(LLMLiteHandlerTest, UserGatewayKeyWinsOverTheSystemKey) {
  ScopedEnv env;
  ClearModelEnv(env);
  env.Set("NEWAPI_SYSTEM_TOKEN", "  sys-token ");
  auto h = NewLLMLiteHandler({}, nullptr);
  EXPECT_EQ(h->newAPISystemOrUserKey(), "sys-token");
  h->SetUserNewAPIKey("user-key");
  EXPECT_EQ(h->newAPISystemOrUserKey(), "user-key");
  EXPECT_EQ(h->UserNewAPIKey(), "user-key");
}

TEST(BuildProvidersTest, OneProviderPerKeyedService) {
  ScopedEnv env;
  ClearModelEnv(env);
  EXPECT_TRUE(BuildProviders({}).empty());
  env.Set("DASHSCOPE_API_KEY", "sk-ds");
  env.Set("ANTHROPIC_API_KEY", "sk-ant");
  std::vector<std::string> types;
  for (const auto& p : BuildProviders({})) types.push_back(p->Type());
  EXPECT_EQ(types, (std::vector<std::string>{"local", "anthropic"}));
}

class LLMLiteAssemblyTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    ClearModelEnv(env_);
    repo_ = repository::NewModelRegistryRepository(db_, {});
    repo_->SetCrypto(*crypto::NewAPIKeyCrypto("assembly-test-master-key"));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  void TearDown() override {
    if (h_) h_->Close();
    DBFixture::TearDown();
  }
  void Add(const std::string& name, const std::string& provider, const std::string& key, const std::string& base,
           bool enabled = true) {
    repository::ModelRegistryRow r;
    r.name = name;
    r.provider = provider;
    r.display_name = name;
    r.api_key = key;
    r.api_base = base;
    r.is_custom = true;
    ASSERT_TRUE(repo_->Create(Context(), r));
    if (!enabled) {
      r.enabled = false;
      ASSERT_TRUE(repo_->Update(Context(), r));
    }
  }
  LLMLiteHandler& Build() {
    h_ = NewLLMLiteHandlerWithRegistry({}, db_, repo_);
    return *h_;
  }
  ScopedEnv env_;
  std::shared_ptr<repository::ModelRegistryRepository> repo_;
  std::shared_ptr<LLMLiteHandler> h_;
};

TEST_F(LLMLiteAssemblyTest, RegistryProvidersReplaceTheEnvironmentOnes) {
  env_.Set("ANTHROPIC_API_KEY", "sk-ant-env");
  env_.Set("LLM_API_KEY", "sk-llm");
  env_.Set("OPENAI_API_KEY", "sk-openai");
  env_.Set("DASHSCOPE_API_KEY", "sk-ds");
  Add("ds-chat", "deepseek", "sk-deepseek", "https://deepseek.example/v1");
  Add("claude", "anthropic", "", "");
  auto& h = Build();
  EXPECT_EQ(Types(h), (std::vector<std::string>{"deepseek", "anthropic", "openai-compat"}));
  EXPECT_EQ(Order(h), (std::vector<std::string>{"deepseek", "anthropic", "openai-compat"}));
  EXPECT_NE(h.RegistryStore(), nullptr);
  EXPECT_NE(h.Tracker(), nullptr);
  EXPECT_EQ(h.ProviderInfo(), "LLM Provider: deepseek @  (model=auto)");
}

TEST_F(LLMLiteAssemblyTest, FirstEnabledRowOfAProviderSuppliesItsCredentials) {
  Add("off", "deepseek", "sk-off", "https://disabled.example/v1", /*enabled=*/false);
  Add("first", "deepseek", "sk-1", "https://first.example/v1");
  Add("second", "deepseek", "sk-2", "https://second.example/v1");
  Add("gpt", "openai", "sk-openai", "");
  auto& h = Build();
  ASSERT_EQ(Types(h), (std::vector<std::string>{"deepseek", "openai"}));  // no placeholder next to "openai"
  EXPECT_EQ(h.Assembled()[0].base, "https://first.example/v1");
}

TEST_F(LLMLiteAssemblyTest, OnlyKnownProviderNamesReadTheEnvironment) {
  // A row cannot make the process read an arbitrary <NAME>_API_KEY.
  env_.Set("EVIL_API_KEY", "sk-secret");
  env_.Set("EVIL_BASE_URL", "https://attacker.example/v1");
  Add("evil-model", "evil", "", "");
  // A known name does, for the key and the base.
  env_.Set("DEEPSEEK_API_KEY", "sk-deepseek");
  env_.Set("DEEPSEEK_BASE_URL", "https://deepseek.example/v1");
  Add("ds", "deepseek", "", "");
  // Keyed but with no endpoint anywhere: left out.
  Add("glm", "zhipu", "sk-zhipu", "");
  auto& h = Build();
  EXPECT_EQ(Types(h), (std::vector<std::string>{"deepseek", "openai-compat"}));
  EXPECT_EQ(h.Assembled()[0].base, "https://deepseek.example/v1");
}

TEST_F(LLMLiteAssemblyTest, GatewayModeStillGetsTheTracker) {
  env_.Set("LLM_ROUTER_MODE", "newapi");
  env_.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9");
  Add("own", "deepseek", "sk-own", "http://127.0.0.1:9/v1");
  // With the registry: the multi-router over the gateway and direct adapters.
  auto& h = Build();
  auto* multi = dynamic_cast<MultiRouter*>(h.Router().get());
  ASSERT_NE(multi, nullptr);
  ASSERT_NE(multi->NewAPIAdapter(), nullptr);
  EXPECT_EQ(multi->NewAPIAdapter()->Config().BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(dynamic_cast<RegistrySetter*>(h.Router().get()), nullptr);
  EXPECT_NE(h.RegistryStore(), nullptr);
  EXPECT_NE(h.Tracker(), nullptr);
  EXPECT_EQ(multi->routeMap().count("own"), 1u);
  h.Close();

  // Without it (a failed migration): the bare gateway adapter, tracker still built.
  h_ = NewLLMLiteHandlerWithRegistry({}, db_, nullptr);
  EXPECT_NE(dynamic_cast<NewAPIAdapter*>(h_->Router().get()), nullptr);
  EXPECT_NE(h_->Tracker(), nullptr);
}

TEST_F(LLMLiteAssemblyTest, FailedMigrationFallsBackToTheEnvironment) {
  env_.Set("LLM_API_KEY", "sk-llm");
  Add("ds", "deepseek", "sk-deepseek", "https://deepseek.example/v1");
  h_ = NewLLMLiteHandlerWithRegistry({}, db_, nullptr);
  EXPECT_EQ(Types(*h_), std::vector<std::string>{"openai"});
  EXPECT_EQ(h_->RegistryStore(), nullptr);
  EXPECT_NE(h_->Tracker(), nullptr);
}

}  // namespace
}  // namespace tovarin::llm::handler
