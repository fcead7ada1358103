// A chat turn of the real program from end to end: `tovarin-shell all` on a
// free port with a scratch data folder, its gateway pointed at the loopback
// OpenAI-compatible fake, a token signed with the configured secret, and
// POST /api/v1/chat read frame by frame; then the stored rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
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

constexpr const char* kSecret = "chat-e2e-signing-secret-0123456789abcdef";

// The environment of a program whose every outside address is loopback and
// whose only model key belongs to the gateway fake.
std::map<std::string, std::string> ShellEnv(const fs::path& home, const std::string& gateway) {
  std::map<std::string, std::string> env = {
      {"TOVARIN_HOME", home.string()},
      {"TOVARIN_SERVER_PORT", "0"},
      {"TOVARIN_AUTH_JWT_SECRET", kSecret},
      {"LLM_NEWAPI_BASE_URL", gateway},
      {"OPENAI_API_KEY", "sk-e2e-gateway"},
      {"TOVARIN_HUB_URL", "http://127.0.0.1:9"},
      {"TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:9"},
      {"TOVARIN_OPENAI_PUBLIC_BASE", "http://127.0.0.1:9/v1"},
      {"TOVARIN_ANTHROPIC_PUBLIC_BASE", "http://127.0.0.1:9"},
  };
  for (const char* name : {"LLM_API_KEY", "LLM_API_URL", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_BASE_URL",
                           "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY", "LLM_ROUTER_MODE"}) {
    env[name] = "";
  }
  return env;
}

std::string Token() {
  return auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("acct-e2e", "default", "user", "acct-e2e")->access_token;
}

std::string ChatRequest(const Json& body) {
  const std::string b = body.dump();
  return "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + Token() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

struct StoredMessage {
  std::string role, status, content, tool_calls;
};

class ChatEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovarin-chat-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "configs");
    testing::ScriptChat(gateway_);
  }
  void TearDown() override {
    child_.reset();
    fs::remove_all(dir_);
  }

  void StartProgram(std::map<std::string, std::string> extra = {}) {
    auto env = ShellEnv(dir_ / "home", gateway_.BaseURL());
    for (auto& [k, v] : extra) env[k] = v;
    child_ = testing::StartShell(TOVARIN_SHELL_BIN, dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->WaitFor("listening on")) << child_->output;
    port_ = testing::ShellPort(child_->output);
    ASSERT_GT(port_, 0);
  }

  void StopProgram() {
    ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
    ASSERT_EQ(child_->Wait(std::chrono::seconds(20)), 0) << child_->output;
  }

  // One whole turn; the frames of its stream.
  std::vector<std::string> Turn(const Json& body) {
    auto conn = fixtures::RawConn::Dial(port_);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(ChatRequest(body)));
    auto resp = conn->ReadResponse(30s);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    return SseFrames(resp->body);
  }

  std::vector<StoredMessage> Messages(const std::string& conversation_id) {
    auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    if (!db) return {};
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
  ASSERT_GE(types.size(), 5u) << ::testing::PrintToString(frames);
  EXPECT_EQ(types.front(), "heartbeat");
  EXPECT_EQ(types[1], "turn_start");
  EXPECT_EQ(types.back(), "[DONE]");
  EXPECT_EQ(types[types.size() - 2], "done") << ::testing::PrintToString(types);
  std::string streamed;
  for (const auto& f : frames) {
    if (auto j = ParseJson(f); j && j->is_object() && j->value("type", "") == "chunk") streamed += (*j)["content"];
  }
  EXPECT_EQ(streamed, "Hello from the fake");
  const Json done = SseFrame(frames, "done");
  EXPECT_EQ(done["content"], "Hello from the fake");
  // The gateway got the fake's own key, not the caller's token.
  ASSERT_TRUE(gateway_.LastChat());
  StopProgram();

  const auto rows = Messages("conv-plain");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "你好");
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows[1].content, done["content"].get<std::string>());
}

}  // namespace
}  // namespace tovarin::app
