// The command line of the real program, run as a child process: the small
// commands, how errors end the process, and the deprecated `server` command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/server_command.hpp"
#include "app/shell_process_testing.hpp"
#include "common/test_util.hpp"
#include "net/client.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port of the given family free at the time of asking; 0 when the
// family cannot be bound here.
int FreePort(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int port = 0;
  if (family == AF_INET6) {
    // The address is zeroed and its port stays 0, which asks the kernel to pick an unused port.
    // getsockname then reads back the port that was picked, since bind does not write it into a.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      // The kernel keeps the port in network byte order, and callers put it into a command line as
      // a plain number.
      port = ntohs(a.sin6_port);
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ::close(fd);
  // Still 0 when bind or getsockname failed; the socket is closed either way, so the program under
  // test can bind the port itself.
  return port;
}

// Each test gets its own fixture and so its own dir_, which keeps data left by one start out of
// the next test. Run suits commands that end by themselves; a test that needs a live process
// starts it directly.
class CommandLineTest : public ::testing::Test {
 protected:
  // Runs the program to its end; (exit code, everything it wrote).
  std::pair<int, std::string> Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a caller that passes its own TOVARIN_HOME keeps it.
    // env is a copy, and the caller's map does not change.
    env.emplace("TOVARIN_HOME", (dir_.path() / "home").string());
    auto child = testing::StartShell(TOVARIN_SHELL_BIN, dir_.path(), env, args);
    EXPECT_TRUE(child);
    // EXPECT_TRUE records the failure but goes on, so the early return keeps the null child from
    // being used. The code -1 matches none of the exit codes the tests expect.
    if (!child) return {-1, ""};
    const int code = child->Wait(30s);
    // None of the expected texts holds the byte \x01, and the zero timeout adds no waiting; the
    // call is made for its effect on child->output.
    child->WaitFor("\x01", 0s);  // read what it wrote
    return {code, child->output};
  }
  // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
  // since the search would then never move forward.
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
  }

  testutil::TempDir dir_;
};

// The exact comparisons for version and worker also prove that nothing else is printed on either
// stream. The version literal here has to change together with kAppVersion.
TEST_F(CommandLineTest, TheSmallCommandsAndTheHelp) {
  auto [code, out] = Run({"version"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Tovarin v5.6.64\n");

  std::tie(code, out) = Run({"worker"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "个人版无需独立 Temporal Worker。\nDAG 在 server 进程内基于纯内存引擎执行。\n"
            "如需启动 HTTP 服务，请使用: tovarin server\n");

  std::tie(code, out) = Run({});
  EXPECT_EQ(code, 0);
  for (const char* listed : {"all", "version", "worker"}) EXPECT_NE(out.find(listed), std::string::npos) << out;
  // The whole root help is searched, so a description of another command that mentions this word
  // would fail here too.
  EXPECT_EQ(out.find("server"), std::string::npos) << out;  // hidden
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(CommandLineTest, ErrorsAreReportedTwiceAndEndWithStatusOne) {
  auto [code, out] = Run({"nope"});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.starts_with("Error: ")) << out;
  EXPECT_NE(out.find("Run 'tovarin --help' for usage.\n"), std::string::npos) << out;
  // "Error: " is 7 characters long, so this cuts the bare message out of the first line: with the
  // newline at index 20 it takes 13 characters. ReportError prints that text once after the prefix
  // and once on its own, hence the count of 2.
  const std::string first_line = out.substr(7, out.find('\n') - 7);
  EXPECT_EQ(Count(out, first_line), 2u) << out;

  // The command is named before the bad value, so Chosen finds `all` and its usage replaces the
  // general hint.
  std::tie(code, out) = Run({"all", "--port", "abc"});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.starts_with("Error: ")) << out;
  EXPECT_NE(out.find("--config"), std::string::npos) << out;  // the usage of `all`
  EXPECT_EQ(out.find("Run 'tovarin --help'"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(CommandLineTest, TheServerCommandIsRefusedWithoutItsSwitch) {
  auto [code, out] = Run({"server"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("\u26a0\ufe0f  server 子命令已废弃（2026-07-18 起统一使用 `all` 命令）。\n"
                     "    本次启动被拒绝；确需临时启动，请显式追加 --i-know-server-is-deprecated。\n"),
            std::string::npos)
      << out;
  // The longer notice checked above has a bracket where this text has a colon, so it adds nothing
  // to the count; both matches come from ReportError.
  EXPECT_EQ(Count(out, "server 子命令已废弃：请改用 all 命令；确需临时启动请显式追加 --i-know-server-is-deprecated"), 2u)
      << out;
  // Nothing read or opened: no data folder, no lock.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST(ServerAddress, HostsWithAColonGetBrackets) {
  // Without brackets the colons of an IPv6 address would run into the one before the port. A
  // non-zero second argument wins over the third; with 0, as in the next case, the third is used
  // and gives 8080.
  EXPECT_EQ(ServerListenAddress("::1", 19824, 1), "[::1]:19824");
  EXPECT_EQ(ServerListenAddress("127.0.0.1", 0, 8080), "127.0.0.1:8080");
}

TEST_F(CommandLineTest, TheServerCommandServesUntilInterrupted) {
  const int port = FreePort(AF_INET6);
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  // The home folder is spelled out because the second start below must get the same one. The model
  // and hub URLs name loopback, which keeps calls to them on this machine.
  std::map<std::string, std::string> env = {{"TOVARIN_HOME", (dir_.path() / "home").string()},
                                            {"TOVARIN_SERVER_HOST", "::1"},
                                            {"TOVARIN_AUTH_JWT_SECRET", "server-command-test-secret-0123456789"},
                                            {"LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9"},
                                            {"TOVARIN_HUB_URL", "http://127.0.0.1:9"}};
  auto server = testing::StartShell(TOVARIN_SHELL_BIN, dir_.path(), env,
                                    {"server", "--i-know-server-is-deprecated", "-p", std::to_string(port)});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitFor("HTTP 服务器已启动", 60s)) << server->output;
  EXPECT_NE(server->output.find("[::1]:" + std::to_string(port)), std::string::npos);

  // Redirects are not followed, so the statuses checked are the server's own first answers.
  net::Client client(net::ClientOptions{.timeout = 10s, .redirects = net::RedirectPolicy::kNone});
  const std::string base = "http://[::1]:" + std::to_string(port);
  auto health = client.Do(Context(), {.method = "GET", .url = base + "/api/v1/health"});
  ASSERT_TRUE(health) << ErrText(health);
  EXPECT_EQ(health->status, 200);
  // A known path under another method: never 405.
  auto wrong = client.Do(Context(), {.method = "DELETE", .url = base + "/api/v1/health"});
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->status, 405);
  EXPECT_EQ(health->header.Get("Cache-Control"), "no-cache");

  // A second start on the same data fails at the database.
  auto [code, out] = Run({"server", "--i-know-server-is-deprecated", "-p", std::to_string(FreePort(AF_INET))}, env);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("数据库连接失败"), std::string::npos) << out;

  // An interrupt must count as a normal end: the process shuts down and exits with 0 instead of
  // dying from the signal.
  ASSERT_EQ(kill(server->pid, SIGINT), 0);
  EXPECT_EQ(server->Wait(20s), 0) << server->output;
  server->WaitFor("服务器已安全关闭", 0s);
  EXPECT_NE(server->output.find("服务器已安全关闭"), std::string::npos) << server->output;
}

}  // namespace
}  // namespace tovarin::app
