/*
 * Checks how one approval answer passes from the side that decides to the side that waits, and
 * which context values travel with it. The first tests drive a slot through Offer, SetWaker and
 * Close, look it up by id in the registry and pin the exact JSON of responses and scopes. The
 * later ones attach a slot to a context, derive a background context from it and watch which
 * values, callbacks and cancellations carry over.
 */
#include "safety/approval/registry.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/mcp/artifacts.hpp"

namespace tovarin::safety::approval {
namespace {

using fc::approval::ApprovalSlotFromContext;
using fc::approval::WithApprovalSlot;
using fc::approval::WithoutApprovalSSE;

// The slot holds a single answer: the second Offer gets kFull, leaves "first" in place and does
// not wake again, so woken is still 1 after two offers.
TEST(Exchange, OneAnswerPerSlotAndNoneAfterTheWaiterStopped) {
  ApprovalRegistry reg;
  auto slot = std::make_shared<AnswerSlot>();
  int woken = 0;
  slot->SetWaker([&] { ++woken; });
  reg.Register("a1", slot);
  ASSERT_EQ(reg.Resolve("a1"), slot);
  EXPECT_EQ(reg.Resolve("a2"), nullptr);

  EXPECT_EQ(slot->Offer({.approved = true, .message = "first"}), Delivery::kDelivered);
  EXPECT_EQ(slot->Offer({.approved = false, .message = "second"}), Delivery::kFull);
  EXPECT_EQ(woken, 1);
  auto taken = slot->Close();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->approved);
  EXPECT_EQ(taken->message, "first");

  // A waiter that stopped without an answer refuses every later one.
  auto stopped = std::make_shared<AnswerSlot>();
  // Close yields nothing here, yet it also shuts the slot, which is why the next Offer reports
  // kClosed and not kFull.
  EXPECT_FALSE(stopped->Close());
  EXPECT_EQ(stopped->Offer({.approved = true}), Delivery::kClosed);

  reg.Unregister("a1");
  reg.Unregister("unknown");
  EXPECT_EQ(reg.Resolve("a1"), nullptr);
}

// An answer may arrive before the waiter has set its waker. SetWaker has to fire at once in that
// case, or the waiter would sleep on an answer that is already there.
TEST(Exchange, AnswerBeforeTheWakerIsSetStillWakes) {
  AnswerSlot slot;
  ASSERT_EQ(slot.Offer({.approved = true}), Delivery::kDelivered);
  bool woken = false;
  slot.SetWaker([&] { woken = true; });
  EXPECT_TRUE(woken);
}

// timed_out and authorized_by are filled in to show that neither output form lets them through.
TEST(Exchange, ResponseFormsCarryOnlyApprovedAndMessage) {
  ApprovalResponse timed_out{.approved = false, .message = "late", .timed_out = true, .authorized_by = "timeout"};
  EXPECT_EQ(toMap(timed_out), (SortedJson{{"approved", false}, {"message", "late"}}));
  EXPECT_EQ(Dump(ToJson(timed_out)), R"({"approved":false,"message":"late"})");
}

TEST(Exchange, ScopeTextIsExact) {
  EXPECT_EQ(BuildScopeJSON("H1_delete", "bash_exec", false),
            R"({"category":"H1_delete","session_scoped":false,"tool":"bash_exec"})");
  EXPECT_EQ(BuildScopeJSON("H1_delete", "", true), R"({"category":"H1_delete","session_scoped":true,"tool":""})");
}

// Set on both sides with different values, kShared shows which side wins; kBackgroundOnly shows
// that the losing side is still consulted.
const ContextKey<std::string> kShared{"shared"};
const ContextKey<std::string> kBackgroundOnly{"background_only"};

TEST(Slots, WithoutWebContextOrCallbackTheContextIsUnchanged) {
  Context ctx = Context().WithValue(kShared, std::string("x"));
  Context same = WithApprovalSlot(ctx, "req", std::nullopt, nullptr);
  EXPECT_EQ(ApprovalSlotFromContext(same), nullptr);
  // Unchanged also means no cleaner ran and nothing was added.
  EXPECT_EQ(WithoutApprovalSSE(same).Text(kShared), "x");
}

TEST(Slots, BackgroundSlotEndsWithTheBackgroundAndReadsTheWebRequestFirst) {
  auto [web, end_web] = WithCancel(Context());
  CancelGuard g1(end_web);
  Context web_values = web.WithValue(kShared, std::string("web"));
  auto [bg, end_bg] = WithCancel(Context());
  CancelGuard g2(end_bg);
  Context turn = bg.WithValue(kShared, std::string("background")).WithValue(kBackgroundOnly, std::string("bg-only"));
  turn = fc::mcp::WithArtifactSSECallback(turn, [](const SortedJson&) { return Ok(); });
  int sent = 0;
  turn = WithApprovalSlot(turn, "req-1", web_values, [&](const std::string&, const SortedJson&) {
    ++sent;
    return Ok();
  });
  ASSERT_TRUE(ApprovalSlotFromContext(turn)->sse_callback);

  Context background = WithoutApprovalSSE(turn);
  auto slot = ApprovalSlotFromContext(background);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->request_id, "req-1");
  EXPECT_FALSE(slot->sse_callback);
  EXPECT_FALSE(fc::mcp::ArtifactSSECallbackFromContext(background));
  ASSERT_TRUE(slot->http_ctx);
  const Context& merged = *slot->http_ctx;
  EXPECT_EQ(merged.Text(kShared), "web");
  EXPECT_EQ(merged.Text(kBackgroundOnly), "bg-only");
  EXPECT_EQ(ApprovalSlotFromContext(merged), slot);

  // The end of the web request must not end the merged context, because the background work goes
  // on after it; the end of the background does.
  end_web();
  EXPECT_FALSE(merged.Done());
  end_bg();
  EXPECT_TRUE(merged.Done());
  EXPECT_EQ(sent, 0);
}

TEST(Slots, ApprovalModeDefaultsToAsk) {
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(Context()), "ask");
  Context ctx = fc::approval::WithApprovalMode(Context(), "auto");
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(ctx), "auto");
  // An empty mode does not overwrite: the earlier "auto" stays in force.
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(fc::approval::WithApprovalMode(ctx, "")), "auto");
}

}  // namespace
}  // namespace tovarin::safety::approval
