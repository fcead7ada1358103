#include "tools/retry_transport.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "tools/web_test_util.hpp"

namespace tovarin::tools {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RetryTransportTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<net::ResponseStream>> Send(const net::ClientRequest& req, const Context& ctx = Context()) {
    return transport_.RoundTrip(ctx, req);
  }
  net::ClientRequest Get(const std::string& path) { return net::ClientRequest{.url = fake_.URL() + path}; }

  fixtures::FakeService fake_;
  std::shared_ptr<testing::StepClock> clock_ = std::make_shared<testing::StepClock>();
  net::Client client_;
  retryTransport transport_{client_, 3, clock_};
};

TEST_F(RetryTransportTest, AlwaysBusyIsAskedFourTimesAndTheLastAnswerStandsOpen) {
  fake_.On("GET", "/busy", fixtures::TextReply(503, "still busy"));
  auto resp = Send(Get("/busy"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->Status(), 503);
  EXPECT_EQ(*(*resp)->ReadAll(), "still busy");
  EXPECT_EQ(fake_.Hits("GET", "/busy"), 4);
  const auto waits = clock_->Waits();
  ASSERT_EQ(waits.size(), 3u);
  for (size_t i = 0; i < waits.size(); ++i) {
    const Duration base = milliseconds(300 << i);
    EXPECT_GE(waits[i], base) << i;
    EXPECT_LT(waits[i], base * 3 / 2) << i;
  }
}

TEST_F(RetryTransportTest, OnlyRateLimitsAndServerErrorsAreRetried) {
  fake_.On("GET", "/missing", fixtures::TextReply(404, "no"));
  fake_.OnSequence("GET", "/limited", {fixtures::TextReply(429, "slow"), fixtures::TextReply(200, "ok")});
  EXPECT_EQ((*Send(Get("/missing")))->Status(), 404);
  EXPECT_EQ(fake_.Hits("GET", "/missing"), 1);
  EXPECT_EQ((*Send(Get("/limited")))->Status(), 200);
  EXPECT_EQ(fake_.Hits("GET", "/limited"), 2);
}

TEST_F(RetryTransportTest, RetryAfterSetsTheWait) {
  const std::pair<const char*, Duration> cases[] = {{"2", seconds(2)}, {"60", seconds(5)}};
  for (const auto& [header, want] : cases) {
    fixtures::Reply busy = fixtures::TextReply(503, "");
    busy.header.Set("Retry-After", header);
    fake_.OnSequence("GET", "/after", {busy, fixtures::TextReply(200, "")});
    auto before = clock_->Waits().size();
    ASSERT_TRUE(Send(Get("/after")));
    ASSERT_EQ(clock_->Waits().size(), before + 1);
    EXPECT_EQ(clock_->Waits().back(), want) << header;
  }
  // A date, zero or anything else: the exponential wait.
  for (const char* header : {"Wed, 21 Oct 2015 07:28:00 GMT", "0", "-3", "soon"}) {
    net::Header h;
    h.Set("Retry-After", header);
    EXPECT_EQ(retryAfterDelay(h), Duration::zero()) << header;
  }
  fixtures::Reply dated = fixtures::TextReply(503, "");
  dated.header.Set("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
  fake_.OnSequence("GET", "/dated", {dated, fixtures::TextReply(200, "")});
  ASSERT_TRUE(Send(Get("/dated")));
  EXPECT_LT(clock_->Waits().back(), milliseconds(450));
}

TEST_F(RetryTransportTest, APostSendsTheSameBodyEveryTime) {
  fake_.OnSequence("POST", "/post", {fixtures::TextReply(500, ""), fixtures::TextReply(502, ""),
                                     fixtures::TextReply(200, "")});
  net::ClientRequest req{.method = "POST", .url = fake_.URL() + "/post", .body = std::string(100000, 'b') + "end"};
  ensureReplayable(req);
  ASSERT_TRUE(Send(req));
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.body, req.body);
}

TEST_F(RetryTransportTest, ARefusedConnectionIsReturnedAtOnce) {
  const auto req = Get("/gone");
  fake_.Stop();
  auto resp = Send(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Contains(resp.error().message(), "connection refused")) << resp.error().message();
  EXPECT_FALSE(isRetryableNetErr(resp.error()));
  EXPECT_TRUE(clock_->Waits().empty());
}

TEST(IsRetryableNetErr, Kinds) {
  Error timeout = Errorf("Get \"x\": dial tcp 1.2.3.4:80: i/o timeout");
  timeout.Matches(ErrDeadlineExceeded());
  EXPECT_TRUE(isRetryableNetErr(timeout));
  EXPECT_TRUE(isRetryableNetErr(Errorf("read tcp 1.2.3.4:80: connection reset by peer")));
  EXPECT_FALSE(isRetryableNetErr(Wrap(ErrCanceled(), "Get \"x\"")));
  EXPECT_FALSE(isRetryableNetErr(Errorf("Get \"x\": stopped after 3 redirects")));
  EXPECT_FALSE(isRetryableNetErr(Error()));
}

}  // namespace
}  // namespace tovarin::tools
