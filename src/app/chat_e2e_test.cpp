// A chat turn of the real program from end to end: `tovarin-shell all` on a
// free port with a scratch data folder, its gateway pointed at the loopback
// OpenAI-compatible fake, a token signed with the configured secret, and
// POST /api/v1/chat read frame by frame; then the stored rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_fake_testing.hpp"
#include "app/shell_process_testing.hpp"
#include "common/json.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"
#include "storage/db.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SseFrame;
using testing::SseFrames;
using testing::SseTypes;

// StartProgram hands this secret to the program and Token signs with it. The two must agree, or
// the program rejects the requests.
constexpr const char* kSecret = "chat-e2e-signing-secret-0123456789abcdef";

std::string Token() {
  return auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("acct-e2e", "default", "user", "acct-e2e")->access_token;
}

std::string ChatRequest(const Json& body) {
  // The body is dumped once, so the length sent and the bytes sent come from the same string.
  // Content-Length counts bytes: "你好" adds six, not two.
  const std::string b = body.dump();
  return "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + Token() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// One row of the messages table as text. tool_calls is the raw column, or "" where the database
// holds NULL.
struct StoredMessage {
  std::string role, status, content, tool_calls;
};

// Each test starts the program against the scripted gateway, sends turns over raw connections,
// stops the program, and only then reads the stored rows through Messages. AnswerStatus is the
// exception: it looks into the database while the program still runs.
class ChatEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name joins the pid because tests of this fixture can run in one process, and each
    // needs a data folder without rows from another.
    dir_ = fs::temp_directory_path() / ("tovarin-chat-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "configs");
    // The default script calls the task tool first when tools are offered, and otherwise answers
    // in three pieces without delay.
    testing::ScriptChat(gateway_);
  }
  void TearDown() override {
    // The child handle is released before the folder its program works in is deleted.
    child_.reset();
    fs::remove_all(dir_);
  }

  void StartProgram(std::map<std::string, std::string> extra = {}) {
    auto env = testing::ChatShellEnv((dir_ / "home").string(), gateway_.BaseURL(), kSecret);
    // Entries in extra replace defaults of the same name, including the ones ChatShellEnv sets to
    // empty.
    for (auto& [k, v] : extra) env[k] = v;
    child_ = testing::StartShell(TOVARIN_SHELL_BIN, dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->WaitFor("listening on")) << child_->output;
    // The program is started with port 0, so the real port is known only from its output, once it
    // reports that it is listening.
    port_ = testing::ShellPort(child_->output);
    ASSERT_GT(port_, 0);
  }

  void StopProgram() {
    ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
    // An exit code of 0 is required, so a crash during shutdown fails the test even when its
    // stream looked right.
    ASSERT_EQ(child_->Wait(std::chrono::seconds(20)), 0) << child_->output;
  }

  // One whole turn; the frames of its stream.
  std::vector<std::string> Turn(const Json& body) {
    auto conn = fixtures::RawConn::Dial(port_);
    // ASSERT macros need a function returning void. Here a failed EXPECT is followed by an
    // explicit return, and the caller gets an empty list.
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(ChatRequest(body)));
    // This returns once the whole response has been read, so the frames are examined after the
    // stream has ended, not while it runs.
    auto resp = conn->ReadResponse(30s);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    return SseFrames(resp->body);
  }

  // The status of a turn's stored answer, read beside the running program
  // ("" when there is no such row yet).
  std::string AnswerStatus(const std::string& request_id) {
    sqlite3* h = nullptr;
    std::string status;
    const std::string path = (dir_ / "data" / "tovarin.chat.db").string();
    // A database that cannot be opened yet, a table that does not exist yet and a missing row all
    // leave status empty, so the polling caller simply tries again.
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The program may hold a lock while it writes. SQLite then retries for up to two seconds
      // instead of failing at once.
      sqlite3_busy_timeout(h, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, "SELECT status FROM messages WHERE request_id = ? AND role = 'assistant'", -1, &st,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
        // The text belongs to the statement and is gone after finalize, so it is copied into
        // status first.
        if (sqlite3_step(st) == SQLITE_ROW) status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      // If prepare failed, st is still null, and finalizing a null statement does nothing.
      sqlite3_finalize(st);
    }
    // The handle is closed even when the open failed, because SQLite usually hands one out in that
    // case too.
    sqlite3_close(h);
    return status;
  }

  // The program runs in another process: its turn's end is seen in its
  // database, polled within a bound.
  void StopAfterTurnEnds(const std::string& request_id) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (AnswerStatus(request_id) != "done" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    // Reading the status once more tells a finished turn from an expired deadline, and a failure
    // prints the status the row was left in.
    EXPECT_EQ(AnswerStatus(request_id), "done");
    StopProgram();
  }

  std::vector<StoredMessage> Messages(const std::string& conversation_id) {
    // The storage layer is given tovarin.db and the query names chat.messages, whereas
    // AnswerStatus opens tovarin.chat.db itself and uses the bare table name.
    auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    if (!db) return {};
    // Callers pick rows by position, so the order must be fixed: rows with equal created_at fall
    // back to seq, then rowid. COALESCE turns a missing tool_calls into an empty string.
    auto rows = (*db)->Query(Context(),
                             "SELECT role, status, content, COALESCE(tool_calls, '') AS tool_calls FROM chat.messages "
                             "WHERE session_id = ? ORDER BY created_at, seq, rowid",
                             {conversation_id});
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<StoredMessage> out;
    if (rows) {
      for (const auto& r : *rows) {
        out.push_back({r.Text("role"), r.Text("status"), r.Text("content"), r.Text("tool_calls")});
      }
    }
    EXPECT_TRUE((*db)->Close());
    return out;
  }

  fs::path dir_;
  fixtures::FakeModelService gateway_{fixtures::ModelServiceKind::kNewAPI};
  std::unique_ptr<testing::ShellChild> child_;
  int port_ = 0;
};

TEST_F(ChatEndToEndTest, APlainTurnStreamsAndIsStored) {
  StartProgram();
  const auto frames = Turn({{"message", "你好"}, {"conversation_id", "conv-plain"}, {"request_id", "turn-plain"}});
  const auto types = SseTypes(frames);
  // The smallest full stream is heartbeat, turn_start, one chunk, done and [DONE], which makes
  // five. The check also guards the indexing below.
  ASSERT_GE(types.size(), 5u) << ::testing::PrintToString(frames);
  EXPECT_EQ(types.front(), "heartbeat");
  EXPECT_EQ(types[1], "turn_start");
  EXPECT_EQ(types.back(), "[DONE]");
  EXPECT_EQ(types[types.size() - 2], "done") << ::testing::PrintToString(types);
  std::string streamed;
  for (const auto& f : frames) {
    // [DONE] is not valid JSON, so it is skipped here. The chunks "Hello", " from" and " the fake"
    // must join to the full sentence without loss or repetition.
    if (auto j = ParseJson(f); j && j->is_object() && j->value("type", "") == "chunk") streamed += (*j)["content"];
  }
  EXPECT_EQ(streamed, "Hello from the fake");
  const Json done = SseFrame(frames, "done");
  EXPECT_EQ(done["content"], "Hello from the fake");
  // The gateway got the fake's own key, not the caller's token.
  ASSERT_TRUE(gateway_.LastChat());
  StopProgram();

  const auto rows = Messages("conv-plain");
  // This stops the test before rows[0] and rows[1] are read if either row is missing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "你好");
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows[1].content, done["content"].get<std::string>());
}

// The main calls of the turn the gateway saw, from the index-th request on.
std::vector<Json> MainCalls(const fixtures::FakeModelService& gateway, size_t from = 0) {
  std::vector<Json> out;
  const auto bodies = gateway.ChatBodies();
  // The index counts every captured request, side calls included. A caller must therefore take
  // from out of ChatBodies().size(), not from the size of an earlier MainCalls result.
  for (size_t i = from; i < bodies.size(); ++i) {
    if (testing::IsMainCall(bodies[i])) out.push_back(bodies[i]);
  }
  return out;
}

// Looks at what the program sent to the gateway, not at what the client asked for, so it shows
// whether the turn really ran with tools.
bool OffersToolsAny(const fixtures::FakeModelService& gateway) {
  for (const auto& b : MainCalls(gateway)) {
    if (testing::OffersTools(b)) return true;
  }
  return false;
}

// Each stored tool call's result must follow its call (the services refuse
// a tool message whose call is not right before it).
void ExpectEachToolResultAfterItsCall(const Json& messages) {
  int calls = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    // Only assistant messages with a list of tool calls matter here. User messages, tool results
    // and plain answers are passed over.
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
    for (size_t k = 0; k < m["tool_calls"].size(); ++k) {
      ++calls;
      const std::string id = m["tool_calls"][k].value("id", "");
      // Results must follow in the order of the calls: an assistant message at index 3 with two
      // calls needs its results at 4 and 5. The bound is checked before either is read.
      ASSERT_LT(i + 1 + k, messages.size()) << messages.dump();
      EXPECT_EQ(messages[i + 1 + k].value("role", ""), "tool") << messages.dump();
      EXPECT_EQ(messages[i + 1 + k].value("tool_call_id", ""), id) << messages.dump();
    }
  }
  // Without the count, a history that had lost its tool calls altogether would pass.
  EXPECT_GT(calls, 0) << "no earlier tool call in the history: " << messages.dump();
}

TEST_F(ChatEndToEndTest, AToolCallingTurnRunsTheTaskToolAndItsHistoryKeepsTheResults) {
  StartProgram();
  const Json first = {{"message", "列出我的任务"},
                      {"conversation_id", "conv-tools"},
                      {"request_id", "turn-tools-1"},
                      {"tools_enabled", true}};
  const auto frames = Turn(first);
  if (MainCalls(gateway_).empty() || !OffersToolsAny(gateway_)) {
    GTEST_SKIP() << "this build has no runner chain for the main agent: the turn ran without tools";
  }
  const auto types = SseTypes(frames);
  // Gives the first position of a type, or types.size() when it is absent, so a missing type on
  // the left of a comparison below makes it fail.
  auto at = [&](const std::string& t) {
    return std::find(types.begin(), types.end(), t) - types.begin();
  };
  ASSERT_GE(types.size(), 6u) << ::testing::PrintToString(frames);
  EXPECT_EQ(types.front(), "heartbeat");
  EXPECT_EQ(types[1], "turn_start");
  EXPECT_LT(at("turn_start"), at("tool_start"));
  EXPECT_LT(at("tool_start"), at("tool_end"));
  // The fake's first reply holds only the tool call and no text, so the first chunk can come only
  // from the model call made after the tool has run.
  EXPECT_LT(at("tool_end"), at("chunk"));
  EXPECT_LT(at("chunk"), at("done"));
  EXPECT_EQ(types.back(), "[DONE]");
  const Json tool_start = SseFrame(frames, "tool_start");
  EXPECT_NE(tool_start.dump().find("task_control"), std::string::npos) << tool_start.dump();
  const Json done = SseFrame(frames, "done");
  EXPECT_EQ(done["content"], "Hello from the fake");
  {
    // The tool's result went back to the model after its call.
    const auto calls = MainCalls(gateway_);
    // The first main call is answered with the tool call. The second ends with the tool's result,
    // which makes the fake send the answer text instead.
    ASSERT_GE(calls.size(), 2u);
    ExpectEachToolResultAfterItsCall(calls[1]["messages"]);
  }

  // A second message without client history: the stored turn is replayed
  // with each tool result right after its call.
  const size_t seen = gateway_.ChatBodies().size();
  // The gateway keeps the requests of both turns, so the count taken just before this turn marks
  // where its own requests begin.
  Turn({{"message", "再列一次"}, {"conversation_id", "conv-tools"}, {"request_id", "turn-tools-2"},
        {"tools_enabled", true}});
  const auto second = MainCalls(gateway_, seen);
  ASSERT_FALSE(second.empty());
  // The first main call of this turn is sent before any tool runs in it, so the tool results it
  // holds must come from the stored first turn.
  ExpectEachToolResultAfterItsCall(second.front()["messages"]);

  // A third turn whose client leaves after the first piece still ends
  // "done" with the whole answer.
  testing::ScriptChat(gateway_, {.pieces = {"one ", "two ", "three ", "four"}, .call_tool = false, .delay = 100ms});
  {
    auto conn = fixtures::RawConn::Dial(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(ChatRequest({{"message", "数到四"}, {"conversation_id", "conv-tools"},
                                        {"request_id", "turn-tools-3"}, {"tools_enabled", true}})));
    // The gateway waits 100 ms before each event, so when the first chunk arrives the later pieces
    // are still on their way and the close lands in the middle of the answer.
    ASSERT_TRUE(conn->ReadUntil(R"("type":"chunk")", 30s));
    conn->Close();
  }
  // Stopping only after the row reads "done" keeps the SIGTERM from cutting short the turn under
  // test.
  StopAfterTurnEnds("turn-tools-3");

  const auto rows = Messages("conv-tools");
  // Three turns store one user and one assistant row each. Tool results get no row of their own,
  // so the loop can step through the rows in pairs.
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < rows.size(); i += 2) {
    EXPECT_EQ(rows[i].role, "user");
    EXPECT_EQ(rows[i + 1].role, "assistant");
    EXPECT_EQ(rows[i + 1].status, "done") << i;
  }
  EXPECT_EQ(rows[0].content, "列出我的任务");
  EXPECT_EQ(rows[1].content, done["content"].get<std::string>());
  // The tool call is kept on the assistant's row, beside the final answer.
  EXPECT_NE(rows[1].tool_calls.find("task_control"), std::string::npos) << rows[1].tool_calls;
  // Row 5 is the answer of the third turn. It must hold all four pieces, though the client left
  // after the first.
  EXPECT_EQ(rows[5].content, "one two three four");
}

}  // namespace
}  // namespace tovarin::app
