// `tovarin-shell all` serves the browser automation API behind the access
// token and ends every pooled browser at its orderly stop.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/local_token.hpp"
#include "app/shell_process_testing.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/auth/jwt.hpp"
#include "net/client.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;

// Processes whose command line mentions needle.
int ProcessesMentioning(const std::string& needle) {
  int n = 0;
  // Entries of /proc that are not processes have no cmdline, so their stream fails to open, reads
  // as an empty string and does not match.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with NUL bytes. The string keeps them, so the search covers
    // the whole command line, provided needle lies within one argument.
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST(ShellBrowserRoutes, TokenGuardedReadsAndNoBrowserLeftAfterSIGTERM) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The pid keeps the path distinct from that of a test process running at the same time, and the
  // browser counts below rely on it because they search for dir / "tmp".
  const fs::path dir = fs::temp_directory_path() / ("tovarin-browser-routes-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "configs");
  fs::create_directories(dir / "tmp");
  const std::string secret = "browser-route-signing-secret-0123456789";
  {
    // The inner scope closes and flushes the file before the program starts and reads it.
    std::ofstream cfg(dir / "configs" / "config.personal");
    cfg << "auth:\n  jwt_secret: \"" << secret << "\"\n";
  }
  fixtures::FakeService pages;
  pages.On("GET", "/page",
           fixtures::TextReply(200, "<html><head><title>Fixture</title></head><body><p>hello there</p></body></html>",
                               "text/html; charset=utf-8"));
  // The tmp path reaches the program through its environment, which cmdline does not show, so only
  // processes given the path as an argument are counted.
  auto child = testing::StartShell(TOVARIN_SHELL_BIN, dir,
                                   {{"TOVARIN_HOME", (dir / "home").string()},
                                    {"TOVARIN_SERVER_PORT", "0"},
                                    {"TOVARIN_BROWSER_PATH", "/usr/bin/chromium"},
                                    {"TOVARIN_BROWSER_ALLOW_PRIVATE", "1"},
                                    {"TMPDIR", (dir / "tmp").string()}},
                                   {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string url = "http://" + testing::ShellAddr(child->output) + "/api/v4/browser/read";

  net::Client client;
  net::ClientRequest anonymous{.method = "POST", .url = url};
  anonymous.header.Set("Content-Type", "application/json");
  anonymous.body = Json{{"url", pages.URL() + "/page"}}.dump();
  auto refused = client.Do(Context(), anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A request refused with 401 must not have started a browser.
  EXPECT_EQ(ProcessesMentioning((dir / "tmp").string()), 0);

  // Tokens from the backend's own minter, over the same secret.
  auto mint = LocalAccessTokenMinter(auth::NewJWTService(secret));
  for (const char* key : {"a", "b"}) {
    auto token = mint(Context());
    ASSERT_TRUE(token);
    // Each round copies the request without a token, so the headers of session "a" do not carry
    // over to "b".
    net::ClientRequest req = anonymous;
    req.header.Set("Authorization", "Bearer " + *token);
    req.header.Set("X-Session-Id", key);
    req.timeout = std::chrono::seconds(60);
    auto answer = client.Do(Context(), req);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("hello there"), std::string::npos);
  }
  // Without this check, the zero count after the stop would also pass if no browser had ever
  // carried the tmp path.
  EXPECT_GT(ProcessesMentioning((dir / "tmp").string()), 0);

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  const int code = child->Wait(std::chrono::seconds(20));
  child->WaitFor("\x01never", std::chrono::seconds(0));
  // The message is built only on failure. The text was already seen at startup, so find does not
  // return npos, which would make substr throw.
  EXPECT_EQ(code, 0) << child->output.substr(child->output.find("listening on"));
  EXPECT_EQ(ProcessesMentioning((dir / "tmp").string()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovarin::app
