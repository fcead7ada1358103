/*
 * Sends requests straight into an engine whose server runs on a fake clock, so the pause in
 * processing lasts until the test ends it. A send blocks for that pause and therefore runs on its
 * own thread: the test waits until one sleeper is on the clock, advances it, then collects the
 * answer. The task routes sit behind the token check, with tokens issued by the fixture. One test
 * sends with a context that is already cancelled, and the last reads the event stream over a real
 * socket.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/re.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "interop/a2a/server.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"

namespace tovarin::interop::a2a {
namespace {

class A2AServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pause equals the 100 ms by which the tests advance the clock. A longer one would leave
    // their sends waiting.
    server = NewA2AServer(LiteAgentCard(), nullptr, {.pause = std::chrono::milliseconds(100), .clock = clock});
    MountRoutes(engine, server, middleware::AuthRequiredWithBlocklist(jwt, nullptr));
  }

  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            std::function<void(std::string_view)> on_write = nullptr, bool token = true) {
    net::Header h{{"Content-Type", "application/json"}};
    if (token) {
      // Issued by the same service the middleware checks with. Without the token no Authorization
      // header is set at all.
      h.Set("Authorization", "Bearer " + jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token);
    }
    return net::testing::Serve(engine, {.method = method, .target = target, .header = h, .body = body,
                                        .on_write = std::move(on_write)});
  }

  // A send that runs on its own thread while the test drives the clock.
  std::future<net::testing::Answer> SendAsync(const std::string& path, const std::string& body,
                                              std::function<void(std::string_view)> on_write = nullptr) {
    // Path, body and callback are captured by copy, because the caller's temporaries may be gone
    // before the thread reads them.
    return std::async(std::launch::async, [this, path, body, on_write] { return Call("POST", path, body, on_write); });
  }

  // Sends and lets the pause pass.
  Json SendNow(const std::string& body) {
    auto pending = SendAsync("/a2a/tasks/send", body);
    // The send has to be asleep before the clock moves, so that the advance covers its whole
    // pause.
    EXPECT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(std::chrono::milliseconds(100));
    // Comes after the advance: nothing else moves the clock, so collecting the answer first would
    // wait forever.
    auto a = pending.get();
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("a2a-server-test-secret-0123456789abcdef");
  std::shared_ptr<A2AServer> server;
  net::Engine engine;
};

TEST_F(A2AServerTest, TheCardNeedsNoTokenAndTheTaskRoutesDo) {
  const auto card = net::testing::Get(engine, "/.well-known/agent.json");
  EXPECT_EQ(card.status, 200);
  // Compared as text, which fixes the order of the keys and shows that unset skills are written as
  // null, not dropped.
  EXPECT_EQ(card.body,
            R"({"name":"tovarin-lite","description":"Tovarin 个人版 AI Agent","url":"","version":"2.0",)"
            R"("capabilities":{"streaming":true,"pushNotifications":false},"skills":null})");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/a2a/tasks/send"}, {"POST", "/a2a/tasks/sendSubscribe"},
           {"GET", "/a2a/tasks/x/status"}, {"DELETE", "/a2a/tasks/x"}}) {
    const auto a = Call(method, path, "{}", nullptr, /*token=*/false);
    // The id "x" exists nowhere, so a handler would have answered 404. The 401 shows that the
    // middleware comes first.
    EXPECT_EQ(a.status, 401) << method << " " << path;
    EXPECT_EQ(a.JSON().value("code", 0), 40100) << a.body;
  }
}

TEST_F(A2AServerTest, SendEchoesTheFirstPartsText) {
  struct Case {
    std::string body;
    std::string echo;
    bool has_message;
  };
  // The second case has no message: the echo is empty and the task carries no "message" key. In
  // the third only the file part in front is read, so "second" never appears in the echo.
  const std::vector<Case> cases = {
      {R"({"message":{"parts":[{"type":"text","text":"hi"}],"role":"user"},"sessionId":"s1"})", "echo: hi", true},
      {"{}", "echo: ", false},
      {R"({"message":{"parts":[{"type":"file","file":{"name":"a","mimeType":"b","uri":"c"}},)"
       R"({"type":"text","text":"second"}],"role":"user"}})",
       "echo: ", true},
  };
  for (const auto& c : cases) {
    const Json task = SendNow(c.body);
    EXPECT_EQ(task["status"], "completed") << task.dump();
    EXPECT_EQ(task.contains("message"), c.has_message) << task.dump();
    ASSERT_EQ(task["artifacts"].size(), 1u) << task.dump();
    EXPECT_EQ(task["artifacts"][0]["name"], "echo");
    // Compares the whole array, so a second part or an extra key such as an empty "file" fails
    // too.
    EXPECT_EQ(task["artifacts"][0]["parts"], Json::parse(R"([{"type":"text","text":")" + c.echo + R"("}])"));
    // A UUID in text form: 32 hex digits and 4 dashes.
    EXPECT_EQ(task["id"].get<std::string>().size(), 36u);
    // Local time with the zone's offset (the tests run in UTC+8).
    EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+08:00$)")
                    .Match(task["createdAt"].get<std::string>()))
        << task["createdAt"];
  }
  // The session id comes back; the message as received.
  const Json first = SendNow(cases[0].body);
  EXPECT_EQ(first["sessionId"], "s1");
  // No keys are added on the way through: the absent "file" and "data" stay absent.
  EXPECT_EQ(first["message"], Json::parse(R"({"parts":[{"type":"text","text":"hi"}],"role":"user"})"));
}

TEST_F(A2AServerTest, AnUndecodableBodyIs400AndCreatesNoTask) {
  // A wrong top-level type, a message of the wrong type, and no body at all.
  for (const std::string body : {"[1]", "{\"message\":5}", ""}) {
    const auto a = Call("POST", "/a2a/tasks/send", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_FALSE(a.JSON().value("error", "").empty()) << a.body;
    // The call can run on this thread because decoding fails before the pause. With no sleeper, no
    // processing was begun.
    EXPECT_EQ(clock->Sleepers(), 0);
  }
  EXPECT_EQ(Call("POST", "/a2a/tasks/send", "").JSON()["error"], "EOF");
}

TEST_F(A2AServerTest, SubscribeSendsTwoFramesAndACancelDuringThePauseStands) {
  std::promise<std::string> first_frame;
  auto got_first = first_frame.get_future();
  // A promise can be set only once, so the flag keeps the second frame from setting it again,
  // which would throw.
  bool sent = false;
  // The callback refers to the locals above. The future is declared after them, and its destructor
  // waits for the thread, so they outlive the callback.
  auto pending = SendAsync("/a2a/tasks/sendSubscribe", R"({"message":{"parts":[{"type":"text","text":"x"}]}})",
                           [&](std::string_view bytes) {
                             if (!sent && bytes.find("data: ") != std::string_view::npos) {
                               sent = true;
                               first_frame.set_value(std::string(bytes));
                             }
                           });
  // Blocks until the handler has written its first frame.
  const std::string frame = got_first.get();
  // Skips the six characters of "data: "; the line breaks after the JSON do not disturb the
  // parser.
  const Json working = Json::parse(frame.substr(frame.find("data: ") + 6));
  EXPECT_EQ(working["type"], "status");
  EXPECT_EQ(working["task"]["status"], "working");
  EXPECT_FALSE(working["task"].contains("artifacts"));
  const std::string id = working["task"]["id"];

  // The frame is written before the pause starts, so having it does not yet mean that the task is
  // asleep.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // Runs on the test's thread while the subscribing request is still open on its own.
  const auto cancelled = Call("DELETE", "/a2a/tasks/" + id);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.JSON()["status"], "cancelled");
  // Processing looks at the task only once the pause is over, so it finds the cancel already made.
  clock->Advance(std::chrono::milliseconds(100));

  const auto a = pending.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  // Each frame is a write of its own, so two frames give two chunks.
  ASSERT_EQ(a.chunks.size(), 2u) << a.body;
  for (const auto& chunk : a.chunks) {
    EXPECT_TRUE(chunk.starts_with("data: ") && chunk.ends_with("\n\n")) << chunk;
  }
  const Json last = Json::parse(a.chunks[1].substr(6));
  // The last frame shows the state that stands, not the "completed" that processing would have
  // set.
  EXPECT_EQ(last["task"]["status"], "cancelled");
  EXPECT_FALSE(last["task"].contains("artifacts"));
  const auto status = Call("GET", "/a2a/tasks/" + id + "/status");
  EXPECT_EQ(status.JSON()["status"], "cancelled");
  EXPECT_FALSE(status.JSON().contains("artifacts"));
}

TEST_F(A2AServerTest, SubscribeEndsWithTheCompletedTask) {
  auto pending = SendAsync("/a2a/tasks/sendSubscribe", R"({"message":{"parts":[{"type":"text","text":"x"}]}})");
  // Only one sleeper is expected, since the subscribing handler runs the pause itself without a
  // background task.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::milliseconds(100));
  const auto a = pending.get();
  ASSERT_EQ(a.chunks.size(), 2u) << a.body;
  const Json last = Json::parse(a.chunks[1].substr(6));
  EXPECT_EQ(last["task"]["status"], "completed");
  EXPECT_EQ(last["task"]["artifacts"][0]["parts"][0]["text"], "echo: x");
}

TEST_F(A2AServerTest, CancelAfterCompletionKeepsTheArtifactAndUnknownIdsAre404) {
  const Json task = SendNow(R"({"message":{"parts":[{"type":"text","text":"hi"}]}})");
  const auto a = Call("DELETE", "/a2a/tasks/" + task["id"].get<std::string>());
  EXPECT_EQ(a.status, 200);
  // A cancel overwrites "completed", but the artifact written before it stays in the task.
  EXPECT_EQ(a.JSON()["status"], "cancelled");
  EXPECT_EQ(a.JSON()["artifacts"][0]["parts"][0]["text"], "echo: hi");

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a2a/tasks/nope/status"}, {"DELETE", "/a2a/tasks/nope"}}) {
    const auto missing = Call(method, path);
    EXPECT_EQ(missing.status, 404);
    // The text is fixed and does not repeat the id, unlike the manager's own error.
    EXPECT_EQ(missing.body, R"({"error":"task not found"})");
  }
}

TEST_F(A2AServerTest, AClientThatLeavesGetsNoAnswerAndTheTaskStillCompletes) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the request starts, so the handler's wait, on a child of this context, ends
  // at once. That is why the call can run on this thread though the clock has not moved.
  cancel();
  const auto a = net::testing::Serve(
      engine, {.method = "POST",
               .target = "/a2a/tasks/send",
               .header = {{"Authorization",
                           "Bearer " +
                               jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token}},
               .body = R"({"message":{"parts":[{"type":"text","text":"late"}]}})",
               .context = ctx});
  // Zero stands for no answer written: the handler returned without a status or a body.
  EXPECT_EQ(a.status, 0);
  // The processing still waits out its pause and completes.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::milliseconds(100));
  // The fixture sets no group, so the work runs in ProcessTasks(). The five seconds are real time,
  // not the fake clock's.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST_F(A2AServerTest, TaskManagerNamesAnUnknownIdQuoted) {
  TaskManager m;
  // The quote inside the id is escaped, so the id's end stays clear in the message.
  EXPECT_EQ(m.UpdateStatus("a\"b", "working").error().message(), R"(a2a: task "a\"b" not found)");
  EXPECT_EQ(m.AddArtifact("x", "n", {}).error().message(), R"(a2a: task "x" not found)");
}

// Over a real socket each frame reaches the client when it is written: the
// first arrives while processing still waits.
TEST_F(A2AServerTest, ARealClientReadsEachFrameAsItIsFlushed) {
  auto served = std::make_shared<net::Engine>();
  // The same server on a second engine without auth: the client needs no token, and the fixture's
  // clock still drives the pause.
  MountRoutes(*served, server, nullptr);
  net::testing::LoopbackServer loop(served);
  ASSERT_TRUE(loop.Start());
  net::Client client;
  auto stream = client.Open(Context(), {.method = "POST",
                                        .url = loop.URL("/a2a/tasks/sendSubscribe"),
                                        .header = {{"Content-Type", "application/json"}},
                                        .body = R"({"message":{"parts":[{"type":"text","text":"s"}]}})"});
  ASSERT_TRUE(stream) << stream.error().message();
  auto line = (*stream)->ReadLine();
  // The outer value is the outcome of the read, the inner one the line itself; both are needed
  // before value() below.
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(Json::parse(line->value().substr(6))["task"]["status"], "working");
  EXPECT_TRUE(clock->AwaitSleepers(1));  // still processing
  clock->Advance(std::chrono::milliseconds(100));
  auto rest = (*stream)->ReadAll();
  ASSERT_TRUE(rest);
  // Searched for, not assumed at the start: the blank line that closes the first frame is still
  // unread and comes before the second.
  const auto data = rest->find("data: ");
  ASSERT_NE(data, std::string::npos) << *rest;
  EXPECT_EQ(Json::parse(rest->substr(data + 6))["task"]["status"], "completed");
}

}  // namespace
}  // namespace tovarin::interop::a2a
