/*
 * Runs the adapter against a scripted router that returns prepared answers and records what it was
 * asked. The first two tests call the converters alone; the others go through the adapter, so they
 * also cover the route, the null router and the forwarding task. A test fills in the script's
 * fields before the call and reads the recorded request or route after it.
 */
#include "llm/router_llm_client.hpp"

#include <gtest/gtest.h>

#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::llm {
namespace {

// Stands in for the router without any model behind it. Chat and ChatStream overwrite the recorded
// request, so only the last one can be read; the calls the adapter does not use just succeed.
class ScriptedRouter final : public ModelRouter {
 public:
  Status AddModel(const Context&, const ModelDef&) override { return Ok(); }
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
    request = req;
    // Keeps the route as the router sees it, after the adapter has had its chance to add one.
    route = llmctx::FromCtx(ctx);
    return answer;
  }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest& req) override {
    request = req;
    // Every piece is sent before a reader exists, so the channel must hold them all; the extra
    // slot keeps the capacity above zero for an empty script.
    auto ch = MakeChannel<StreamChunk>(pieces.size() + 1);
    for (const auto& p : pieces) ch->Send(p);
    ch->Close();
    return StreamReceiver(ch);
  }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override { return models; }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const ModelDef&) override { return Ok(); }

  Result<ChatResponse> answer = ChatResponse{};
  std::vector<StreamChunk> pieces;
  std::vector<ModelInfo> models;
  ChatRequest request;
  std::string route;
};

TEST(RouterLLMClientTest, RequestCarriesTextImagesAndSourceOnly) {
  ports::LLMRequest req;
  req.model = "m";
  // The second message also has a tool call and a name, which the converter must leave behind.
  req.messages = std::vector<ports::LLMMessage>{
      {.role = "user", .content = "look", .images = {"data:image/png;base64,AA"}},
      {.role = "assistant", .content = "ok", .tool_calls = {{.id = "c1", .name = "t"}}, .name = "bot"},
  };
  req.temperature = 0.3;
  req.max_tokens = 77;
  req.stop = {"\n"};
  req.tools = {{.name = "t"}};
  req.source = "system:extraction";
  auto got = toRouterChatRequest(req);
  EXPECT_EQ(got.model, "m");
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0].images, std::vector<std::string>{"data:image/png;base64,AA"});
  EXPECT_EQ(got.messages[1].role, "assistant");
  EXPECT_TRUE(got.messages[1].tool_calls.empty());
  EXPECT_EQ(got.max_tokens, 77);
  EXPECT_EQ(got.source, "system:extraction");
  // The temperature of 0.3 set above must not reach the router, which sees it as unset.
  EXPECT_EQ(got.temperature, std::nullopt);
  EXPECT_TRUE(got.tools.empty());
}

TEST(RouterLLMClientTest, AnswerUsageOnlyWhenCountedAndFinishAlwaysStop) {
  // An empty total stands for no usage at all. The last case has only output tokens, which is
  // enough for usage to be reported, with 0 + 4 = 4.
  const struct {
    int64_t in, out;
    std::optional<int64_t> total;
  } cases[] = {{0, 0, std::nullopt}, {10, 5, 15}, {0, 4, 4}};
  for (const auto& c : cases) {
    ChatResponse r;
    r.content = "x";
    // Differs from "stop" on purpose, so a copied reason would fail the check below.
    r.finish_reason = "length";
    r.input_tokens = c.in;
    r.output_tokens = c.out;
    auto got = toRouterLLMResponse(r);
    EXPECT_EQ(got.finish_reason, "stop");
    EXPECT_EQ(got.usage.has_value(), c.total.has_value());
    if (got.usage) {
      EXPECT_EQ(got.usage->prompt_tokens, c.in);
      EXPECT_EQ(got.usage->completion_tokens, c.out);
      EXPECT_EQ(got.usage->total_tokens, *c.total);
    }
  }
}

TEST(RouterLLMClientTest, CompleteAddsTheRouteOnlyWhenMissing) {
  auto router = std::make_shared<ScriptedRouter>();
  auto client = NewRouterLLMClientAdapter(router);
  ASSERT_TRUE(client->Complete(Context(), {}));
  EXPECT_EQ(router->route, "complete");
  // A route already in the context wins over the adapter's default.
  ASSERT_TRUE(client->Complete(llmctx::WithRoute(Context(), "evolution"), {}));
  EXPECT_EQ(router->route, "evolution");
  // The router's failure must come through with its message untouched.
  router->answer = Fail(Error::New("all down"));
  auto failed = client->Complete(Context(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "all down");

  // Building the adapter without a router succeeds; the error shows up only in the calls.
  auto none = NewRouterLLMClientAdapter(nullptr);
  EXPECT_EQ(none->Complete(Context(), {}).error().message(), "llm client adapter: router not configured");
  EXPECT_FALSE(none->StreamComplete(Context(), {}));
  EXPECT_FALSE(none->ListModels(Context()));
}

TEST(RouterLLMClientTest, StreamForwardsEveryPieceToTheRoutersClose) {
  auto router = std::make_shared<ScriptedRouter>();
  StreamChunk a{.content = "a", .provider = "p"};
  StreamChunk b{.content = "b", .provider = "p"};
  StreamChunk done{.content = "c", .done = true, .provider = "p"};
  // Sent after a piece already marked done, as the fourth and last piece the consumer must still
  // receive.
  StreamChunk trailing{.done = true, .provider = "p"};
  router->pieces = {a, b, done, trailing};
  auto client = NewRouterLLMClientAdapter(router);
  auto rx = client->StreamComplete(Context(), {});
  ASSERT_TRUE(rx);
  std::vector<ports::LLMChunk> got;
  while (auto c = rx->Receive()) got.push_back(*c);
  ASSERT_EQ(got.size(), 4u);  // a done piece does not end the forwarding
  EXPECT_EQ(got[0].id, "p");
  EXPECT_EQ(got[1].finish_reason, "");
  EXPECT_EQ(got[2].content, "c");
  EXPECT_EQ(got[2].finish_reason, "stop");

  StreamChunk err{.done = true, .provider = "p"};
  err.error = Error::New("reset");
  // Here b follows the error piece, so forwarding past the error would deliver three pieces
  // instead of two.
  router->pieces = {a, err, b};
  auto rx2 = client->StreamComplete(Context(), {});
  ASSERT_TRUE(rx2);
  got.clear();
  while (auto c = rx2->Receive()) got.push_back(*c);
  EXPECT_EQ(got.size(), 2u);  // nothing after the error piece
}

TEST(RouterLLMClientTest, ModelsAndEstimates) {
  auto router = std::make_shared<ScriptedRouter>();
  ModelInfo m;
  m.name = "ds";
  m.provider = "deepseek";
  m.max_tokens = 8192;
  m.context_window = 65536;
  // Price per million input tokens; the port's price per thousand is 2 / 1000 = 0.002.
  m.cost_per_m_input = 2;
  router->models = {m};
  auto client = NewRouterLLMClientAdapter(router);
  auto got = client->ListModels(Context());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "ds");
  EXPECT_EQ((*got)[0].name, "ds");
  EXPECT_EQ((*got)[0].max_tokens, 8192);
  EXPECT_EQ((*got)[0].context_window, 65536);
  EXPECT_DOUBLE_EQ((*got)[0].cost_per_1k, 0.002);
  // The last text has three characters but nine bytes in UTF-8, and 9 / 4 rounds down to 2;
  // counting characters would give 1.
  for (auto [text, want] :
       std::vector<std::pair<std::string, int64_t>>{{"", 0}, {"abc", 1}, {"abcd", 1}, {"abcdefgh", 2}, {"三个字", 2}}) {
    EXPECT_EQ(client->EstimateTokens(text), want) << text;
  }
}

}  // namespace
}  // namespace tovarin::llm
