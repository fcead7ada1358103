// Background tasks through the real program: the stall pace read at
// start-up, and a delegated task whose process dies under it. A chat turn
// hands an "expert" job to the dispatcher, the gateway fake holds the
// worker's model request, a steering instruction is queued through the task
// center, and the program is killed (or stopped). After the restart the
// task must say honestly that it was interrupted, exactly once, its
// instruction must be expired and announced, a retry must be refused, the
// files must be sound, and a new delegated task must run to the end.
//
// CI runs a few cycles; by hand, for example 50 with a fixed seed:
//   TOVARIN_TASK_KILL9_CYCLES=50 TOVARIN_TASK_KILL9_SEED=7 ./tovarin_app_test --gtest_filter='TaskCrash*'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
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

constexpr const char* kSecret = "task-crash-signing-secret-0123456789abcdef";
constexpr const char* kWorkerMark = "K9-WORKER-JOB";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

fs::path ScratchDir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tovarin-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "configs");
  return d;
}

// The first column of every row of a query on a data file, as text.
std::vector<std::string> Column(const fs::path& file, const std::string& sql, const std::vector<std::string>& args = {}) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"ERROR: open"};
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("ERROR: ") + sqlite3_errmsg(h));
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) out.push_back(std::string("ERROR: ") + sqlite3_errmsg(h));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

TEST(StuckTuneProgram, OnlyAReadablePaceLetsTheProgramStart) {
  const fs::path dir = ScratchDir("stuck-tune");
  struct Case {
    std::string value;
    std::string error;  // "" when the program starts
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"30s,2m", ""},
           {"30s", R"(TOVARIN_STUCK_TUNE 非法形态 "30s"：须为 "<scan>,<stale>"（如 30s,2m）；不得设置收敛次数)"},
           {"10m,2m", "TOVARIN_STUCK_TUNE scan=10m0s 不小于生产原值 5m0s（只允许缩短）"},
           {"0s,1m", "TOVARIN_STUCK_TUNE 两档均须 > 0，得到 0s,1m0s"},
       }) {
    SCOPED_TRACE(c.value);
    auto env = testing::ChatShellEnv((dir / "home").string(), "http://127.0.0.1:9", kSecret);
    env["TOVARIN_STUCK_TUNE"] = c.value;
    auto child = testing::StartShell(TOVARIN_SHELL_BIN, dir, env, {"all", "-p", "0"});
    ASSERT_TRUE(child);
    if (c.error.empty()) {
      ASSERT_TRUE(child->WaitFor("listening on", 60s)) << child->output;
      ASSERT_EQ(kill(child->pid, SIGTERM), 0);
      EXPECT_EQ(child->Wait(20s), 0);
      continue;
    }
    EXPECT_EQ(child->Wait(60s), 2);
    child->WaitFor("\n", 1s);  // reads what it wrote
    const std::string line =
        "[cmd] TP19-D: TOVARIN_STUCK_TUNE 解析失败，进程退出（fail-loud；清空该环境变量可恢复默认节奏）: " + c.error + "\n";
    EXPECT_NE(child->output.find(line), std::string::npos) << child->output;
    EXPECT_EQ(child->output.find("listening on"), std::string::npos);
  }
  fs::remove_all(dir);
}

// The real program over the gateway fake in a scratch folder: a test names
// the folder and answers every model request itself.
class ProgramUnderTest : public ::testing::Test {
 protected:
  ProgramUnderTest(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    dir_ = ScratchDir(name_);
    gateway_.OnChatFunc([this](const fixtures::Captured& c) { return Answer(c); });
    token_ = auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("acct-k9", "default", "user", "acct-k9")
                 ->access_token;
  }
  void TearDown() override {
    child_.reset();
    // The fake answers through Answer(), which a derived fixture overrides:
    // no request may reach it once the fixture is being taken apart.
    gateway_.Stop();
    fs::remove_all(dir_);
  }
  virtual fixtures::Reply Answer(const fixtures::Captured& c) = 0;

  void Start() {
    const auto env = testing::ChatShellEnv((dir_ / "home").string(), gateway_.BaseURL(), kSecret);
    child_ = testing::StartShell(TOVARIN_SHELL_BIN, dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->WaitFor("listening on", 60s)) << child_->output;
    port_ = testing::ShellPort(child_->output);
    ASSERT_GT(port_, 0);
  }

  // Everything the program has written so far.
  std::string Output() {
    if (!child_) return "";
    child_->WaitFor("\x01 never written", 0s);
    return child_->output;
  }

  fixtures::RawResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto conn = fixtures::RawConn::Dial(port_);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body));
    auto r = conn->ReadResponse(60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : fixtures::RawResponse{};
  }

  std::string name_;
  fs::path dir_;
  fixtures::FakeModelService gateway_{fixtures::ModelServiceKind::kNewAPI};
  std::unique_ptr<testing::ShellChild> child_;
  std::string token_;
  int port_ = 0;
};

class TaskCrashTest : public ProgramUnderTest {
 protected:
  TaskCrashTest() : ProgramUnderTest("task-crash") {}

  // The main turn calls spawn_worker at level "expert" and then answers;
  // the worker's own model call is held while hold_ is set, else answered.
  fixtures::Reply Answer(const fixtures::Captured& c) override {
    if (!c.json) return gateway_.Error(400, "body is not JSON");
    const Json& body = *c.json;
    const bool streamed = body.value("stream", false);
    if (testing::LastRole(body) == "user" && body["messages"].back().dump().find(kWorkerMark) != std::string::npos) {
      ++worker_calls_;
      if (hold_) {
        fixtures::Reply r;
        r.never_finish = true;
        return r;
      }
      if (!streamed) {
        fixtures::Completion done;
        done.content = "资料已整理完毕。";
        return gateway_.Success(done);
      }
      fixtures::OpenAIStream s;
      s.Role().Text("资料已整理完毕。").Finish("stop").Usage(10, 4).Done();
      return fixtures::StreamReply(s.String());
    }
    if (testing::IsMainCall(body) && testing::OffersTools(body) && testing::LastRole(body) == "user") {
      const std::string args = Json{{"task", std::string(kWorkerMark) + " 整理本周资料"}, {"level", "expert"}}.dump();
      fixtures::OpenAIStream s;
      s.Role().ToolCall(0, "call_k9_" + std::to_string(++turns_), "spawn_worker", args).Finish("tool_calls");
      s.Usage(20, 5).Done();
      return fixtures::StreamReply(s.String());
    }
    return testing::ScriptedReply(gateway_, c, {.pieces = {"已交给后台"}, .call_tool = false});
  }

  // One chat turn in the conversation, read to its end.
  void Turn(const std::string& conv, const std::string& request_id) {
    const std::string body = Json{{"message", "请在后台整理本周资料"}, {"conversation_id", conv}, {"tools_enabled", true},
                                  {"request_id", request_id}}
                                 .dump();
    auto r = Call("POST", "/api/v1/chat", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The conversation's delegated tasks in the given status.
  std::vector<std::string> Tasks(const std::string& conv, const std::string& status) {
    auto r = Call("GET", "/api/v4/tasks?status=" + status + "&limit=200");
    std::vector<std::string> out;
    auto j = ParseJson(r.body);
    if (!j || !j->contains("data")) return out;
    for (const auto& t : (*j)["data"]["items"]) {
      if (t.value("conversation_id", "") == conv && t.value("task_type", "") == "worker") {
        out.push_back(t.value("task_id", ""));
      }
    }
    return out;
  }

  bool AwaitTask(const std::string& conv, const std::string& status, std::string* id) {
    for (int i = 0; i < 600; ++i) {
      auto ids = Tasks(conv, status);
      if (!ids.empty()) {
        *id = ids.front();
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> Briefs(const std::string& conv, const std::string& part) {
    return Column(dir_ / "data" / "tovarin.chat.db",
                  "SELECT content FROM messages WHERE session_id = ? AND instr(content, ?) > 0", {conv, part});
  }

  void ExpectSoundFiles() {
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      if (e.path().extension() != ".db") continue;
      ++files;
      EXPECT_EQ(Column(e.path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << e.path();
    }
    EXPECT_GE(files, 2);
  }

  // One cycle: a held worker with a queued instruction, the process ended
  // by sig, then the restart's account of it.
  void Cycle(int cycle, int sig, std::mt19937& rng) {
    const std::string conv = "conv-k9-" + std::to_string(cycle);
    hold_ = true;
    const int calls_before = worker_calls_;
    ASSERT_NO_FATAL_FAILURE(Start());
    std::thread turn([&] { Turn(conv, "k9-" + std::to_string(cycle)); });
    std::string id;
    const bool found = AwaitTask(conv, "running", &id);
    turn.join();
    ASSERT_TRUE(found) << Output();
    for (int i = 0; i < 600 && worker_calls_ == calls_before; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(worker_calls_, calls_before) << "the worker never asked the model";
    auto queued = Call("POST", "/api/v4/tasks/" + id + "/instruct", R"({"instruction":"只看周五的资料"})");
    ASSERT_EQ(queued.status, 200) << queued.body;

    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    if (sig == SIGKILL) {
      child_->Kill();
    } else {
      ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
      ASSERT_EQ(child_->Wait(30s), 0) << child_->output;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSoundFiles());

    hold_ = false;
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path main_db = dir_ / "data" / "tovarin.db";
    EXPECT_EQ(Column(main_db, "SELECT status FROM agent_tasks WHERE task_id = ?", {id}),
              std::vector<std::string>{"interrupted"});
    auto error = Column(main_db, "SELECT error FROM agent_tasks WHERE task_id = ?", {id});
    ASSERT_EQ(error.size(), 1u);
    EXPECT_NE(error[0].find("原状态 running"), std::string::npos) << error[0];
    EXPECT_EQ(Briefs(conv, "后台任务 " + id + " 未完成：服务在任务执行期间重启").size(), 1u);
    EXPECT_TRUE(Briefs(conv, "后台任务 " + id + " 失败了").empty());
    EXPECT_EQ(Column(main_db, "SELECT status FROM agent_task_instructions WHERE task_id = ?", {id}),
              std::vector<std::string>{"expired"});
    EXPECT_EQ(Briefs(conv, "条方向指令未被消费（原因：服务重启，任务未完成）").size(), 1u);
    auto retry = Call("POST", "/api/v4/tasks/" + id + "/retry");
    EXPECT_EQ(retry.status, 409);
    EXPECT_NE(retry.body.find("任务执行上下文已随进程重启丢失，无法原样重派"), std::string::npos) << retry.body;

    // A new delegated task runs to its end.
    const std::string fresh_conv = conv + "-fresh";
    std::thread fresh([&] { Turn(fresh_conv, "k9-fresh-" + std::to_string(cycle)); });
    std::string done;
    const bool succeeded = AwaitTask(fresh_conv, "succeeded", &done);
    fresh.join();
    EXPECT_TRUE(succeeded) << Output();
    ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
    ASSERT_EQ(child_->Wait(30s), 0) << child_->output;
    ASSERT_NO_FATAL_FAILURE(ExpectSoundFiles());
  }

  std::atomic<bool> hold_{true};
  std::atomic<int> worker_calls_{0};
  std::atomic<int> turns_{0};
};

TEST_F(TaskCrashTest, KilledUnderARunningTaskTellsTheConversationOnce) {
  const int cycles = EnvInt("TOVARIN_TASK_KILL9_CYCLES", 2);
  const unsigned seed =
      static_cast<unsigned>(EnvInt("TOVARIN_TASK_KILL9_SEED", static_cast<int>(std::random_device{}())));
  std::mt19937 rng(seed);
  std::cerr << "task kill -9 cycles=" << cycles << " seed=" << seed << "\n";
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(Cycle(cycle, SIGKILL, rng));
  }
}

TEST_F(TaskCrashTest, StoppedUnderARunningTaskLeavesTheSameAccount) {
  std::mt19937 rng(1);
  ASSERT_NO_FATAL_FAILURE(Cycle(0, SIGTERM, rng));
}

// A Pro job handed to a background decomposition run whose process dies
// under it. The plan is a chain of three nodes; the gateway answers the
// first node's sub-agent and holds the second's request, which comes only
// after the first node's checkpoint is stored; the program is ended when it
// arrives. After the restart the run's row is "interrupted" with one brief,
// no failure was recorded, the Pro worker's own row kept "succeeded", and
// every stored checkpoint and progress event still decodes.
//
// By hand, for example 50 cycles:
//   TOVARIN_DAG_KILL9_CYCLES=50 ./tovarin_app_test --gtest_filter='DecomposeCrash*'
constexpr const char* kProMark = "K9-PRO-JOB";
constexpr const char* kNodeTitles[] = {"甲：检索资料", "乙：分析数据", "丙：撰写报告"};

class DecomposeCrashTest : public ProgramUnderTest {
 protected:
  DecomposeCrashTest() : ProgramUnderTest("dag-crash") {}

  fixtures::Reply Text(bool streamed, const std::string& text) {
    if (!streamed) {
      fixtures::Completion done;
      done.content = text;
      return gateway_.Success(done);
    }
    fixtures::OpenAIStream s;
    s.Role().Text(text).Finish("stop").Usage(10, 4).Done();
    return fixtures::StreamReply(s.String());
  }

  // The main turn hands a Pro job to a worker; the planner answers a chain
  // of three; each node's sub-agent answers, the second one's held while
  // hold_ is set.
  fixtures::Reply Answer(const fixtures::Captured& c) override {
    if (!c.json) return gateway_.Error(400, "body is not JSON");
    const Json& body = *c.json;
    const bool streamed = body.value("stream", false);
    const std::string all = body.dump();
    if (all.find("你是任务分解专家") != std::string::npos) {
      const Json plan{{"tasks",
                       {{{"title", kNodeTitles[0]}},
                        {{"title", kNodeTitles[1]}, {"dependencies", {"1"}}},
                        {{"title", kNodeTitles[2]}, {"dependencies", {"2"}}}}}};
      return Text(streamed, plan.dump());
    }
    const std::string last = body.contains("messages") && !body["messages"].empty() ? body["messages"].back().dump() : "";
    if (testing::LastRole(body) == "user" && last.find(kNodeTitles[2]) != std::string::npos) {
      return Text(streamed, "报告全文");
    }
    if (testing::LastRole(body) == "user" && last.find(kNodeTitles[1]) != std::string::npos) {
      if (hold_) {
        second_asked_ = true;
        fixtures::Reply r;
        r.never_finish = true;
        return r;
      }
      return Text(streamed, "数据已分析");
    }
    if (testing::LastRole(body) == "user" && last.find(kNodeTitles[0]) != std::string::npos) {
      return Text(streamed, "资料三条");
    }
    if (testing::IsMainCall(body) && testing::OffersTools(body) && testing::LastRole(body) == "user") {
      const std::string args = Json{{"task", std::string(kProMark) + " 写一份市场调研报告"}, {"level", "pro"}}.dump();
      fixtures::OpenAIStream s;
      s.Role().ToolCall(0, "call_pro_" + std::to_string(++turns_), "spawn_worker", args).Finish("tool_calls");
      s.Usage(20, 5).Done();
      return fixtures::StreamReply(s.String());
    }
    return testing::ScriptedReply(gateway_, c, {.pieces = {"已交给后台"}, .call_tool = false});
  }

  void Turn(const std::string& conv, const std::string& request_id) {
    const std::string body = Json{{"message", "请在后台写一份市场调研报告"}, {"conversation_id", conv},
                                  {"tools_enabled", true}, {"request_id", request_id}}
                                 .dump();
    EXPECT_EQ(Call("POST", "/api/v1/chat", body).status, 200);
  }
  // The conversation's rows of that task type, as "task_id status parent".
  std::vector<std::string> Rows(const std::string& conv, const std::string& type) {
    return Column(dir_ / "data" / "tovarin.db",
                  "SELECT task_id || ' ' || status || ' ' || coalesce(parent_task_id, '') FROM agent_tasks WHERE "
                  "conversation_id = ? AND task_type = ?",
                  {conv, type});
  }
  // Until the conversation has a row of the type in the status (~30 s).
  bool AwaitRow(const std::string& conv, const std::string& type, const std::string& status) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& r : Rows(conv, type)) {
        if (r.find(" " + status + " ") != std::string::npos || r.ends_with(" " + status)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> Briefs(const std::string& conv, const std::string& part) {
    return Column(dir_ / "data" / "tovarin.chat.db",
                  "SELECT content FROM messages WHERE session_id = ? AND role = 'assistant' AND instr(content, ?) > 0",
                  {conv, part});
  }

  void Cycle(int cycle, int sig) {
    const std::string conv = "conv-dag-" + std::to_string(cycle);
    hold_ = true;
    second_asked_ = false;
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path main_db = dir_ / "data" / "tovarin.db";
    const auto runs_before = Column(main_db, "SELECT DISTINCT execution_id FROM dag_checkpoints");
    ASSERT_NO_FATAL_FAILURE(Turn(conv, "dag-" + std::to_string(cycle)));
    for (int i = 0; i < 1200 && !second_asked_; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(second_asked_) << "the second node never asked the model\n" << Output();
    const auto runs = Rows(conv, "task_decompose");
    ASSERT_EQ(runs.size(), 1u) << Output();
    const std::string run_id = runs[0].substr(0, runs[0].find(' '));
    if (sig == SIGKILL) {
      child_->Kill();
    } else {
      ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
      ASSERT_EQ(child_->Wait(30s), 0) << child_->output;
    }
    EXPECT_EQ(Column(main_db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Nothing was recorded for the run on the way out.
    EXPECT_EQ(Column(main_db, "SELECT status FROM agent_tasks WHERE task_id = ?", {run_id}),
              std::vector<std::string>{"running"});
    EXPECT_TRUE(Briefs(conv, "编排链执行失败").empty());

    // Every checkpoint and progress event decodes; the latest checkpoint has
    // the first node done and the others not.
    std::vector<std::string> new_runs;
    for (const auto& id : Column(main_db, "SELECT DISTINCT execution_id FROM dag_checkpoints")) {
      if (std::find(runs_before.begin(), runs_before.end(), id) == runs_before.end()) new_runs.push_back(id);
    }
    ASSERT_EQ(new_runs.size(), 1u);
    const std::string exec_id = new_runs[0];
    const auto stored = Column(main_db, "SELECT execution_json FROM dag_checkpoints WHERE execution_id = ? ORDER BY "
                                        "created_at",
                               {exec_id});
    ASSERT_FALSE(stored.empty());
    for (const auto& text : stored) EXPECT_TRUE(ParseJson(text)) << text;
    auto latest = ParseJson(stored.back());
    ASSERT_TRUE(latest && latest->is_object());
    std::map<std::string, std::string> by_name;
    for (const auto& n : (*latest)["nodes"]) {
      const std::string id = n.value("id", "");
      by_name[n.value("name", "")] = (*latest)["node_statuses"].value(id, "");
    }
    EXPECT_EQ(by_name[kNodeTitles[0]], "SUCCESS");
    EXPECT_NE(by_name[kNodeTitles[1]], "SUCCESS");
    EXPECT_NE(by_name[kNodeTitles[2]], "SUCCESS");
    for (const auto& text : Column(main_db, "SELECT data FROM dag_progress_events WHERE execution_id = ?", {exec_id})) {
      EXPECT_TRUE(ParseJson(text)) << text;
    }

    // The restart tells the run's end once; the Pro worker keeps its row.
    hold_ = false;
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Column(main_db, "SELECT status FROM agent_tasks WHERE task_id = ?", {run_id}),
              std::vector<std::string>{"interrupted"});
    EXPECT_EQ(Briefs(conv, "后台任务 " + run_id + " 未完成").size(), 1u);
    EXPECT_TRUE(Briefs(conv, "编排链执行失败").empty());
    const auto workers = Rows(conv, "worker");
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0].find(" succeeded"), std::string::npos) << workers[0];
    EXPECT_NE(runs[0].find(workers[0].substr(0, workers[0].find(' '))), std::string::npos)
        << "the run's parent is the Pro worker: " << runs[0];

    // A new hand-off runs to its end.
    const std::string fresh = conv + "-fresh";
    ASSERT_NO_FATAL_FAILURE(Turn(fresh, "dag-fresh-" + std::to_string(cycle)));
    EXPECT_TRUE(AwaitRow(fresh, "task_decompose", "succeeded")) << Output();
    EXPECT_EQ(Briefs(fresh, "所有子任务已完成（成功 3，共 3）").size(), 1u);
    ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
    ASSERT_EQ(child_->Wait(30s), 0) << child_->output;
  }

  std::atomic<bool> hold_{true};
  std::atomic<bool> second_asked_{false};
  std::atomic<int> turns_{0};
};

TEST_F(DecomposeCrashTest, KilledUnderARunningDecompositionLeavesItInterrupted) {
  const int cycles = EnvInt("TOVARIN_DAG_KILL9_CYCLES", 2);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(Cycle(cycle, SIGKILL));
  }
}

TEST_F(DecomposeCrashTest, StoppedUnderARunningDecompositionLeavesTheSameState) {
  ASSERT_NO_FATAL_FAILURE(Cycle(0, SIGTERM));
}

}  // namespace
}  // namespace tovarin::app
