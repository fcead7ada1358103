// The tool-calling turn on a real handler with the real loop and the real
// OpenAI-compatible adapter against the loopback fake of the model service.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "chat/handler/testing.hpp"
#include "common/env.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/mcp/artifacts.hpp"
#include "fc/model_adapter.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/agent/netstate.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/providers_env.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

// Runs spawn_worker (the one tool the main agent is offered) and lists it.
class WorkerRunner final : public fc::ToolRunner, public fc::ToolDetailLister {
 public:
  // Runs inside Execute, so whatever a test does here happens between the tool_start and tool_end
  // frames of the turn. It has to be set before the request is posted.
  std::function<void()> on_run;
  std::atomic<int> runs{0};
  // The result is built from the tool name, so a frame carrying "spawn_worker 的结果：晴" shows that
  // the name got through the loop unchanged. The arguments are ignored here; tests check them in
  // the tool_start frame.
  fc::ToolExecResult Execute(const Context&, const std::string& name, const SortedJson&) override {
    ++runs;
    if (on_run) on_run();
    return {.result = name + " 的结果：晴", .success = true, .err = {}};
  }
  // Both entries have to reach the model service: the end-to-end test counts two tools in every
  // request body.
  std::vector<fc::ToolInfo> ListToolDetails() override {
    fc::ToolInfo w;
    w.name = "spawn_worker";
    w.description = "派发任务";
    fc::ToolInfo q;
    q.name = "ask_clarification";
    q.description = "反问";
    return {w, q};
  }
};

// Answers with a fixed title and counts calls, so a test can tell whether follow-up work ran
// without a further request reaching the fake model service.
class Titles final : public TitleGenerator {
 public:
  std::atomic<int> calls{0};
  Result<std::string> GenerateTitle(const Context&, const std::string&, const std::string&) override {
    ++calls;
    return std::string("天气");
  }
};

// Its count is read after ProcessTasks() has been waited for, because the review may still be
// running when the answer has already been served.
class Reviewer final : public TurnReviewer {
 public:
  std::atomic<int> calls{0};
  void ReviewTurn(const Context&, const ReviewInput&) override { ++calls; }
};

// Keeps the submitted tasks in a plain vector without a lock. Tests read it straight after the
// request returns, so they rely on Submit having been called by then.
class Extraction final : public ExtractionQueue {
 public:
  std::vector<ExtractionTask> tasks;
  Status Submit(ExtractionTask t) override {
    tasks.push_back(std::move(t));
    return {};
  }
};

// Keeps just the answer of a stored conversation, which is enough to show that the final text, and
// not a placeholder, was remembered.
class Memory final : public MemoryManager {
 public:
  std::vector<std::string> stored;
  Status StoreConversation(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string& answer) override {
    stored.push_back(answer);
    return {};
  }
};

// The event frames of an answer, padding dropped; "[DONE]" as is.
std::vector<std::string> framesOf(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    // A tail without its closing blank line is no complete frame, so the scan ends there and the
    // tail is left out.
    if (end == std::string::npos) break;
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    // Padding is dropped because it does not start with "data: ". The prefix is 6 bytes long, so
    // "data: [DONE]" becomes "[DONE]".
    if (frame.starts_with("data: ")) out.push_back(frame.substr(6));
  }
  return out;
}
// "[DONE]" is not JSON and has to be caught before parsing. Text that does not parse, or has no
// type field, becomes "?", so it shows up as a mismatch in a compared list instead of vanishing.
std::string typeOf(const std::string& frame) {
  if (frame == "[DONE]") return frame;
  auto j = ParseJson(frame);
  return j && j->contains("type") ? (*j)["type"].get<std::string>() : "?";
}
std::vector<std::string> typesOf(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(typeOf(f));
  return out;
}
// Gives the first match, so with two chunks it is the earlier one. Without a match the result is a
// null value, which equals no expected string. Ask for a real frame type: the parse is
// dereferenced unchecked because typeOf has already parsed that frame.
Json frameOfType(const std::vector<std::string>& frames, const std::string& type) {
  for (const auto& f : frames) {
    if (typeOf(f) == type) return *ParseJson(f);
  }
  return Json();
}

std::string toolCallStream() {
  // The call's arguments arrive in fragments.
  return OpenAIStream("gpt-fake")
      .Role()
      .ToolCall(0, "call_1", "spawn_worker", "{\"level\":\"lite\",")
      .ToolArgs(0, "\"task\":\"查北京天气\"}")
      .Finish("tool_calls")
      .Usage(40, 10)
      .Done()
      .String();
}
// Each piece becomes a text delta of its own, which lets tests count chunk frames. The usage adds
// 60 + 5 tokens to a turn.
std::string textStream(std::vector<std::string> pieces) {
  OpenAIStream s("gpt-fake");
  s.Role();
  for (const auto& p : pieces) s.Text(p);
  return s.Finish("stop").Usage(60, 5).Done().String();
}

// Records the length of every progress save.
class CountingHandler final : public ChatLiteHandler {
 public:
  using ChatLiteHandler::ChatLiteHandler;
  // Lengths are in bytes, not characters: "北京" counts as 6 in UTF-8. The final save of a turn goes
  // through the same method and is listed too.
  std::vector<size_t> saves;
  void upsertAssistantProgress(const chatTurn& turn, const std::string& content) override {
    saves.push_back(content.size());
    // The base method still has to run, since the tests read the assistant row from the database
    // afterwards.
    ChatLiteHandler::upsertAssistantProgress(turn, content);
  }
};

// Wires a real handler, router, adapter and database to fake collaborators. The fixture keeps its
// own shared pointers to the fakes, so a test can read what the handler did with them after the
// request.
class FCTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are cleared so that the environment of the machine running the tests does not
    // choose the router mode. A test that needs a mode sets it itself.
    env.Set("LLM_ROUTER_MODE", std::nullopt);
    env.Set("TOVARIN_LLM_ROUTER_MODE", std::nullopt);
    // This state belongs to the process, not to the fixture, so it is reset before and after a
    // test to keep one test's failures out of the next.
    llm::agent::testing::ResetNetState();
    db = testing::OpenChatDB(dir.File("tovarin.db"));
    // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, which is why db
    // is checked there before it is closed.
    ASSERT_TRUE(db);
    // The adapter talks to the loopback service over real HTTP. The two limits keep a hanging
    // exchange from blocking the test run: 2 s to connect, 10 s for the request.
    std::vector<std::shared_ptr<llm::Provider>> providers = {llm::NewOpenAIAdapter(
        "openai", "sk-fc-test-key", svc.BaseURL(), {}, llm::AdapterHTTPOptions{.timeout = 10s, .connect_timeout = 2s})};
    router = llm::BuildRouter(providers, {});
    ASSERT_NE(router, nullptr);
    // Time stands still until a test advances it, so periodic heartbeats and time-based saves
    // happen just where a test asks for them.
    clock = std::make_shared<FakeClock>();
    h = std::make_shared<CountingHandler>(router, nullptr, "", logging::Logger());
    h->SetDB(db);
    h->SetWSHub(ws::NewHub({}));
    h->SetClock(clock);
    h->SetToolRunner(runner);
    h->SetMessageRepository(storage::NewMessageRepository(db));
    h->SetTitleGenerator(titles);
    h->SetReviewer(reviewer);
    h->SetExtractionQueue(extraction);
    h->SetMemoryManager(memory);
    // Stands in for the identity middleware. Its request_id differs from the ids sent in the
    // bodies, so finding a row under "r1" shows that the rows are keyed by the id from the body.
    engine.Use([](net::Request& c) {
      c.Set("request_id", std::string("mw-rid"));
      c.Set("tenant_id", std::string("t1"));
      c.Set("user_id", std::string("u1"));
      c.Next();
    });
    auto group = engine.Group("/api/v1/chat");
    MountChatRoutes(group, h);
  }
  void TearDown() override {
    // Background work of the turn may still use the database, so it has to finish before the
    // connection is closed below.
    ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s));
    llm::agent::testing::ResetNetState();
    if (db) (void)db->Close();
  }

  // The call parameter lets a test bring its own context or write hook; method, target and body
  // are overwritten here. Tests read rows as soon as this returns, so it must not return before
  // the handler is done.
  net::testing::Answer Post(const Json& body, net::testing::Call call = {}) {
    call.method = "POST";
    call.target = "/api/v1/chat";
    call.header.Set("Content-Type", "application/json");
    call.body = Dump(body);
    return net::testing::Serve(engine, std::move(call));
  }
  // The conversation id is derived from the request id, "r1" giving "conv-r1", so turns with
  // different ids do not see each other's stored history.
  Json Turn(const std::string& request_id, const std::string& message = "北京天气怎么样") {
    return {{"message", message},
            {"model", "gpt-fake"},
            {"tools_enabled", true},
            {"conversation_id", "conv-" + request_id},
            {"request_id", request_id}};
  }
  // The question and the answer share one request_id, so the role is needed to pick a row. A
  // missing row fails the test but yields an empty Row, so later comparisons fail too instead of
  // dereferencing nothing.
  storage::Row RowOf(const std::string& request_id, const std::string& role) {
    auto r = db->QueryRow(Context(), "SELECT * FROM chat.messages WHERE request_id = ? AND role = ?",
                          {request_id, role});
    EXPECT_TRUE(r && r->has_value()) << request_id << " " << role;
    return r && r->has_value() ? **r : storage::Row();
  }

  ScopedEnv env;
  testutil::TempDir dir;
  storage::DBPtr db;
  fixtures::FakeModelService svc{fixtures::ModelServiceKind::kOpenAI};
  std::shared_ptr<llm::ModelRouter> router;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<WorkerRunner> runner = std::make_shared<WorkerRunner>();
  std::shared_ptr<Titles> titles = std::make_shared<Titles>();
  std::shared_ptr<Reviewer> reviewer = std::make_shared<Reviewer>();
  std::shared_ptr<Extraction> extraction = std::make_shared<Extraction>();
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();
  // One test replaces this handler with others bound to their own service; what SetUp installed on
  // the first one does not carry over to them.
  std::shared_ptr<CountingHandler> h;
  net::Engine engine;
};

TEST_F(FCTurnTest, AToolRoundThenStreamedTextEndToEnd) {
  env.Set("LLM_ROUTER_MODE", "newapi");  // tools travel as the wire's own definitions
  // The first request gets the tool call and the second gets the text, so the order of this list
  // is the order of the loop's rounds.
  svc.OnChatSequence({StreamReply(toolCallStream(), {.cuts = {60, 150, 260}}),
                      StreamReply(textStream({"北京", "今天晴"}), {.cuts = {30, 90}})});
  auto a = Post(Turn("r1"));
  ASSERT_EQ(a.status, 200);
  auto frames = framesOf(a.body);
  // The first two heartbeats come from the entry and from building the prompt. The fake clock is
  // not advanced, so no periodic beat can slip in. The two chunks match the two text pieces one to
  // one.
  EXPECT_EQ(typesOf(frames), (std::vector<std::string>{"heartbeat", "turn_start", "heartbeat", "tool_start", "tool_end",
                                                        "chunk", "chunk", "done", "[DONE]"}));
  Json start = frameOfType(frames, "tool_start");
  EXPECT_EQ(start["tool_call_id"], "call_1");
  EXPECT_EQ(start["tool_name"], "spawn_worker");
  // The params field holds JSON as a string, so it is parsed before comparing. Equality here
  // proves that the streamed argument fragments were joined in order.
  EXPECT_EQ(*ParseJson(start["params"].get<std::string>()), Json({{"level", "lite"}, {"task", "查北京天气"}}));
  EXPECT_EQ(frameOfType(frames, "tool_end")["result"], "spawn_worker 的结果：晴");
  EXPECT_EQ(frameOfType(frames, "chunk")["provider"], "fc_loop_stream");
  Json done = frameOfType(frames, "done");
  EXPECT_EQ(done["content"], "北京今天晴");
  EXPECT_EQ(done["fc_enabled"], true);
  EXPECT_EQ(done["tool_call_count"], 1);
  // One round asked for the tool and one wrote the text. The token total sums both: 40 + 10 + 60 +
  // 5 = 115.
  EXPECT_EQ(done["rounds"], 2);
  EXPECT_EQ(done["token_usage"]["total_tokens"], 115);
  EXPECT_TRUE(done.contains("had_llm_retry"));

  // Both rows done; the answer carries its tool calls.
  EXPECT_EQ(RowOf("r1", "user").Text("status"), "done");
  storage::Row answer = RowOf("r1", "assistant");
  EXPECT_EQ(answer.Text("status"), "done");
  EXPECT_EQ(answer.Text("content"), "北京今天晴");
  auto calls = ParseJson(answer.Text("tool_calls"));
  ASSERT_TRUE(calls && calls->is_array() && calls->size() == 1) << answer.Text("tool_calls");
  EXPECT_EQ((*calls)[0]["name"], "spawn_worker");

  // The service saw the offered tools and the date tail as the last system
  // message, on both rounds.
  auto bodies = svc.ChatBodies();
  // Exactly one request per round. The title comes from a fake, so a third body would mean that
  // the loop asked again.
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    // The lambda lists the keys of the body, and it runs only when the assertion fails.
    ASSERT_TRUE(b["tools"].is_array()) << [&] {
      std::string keys;
      for (auto it = b.begin(); it != b.end(); ++it) keys += it.key() + " ";
      return keys;
    }();
    EXPECT_EQ(b["tools"].size(), 2u);
    // The adapter sends the system messages as one; the date tail is last.
    const Json& system = b["messages"][0];
    ASSERT_EQ(system["role"], "system");
    const std::string text = system["content"].get<std::string>();
    // The search runs from the end, so an earlier occurrence of the marker in the prompt would not
    // be mistaken for the tail.
    const size_t tail = text.rfind("\n[DYNAMIC]\ndate=");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_TRUE(text.ends_with("timezone=Asia/Shanghai"));
    // The marker is 16 bytes long with line breaks at tail and tail + 10, so a search from tail +
    // 20 starts inside the date value. A line break found there would belong to added text, which
    // means that date and timezone have to share one line.
    EXPECT_EQ(text.find('\n', tail + 20), std::string::npos) << "something after the date tail";
    // The turn's own stored rows are not sent again as history.
    EXPECT_EQ(b["messages"][1], Json({{"role", "user"}, {"content", "北京天气怎么样"}}));
  }

  // Follow-up work ran; nothing of the turn stays registered.
  EXPECT_EQ(titles->calls, 1);
  ASSERT_EQ(extraction->tasks.size(), 1u);
  // The task carries the question and the full answer, without the tool call or its result.
  EXPECT_EQ(extraction->tasks[0].messages, (std::vector<std::string>{"北京天气怎么样", "北京今天晴"}));
  EXPECT_EQ(memory->stored, (std::vector<std::string>{"北京今天晴"}));
  // The review is a background task; reading its counter before this wait could see 0.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(reviewer->calls, 1);
  // An entry left in the registry would make a finished turn look as if it were still running.
  EXPECT_EQ(h->turnRegistry()->Size(), 0u);
  EXPECT_EQ(clock->Sleepers(), 0);  // the heartbeat was stopped and joined
}

// The turn has to outlive the connection. The context is cancelled from within the write of the
// first chunk, while two of the three pieces are still to come, and the stored answer must hold
// all three.
TEST_F(FCTurnTest, ClientLeavingAfterTheFirstChunkDoesNotEndTheTurn) {
  svc.OnChatSequence({StreamReply(toolCallStream()), StreamReply(textStream({"北京", "今天晴", "，适合出门"}))});
  auto [client, leave] = WithCancel(Context());
  net::testing::Call call;
  call.context = client;
  bool left = false;
  call.on_write = [&, leave = leave](std::string_view bytes) {
    // The flag makes the client leave once, at the first chunk, although later writes may match as
    // well.
    if (!left && bytes.find("\"type\":\"chunk\"") != std::string_view::npos) {
      left = true;
      leave();
    }
  };
  auto a = Post(Turn("gone"), std::move(call));
  // Without this check the test would also pass if no chunk had been written and the client had
  // stayed to the end.
  EXPECT_TRUE(left);
  storage::Row answer = RowOf("gone", "assistant");
  EXPECT_EQ(answer.Text("status"), "done");
  EXPECT_EQ(answer.Text("content"), "北京今天晴，适合出门");
  EXPECT_EQ(titles->calls, 1);
  // The missing done frame proves that the client was really gone. That the turn finished is
  // visible in the database row alone.
  EXPECT_EQ(a.body.find("\"type\":\"done\""), std::string::npos);
  EXPECT_EQ(h->turnRegistry()->Size(), 0u);
}

// One refusal has two shapes. Before the stream is open it is a plain 400 answer in JSON;
// afterwards the status line is already out, so the same text has to travel as an error frame
// followed by the end marker.
TEST_F(FCTurnTest, RefusalsAfterTheStreamOpenedAreFrames) {
  // Images on a model the registry does not say can see: with no registry
  // store every model is refused that way.
  net::testing::Call call;
  Json body = Turn("img");
  body["attachments"] = Json::array();
  h->SetModelRepo(nullptr);
  // The entry fills images from attachments; drive the spine directly.
  net::Engine direct;
  direct.POST("/fc", [this](net::Request& c) {
    chatRequest req;
    req.message = "看图";
    req.model = "gpt-fake";
    req.tools_enabled = true;
    req.images = {"data:image/png;base64,AAAA"};
    // The header chooses between the two shapes: with it the stream is open before chatWithFCLoop
    // looks at the request.
    if (c.GetHeader("X-Open") == "1") (void)c.StartSSE();
    h->chatWithFCLoop(c, "rid", req, "chat");
  });
  const std::string text = "当前模型（gpt-fake）不支持看图。请切换到支持视觉的模型（如 tovarin-flash），或发送纯文本。";
  auto closed = net::testing::Serve(direct, {.method = "POST", .target = "/fc"});
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(closed.JSON()["code"], 40001);
  EXPECT_EQ(closed.JSON()["message"], text);
  net::testing::Call open{.method = "POST", .target = "/fc"};
  open.header.Set("X-Open", "1");
  auto streamed = net::testing::Serve(direct, open);
  auto frames = framesOf(streamed.body);
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"error", "[DONE]"}));
  EXPECT_EQ((*ParseJson(frames[0]))["content"], text);
  // Both refusals happen before any request is made to the model service.
  EXPECT_EQ(svc.ChatHits(), 0);
  EXPECT_EQ(h->turnRegistry()->Size(), 0u);
}

// Checks which messages prepareFCContext picks when the client sends no history: the newest forty
// of 0 to 249 are 210 to 249, handed on with the oldest first.
TEST_F(FCTurnTest, StoredHistoryIsTheNewestFortyOldestFirst) {
  // 250 stored messages and no client history.
  const std::string conv = "conv-hist";
  for (int i = 0; i < 250; ++i) {
    // Creation times lie one second apart and seq rises with them, so the order is unambiguous
    // whichever of the two a query sorts by.
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, status, seq, "
                         "updated_at) VALUES (?, 't1', ?, ?, ?, ?, 'done', ?, ?)",
                         {"m" + std::to_string(i), conv, i % 2 == 0 ? "user" : "assistant", "msg " + std::to_string(i),
                          Time::FromUnix(1700000000 + i), i, Time::FromUnix(1700000000 + i)}));
  }
  chatRequest req;
  req.message = "继续";
  req.conversation_id = conv;
  fcLoopState st = h->prepareFCContext("rid", req, "chat", "");
  ASSERT_EQ(st.history.size(), 40u);
  EXPECT_EQ(st.history.front().content, "msg 210");
  EXPECT_EQ(st.history.back().content, "msg 249");
  // The request names no limits, so these three values are the defaults a turn starts with.
  EXPECT_EQ(st.fc_config.max_rounds, 12);
  EXPECT_EQ(st.fc_config.max_tool_calls, 50);
  EXPECT_EQ(st.fc_config.max_subagent_spawns, 3);
  // The prepared state brings its own cancel function. No loop runs here to end it, so the test
  // has to call it.
  st.cancel();

  // A client history, however short, is used as it is.
  req.context = ChatContext{.history = {Message{.role = "user", .content = "早"}}};
  fcLoopState own = h->prepareFCContext("rid", req, "chat", "");
  ASSERT_EQ(own.history.size(), 1u);
  EXPECT_EQ(own.history[0].content, "早");
  own.cancel();
}

// Checks when partial text is written to the database. The clock stands still in the first half,
// so only the amount of text can trigger a save; the second half lets time trigger it.
TEST_F(FCTurnTest, StreamedPiecesAndProgressSaves) {
  // Reasoning never saves; 150 and 60 bytes at once save once, after the
  // second; a line break alone is neither sent nor saved.
  svc.OnChat(StreamReply(OpenAIStream("gpt-fake")
                             .Role()
                             .Reasoning(std::string(300, 'r'))
                             .Text(std::string(150, 'a'))
                             .Text("\n")
                             .Text(std::string(60, 'b'))
                             .Finish("stop")
                             .Done()
                             .String()));
  auto frames = framesOf(Post(Turn("p1")).body);
  // Two chunks for three text pieces: the lone line break produces no frame of its own.
  EXPECT_EQ(typesOf(frames), (std::vector<std::string>{"heartbeat", "turn_start", "heartbeat", "reasoning", "chunk",
                                                        "chunk", "done", "[DONE]"}));
  // 150 + 60 = 210, so the line break is not counted. The absence of a 150 shows that the first
  // piece alone stays below the size threshold.
  EXPECT_EQ(h->saves, (std::vector<size_t>{210, 210}));  // the threshold save, then the final one
  EXPECT_EQ(frameOfType(frames, "done")["reasoning"], std::string(300, 'r'));

  // A first piece more than 2 s after the start is saved at once.
  h->saves.clear();
  // The clock moves while the tool runs, which puts 3 s between the start of the turn and its
  // first piece of text.
  runner->on_run = [this] { clock->Advance(3s); };
  svc.OnChatSequence({StreamReply(toolCallStream()), StreamReply(textStream({"北京", "晴"}))});
  Post(Turn("p2"));
  // "北京" is 6 bytes and is saved at once; "晴" brings the text to 9, written by the final save. A
  // save for the second piece as well would list 9 twice.
  EXPECT_EQ(h->saves, (std::vector<size_t>{6, 9}));
}

// Four threads write frames at the same moment through the callbacks a tool finds in its context.
// The test then calls those callbacks again after the request has ended.
TEST_F(FCTurnTest, FramesFromOtherThreadsNeverInterleaveAndLateCallbacksWriteNothing) {
  fc::approval::SSEEventCallback approval;
  fc::mcp::ArtifactSSECallback artifact;
  runner->on_run = [&] {};
  class Capturing final : public fc::ToolRunner, public fc::ToolDetailLister {
   public:
    // Both point at locals of the test, so the callbacks outlive the tool call and can be used
    // after the turn. They must be set before the runner is installed and called.
    fc::approval::SSEEventCallback* approval;
    fc::mcp::ArtifactSSECallback* artifact;
    fc::ToolExecResult Execute(const Context& ctx, const std::string&, const SortedJson&) override {
      auto slot = fc::approval::ApprovalSlotFromContext(ctx);
      EXPECT_TRUE(slot && slot->http_ctx);
      if (slot) *approval = slot->sse_callback;
      *artifact = fc::mcp::ArtifactSSECallbackFromContext(ctx);
      std::vector<std::thread> writers;
      // Threads 0 and 2 send approvals, 1 and 3 send artifacts, ten frames each, which makes 20 of
      // either kind.
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
          for (int i = 0; i < 10; ++i) {
            if (t % 2 == 0) {
              (void)(*approval)("approval_required", SortedJson{{"type", "approval_required"}, {"n", i}});
            } else {
              (void)(*artifact)(SortedJson{{"type", "artifact_created"}, {"n", i}});
            }
          }
        });
      }
      // Joining before returning puts all 40 frames ahead of tool_end and keeps a thread from
      // using the callbacks while the turn is ending.
      for (auto& w : writers) w.join();
      return {.result = "ok", .success = true, .err = {}};
    }
    std::vector<fc::ToolInfo> ListToolDetails() override {
      fc::ToolInfo w;
      w.name = "spawn_worker";
      return {w};
    }
  };
  auto capturing = std::make_shared<Capturing>();
  capturing->approval = &approval;
  capturing->artifact = &artifact;
  h->SetToolRunner(capturing);
  svc.OnChatSequence({StreamReply(toolCallStream()), StreamReply(textStream({"好了"}))});
  auto a = Post(Turn("threads"));
  // Every frame arrives whole and followed by its padding.
  size_t pos = 0;
  int approvals = 0;
  int artifacts = 0;
  // Walks the raw body instead of using framesOf, which would silently drop broken pieces. The
  // position has to land exactly on a frame, then on its padding, then on the next frame; two
  // interleaved writes would break that rhythm.
  while (pos < a.body.size()) {
    size_t end = a.body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string frame = a.body.substr(pos, end + 2 - pos);
    ASSERT_TRUE(frame.starts_with("data: ")) << frame;
    if (frame.find("approval_required") != std::string::npos) ++approvals;
    if (frame.find("artifact_created") != std::string::npos) ++artifacts;
    pos = end + 2;
    ASSERT_EQ(a.body.compare(pos, kSSEPaddingBytes, sseCommentPadding()), 0) << "no padding after " << frame;
    pos += kSSEPaddingBytes;
  }
  EXPECT_EQ(approvals, 20);
  EXPECT_EQ(artifacts, 20);
  // After the turn the callbacks write into an inert stream.
  ASSERT_TRUE(approval && artifact);
  // The request is over, yet the callbacks must report success and not fail or touch the old
  // connection.
  EXPECT_TRUE(approval("approval_required", SortedJson{{"type", "approval_required"}}).has_value());
  EXPECT_TRUE(artifact(SortedJson{{"type", "artifact_created"}}).has_value());
}

// A failed model call is repeated once on the local fallback model, provided one is set and it is
// not the model that just failed.
TEST_F(FCTurnTest, OneRetryOnTheLocalModel) {
  struct Case {
    const char* name;
    std::string local;
    // Whether the service should see a request naming "local-m", judged from the bodies it
    // received and not from the answer text.
    bool want_local_call;
    std::string want_last;  // type of the frame before [DONE]
  };
  const Case cases[] = {
      {"remote failed before any text: retried locally", "local-m", true, "done"},
      {"the failing model was the local one", "gpt-fake", false, "error"},
      {"no local model", "", false, "error"},
  };
  for (const auto& c : cases) {
    // Network state and fallback model are process-wide, so a failure noted in one case would
    // otherwise influence the next.
    llm::agent::testing::ResetNetState();
    llm::agent::SetLocalFallbackModel(c.local);
    // A service of its own per case keeps ChatBodies() free of requests from earlier cases.
    fixtures::FakeModelService one(fixtures::ModelServiceKind::kOpenAI);
    // Only the local model answers.
    one.OnChatFunc([&one](const fixtures::Captured& got) {
      // The reply depends on the requested model and not on the order of requests, so a retry that
      // kept the failing model would get another 401.
      if (got.json && (*got.json)["model"] == "local-m") return StreamReply(textStream({"本地答复"}));
      return one.Error(401, "invalid api key");
    });
    // The adapter's address is fixed when it is built, so a new service needs a new router and
    // handler.
    h = std::make_shared<CountingHandler>(
        llm::BuildRouter({llm::NewOpenAIAdapter("openai", "sk-fc-test-key", one.BaseURL(), {},
                                                llm::AdapterHTTPOptions{.timeout = 10s, .connect_timeout = 2s})},
                         {}),
        nullptr, "", logging::Logger());
    h->SetDB(db);
    h->SetClock(clock);
    h->SetToolRunner(runner);
    net::Engine e;
    auto group = e.Group("/api/v1/chat");
    MountChatRoutes(group, h);
    auto frames = framesOf(net::testing::Serve(
                               e, {.method = "POST", .target = "/api/v1/chat", .body = Dump(Turn(c.name))})
                               .body);
    bool local_call = false;
    for (const auto& b : one.ChatBodies()) local_call = local_call || b["model"] == "local-m";
    EXPECT_EQ(local_call, c.want_local_call) << c.name;
    // The check below reads the frame before the last one, so at least two must exist.
    ASSERT_GE(frames.size(), 2u) << c.name;
    EXPECT_EQ(frames.back(), "[DONE]") << c.name;
    EXPECT_EQ(typeOf(frames[frames.size() - 2]), c.want_last) << c.name;
    if (c.want_local_call) {
      EXPECT_EQ(frameOfType(frames, "done")["content"], "本地答复");
    } else if (c.local == "gpt-fake") {
      // The wording tells the user which side failed: with the local model as the chosen one the
      // error names the local model, otherwise it speaks of the conversation call.
      EXPECT_TRUE(frameOfType(frames, "error")["content"].get<std::string>().starts_with("本地模型调用失败")) << c.name;
    } else {
      EXPECT_TRUE(frameOfType(frames, "error")["content"].get<std::string>().starts_with("对话调用失败")) << c.name;
    }
  }
}

// A slow tool must not leave the stream silent. The tool itself moves the fake clock and then
// blocks until the beat has been written, which pins the heartbeat between tool_start and
// tool_end.
TEST_F(FCTurnTest, HeartbeatWhileAToolRuns) {
  auto beat_seen = std::make_shared<std::promise<void>>();
  auto seen = beat_seen->get_future();
  int beats = 0;
  net::testing::Call call;
  call.on_write = [&beats, beat_seen](std::string_view bytes) {
    // The counter rises on heartbeats alone, and the third is the first periodic one. Comparing
    // with == fulfils the promise once; a second set_value would throw.
    if (bytes.find("data: {\"type\":\"heartbeat\"}\n\n") != std::string_view::npos && ++beats == 3) {
      beat_seen->set_value();
    }
  };
  runner->on_run = [this, &seen] {
    // The entry's and the prompt's beats are out; 5 s later the turn's own.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(5s);
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  };
  svc.OnChatSequence({StreamReply(toolCallStream()), StreamReply(textStream({"好"}))});
  auto types = typesOf(framesOf(Post(Turn("beat"), std::move(call)).body));
  EXPECT_EQ(types, (std::vector<std::string>{"heartbeat", "turn_start", "heartbeat", "tool_start", "heartbeat",
                                             "tool_end", "chunk", "done", "[DONE]"}));
  // The heartbeat must have stopped with the turn and not be left waiting for the clock.
  EXPECT_EQ(clock->Sleepers(), 0);
}

// Copies each event, because the pointer is the caller's, and locks, because events may arrive
// from more than one thread.
class Trajectory final : public storage::TrajectoryRecorder {
 public:
  std::mutex mu;
  std::vector<storage::TrajectoryEvent> events;
  Status Append(const Context&, storage::TrajectoryEvent* e) override {
    std::lock_guard lock(mu);
    events.push_back(*e);
    return {};
  }
};

// The turn number is the count of earlier "user" messages plus the current one: "一" and "四" count,
// the assistant's "二" does not, and "三" is skipped because its role is spelled "User". That gives
// 2 + 1 = 3.
TEST_F(FCTurnTest, TrajectoryTurnCountsOnlyUserMessages) {
  auto trajectory = std::make_shared<Trajectory>();
  h->SetTrajectoryRecorder(trajectory);
  svc.OnChat(StreamReply(textStream({"好"})));
  Json body = Turn("traj");
  body["context"] = {{"history",
                      {{{"role", "user"}, {"content", "一"}},
                       {{"role", "assistant"}, {"content", "二"}},
                       {{"role", "User"}, {"content", "三"}},
                       {{"role", "user"}, {"content", "四"}}}}};
  Post(body);
  std::lock_guard lock(trajectory->mu);
  // With no events the loop below would pass without having checked anything.
  ASSERT_FALSE(trajectory->events.empty());
  for (const auto& e : trajectory->events) {
    EXPECT_EQ(e.turn, 3);  // two "user" messages, not "User"
    EXPECT_EQ(e.session_id, "conv-traj");
    EXPECT_EQ(e.tenant_id, "t1");
  }
}

// Reports zero for every kind of record, as if the turn had created nothing.
class NoRows final : public storage::agent::TaskSideEffectVerifier {
 public:
  Result<storage::agent::SideEffectCounts> SideEffectCountsSince(const Context&, const Time&) override {
    return storage::agent::SideEffectCounts{};
  }
};

// A reply that claims to have created something is compared with what was really recorded. On a
// mismatch a warning is appended; the reply itself is kept word for word.
TEST_F(FCTurnTest, ACreationClaimWithoutRowsGetsTheAnchorLine) {
  const std::string claim = "已为你创建看板卡片「周报」。";
  EXPECT_EQ(h->applyD1MainCheck(claim, Time::Now()), claim);  // no verifier: unchanged
  h->SetSideEffectVerifier(std::make_shared<NoRows>());
  // The check decides from the text and the counts together; here a claim counts as unfounded if
  // it says "创建" while no kanban task exists.
  h->SetClaimSideEffectCheck([](const std::string& text, const storage::agent::SideEffectCounts& counts) {
    return text.find("创建") != std::string::npos && counts.kanban_tasks == 0;
  });
  EXPECT_EQ(h->applyD1MainCheck(claim, Time::Now()), claim + "\n\n⚠️ 未检测到实际创建记录，以上为规划文本");
  // The verifier still reports zero rows, but this text claims no creation, so nothing is
  // appended. An empty text stays empty as well.
  EXPECT_EQ(h->applyD1MainCheck("你好", Time::Now()), "你好");
  EXPECT_EQ(h->applyD1MainCheck("", Time::Now()), "");
}

// Finishing a loop run: one table of endings, each with one end marker.
TEST_F(FCTurnTest, EndingsOfATurn) {
  // One ending: what the loop returned, what happened around it, and what the client, the stored
  // row and the follow-up work must show.
  struct Case {
    const char* name;
    Error err;
    std::string content;  // the result's
    int tool_calls;
    std::string stream;        // text streamed before
    bool stopped;              // the stop wrote "cancelled" first
    bool summary_answers;      // the summary round gets an answer
    std::vector<std::string> want_frames;
    std::string want_status;
    // Left empty where the wording is not compared, as for a stop before any text.
    std::string want_text;  // of the done (or error) frame
    bool follow_up;         // title, extraction and memory work ran
  };
  // With three finished calls and an error that mentions a timeout the turn still ends as done,
  // and this text, which carries the call count, takes the place of the answer.
  const std::string timeout_text = "已完成 3 次工具调用，但因响应超时未生成最终回复。";
  const std::vector<Case> cases = {
      {"error without answer", Error::New("connection refused"), "", 0, "", false, false, {"error", "[DONE]"},
       "failed", "对话调用失败（连接被拒绝）。请检查网络连接后重试。", false},
      {"placeholder without calls", {}, "", 0, "", false, false, {"done", "[DONE]"}, "failed", "（模型未返回内容，请重试）",
       false},
      {"three calls and the working placeholder", {}, "(正在调用工具...)", 3, "", false, true,
       {"chunk", "done", "[DONE]"}, "done", "总结：三次调用均成功", true},
      {"error after three calls mentioning timeout", Error::New("read: i/o timeout"), "", 3, "", false, false,
       {"done", "[DONE]"}, "done", timeout_text, true},
      {"a stop, then a finished round", ErrCanceled(), "上一轮的答复", 0, "上一轮的答复", true, false, {"done", "[DONE]"},
       "done", "上一轮的答复", true},
      {"a stop before any text", ErrCanceled(), "", 0, "", true, false, {"error", "[DONE]"}, "cancelled", "", false},
  };
  for (const auto& c : cases) {
    if (c.summary_answers) {
      // The blanks and the line break around the summary must be gone from the done frame and the
      // stored row. This case shows that the working placeholder is not accepted as an answer once
      // tools have run.
      svc.OnChat(svc.Success(fixtures::Completion{.content = "  总结：三次调用均成功\n"}));
    } else {
      // In the other cases a summary request would fail, so their expected texts cannot come from
      // one.
      svc.OnChat(svc.Error(500, "summary down"));
    }
    // The fakes are shared by all cases, so their records are emptied to make the follow-up checks
    // count one case alone.
    titles->calls = 0;
    extraction->tasks.clear();
    memory->stored.clear();
    const std::string rid = std::string("end-") + c.name;
    // Writes the rows of the turn as a real start would; finalizeChat later updates the assistant
    // row by the id returned here. The case name keeps the request ids distinct within one
    // conversation.
    auto turn = h->persistTurnStart(TurnOwner{.tenant_id = "t1", .user_id = "u1"}, "conv-end", "问题", rid);
    ASSERT_TRUE(turn) << c.name;
    if (c.stopped) {
      // Plays a stop request that reached the database first. If text was already finished the
      // ending must turn the row into "done"; if there was none, "cancelled" has to stay.
      ASSERT_TRUE(db->Exec(Context(), "UPDATE chat.messages SET status = 'cancelled' WHERE id = ?",
                           {turn->assistant_msg_id}));
    }
    net::Engine e;
    e.POST("/fin", [&](net::Request& r) {
      // finalizeChat gets no turn as an argument, so it is placed in the request's context under
      // the same key that the handler uses.
      r.SetContext(r.Context().WithValue(chatTurnKey(), *turn));
      // The state and the stream result are assembled by hand, so a case can feed finalizeChat an
      // ending that would be hard to provoke through the loop.
      fcLoopState st = h->prepareFCContext("rid", chatRequest{.message = "问题", .conversation_id = "conv-end"}, "chat",
                                           "");
      st.sse = r.StartSSE();
      // Needed for the summary round, which asks the model once more without going through the
      // loop.
      st.fc_caller = fc::NewFCCallerAdapter(router);
      st.fc_config.model = "gpt-fake";
      fcStreamResult sr;
      sr.sse_mu = std::make_shared<std::mutex>();
      // The writers hold their own copy of the stream pointer, so they do not depend on st.
      sr.safe_write_sse = [sse = st.sse](const SortedJson& p) { writeSSE(*sse, p); };
      sr.safe_flush = [sse = st.sse] { flushWithPadding(sse.get()); };
      sr.err = c.err;
      sr.stream_content = c.stream;
      fc::FCLoopResult res;
      res.content = c.content;
      for (int i = 0; i < c.tool_calls; ++i) res.tool_calls.push_back({.name = "spawn_worker", .result = "ok"});
      sr.fc_result = res;
      h->finalizeChat(st, r, chatRequest{.message = "问题", .conversation_id = "conv-end"}, sr);
      st.cancel();
    });
    auto frames = framesOf(net::testing::Serve(e, {.method = "POST", .target = "/fin"}).body);
    EXPECT_EQ(typesOf(frames), c.want_frames) << c.name;
    auto row = db->QueryRow(Context(), "SELECT status, content FROM chat.messages WHERE id = ?", {turn->assistant_msg_id});
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->Text("status"), c.want_status) << c.name;
    if (!c.want_text.empty()) {
      Json last = *ParseJson(frames[frames.size() - 2]);
      EXPECT_EQ(last["content"], c.want_text) << c.name;
      // The stored content is compared for finished turns only; a failed turn is judged by its
      // status and its frame.
      if (c.want_status == "done") {
        EXPECT_EQ((*row)->Text("content"), c.want_text) << c.name;
      }
    }
    if (c.summary_answers) {
      // The summary reaches the client as a chunk before the done frame, marked with a provider of
      // its own.
      EXPECT_EQ((*ParseJson(frames[0]))["provider"], "summary_round");
    }
    // Title, extraction and memory work belong together: a turn that ended without a usable answer
    // must trigger none of them.
    EXPECT_EQ(titles->calls > 0, c.follow_up) << c.name;
    EXPECT_EQ(extraction->tasks.size(), c.follow_up ? 1u : 0u) << c.name;
    EXPECT_EQ(memory->stored.size(), c.follow_up ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace tovarin::chat::handler
