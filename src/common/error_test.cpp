/*
 * Checks that wrapped errors keep their text, identity and payload, and that matching goes by node
 * and never by text.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

// The function-local static keeps one node for the whole run, so each call returns the same
// identity; a new Sentinel per call would never match an earlier one.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("record not found");
  return e;
}
const Error& ErrDenied() {
  static const Error e = Error::Sentinel("denied");
  return e;
}

TEST(Error, WrappedThreeDeepKeepsTextAndIdentity) {
  Error e = Wrap(Wrap(Wrap(ErrNotFound(), "load row"), "查询会话失败 (id={})", "s1"), "chat");
  EXPECT_EQ(e.message(), "chat: 查询会话失败 (id=s1): load row: record not found");
  EXPECT_TRUE(IsError(e, ErrNotFound()));
  EXPECT_FALSE(IsError(e, ErrDenied()));
  // Same text is not the same error.
  EXPECT_FALSE(IsError(e, Error::New("record not found")));
}

TEST(Error, TwoCausesAreSearchedAsATree) {
  Error inner = Wrap(ErrDenied(), "approval");
  Error e = Error::WithCauses("recycle failed: approval: denied", {Wrap(ErrNotFound(), "lookup"), inner});
  EXPECT_TRUE(IsError(e, ErrNotFound()));
  EXPECT_TRUE(IsError(e, ErrDenied()));
  EXPECT_EQ(e.causes().size(), 2u);
}

TEST(Error, DeclaredMatchDiffersFromCause) {
  Error last = Errorf("provider x: timeout");
  // ErrDenied is not among the causes, so only the declared match can find it.
  Error all = Error::WithCauses("all providers unavailable: provider x: timeout", {last}).Matches(ErrDenied());
  EXPECT_TRUE(IsError(all, ErrDenied()));
  EXPECT_TRUE(IsError(all, last));
  EXPECT_FALSE(IsError(all, ErrNotFound()));

  // The predicate receives the target being searched for, and it is still consulted when the error
  // is wrapped.
  Error custom = Error::New("custom").SetIs([](const Error& t) { return t.SameAs(ErrNotFound()); });
  EXPECT_TRUE(IsError(Wrap(custom, "outer"), ErrNotFound()));
}

TEST(Error, PayloadFoundThroughWraps) {
  // This local type hides the Status alias inside the test.
  struct Status {
    int code;
  };
  Error e = Error::New("http 503");
  e.SetPayload(std::make_shared<Status>(Status{503}));
  auto p = AsError<Status>(Wrap(e, "call"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 503);
  // A payload is returned only for the exact type it was stored with.
  EXPECT_EQ(AsError<int>(Wrap(e, "call")), nullptr);
}

TEST(Error, NoErrorValueAndResults) {
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(IsError(Error(), ErrNotFound()));
  Result<int> r = Fail(Wrap(ErrNotFound(), "get"));
  EXPECT_EQ(ErrText(r), "get: record not found");
  EXPECT_EQ(fmt::format("{}", r.error()), "get: record not found");
}

}  // namespace
}  // namespace tovarin
