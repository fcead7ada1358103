/*
 * Calls the a2a_task_send tool over loopback HTTP and checks the text or error it hands back.
 * Registering a peer fetches its card, so the server is started before the registration, and the
 * registration comes before a call. In most tests the peer is scripted: the test sets its status
 * and answer, the tool posts to it, and the body it received is read back, with one mutex between
 * the handler and the test. The last test puts the real server in the peer's place, once open and
 * once behind the token check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "interop/a2a/client.hpp"
#include "interop/a2a/server.hpp"
#include "net/testing.hpp"

namespace tovarin::interop::a2a {
namespace {

// A peer whose send route answers what the test scripts and keeps what it
// was sent.
struct ScriptedPeer {
  // The send handler captures this, so the peer has to stay at one address and outlive whatever
  // serves its engine.
  ScriptedPeer() {
    engine->GET("/.well-known/agent.json", [](net::Request& c) {
      AgentCard card = LiteAgentCard();
      card.name = "scripted";
      c.JSON(200, ToJson(card));
    });
    engine->POST("/a2a/tasks/send", [this](net::Request& c) {
      auto body = c.ReadBody();
      // Held through the answer too, so a request sees status and answer from the same script.
      std::lock_guard lk(mu);
      ++sends;
      // A body that can't be read is kept as empty text and still counts as a send.
      received = body ? *body : "";
      c.Data(status, "application/json", answer);
    });
  }
  // Shows the first part of the latest request only. It needs at least one send before it, as the
  // initial empty text is not JSON.
  std::string SentText() {
    std::lock_guard lk(mu);
    return Json::parse(received)["message"]["parts"][0]["text"];
  }

  std::shared_ptr<net::Engine> engine = std::make_shared<net::Engine>();
  std::mutex mu;
  int status = 200;
  std::string answer = R"({"id":"t1","status":"completed"})";
  std::string received;
  int sends = 0;
};

class A2AToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(agents->Register(Context(), "peer", loop.URL("")));
    RegisterA2ATool(&tools, agents);
  }
  Result<Json> CallTool(const SortedJson& args) { return tools.CallTool(Context(), "a2a_task_send", args); }
  // The text of the one block of a successful call.
  std::string Text(const Result<Json>& r) {
    EXPECT_TRUE(r) << r.error().message();
    // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!r) return "";
    EXPECT_EQ((*r)["isError"], false);
    EXPECT_EQ((*r)["content"].size(), 1u);
    EXPECT_EQ((*r)["content"][0]["type"], "text");
    return (*r)["content"][0]["text"];
  }

  // Declared before the loop, which is built from its engine and is destroyed first.
  ScriptedPeer peer;
  net::testing::LoopbackServer loop{peer.engine};
  std::shared_ptr<A2AAgentRegistry> agents = std::make_shared<A2AAgentRegistry>();
  fc::mcp::ToolRegistry tools;
};

TEST_F(A2AToolTest, RegistersTheToolWithItsSchema) {
  const auto defs = tools.ListTools();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "a2a_task_send");
  EXPECT_EQ(defs[0].description, "向外部 A2A Agent 发送任务并等待结果");
  // Both sides are dumped, so a change in a description or in the order of the required names
  // fails here too.
  EXPECT_EQ(defs[0].input_schema.dump(),
            SortedJson::parse(R"({"type":"object","required":["agent_name","message"],"properties":{
              "agent_name":{"type":"string","description":"目标 A2A Agent 名称（必须在 registry 中已注册）"},
              "message":{"type":"string","description":"要发送给目标 Agent 的消息文本"}}})")
                .dump());
  // Nothing to register into, or nothing to send to: no tool.
  fc::mcp::ToolRegistry other;
  RegisterA2ATool(&other, nullptr);
  RegisterA2ATool(nullptr, agents);
  // Only the null agent registry shows up in this count. The call with a null tool registry passes
  // by returning.
  EXPECT_EQ(other.Count(), 0);
  ASSERT_EQ(agents->List().size(), 1u);
  // The listed name comes from the fetched card, not from the key "peer" given at registration.
  EXPECT_EQ(agents->List()[0].name, "scripted");
}

TEST_F(A2AToolTest, RefusesMissingArgumentsAndUnknownAgents) {
  struct Case {
    SortedJson args;
    std::string error;
  };
  // A number as agent_name counts as missing, and so does an empty message. The unknown name is
  // quoted with its inner quote escaped, and the list offers the card name "scripted", though
  // calls find that agent as "peer".
  const std::vector<Case> cases = {
      {{{"agent_name", 7}, {"message", "m"}}, "agent_name is required"},
      {{{"message", "m"}}, "agent_name is required"},
      {{{"agent_name", "peer"}, {"message", ""}}, "message is required"},
      {{{"agent_name", "peer"}}, "message is required"},
      {{{"agent_name", "x\"y"}, {"message", "m"}}, R"(agent "x\"y" not found, available agents: [scripted])"},
  };
  for (const auto& c : cases) {
    auto r = CallTool(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  fc::mcp::ToolRegistry empty_tools;
  RegisterA2ATool(&empty_tools, std::make_shared<A2AAgentRegistry>());
  auto r = empty_tools.CallTool(Context(), "a2a_task_send", {{"agent_name", "a"}, {"message", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(agent "a" not found, available agents: [])");
  // Each refusal above came before a request went out.
  EXPECT_EQ(peer.sends, 0);
}

TEST_F(A2AToolTest, CutsAMessageOver64KiBAndMarksIt) {
  EXPECT_EQ(kTruncatedMarker.size(), 48u);
  // 65536 bytes is the longest message sent whole. One byte more is cut back to 65536 and the 48
  // byte marker is added on top, so 65584 bytes of text arrive.
  const std::string exact(65536, 'a');
  EXPECT_EQ(Text(CallTool({{"agent_name", "peer"}, {"message", exact}})), "(task t1 completed with no text artifacts)");
  EXPECT_EQ(peer.SentText(), exact);
  (void)CallTool({{"agent_name", "peer"}, {"message", exact + "b"}});
  EXPECT_EQ(peer.SentText(), exact + std::string(kTruncatedMarker));
}

TEST_F(A2AToolTest, AnEncodedBodyOverTheLimitFailsBeforeAnyRequest) {
  // Each "<" is written as \u003c: six bytes.
  auto r = CallTool({{"agent_name", "peer"}, {"message", std::string(65536, '<')}});
  // The message is exactly at the cut limit, so it is not shortened, but its text alone encodes to
  // 65536 * 6 = 393216 bytes, over the 131072 allowed for the body.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("send task to peer failed: a2a: message too large (")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" bytes, max 131072)")) << r.error().message();
  EXPECT_EQ(peer.sends, 0);
}

TEST_F(A2AToolTest, ReadsThePeersAnswer) {
  struct Case {
    int status;
    std::string answer;
    std::string text;   // of a success
    std::string error;  // of a failure
  };
  // A 201 is refused like a 404: only 200 is read as an answer. "failed" becomes an error, while
  // "cancelled" counts as a success without text. In the last case the data part and the empty
  // text part are dropped, and each text left gets a newline, giving "one\ntwo\n".
  const std::vector<Case> cases = {
      {201, "{}", "", "send task to peer failed: a2a: send task: unexpected status 201"},
      {404, "{}", "", "send task to peer failed: a2a: send task: unexpected status 404"},
      {200, "not json", "", "send task to peer failed: a2a: decode task: "},
      {200, R"({"id":"t9","status":"failed"})", "", "task failed on agent peer"},
      {200, R"({"id":"t9","status":"cancelled"})", "(task t9 completed with no text artifacts)", ""},
      {200,
       R"({"id":"t9","status":"completed","artifacts":[{"name":"a","parts":[{"type":"text","text":"one"},)"
       R"({"type":"data","text":"skip"},{"type":"text","text":""}]},{"name":"b","parts":[{"type":"text","text":"two"}]}]})",
       "one\ntwo\n", ""},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the mutex before the call. The handler takes the same one, so
      // holding it across the call would block both sides.
      std::lock_guard lk(peer.mu);
      peer.status = c.status;
      peer.answer = c.answer;
    }
    auto r = CallTool({{"agent_name", "peer"}, {"message", "m"}});
    if (c.error.empty()) {
      EXPECT_EQ(Text(r), c.text) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      // Compared by prefix because the decoder's own wording follows "decode task: ".
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

// Our own server as the peer: without the token middleware the tool gets
// the echo; behind it, the send is refused for want of a token.
TEST(A2AToolEndToEnd, AgainstOurOwnServer) {
  // With no pause the real clock costs the test no waiting. Both engines below share this server
  // and its tasks.
  auto server = NewA2AServer(LiteAgentCard(), nullptr, {.pause = std::chrono::nanoseconds(0)});
  auto open = std::make_shared<net::Engine>();
  MountRoutes(*open, server, nullptr);
  auto guarded = std::make_shared<net::Engine>();
  MountRoutes(*guarded, server,
              middleware::AuthRequiredWithBlocklist(auth::NewJWTService("a2a-e2e-secret-0123456789abcdef"), nullptr));
  net::testing::LoopbackServer open_loop(open), guarded_loop(guarded);
  ASSERT_TRUE(open_loop.Start());
  ASSERT_TRUE(guarded_loop.Start());

  auto agents = std::make_shared<A2AAgentRegistry>();
  ASSERT_TRUE(agents->Register(Context(), "open", open_loop.URL("")));
  // Succeeds without a token because the card route lies outside the guarded group; the missing
  // token shows only at the send.
  ASSERT_TRUE(agents->Register(Context(), "guarded", guarded_loop.URL("")));
  fc::mcp::ToolRegistry tools;
  RegisterA2ATool(&tools, agents);

  auto ok = tools.CallTool(Context(), "a2a_task_send", {{"agent_name", "open"}, {"message", "hello"}});
  ASSERT_TRUE(ok) << ok.error().message();
  // The server's text is "echo: hello"; the tool adds the newline.
  EXPECT_EQ((*ok)["content"][0]["text"], "echo: hello\n");

  auto refused = tools.CallTool(Context(), "a2a_task_send", {{"agent_name", "guarded"}, {"message", "hello"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "send task to guarded failed: a2a: send task: unexpected status 401");

  // An address that serves no card is not registered.
  EXPECT_FALSE(agents->Register(Context(), "none", open_loop.URL("/nothing")));
  EXPECT_EQ(agents->Get("none"), nullptr);
}

}  // namespace
}  // namespace tovarin::interop::a2a
