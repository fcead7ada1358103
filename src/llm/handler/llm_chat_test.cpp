/*
 * Drives the chat endpoint in two ways and checks what the caller receives and what reaches the
 * router. The fixture tests post straight into an in-process engine over a scripted router, which
 * fixes the error envelopes, the attribution carried in the context and the exact event text. The
 * socket tests put a real router behind a loopback server and also check the usage records.
 * Streamed pieces travel from a producer through a channel to the handler, and both the producers
 * and the usage records run on their own schedule, so the tests wait for them before comparing
 * counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/task_group.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/middleware.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/model_router.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/openai_adapter.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"

namespace tovarin::llm::handler {
namespace {

// A router whose answers the test scripts; it remembers what each call carried.
class FakeRouter final : public ModelRouter {
 public:
  Status AddModel(const Context&, const ModelDef&) override { return Ok(); }
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
    Seen(ctx, req);
    // An unset script gives an ordinary failure here, whereas ChatStream calls its script directly
    // and needs it set first: an empty std::function throws when called.
    return chat ? chat() : Result<ChatResponse>(Fail(Error::New("no script")));
  }
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override {
    Seen(ctx, req);
    return stream();
  }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override { return std::vector<ModelInfo>{}; }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const ModelDef&) override { return Ok(); }

  std::function<Result<ChatResponse>()> chat;
  std::function<Result<StreamReceiver>()> stream;
  ChatRequest request;
  std::string route, request_id, content, fingerprint;

 private:
  // Runs before the script, so the fields are filled even when the scripted answer is a failure.
  // Each call overwrites all of them, so a test sees the values of the latest call only.
  void Seen(const Context& ctx, const ChatRequest& req) {
    request = req;
    route = llmctx::FromCtx(ctx);
    request_id = llmctx::RequestIDFromCtx(ctx);
    content = llmctx::ContentFromCtx(ctx);
    fingerprint = llmctx::FingerprintFromCtx(ctx);
  }
};

StreamChunk Piece(std::string text, bool done = false, std::string error = "") {
  StreamChunk c;
  c.content = std::move(text);
  // An error piece is also marked done, so Piece("", false, "reset") carries both. The handler
  // looks at the error before it takes over done, which is why such a piece ends in an error event
  // and not in a finish event.
  c.done = done || !error.empty();
  c.provider = "p1";
  if (!error.empty()) c.error = Error::New(std::move(error));
  return c;
}

// Each test starts with the handler mounted over router_, and scripts set on router_ later still
// apply because the handler shares that object. The producers use delivered_ through this; it is
// declared before tasks_ and so is destroyed after it.
class LLMChatEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { Mount(NewLLMLiteHandlerOver(router_, {})); }
  // Builds a fresh engine every time, so a second call replaces the route made in SetUp. The route
  // holds its own shared pointer to the handler.
  void Mount(std::shared_ptr<LLMLiteHandler> h) {
    handler_ = std::move(h);
    engine_ = std::make_shared<net::Engine>();
    // The handler reads the request id from this middleware; the tests find the same id in the
    // answer and in the context the router was given.
    engine_->Use(middleware::RequestID);
    engine_->POST("/api/v4/llm/chat", [h = handler_](net::Request& c) { h->Chat(c); });
  }
  net::testing::Answer Post(std::string body, net::Header header = {}) {
    header.Set("Content-Type", "application/json");
    return net::testing::Serve(
        *engine_,
        {.method = "POST", .target = "/api/v4/llm/chat", .header = std::move(header), .body = std::move(body)});
  }
  // Pieces handed over one at a time (unbuffered), so delivered counts only
  // what the endpoint actually read before it let go of the stream.
  void Script(std::vector<StreamChunk> pieces) {
    // Restarts the count for each script. The previous producer must have ended by now, or its
    // late increments would land in the new count.
    delivered_ = 0;
    // Pieces are captured by value, so the script outlives the caller's vector, and each
    // ChatStream call starts a new producer with its own channel.
    router_->stream = [this, pieces]() -> Result<StreamReceiver> {
      auto ch = MakeChannel<StreamChunk>(0);
      if (auto st = tasks_.Go("producer",
                              [this, ch, pieces](const Context&) {
                                for (const auto& p : pieces) {
                                  // A failed send ends the producer without counting the piece, so
                                  // delivered_ stays below the number of pieces when the reader
                                  // stops early.
                                  if (!ch->Send(p)) break;
                                  ++delivered_;
                                }
                                // Closing is what ends the handler's receive loop. In the "closed
                                // without done" case it is the only signal that leads to the
                                // [DONE] event.
                                ch->Close();
                              });
          !st) {
        return Fail(st.error());
      }
      return StreamReceiver(ch);
    };
  }
  // Atomic because the producer task increments it while the test body reads it.
  std::atomic<int> delivered_{0};
  TaskGroup tasks_{"producers"};
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<LLMLiteHandler> handler_;
  std::shared_ptr<net::Engine> engine_;
};

TEST_F(LLMChatEndpointTest, RejectsBodiesWithoutMessages) {
  // Failing to read the JSON and failing to bind it go through one branch in Chat, so all four
  // bodies get the same status, code and message prefix.
  for (const char* body : {R"({"messages":[]})", R"({"model":"m"})", "not json", ""}) {
    auto a = Post(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.JSON()["code"], 40001) << body;
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
    EXPECT_FALSE(a.JSON()["request_id"].get<std::string>().empty());
  }
}

TEST_F(LLMChatEndpointTest, WithoutARouterAnswers503) {
  // Chat tests for a missing router before it reads the body, so the answer is 503 whatever was
  // posted.
  Mount(NewLLMLiteHandlerOver(nullptr, {}));
  auto a = Post(R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["code"], 50001);
  EXPECT_EQ(a.JSON()["message"], "LLM Provider 未配置，请设置 LLM_API_KEY 环境变量");
}

TEST_F(LLMChatEndpointTest, PlainCallCarriesOnlyModelMessagesAndLimitWithAttribution) {
  router_->chat = [] {
    ChatResponse r;
    r.model = "m-answer";
    r.content = "hello";
    r.provider = "p1";
    r.input_tokens = 7;
    r.output_tokens = 3;
    return Result<ChatResponse>(r);
  };
  // One character more than the 50 the handler keeps as a preview. Each character takes three
  // bytes in UTF-8, so a cut by bytes would give a different result.
  std::string long_text;
  for (int i = 0; i < 51; ++i) long_text += "字";
  net::Header h;
  h.Set("X-Fingerprint", "fp-1");
  auto a =
      Post(R"({"messages":[{"role":"user","content":")" + long_text + R"("}],"max_tokens":99,"temperature":0.2})", h);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json want = {
      {"content", "hello"}, {"model", "m-answer"}, {"provider", "p1"}, {"input_tokens", 7}, {"output_tokens", 3}};
  EXPECT_EQ(a.JSON()["data"], want);
  EXPECT_EQ(a.JSON()["code"], 0);
  EXPECT_EQ(router_->request.model, "");
  EXPECT_EQ(router_->request.max_tokens, 99);
  // The body did send 0.2, but Chat copies only the model, the messages and the token limit into
  // the router's request.
  EXPECT_EQ(router_->request.temperature, std::nullopt);
  EXPECT_EQ(router_->route, "llm_handler");
  EXPECT_EQ(router_->request_id, a.JSON()["request_id"]);
  EXPECT_EQ(router_->fingerprint, "fp-1");
  // 51 characters are cut to 50 and "..." is added, which makes 50 + 3 = 53.
  EXPECT_EQ(RuneCount(router_->content), 53);
  EXPECT_TRUE(router_->content.ends_with("字..."));

  // Exactly 50 characters pass whole; no header, no fingerprint.
  (void)Post(R"({"messages":[{"role":"user","content":")" + CutRunes(long_text, 50) + R"("}]})");
  EXPECT_EQ(router_->content, CutRunes(long_text, 50));
  // Empty because the second call replaced the "fp-1" kept from the first one.
  EXPECT_EQ(router_->fingerprint, "");
}

TEST_F(LLMChatEndpointTest, FailuresAnswerTheEnvelope) {
  router_->chat = []() -> Result<ChatResponse> { return Fail(Error::New("no provider")); };
  router_->stream = []() -> Result<StreamReceiver> { return Fail(Error::New("refused")); };
  auto plain = Post(R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.JSON()["code"], 50001);
  EXPECT_EQ(plain.JSON()["message"], "LLM 调用失败: no provider");
  // The stream is refused before any header is written, so the handler can still answer with
  // status 500 and the JSON envelope instead of events.
  auto streamed = Post(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(streamed.status, 500);
  EXPECT_EQ(streamed.JSON()["message"], "LLM 流式调用失败: refused");
  EXPECT_EQ(router_->route, "");  // the stream sets no route
}

TEST_F(LLMChatEndpointTest, StreamEvents) {
  // Each want is the whole body, which must be the same however the handler groups waiting pieces
  // into writes. In the third case the first piece sets done; the later pieces, including the
  // "late" error, are then read and dropped, because the done test comes before the error test.
  const struct {
    const char* name;
    std::vector<StreamChunk> pieces;
    std::string want;
  } cases[] = {
      {"error after two pieces",
       {Piece("a"), Piece("b"), Piece("", false, "reset")},
       "data: {\"content\":\"a\",\"done\":false,\"provider\":\"p1\"}\n\n"
       "data: {\"content\":\"b\",\"done\":false,\"provider\":\"p1\"}\n\n"
       "data: {\"error\":\"reset\"}\n\n"},
      {"closed without done",
       {Piece("a")},
       "data: {\"content\":\"a\",\"done\":false,\"provider\":\"p1\"}\n\ndata: [DONE]\n\n"},
      {"done with text, then trailing usage and an error",
       {Piece("a", true), Piece("", true), Piece("", false, "late")},
       "data: {\"content\":\"a\",\"done\":true,\"provider\":\"p1\"}\n\ndata: [DONE]\n\n"},
      // Texts are escaped as the JSON library escapes them; a cut character
      // becomes U+FFFD instead of failing the answer.
      {"texts that need escaping",
       {Piece("say \"hi\"\\\n\t\x01/<&> 你好"), Piece("cut \xE4\xBD", true)},
       "data: {\"content\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001/<&> 你好\",\"done\":false,\"provider\":\"p1\"}\n\n"
       "data: {\"content\":\"cut \xEF\xBF\xBD\",\"done\":true,\"provider\":\"p1\"}\n\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    Script(c.pieces);
    auto a = Post(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream") << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    // A piece is counted after its send returns, so the answer can be complete while the last
    // increment is still to come. Waiting for the producer settles the count and lets the next
    // Script call reset it.
    ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(delivered_, static_cast<int>(c.pieces.size())) << c.name << ": the stream was not read to its close";
  }
}

}  // namespace
}  // namespace tovarin::llm::handler

namespace tovarin::llm::handler {
namespace {

// A provider whose stream is the given pieces.
class PiecesProvider final : public Provider {
 public:
  Result<ChatResponse> Chat(const Context&, const ChatRequest&) override { return ChatResponse{}; }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest&) override {
    // Room for all the pieces, since they are sent before the receiver is returned and nobody is
    // reading yet. The extra place keeps the capacity above zero for an empty list.
    auto ch = MakeChannel<StreamChunk>(pieces.size() + 1);
    for (const auto& p : pieces) ch->Send(p);
    ch->Close();
    return StreamReceiver(ch);
  }
  Status HealthCheck(const Context&) override { return Ok(); }
  std::vector<std::string> SupportedModels() override { return {}; }
  ProviderType Type() override { return "openai"; }
  std::vector<StreamChunk> pieces;
};

// Collects usage records under a mutex, since they are written by the stream's task while the test
// thread searches or counts them.
class LedgerTracker final : public TokenTracker {
 public:
  void Record(const Context&, TokenRecord r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return records_.size();
  }
  // The first record with this status, once the stream's task has written it.
  std::optional<TokenRecord> Find(const std::string& status) {
    std::unique_lock lk(mu_);
    std::optional<TokenRecord> hit;
    (void)cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& r : records_) {
        // An "ok" record matches only once it has tokens, so one with a total of zero is passed
        // over and the wait goes on. Other statuses match whatever their total.
        if (r.status == status && (status != "ok" || r.total_tokens > 0)) hit = r;
      }
      return hit.has_value();
    });
    // Empty when ten seconds pass without a match, which the callers turn into a test failure.
    return hit;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TokenRecord> records_;
};

// The endpoint over router on srv, and a streamed ask of model "m1".
void ServeChat(net::testing::LoopbackServer& srv, std::shared_ptr<ModelRouter> router) {
  // The route's copy of the shared pointer keeps the handler, and through it the router, alive
  // after this function returns.
  auto handler = NewLLMLiteHandlerOver(std::move(router), {});
  srv.engine->Use(middleware::RequestID);
  srv.engine->POST("/api/v4/llm/chat", [handler](net::Request& r) { handler->Chat(r); });
}

net::ClientRequest StreamAsk(const net::testing::LoopbackServer& srv) {
  net::ClientRequest req{.method = "POST",
                         .url = srv.URL("/api/v4/llm/chat"),
                         .body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})"};
  req.header.Set("Content-Type", "application/json");
  return req;
}

TEST(LLMChatOverSocketTest, StreamsThroughTheRouterAndRecordsTrailingUsage) {
  const struct {
    const char* name;
    std::vector<StreamChunk> pieces;
    bool want_done;
    const char* want_status;
  } cases[] = {
      {"usage after the finish piece",
       {Piece("a"), Piece("b", true),
        [] {
          // Usage arrives as a piece of its own after the finish piece. The handler sends no event
          // for it but must still read it, so that the 15 tokens reach the tracker.
          StreamChunk u;
          u.done = true;
          u.provider = "p1";
          u.token_usage = TokenUsageInfo{.prompt_tokens = 11, .completion_tokens = 4, .total_tokens = 15};
          return u;
        }()},
       true,
       "ok"},
      {"error after the first piece", {Piece("a"), Piece("", false, "reset")}, false, "cancelled_no_usage"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<PiecesProvider>();
    provider->pieces = c.pieces;
    auto router = NewModelRouter({provider}, NewProviderPool({provider}, DefaultCircuitBreakerConfig()), nullptr);
    auto tracker = std::make_shared<LedgerTracker>();
    router->SetTokenTracker(tracker);
    net::testing::LoopbackServer srv;
    ServeChat(srv, router);
    ASSERT_TRUE(srv.Start());

    net::Client client;
    net::ClientRequest req = StreamAsk(srv);
    // Returns with the complete body, so both its beginning and its end can be checked.
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.name;
    EXPECT_TRUE(resp->body.starts_with("data: {\"content\":\"a\",\"done\":false,\"provider\":\"p1\"}\n\n"))
        << resp->body;
    EXPECT_EQ(resp->body.ends_with("data: [DONE]\n\n"), c.want_done) << resp->body;
    if (!c.want_done) {
      EXPECT_TRUE(resp->body.ends_with("data: {\"error\":\"reset\"}\n\n")) << resp->body;
    }

    // The record may be written after the client has its answer, so it is waited for rather than
    // read at once.
    auto rec = tracker->Find(c.want_status);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->status, c.want_status) << c.name;
    if (c.want_done) {
      EXPECT_EQ(rec->total_tokens, 15) << c.name;
    }
    srv.Stop();
  }
}

// A client that leaves the endpoint ends the model call: both router stacks
// close their upstream connection at once and record the call once.
TEST(LLMChatOverSocketTest, ClientLeavingEndsTheUpstreamCallAndRecordsItOnce) {
  using fixtures::FakeModelService;
  using fixtures::ModelServiceKind;
  // The 30-second timeout is longer than the 10-second wait below, so a connection that closes
  // within that wait was not ended by the timeout.
  const AdapterHTTPOptions fast{.timeout = std::chrono::seconds(30), .connect_timeout = std::chrono::seconds(2)};
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "gateway stack" : "provider-pool stack");
    FakeModelService svc(gateway ? ModelServiceKind::kNewAPI : ModelServiceKind::kOpenAI);
    // The upstream sends one piece and then stays open, so the call does not end by the model
    // finishing.
    svc.OnChat(fixtures::StreamReply(fixtures::OpenAIStream().Text("first").String(), {.never_finish = true}));
    auto tracker = std::make_shared<LedgerTracker>();
    std::shared_ptr<ModelRouter> router;
    if (gateway) {
      std::shared_ptr<NewAPIAdapter> newapi = NewNewAPIAdapter(NewAPIConfig{.BaseURL = svc.BaseURL()}, {}, fast);
      newapi->SetUserKey("sk-user-key-0001");
      auto multi = NewMultiRouter(newapi, nullptr, nullptr, {});
      multi->SetTokenTracker(tracker);
      router = multi;
    } else {
      std::shared_ptr<Provider> openai = NewOpenAIAdapter("", "sk-own-key-0001", svc.BaseURL(), {}, fast);
      auto pool = NewModelRouter({openai}, NewProviderPool({openai}, DefaultCircuitBreakerConfig()), nullptr);
      pool->SetTokenTracker(tracker);
      router = pool;
    }
    net::testing::LoopbackServer srv;
    ServeChat(srv, router);
    ASSERT_TRUE(srv.Start());

    net::Client client;
    net::ClientRequest req = StreamAsk(srv);
    // Opened for reading line by line, because a call that waits for the whole body would not
    // return while the upstream stays open.
    auto open = client.Open(Context(), req);
    ASSERT_TRUE(open) << open.error().message();
    auto line = (*open)->ReadLine();
    ASSERT_TRUE(line && *line);
    // Seeing the first piece proves that the upstream call is running before the client leaves;
    // closing earlier could test a call that had not yet started.
    EXPECT_TRUE(Contains(**line, "first")) << **line;
    // Taken before the close, so the measured time includes the close itself.
    const auto left = std::chrono::steady_clock::now();
    (*open)->Close();

    auto seen = svc.server().WaitClientsGone(1, std::chrono::seconds(10));
    ASSERT_TRUE(seen) << "the upstream connection outlived the client";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*seen - left);
    // The aim is 100 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(latency, std::chrono::milliseconds(1000)) << latency.count() << " ms";
    auto rec = tracker->Find("cancelled_no_usage");
    ASSERT_TRUE(rec);
    srv.Stop();
    // Counted after the server has stopped, so a second record written during shutdown would show
    // here as well.
    EXPECT_EQ(tracker->Count(), 1u);
  }
}

}  // namespace
}  // namespace tovarin::llm::handler
