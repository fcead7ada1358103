/*
 * Checks how long a token stays current and how elements are turned into fingerprint text. The
 * token tests share a fixture whose detector reads a fake clock, so age is moved by hand and no
 * test sleeps. The formatting test needs no detector and calls the free functions directly.
 */
#include "browser/stale.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tovarin::browser {
namespace {

using std::chrono::seconds;

// clock_ is declared before d_ because members are initialised in that order and d_ is built from
// it.
class Tokens : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<StaleDetector> d_ = NewStaleDetector(clock_);
};

TEST_F(Tokens, ValidUpToAndIncludingFiveMinutes) {
  const std::string t = d_->GenerateToken("s", 3, "fp");
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The three steps reach ages of 299, 300 and 301 s: the limit itself is still accepted, and the
  // first second past it is not.
  clock_->Advance(seconds(299));
  EXPECT_TRUE(d_->ValidateToken(t));
  clock_->Advance(seconds(1));
  EXPECT_TRUE(d_->ValidateToken(t));
  clock_->Advance(seconds(1));
  EXPECT_FALSE(d_->ValidateToken(t));
}

TEST_F(Tokens, EmptyUnknownReplacedAndForeignTokens) {
  EXPECT_TRUE(d_->ValidateToken(""));
  // Has the shape of a real token but was never issued, so shape alone must not be enough.
  EXPECT_FALSE(d_->ValidateToken("0123456789abcdef0123456789abcdef"));
  const std::string a = d_->GenerateToken("A", 1, "fp");
  EXPECT_TRUE(d_->ValidateToken(a));  // presented on a request of session B: still accepted
  clock_->Advance(seconds(1));
  // Session, count and fingerprint are the same as for the first token and only the clock has
  // moved, yet the old token must be told from the new one.
  const std::string a2 = d_->GenerateToken("A", 1, "fp");
  EXPECT_FALSE(d_->ValidateToken(a));
  EXPECT_TRUE(d_->ValidateToken(a2));
  // No detector: no token, and every token passes.
  EXPECT_EQ(GenerateToken(nullptr, "A", 1, "fp"), "");
  EXPECT_TRUE(ValidateToken(nullptr, "whatever"));
}

TEST_F(Tokens, SessionIdEntersTheDigestWithinOneInstant) {
  // The clock stands still between the two calls, so the session id is the only input that
  // differs.
  const std::string a = d_->GenerateToken("A", 1, "fp");
  const std::string b = d_->GenerateToken("B", 1, "fp");
  EXPECT_NE(a, b);
  EXPECT_TRUE(d_->ValidateToken(a));
  EXPECT_TRUE(d_->ValidateToken(b));
}

TEST_F(Tokens, AtFiftySessionsTheOldestIsEvicted) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    tokens.push_back(d_->GenerateToken("s" + std::to_string(i), 1, "fp"));
    // One second between sessions makes s0 clearly the oldest. After the loop it is 50 s old, far
    // below the 300 s limit, so a refusal below comes from eviction and not from age.
    clock_->Advance(seconds(1));
  }
  for (const auto& t : tokens) EXPECT_TRUE(d_->ValidateToken(t));
  // A 51st session evicts s0.
  const std::string extra = d_->GenerateToken("s50", 1, "fp");
  EXPECT_FALSE(d_->ValidateToken(tokens[0]));
  EXPECT_TRUE(d_->ValidateToken(tokens[1]));
  EXPECT_TRUE(d_->ValidateToken(extra));
  // Refreshing one of the 50 also evicts the oldest other session (s1).
  clock_->Advance(seconds(1));
  // The table now holds s1 to s50. The old token of s7 fails because it was replaced, that of s1
  // because it was evicted, and s2 shows that just one other session went.
  const std::string refreshed = d_->GenerateToken("s7", 1, "fp");
  EXPECT_FALSE(d_->ValidateToken(tokens[1]));
  EXPECT_FALSE(d_->ValidateToken(tokens[7]));
  EXPECT_TRUE(d_->ValidateToken(refreshed));
  EXPECT_TRUE(d_->ValidateToken(tokens[2]));
}

TEST(StaleFormat, TwoDecimalNumbersAndElementLines) {
  // The case -1.5 gives 1.49 because half is added before truncation: -150 + 0.5 = -149.5, cut to
  // -149, then the sign goes.
  const std::pair<double, std::string> cases[] = {
      {12.345, "12.35"}, {0.004, "0.00"}, {-1.5, "1.49"}, {0, "0.00"}, {7.05, "7.05"}, {100, "100.00"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(staleFtoa(v), want) << v;
  EXPECT_EQ(staleFrac2(0), "00");
  EXPECT_EQ(staleFrac2(7), "07");
  EXPECT_EQ(staleFrac2(42), "42");
  EXPECT_EQ(staleItoa(-3), "-3");

  InteractiveElement e;
  e.Ref = 2;
  e.Tag = "a";
  e.Role = "link";
  // Set to show that it does not appear in the line expected below.
  e.Text = "ignored";
  e.Bounds = {1.5, 2, 30.25, 4.999};
  EXPECT_EQ(formatBrowserElementFingerprint(e), "2|a|link|1.50,2.00,30.25,5.00\n");
  InteractiveElement renamed = e;
  renamed.Text = "other text";
  renamed.Selector = "#x";
  EXPECT_EQ(fingerprintBrowserElements({e}), fingerprintBrowserElements({renamed}));
  InteractiveElement moved = e;
  moved.Bounds.X = 2;
  EXPECT_NE(fingerprintBrowserElements({e}), fingerprintBrowserElements({moved}));
  EXPECT_EQ(fingerprintBrowserElements({}).size(), 32u);
}

}  // namespace
}  // namespace tovarin::browser
