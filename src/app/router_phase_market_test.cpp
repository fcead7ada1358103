// Router phase 11: the marketplace's account token provider logs the
// sign-in state the first time and then only its changes, once per change
// however many callers see it together.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "app/router_phases.hpp"

namespace tovarin::app {
namespace {

constexpr const char* kSignedIn = "marketplace: 账户 JWT 可用，市场请求走 Hub 代理（需鉴权）";
constexpr const char* kSignedOut = "marketplace: 未登录，市场请求走公开只读端点（无需鉴权）";

class AccountTokenProviderTest : public ::testing::Test {
 protected:
  void SetToken(std::string t) {
    std::lock_guard lk(mu);
    token = std::move(t);
  }
  size_t Lines(const char* text) const { return cap->Find({text}).size(); }

  std::mutex mu;
  std::string token;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  AccountTokenProvider provider{[this](const Context&) {
                                  std::lock_guard lk(mu);
                                  return token;
                                },
                                logging::NewCaptureLogger(cap)};
};

TEST_F(AccountTokenProviderTest, LogsTheFirstStateAndThenOnlyChanges) {
  // Each step: the token the source has, then the lines expected so far.
  struct Step {
    std::string token;
    size_t signed_in, signed_out;
  };
  const Step steps[] = {
      {"", 0, 1},      // the first call always says where requests go
      {"", 0, 1},      // same state: silent
      {"jwt-1", 1, 1}, // signed in
      {"jwt-2", 1, 1}, // another token, same state
      {"", 1, 2},      // signed out
      {"jwt-3", 2, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    SetToken(steps[i].token);
    EXPECT_EQ(provider(), steps[i].token);
    EXPECT_EQ(Lines(kSignedIn), steps[i].signed_in);
    EXPECT_EQ(Lines(kSignedOut), steps[i].signed_out);
  }
}

TEST_F(AccountTokenProviderTest, ConcurrentCallersLogEachChangeOnce) {
  SetToken("jwt");
  constexpr int kThreads = 8;
  auto burst = [&] {
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int n = 0; n < 50; ++n) (void)provider();
      });
    }
    for (auto& t : threads) t.join();
  };
  burst();
  EXPECT_EQ(Lines(kSignedIn), 1u);
  EXPECT_EQ(Lines(kSignedOut), 0u);
  SetToken("");
  burst();
  EXPECT_EQ(Lines(kSignedIn), 1u);
  EXPECT_EQ(Lines(kSignedOut), 1u);
}

}  // namespace
}  // namespace tovarin::app
