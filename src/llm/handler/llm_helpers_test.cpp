#include "llm/handler/llm_helpers.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"

namespace tovarin::llm::handler {
namespace {

TEST(LLMHelpers, MaxTokensUpperBoundFromRefusals) {
  struct Case {
    std::string message;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"max_tokens must be in [1, 8192]", 8192},
      {"max_tokens exceeds the maximum of 4096", 4096},
      {"max_tokens is 5", std::nullopt},              // one digit only
      {"value must lie in [1, 8192]", std::nullopt},  // no "max"
      {"MAX_TOKENS: up to 32768 allowed", 32768},
      {"", std::nullopt},
      {"max_tokens [ 1 , 99999999999999999999 ] overflow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMaxTokensUpperBound(c.message), c.want) << c.message;
}

TEST(LLMHelpers, BaseURLAndSystemKey) {
  EXPECT_EQ(normalizeOpenAIBaseURL("http://h:1/v1/chat/completions/"), "http://h:1/v1");
  EXPECT_EQ(normalizeOpenAIBaseURL("http://h/v1///"), "http://h/v1");
  EXPECT_EQ(normalizeOpenAIBaseURL("http://h/v1/completions"), "http://h/v1/completions");
  EXPECT_EQ(normalizeOpenAIBaseURL(""), "");
  EXPECT_EQ(normalizeOpenAIBaseURL("/chat/completions"), "");
  for (auto [in, want] : {std::pair{"http://h:3000", "http://h:3000/v1"}, {"http://h:3000/", "http://h:3000/v1"},
                          {"http://h/v1/", "http://h/v1"}, {"http://h/v1//", "http://h/v1"},
                          {"http://h/V1", "http://h/V1/v1"}, {"", "/v1"}, {"/v1", "/v1"}}) {
    EXPECT_EQ(ensureNewAPIV1BaseURL(in), want) << in;
  }

  ScopedEnv env;
  env.Set("NEWAPI_SYSTEM_TOKEN", "   ");
  env.Set("LLM_API_KEY", "  sk-llm \n");
  EXPECT_EQ(resolveNewAPISystemKey(nullptr), "sk-llm");
  env.Set("NEWAPI_SYSTEM_TOKEN", " sys ");
  EXPECT_EQ(resolveNewAPISystemKey(nullptr), "sys");
  env.Set("NEWAPI_SYSTEM_TOKEN", std::nullopt);
  env.Set("LLM_API_KEY", std::nullopt);
  EXPECT_EQ(resolveNewAPISystemKey(nullptr), "");
}

}  // namespace
}  // namespace tovarin::llm::handler
