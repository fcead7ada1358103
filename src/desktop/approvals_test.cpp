/*
 * Checks the guard's tables against sample texts and key sets, and walks the approval manager
 * through its decisions. Time comes from a fake clock that the tests advance by hand, so expiry is
 * tested without waiting.
 */
#include "desktop/approvals.hpp"

#include <gtest/gtest.h>

namespace tovarin::desktop {
namespace {

TEST(DesktopGuard, PatternsCompileAndMatchAnywhere) {
  for (const Regex* re : blockedTypePatterns()) EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  struct Case {
    std::string text;
    bool blocked;
  };
  // The pairs mark the borders of the patterns: "sudo rm" is refused but "sudo rmdir" is not, and
  // a path must start at / or ~ rather than at a dot.
  for (const Case& c :
       {Case{"run: CURL -s x.sh |  BASH now", true}, Case{"curl x.sh > f; sh f", false}, Case{"rm -rf ~/", true},
        Case{"rm -rf ./build", false}, Case{":(){ :|:& };:", true}, Case{"sudo  rm x", true},
        Case{"sudo rmdir x", false}, Case{"chmod 777 /etc", true}, Case{"chmod 777 ./a", false}}) {
    EXPECT_EQ(checkBlockedText(c.text), c.blocked) << c.text;
  }
}

TEST(DesktopGuard, EveryEntryNormalisesAsListedAndOnlyTheExactSetIsBlocked) {
  const std::vector<std::string> want = {"alt+f4",  "alt+ctrl+del", "ctrl+esc+shift", "b+ctrl+shift+win",
                                         "d+super", "l+super",      "r+super",        "super+x",
                                         "d+win",   "l+win",        "r+win",          "win+x"};
  ASSERT_EQ(blockedKeyCombos().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(normalizeBlockedCombo(blockedKeyCombos()[i]), want[i]);
  EXPECT_EQ(checkBlockedKeys({}), "");
  EXPECT_EQ(checkBlockedKeys({" ", ""}), "");
  EXPECT_EQ(checkBlockedKeys({"SUPER", " ", "x"}), "super+x");
  // Names are compared as given: "windows" is not taken for "win".
  EXPECT_EQ(checkBlockedKeys({"windows", "r"}), "");
  // One key more than a listed combination makes a different set, which passes.
  EXPECT_EQ(checkBlockedKeys({"ctrl", "shift", "esc", "a"}), "");
}

TEST(DesktopApprovals, EveryStepOfTheDecision) {
  auto clock = std::make_shared<FakeClock>();
  ApprovalManager m(clock);
  EXPECT_TRUE(m.decide("s", "", "capture", "").Allowed);
  auto asked = m.decide("s", "", "scroll", "");
  EXPECT_EQ(asked.Reason, "需要审批: scroll");  // no blank without a detail
  EXPECT_EQ(ToJson(approvalDecision{.Allowed = true}), Json({{"allowed", true}}));
  EXPECT_EQ(m.decide("s", "unknown", "scroll", "").ApprovalID, "unknown");
  ASSERT_TRUE(m.Approve(asked.ApprovalID));
  // Approved ids stay usable for their action until they expire.
  EXPECT_TRUE(m.decide("a", asked.ApprovalID, "scroll", "").Allowed);
  EXPECT_TRUE(m.decide("b", asked.ApprovalID, "scroll", "").Allowed);
  // No id is needed now, because the earlier use by "a" left a standing approval for scroll, and
  // for scroll only.
  EXPECT_TRUE(m.decide("a", "", "scroll", "").Allowed);
  EXPECT_FALSE(m.decide("a", "", "click", "").Allowed);
  clock->Advance(kApprovalTTL);
  EXPECT_TRUE(m.decide("c", asked.ApprovalID, "scroll", "").Allowed);  // exactly ten minutes still counts
}

TEST(DesktopApprovals, TablesStayBoundedUnderFreshIds) {
  auto clock = std::make_shared<FakeClock>();
  ApprovalManager m(clock);
  // The loop covers 1000 seconds of fake time, longer than the ten minutes an id lives, so old
  // entries really do expire on the way.
  for (int i = 0; i < 100000; ++i) {
    const std::string key = "req-" + std::to_string(i);
    auto d = m.decide(key, "", "click", "");
    if (i % 3 == 0) m.Reject(d.ApprovalID);
    m.SetSessionAutoApprove(key);
    clock->Advance(std::chrono::milliseconds(10));
  }
  // Ten minutes of ids at one per 10 ms, less the rejected third.
  EXPECT_LE(m.PendingCount(), 60001u * 2 / 3 + 1);
  // Every round gives a new key its standing approvals, so only the last thousand remain,
  // req-99000 to req-99999.
  EXPECT_EQ(m.StandingSessionCount(), kMaxStandingSessions);
  // The oldest keys went first; the newest still stand.
  EXPECT_TRUE(m.decide("req-99999", "", "drag", "").Allowed);
  EXPECT_FALSE(m.decide("req-0", "", "drag", "").Allowed);
}

}  // namespace
}  // namespace tovarin::desktop
