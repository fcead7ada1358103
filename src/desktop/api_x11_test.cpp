// The desktop routes end to end on a virtual display: the real driver, the
// logging fixture window, a real access token.
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/handler.hpp"
#include "desktop/testing.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"

namespace tovarin::desktop {
namespace {

using testing::FixtureApp;
using testing::ScratchDir;
using testing::Xvfb;

// Shares one virtual display across the suite, while each test gets its own window, router and
// driver setup. A test drives the routes and then reads the window's log to see what input really
// arrived.
class DesktopAPIX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Start(640, 480);
    if (!x) {
      // Keeps the reason so that SetUp can skip with it; a machine without a working display
      // server does not fail the suite.
      skip_ = x.error().message();
      return;
    }
    xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << skip_;
    // The display and PATH must be set before a request starts the driver, which finds its screen
    // and its binary through them.
    env_.Set("DISPLAY", xvfb_->display);
    env_.Set("PATH", dir_.path + ":" + Getenv("PATH"));
    // Puts the built driver on PATH under the name being looked up. exec replaces the shell, so no
    // bash process stays between the session and the driver.
    dir_.Script("cua-driver", fmt::format("#!/bin/bash\nexec {} \"$@\"\n", TOVARIN_CUA_DRIVER));
    auto app = FixtureApp::Start(xvfb_->display, "Fixture Notes - report.txt", "FixtureNotes", 40, 40);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    router_ = NewRouter();
    engine_.Use(middleware::RequestID);
    router_->RegisterRoutes(engine_, middleware::AuthRequired(jwt_));
    auto pair = jwt_->GenerateTokenPairForAccount("u1", "default", "user", "");
    ASSERT_TRUE(pair);
    token_ = pair->access_token;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, so router_ can still be null.
    // The session stops before the window closes, and the wait then checks that no daemon outlives
    // the test.
    if (router_) router_->handler()->StopSession();
    app_.reset();
    EXPECT_TRUE(awaitDaemonsReaped(std::chrono::seconds(20)));
  }

  net::testing::Answer Post(const std::string& path, const std::string& body, const std::string& approval_id = "") {
    net::Header h;
    h.Set("Authorization", "Bearer " + token_);
    // One fixed request id keeps the capture, the approval and the clicks under a single key.
    h.Set("X-Request-ID", "panel");
    if (!approval_id.empty()) h.Set("X-Approval-ID", approval_id);
    return net::testing::Serve(engine_,
                               {.method = "POST", .target = "/api/v4/desktop" + path, .header = h, .body = body});
  }
  // Collects the press lines logged from index from onwards, so earlier input is left out.
  std::vector<std::string> Presses(size_t from) {
    std::vector<std::string> out;
    auto lines = app_->lines->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (HasPrefix(lines[i], "press ")) out.push_back(lines[i]);
    }
    return out;
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::string skip_;
  ScopedEnv env_;
  ScratchDir dir_;
  std::unique_ptr<FixtureApp> app_;
  std::shared_ptr<auth::JWTService> jwt_ = auth::NewJWTService("0123456789abcdef0123456789abcdef");
  std::shared_ptr<Router> router_;
  net::Engine engine_;
  std::string token_;
};

TEST_F(DesktopAPIX11, ApprovedClickWithTheCapturesTokenReachesTheWindow) {
  auto cap = Post("/capture", R"({"app":"FixtureNotes"})");
  ASSERT_EQ(cap.status, 200) << cap.body;
  const Json data = cap.JSON()["data"];
  ASSERT_EQ(data["elements"].size(), 4u) << data["elements"].dump();
  // JSON index 1 is the element the click addresses as 2, because element numbers start at 1.
  EXPECT_EQ(data["elements"][1]["label"], "first");
  EXPECT_EQ(data["width"], 640);
  const std::string token = data["element_token"];
  ASSERT_EQ(token.size(), 32u);

  const std::string click = R"({"element":2,"element_token":")" + token + R"("})";
  auto asked = Post("/click", click);
  ASSERT_EQ(asked.status, 403) << asked.body;
  const std::string id = asked.JSON()["approval_id"];
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(Post("/approve", R"({"approval_id":")" + id + R"("})").status, 200);

  // A stale token on the repeat is refused and nothing reaches the window:
  // the approved click after it is the only press the window sees.
  const size_t from = app_->lines->Count();
  // Carries a valid approval, so the 409 is due to the token alone. The same id still works in the
  // next click, so the refusal did not use it up.
  auto stale = Post("/click", R"({"element":2,"element_token":"0123456789abcdef0123456789abcdef"})", id);
  EXPECT_EQ(stale.status, 409);
  auto done = Post("/click", click, id);
  ASSERT_EQ(done.status, 200) << done.body;
  // The window logs input asynchronously, so the test waits for the first press line instead of
  // reading the log at once.
  EXPECT_TRUE(HasPrefix(app_->lines->WaitFor(from, [](const std::string& l) { return HasPrefix(l, "press "); }),
                        "press first 1 "));
  EXPECT_EQ(Presses(from).size(), 1u);
}

}  // namespace
}  // namespace tovarin::desktop
