/*
 * Checks that values set through one package's setters stay invisible to another's getters, and
 * what an empty argument does. The setters derive a new Context and leave the parent as it was. A
 * single-value llmctx setter stores an empty string as given, while the group setters and
 * WithMemoryOwner's tenant argument skip it and keep the inherited value. The last test carries a
 * callback through the context instead of text.
 */
#include "foundation/middleware/reqctx.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/tenant/tenant.hpp"

#include <gtest/gtest.h>

namespace tovarin::middleware {
namespace {

TEST(ReqCtxTest, KeySpacesAreSeparate) {
  Context base;
  // The tenant of the tenant package is not an identity value, and back.
  EXPECT_EQ(TenantIDFromContext(tenant::WithTenant(base, "t1")), "");
  // WithMemoryOwner fills identity values, so the tenant package's getter finds nothing of "t1".
  EXPECT_EQ(tenant::GetFromContext(WithMemoryOwner(base, "t1", "u1")), "");
  EXPECT_EQ(tenant::GetFromContext(tenant::WithTenant(base, "t1")), "t1");
  // The attribution request id is not the identity's or the tenant's.
  Context attributed = llmctx::WithRequestID(base, "r1");
  EXPECT_EQ(llmctx::RequestIDFromCtx(attributed), "r1");
  EXPECT_EQ(TenantIDFromContext(attributed), "");

  // An empty tenant argument leaves the tenant the context had.
  Context owned = WithIdentity(base, "u0", "t0", "user", "j", "a0");
  // Only the user is replaced: u0 becomes u2, while the tenant t0 and the account a0 come through
  // from owned.
  Context later = WithMemoryOwner(owned, "", "u2");
  EXPECT_EQ(TenantIDFromContext(later), "t0");
  EXPECT_EQ(UserIDFromContext(later), "u2");
  EXPECT_EQ(AccountIDFromContext(later), "a0");
}

TEST(ReqCtxTest, AttributionSettersAndGetters) {
  using Setter = Context (*)(const Context&, const std::string&);
  using Getter = std::string (*)(const Context&);
  struct Case {
    const char* name;
    Setter set;
    Getter get;
  };
  const Case cases[] = {
      {"route", llmctx::WithRoute, llmctx::FromCtx},
      {"request id", llmctx::WithRequestID, llmctx::RequestIDFromCtx},
      {"conversation id", llmctx::WithConversationID, llmctx::ConversationIDFromCtx},
      {"bill source", llmctx::WithBillSource, llmctx::BillSourceFromCtx},
      {"content", llmctx::WithContent, llmctx::ContentFromCtx},
      {"fingerprint", llmctx::WithFingerprint, llmctx::FingerprintFromCtx},
      {"user message", llmctx::WithUserMessage, llmctx::UserMessageFromCtx},
  };
  // Also holds getters without a setter in cases (task, session, agent level), so a setter that
  // wrote to one of those keys too would raise the count below.
  const Getter all[] = {llmctx::FromCtx,           llmctx::RequestIDFromCtx, llmctx::ConversationIDFromCtx,
                        llmctx::TaskIDFromCtx,     llmctx::SessionIDFromCtx, llmctx::AgentLevelFromCtx,
                        llmctx::BillSourceFromCtx, llmctx::ContentFromCtx,   llmctx::FingerprintFromCtx,
                        llmctx::UserMessageFromCtx};
  Context base;
  for (Getter g : all) EXPECT_EQ(g(base), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context outer = c.set(base, "outer");
    Context inner = c.set(outer, "inner");
    EXPECT_EQ(c.get(outer), "outer");  // the parent is never changed
    EXPECT_EQ(c.get(inner), "inner");
    EXPECT_EQ(c.get(c.set(outer, "")), "");  // set as given, also when empty
    int set_count = 0;
    for (Getter g : all) set_count += g(inner).empty() ? 0 : 1;
    EXPECT_EQ(set_count, 1);  // each value under a key of its own
  }
}

TEST(ReqCtxTest, GroupSettersSkipEmptyValues) {
  Context ctx = llmctx::WithAttribution(Context(), "r1", "c1");
  // The empty request id must not erase r1, while c2 replaces c1.
  ctx = llmctx::WithAttribution(ctx, "", "c2");
  EXPECT_EQ(llmctx::RequestIDFromCtx(ctx), "r1");
  EXPECT_EQ(llmctx::ConversationIDFromCtx(ctx), "c2");

  ctx = llmctx::WithTaskAttribution(ctx, "task", "sess", "pro");
  // Only the agent level is given, so "lite" replaces "pro" and the task and session stay.
  ctx = llmctx::WithTaskAttribution(ctx, "", "", "lite");
  EXPECT_EQ(llmctx::TaskIDFromCtx(ctx), "task");
  EXPECT_EQ(llmctx::SessionIDFromCtx(ctx), "sess");
  EXPECT_EQ(llmctx::AgentLevelFromCtx(ctx), "lite");
}

TEST(ReqCtxTest, ProgressMarker) {
  EXPECT_FALSE(llmctx::ProgressMarkerFromCtx(Context()));
  std::vector<std::string> seen;
  // The callback holds seen by reference, so seen has to outlive the marker's calls.
  Context ctx = llmctx::WithProgressMarker(Context(), [&](const std::string& s) { seen.push_back(s); });
  // Read through a child context, to show that a later setter does not hide the marker.
  auto marker = llmctx::ProgressMarkerFromCtx(llmctx::WithRoute(ctx, "chat"));
  // Ends the test when no marker came back, since the next step calls it.
  ASSERT_TRUE(marker);
  marker("step 1");
  EXPECT_EQ(seen, std::vector<std::string>{"step 1"});
}

}  // namespace
}  // namespace tovarin::middleware
