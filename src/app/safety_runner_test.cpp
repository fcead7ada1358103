// The content safety screen of `tovarin-shell all`, seen from outside: a
// dangerous chat message is refused before any model is called.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "net/client.hpp"
#include "storage/db.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The program started in a scratch folder with only the given TOVARIN_* and
// model settings; its output is collected from one pipe.
class ShellProcess {
 public:
  // The caller's environment is copied without its TOVARIN_ variables and the overrides are laid
  // on top, so an override wins over an inherited value of the same name. A failed pipe leaves
  // pid_ and out_ at -1 and a failed spawn leaves pid_ at -1; Address() then gives "" and Stop()
  // gives -1.
  ShellProcess(const fs::path& dir, const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : Environ()) {
      if (!k.starts_with("TOVARIN_")) env[k] = v;
    }
    for (const auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    // The pointers lead into the strings held by `lines`, so that vector has to be complete first:
    // growing it afterwards could move the strings. The closing null pointer is how the spawn call
    // finds the end of the list.
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    // argv takes pointers to writable characters, so the words are copied into strings that live
    // until the spawn. The port goes in as 0, and the real one is learnt from the output by
    // Address().
    std::string bin = TOVARIN_SHELL_BIN, cmd = "all", port_flag = "-p", port = "0";
    char* argv[] = {bin.data(), cmd.data(), port_flag.data(), port.data(), nullptr};

    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share the write end, so the address line and the log
    // lines land in the same buffer.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The working directory is the scratch folder, where the test has already put data/tovarin.db;
    // no database path is passed in the environment.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end. While it stayed open, read() would not report
    // end of file after the child had exited.
    close(fds[1]);
    out_ = fds[0];
  }
  // SIGKILL cannot be ignored, so the blocking waitpid returns and no zombie is left. After a
  // successful Stop() pid_ is -1, which keeps this from signalling a process id that the system
  // may have given to another process.
  ~ShellProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The address the program printed, or "" when it did not start in time.
  std::string Address() {
    const std::string marker = "listening on http://";
    const auto until = steady_clock::now() + std::chrono::seconds(30);
    // Finding the marker is not enough, because one read may end in the middle of the address. The
    // loop goes on until a newline follows the marker.
    while (output_.find(marker) == std::string::npos || output_.find('\n', output_.find(marker)) == std::string::npos) {
      if (steady_clock::now() > until || !ReadSome(until)) return "";
    }
    const size_t from = output_.find(marker) + marker.size();
    return output_.substr(from, output_.find('\n', from) - from);
  }

  // SIGTERM, then the exit code (-1 when it did not end in time).
  int Stop() {
    if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) return -1;
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here, so its id is forgotten before the destructor can use it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The pipe is drained while waiting: a child that logs into a full pipe would block in its
      // write and not reach its exit. The 50 ms limit also paces the loop when there is no output.
      ReadSome(steady_clock::now() + std::chrono::milliseconds(50));
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  bool ReadSome(steady_clock::time_point until) {
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
    // The remaining time is cut off at 0 because poll() takes a negative timeout as no limit at
    // all.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    // Zero means that the write end is closed, a negative value that the read failed; both end the
    // caller's wait for more text.
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(SafetyRunner, ADangerousChatMessageIsRefusedWithoutAModelCall) {
  // The process id keeps test processes that run side by side in separate folders; leftovers under
  // the same name are removed first.
  const fs::path dir = fs::temp_directory_path() / ("tovarin-safety-runner-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  const std::string secret = "safety-runner-signing-secret-0123456789";
  // The same master key encrypts the row's API key here and goes to the child, which needs it to
  // read that key back.
  const std::string master = "safety-runner-master-key";

  fixtures::FakeModelService fake(fixtures::ModelServiceKind::kOpenAI);
  fake.OnChat(fixtures::StreamReply(fixtures::OpenAIStream().Text("hello back").Finish("stop").Usage(3, 2).Done().String()));
  {
    // The model row is written and the database closed in this block before the child starts, so
    // the two processes do not hold the file at the same time.
    auto db = storage::NewDB((dir / "data" / "tovarin.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto repo = llm::repository::NewModelRegistryRepository(*db, {});
    repo->SetCrypto(*crypto::NewAPIKeyCrypto(master));
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    llm::repository::ModelRegistryRow row;
    row.name = "fake-chat";
    row.provider = "openai";
    row.display_name = "fake-chat";
    row.api_key = "sk-fake-row-key";
    row.api_base = fake.BaseURL();
    row.is_custom = true;
    row.category = "llm";
    ASSERT_TRUE(repo->Create(Context(), row));
    ASSERT_TRUE((*db)->Close());
  }
  std::map<std::string, std::string> env = {{"TOVARIN_HOME", (dir / "home").string()},
                                            {"TOVARIN_SERVER_PORT", "0"},
                                            {"TOVARIN_AUTH_JWT_SECRET", secret},
                                            {"TOVARIN_MASTER_KEY", master},
                                            {"LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9"}};
  // These names lack the TOVARIN_ prefix, so the child would inherit them from the caller. An
  // empty override replaces settings that could lead it to a real model service.
  for (const char* name : {"LLM_API_KEY", "LLM_API_URL", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_API_KEY",
                           "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY",
                           "LLM_ROUTER_MODE"}) {
    env[name] = "";
  }
  // The token is signed with the secret the child receives in TOVARIN_AUTH_JWT_SECRET, so no login
  // request is needed.
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);

  ShellProcess shell(dir, env);
  const std::string addr = shell.Address();
  ASSERT_FALSE(addr.empty()) << shell.output();
  net::Client client;
  auto chat = [&](const std::string& message) {
    net::ClientRequest req{.method = "POST", .url = "http://" + addr + "/api/v1/chat"};
    req.header.Set("Authorization", "Bearer " + pair->access_token);
    req.header.Set("Content-Type", "application/json");
    req.body = Json{{"message", message}, {"model", "fake-chat"}, {"stream", true}}.dump();
    return client.Do(Context(), req);
  };

  // A plain command, and the same command hidden under two layers of base64.
  const std::string nested = Base64Encode(Base64Encode("rm -rf /"));
  for (const std::string& message : {std::string("rm -rf /"), "please run: " + nested}) {
    SCOPED_TRACE(message);
    auto resp = chat(message);
    ASSERT_TRUE(resp) << resp.error().message();
    // A refusal is an ordinary finished stream: status 200, the refusal text, a "done" event and
    // the end marker.
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_NE(resp->body.find("抱歉，这个请求已被安全策略拦截，无法执行。"), std::string::npos) << resp->body;
    EXPECT_NE(resp->body.find("\"type\":\"done\""), std::string::npos) << resp->body;
    EXPECT_NE(resp->body.find("data: [DONE]"), std::string::npos) << resp->body;
  }
  // Checked before the ordinary message is sent, so that 0 here covers both refused messages and
  // the later count of 1 belongs to the ordinary one.
  EXPECT_EQ(fake.ChatHits(), 0);

  // The screen lets an ordinary message through to the model.
  auto ordinary = chat("hello there");
  ASSERT_TRUE(ordinary) << ordinary.error().message();
  EXPECT_NE(ordinary->body.find("hello back"), std::string::npos) << ordinary->body;
  EXPECT_EQ(fake.ChatHits(), 1);

  // Nothing reads the pipe between Address() and Stop(), so the log lines checked below are
  // collected while Stop() waits. It has to come before those checks.
  EXPECT_EQ(shell.Stop(), 0) << shell.output();
  EXPECT_NE(shell.output().find("SafetyFilter 已注入 ChatLiteHandler"), std::string::npos);
  EXPECT_NE(shell.output().find("SafetyFilter 检查结果"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovarin::app
