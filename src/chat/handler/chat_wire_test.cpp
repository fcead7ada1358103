// One plain streamed turn end to end: a client on a socket, the mounted
// chat route, the provider-pool router and its OpenAI-compatible adapter,
// and the loopback fake of the model service speaking its real stream.
#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/lite_orchestrator.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/middleware/middleware.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/providers_env.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

TEST(ChatWireTest, PlainStreamedTurnThroughTheRealRouter) {
  // The adapter takes its base URL from this fake, so it has to exist before the providers are
  // built.
  fixtures::FakeModelService svc(fixtures::ModelServiceKind::kOpenAI);
  svc.OnChat(fixtures::StreamReply(
      fixtures::OpenAIStream("gpt-fake").Role().Text("你好").Text("，世界").Finish("stop").Usage(9, 4).Done().String(),
      {.cuts = {11, 40}}));
  std::vector<std::shared_ptr<llm::Provider>> providers = {llm::NewOpenAIAdapter(
      "openai", "sk-wire-test-key", svc.BaseURL(), {}, llm::AdapterHTTPOptions{.timeout = 5s, .connect_timeout = 2s})};
  std::shared_ptr<llm::ModelRouter> router = llm::BuildRouter(providers, {});
  ASSERT_NE(router, nullptr);
  // The handler and its orchestrator share one router, so the turn reaches the fake whichever of
  // them makes the model call.
  auto handler = NewChatLiteHandler(router, NewLiteChatOrchestrator(router, {}), "", {});

  auto engine = std::make_shared<net::Engine>();
  engine->Use(middleware::RequestID);
  auto group = engine->Group("/api/v1/chat");
  MountChatRoutes(group, handler);
  net::testing::LoopbackServer server(engine);
  ASSERT_TRUE(server.Start());

  net::Client client;
  net::ClientRequest req{.method = "POST", .url = server.URL("/api/v1/chat")};
  req.body = R"({"message":"打个招呼","model":"gpt-fake","conversation_id":"conv-w"})";
  req.header.Set("Content-Type", "application/json");
  auto stream = client.Open(Context(), req);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->Status(), 200);
  EXPECT_EQ((*stream)->Header().Get("Content-Type"), "text/event-stream");
  // Reads until the server ends the stream, so the checks below see the whole turn at once.
  auto body = (*stream)->ReadAll();
  ASSERT_TRUE(body) << body.error().message();

  // Every frame is followed by its padding.
  std::vector<std::string> frames;
  size_t pos = 0;
  while (pos < body->size()) {
    size_t end = body->find("\n\n", pos);
    // Stops here on an unfinished frame, because npos + 2 would wrap round to 1 and send pos back
    // to the start.
    ASSERT_NE(end, std::string::npos);
    std::string frame = body->substr(pos, end + 2 - pos);
    ASSERT_TRUE(frame.starts_with("data: ")) << frame;
    // Drops the 6 bytes of "data: " and the 2 closing newlines. For "data: [DONE]" with its
    // newlines the frame has 14 bytes, so substr(6, 6) leaves "[DONE]".
    frames.push_back(frame.substr(6, frame.size() - 8));
    pos = end + 2;
    ASSERT_EQ(body->compare(pos, kSSEPaddingBytes, sseCommentPadding()), 0) << "no padding after " << frame;
    // The next search must start right after the padding, or the prefix check above would fail on
    // the following frame.
    pos += kSSEPaddingBytes;
  }
  // Four is the least a turn can have: heartbeat, one chunk, done and [DONE]. The number of chunks
  // is left open, since only their joined text matters.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames.front(), R"({"type":"heartbeat"})");
  EXPECT_EQ(frames.back(), "[DONE]");
  std::string streamed;
  Json done;
  for (const auto& f : frames) {
    auto j = ParseJson(f);
    // The closing [DONE] is not JSON, so it is skipped here and checked only as the last frame.
    if (!j) continue;
    if ((*j)["type"] == "chunk") streamed += (*j)["content"].get<std::string>();
    if ((*j)["type"] == "done") done = *j;
  }
  EXPECT_EQ(streamed, "你好，世界");
  EXPECT_EQ(done["content"], "你好，世界");
  EXPECT_EQ(done["session_id"], "conv-w");
  EXPECT_EQ(done["token_usage"]["prompt_tokens"], 9);
  EXPECT_EQ(done["token_usage"]["completion_tokens"], 4);
  // The total is the sum of the usage the fake reports, 9 + 4 = 13.
  EXPECT_EQ(done["token_usage"]["total_tokens"], 13);

  // Looks at the last request the fake received. The user's text must be its last message,
  // whatever the handler puts before it.
  const Json sent = svc.ChatBodies().back();
  EXPECT_EQ(sent["model"], "gpt-fake");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"].back()["content"], "打个招呼");
  server.Stop();
}

}  // namespace
}  // namespace tovarin::chat::handler
