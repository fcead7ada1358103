/*
 * Pins down what counts as a change of the screen for the fingerprint, and which tokens survive
 * once more than 32 keys have asked for one. A fake clock sets the age of each token, so no test
 * has to wait.
 */
#include "desktop/stale.hpp"

#include <gtest/gtest.h>

namespace tovarin::desktop {
namespace {

TEST(DesktopStale, FingerprintLinesLeaveOutLabelAndApp) {
  EXPECT_EQ(formatElementFingerprint(ElementInfo{2, "AXTextField", "Search", Rect{80, 80, 900, 32}, "Notes"}),
            "2|AXTextField|80,80,900,32\n");
  // A window partly off the screen has a negative origin; the signs are kept.
  EXPECT_EQ(formatElementFingerprint(ElementInfo{1, "AXWindow", "", Rect{-8, -1, 10, 0}, ""}),
            "1|AXWindow|-8,-1,10,0\n");
  std::vector<ElementInfo> a = {{1, "AXButton", "OK", Rect{1, 2, 3, 4}, "A"},
                                {2, "AXLink", "x", Rect{5, 6, 7, 8}, "A"}};
  auto b = a;
  b[0].Label = "Cancel";
  b[1].App = "B";
  EXPECT_EQ(fingerprintElements(a), fingerprintElements(b));
  EXPECT_EQ(fingerprintElements(a).size(), 32u);
  b[1].Bounds.X = 6;
  EXPECT_NE(fingerprintElements(a), fingerprintElements(b));
}

TEST(DesktopStale, ThirtyTwoKeysAreKeptAndTheOldestOtherGoes) {
  auto clock = std::make_shared<FakeClock>();
  StaleDetector d(clock);
  std::vector<std::string> tokens;
  // The 33rd key pushes out k0, the oldest. The loop covers only 33 s, so no token is lost to the
  // 300 s limit.
  for (int i = 0; i < 33; ++i) {
    tokens.push_back(d.GenerateToken("k" + std::to_string(i), 1, "fp"));
    clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(d.ValidateToken(tokens[0]));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(d.ValidateToken(tokens[i])) << i;
  EXPECT_EQ(d.SessionCount(), 32u);
  // Renewing a held key (even the oldest) evicts another key: 31 remain.
  const std::string renewed = d.GenerateToken("k1", 1, "fp");
  // k1 keeps its place with a new token and k2, the oldest other key, goes: 32 - 1 = 31.
  EXPECT_EQ(d.SessionCount(), 31u);
  EXPECT_TRUE(d.ValidateToken(renewed));
  EXPECT_FALSE(d.ValidateToken(tokens[1]));
  EXPECT_FALSE(d.ValidateToken(tokens[2]));
  EXPECT_TRUE(d.ValidateToken(tokens[3]));
  EXPECT_TRUE(d.ValidateToken(""));
}

}  // namespace
}  // namespace tovarin::desktop
