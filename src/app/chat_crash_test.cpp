// The real program killed with SIGKILL in the middle of concurrent streamed
// turns against a slow gateway fake, then started again, cycle after cycle.
// What the stream acknowledged must be stored: "turn_start" acknowledges the
// user's message, "data: [DONE]" after a "done" frame acknowledges the
// answer (stored "done" with that frame's content). Nothing stays "pending"
// or "streaming" after the restart, every schema file passes its integrity
// check, and the program serves a new turn.
//
// CI runs a few cycles; by hand, for example 100 with a fixed seed:
//   TOVARIN_KILL9_CYCLES=100 TOVARIN_KILL9_SEED=7 ./tovarin_app_test --gtest_filter='ChatCrash*'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_fake_testing.hpp"
#include "app/shell_process_testing.hpp"
#include "common/json.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "chat-crash-signing-secret-0123456789abcdef";
constexpr int kConcurrentTurns = 4;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What one client saw of its turn.
struct Seen {
  std::string request_id;
  std::string message;
  bool acknowledged = false;  // a "turn_start" frame
  bool answered = false;      // "data: [DONE]" after a "done" frame
  std::string done_content;
};

// Runs one streamed turn and records the frames it got before the stream
// ended or broke.
Seen RunTurn(int port, const std::string& token, const std::string& request_id, const std::string& message) {
  Seen s{.request_id = request_id, .message = message};
  auto conn = fixtures::RawConn::Dial(port);
  if (!conn) return s;
  const std::string body =
      Json{{"message", message}, {"conversation_id", "conv-" + request_id}, {"request_id", request_id}}.dump();
  if (!conn->Send("POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body)) {
    return s;
  }
  std::string raw;
  for (;;) {
    auto part = conn->ReadUntil("\n\n", 20s);
    if (!part) break;
    raw += *part;
    if (part->find("data: [DONE]") != std::string::npos) break;
  }
  bool done_frame = false;
  for (const auto& f : testing::SseFrames(raw)) {
    if (f == "[DONE]") {
      s.answered = done_frame;
      continue;
    }
    auto j = ParseJson(f);
    if (!j || !j->is_object()) continue;
    const std::string type = j->value("type", "");
    if (type == "turn_start") s.acknowledged = true;
    if (type == "done") {
      done_frame = true;
      s.done_content = j->value("content", "");
    }
  }
  return s;
}

// A handle on one schema file, opened beside (or after) the program.
class File {
 public:
  explicit File(const fs::path& p) { ok_ = sqlite3_open_v2(p.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK; }
  ~File() { sqlite3_close(h_); }
  bool ok() const { return ok_; }
  // The first column of every row, as text; "ERROR: ..." on failure.
  std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::vector<std::string> out;
    sqlite3_busy_timeout(h_, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"ERROR: " + Err()};
    for (size_t i = 0; i < args.size(); ++i) sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) out.push_back("ERROR: " + Err());
    sqlite3_finalize(st);
    return out;
  }

 private:
  std::string Err() const { return sqlite3_errmsg(h_); }
  sqlite3* h_ = nullptr;
  bool ok_ = false;
};

class ChatCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovarin-chat-crash-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "configs");
    // A slow answer: the kill lands before, during or after it.
    testing::ScriptChat(gateway_, {.pieces = {"一", "二", "三", "四", "五", "六", "七", "八"}, .delay = 40ms});
    token_ = auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("acct-crash", "default", "user", "acct-crash")
                 ->access_token;
  }
  void TearDown() override {
    child_.reset();
    fs::remove_all(dir_);
  }

  void Start() {
    const auto env = testing::ChatShellEnv((dir_ / "home").string(), gateway_.BaseURL(), kSecret);
    child_ = testing::StartShell(TOVARIN_SHELL_BIN, dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->WaitFor("listening on", 60s)) << child_->output;
    port_ = testing::ShellPort(child_->output);
    ASSERT_GT(port_, 0);
  }

  // Every schema file of the data folder, with its integrity checked; the
  // full-text table checks itself where it exists.
  void ExpectSoundFiles() {
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      if (e.path().extension() != ".db") continue;
      ++files;
      File f(e.path());
      ASSERT_TRUE(f.ok()) << e.path();
      EXPECT_EQ(f.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << e.path();
      if (!f.Column("SELECT name FROM sqlite_master WHERE name = 'conversations_fts'").empty()) {
        EXPECT_EQ(f.Column("INSERT INTO conversations_fts(conversations_fts) VALUES('integrity-check')"),
                  std::vector<std::string>{})
            << e.path();
      }
    }
    EXPECT_GE(files, 2);
  }

  // What the clients saw acknowledged is stored.
  void ExpectAcknowledgedStored(const std::vector<Seen>& seen) {
    File chat(dir_ / "data" / "tovarin.chat.db");
    ASSERT_TRUE(chat.ok());
    for (const auto& s : seen) {
      SCOPED_TRACE(s.request_id);
      if (s.acknowledged) {
        EXPECT_EQ(chat.Column("SELECT content FROM messages WHERE request_id = ? AND role = 'user'", {s.request_id}),
                  std::vector<std::string>{s.message});
      }
      if (s.answered) {
        EXPECT_EQ(chat.Column("SELECT status || ':' || content FROM messages WHERE request_id = ? AND role = "
                              "'assistant'",
                              {s.request_id}),
                  std::vector<std::string>{"done:" + s.done_content});
      }
    }
  }

  fs::path dir_;
  fixtures::FakeModelService gateway_{fixtures::ModelServiceKind::kNewAPI};
  std::unique_ptr<testing::ShellChild> child_;
  std::string token_;
  int port_ = 0;
};

TEST_F(ChatCrashTest, KilledMidTurnKeepsWhatItAcknowledgedAndServesAgain) {
  const int cycles = EnvInt("TOVARIN_KILL9_CYCLES", 3);
  const unsigned seed = static_cast<unsigned>(EnvInt("TOVARIN_KILL9_SEED", static_cast<int>(std::random_device{}())));
  std::mt19937 rng(seed);
  RecordProperty("seed", std::to_string(seed));
  std::cerr << "kill -9 cycles=" << cycles << " seed=" << seed << "\n";
  int acknowledged = 0, answered = 0;

  ASSERT_NO_FATAL_FAILURE(Start());
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<Seen> seen(kConcurrentTurns);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrentTurns; ++i) {
      clients.emplace_back([&, i] {
        const std::string id = "c" + std::to_string(cycle) + "-t" + std::to_string(i);
        seen[i] = RunTurn(port_, token_, id, "第" + std::to_string(cycle) + "轮消息" + std::to_string(i));
      });
    }
    // Anywhere from before the first row to after the last answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(rng)));
    child_->Kill();
    for (auto& t : clients) t.join();
    for (const auto& s : seen) {
      acknowledged += s.acknowledged;
      answered += s.answered;
    }

    ASSERT_NO_FATAL_FAILURE(ExpectSoundFiles());
    ASSERT_NO_FATAL_FAILURE(ExpectAcknowledgedStored(seen));

    // Started again: nothing left open, and a new turn is served.
    ASSERT_NO_FATAL_FAILURE(Start());
    {
      File chat(dir_ / "data" / "tovarin.chat.db");
      EXPECT_EQ(chat.Column("SELECT count(*) FROM messages WHERE status IN ('pending', 'streaming')"),
                std::vector<std::string>{"0"});
    }
    const Seen fresh = RunTurn(port_, token_, "fresh-" + std::to_string(cycle), "新的一轮");
    EXPECT_TRUE(fresh.answered);
    EXPECT_EQ(fresh.done_content, "一二三四五六七八");
  }
  ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
  EXPECT_EQ(child_->Wait(std::chrono::seconds(20)), 0);
  ExpectSoundFiles();
  std::cerr << "kill -9 acknowledged=" << acknowledged << " answered=" << answered << "\n";
}

}  // namespace
}  // namespace tovarin::app
