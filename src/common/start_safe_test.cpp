/*
 * Exercises the guard around failing functions, both on a task's own thread through StartSafe and
 * on the calling thread through Recover. A failure travels from the throw to the callback as name,
 * text and stack, and the tests check all three. Stack checks search for function names, so the
 * helpers that must show up there are kept out of line.
 */
#include "common/start_safe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "common/error.hpp"

namespace tovarin {
namespace {

struct Report {
  std::string name, failure, stack;
};

// Kept out of line so the stack names it.
[[gnu::noinline]] void ExplodingStep(int depth) {
  if (depth > 0) throw std::runtime_error("nil map write");
}

// Out of line for the same reason: its own frame has to be in the text CurrentStack returns.
[[gnu::noinline]] std::string StackHere() { return CurrentStack(); }

TEST(StartSafe, ReportsThrowWithNameAndStackAndProcessGoesOn) {
  std::promise<Report> got;
  StartSafe(
      "dag-node-7",
      [&got](const std::string& name, const std::string& failure, const std::string& stack) {
        got.set_value(Report{name, failure, stack});
      },
      [] { ExplodingStep(1); });
  // Taking the future after the start loses nothing: a value already set by the task's thread
  // stays in the promise's shared state.
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Report r = fut.get();
  EXPECT_EQ(r.name, "dag-node-7");
  EXPECT_EQ(r.failure, "nil map write");
  // The stack comes from the throw site, not from the guard's catch.
  EXPECT_NE(r.stack.find("ExplodingStep"), std::string::npos) << r.stack;
}

TEST(Recover, FailureKindsCallbackFailuresAndNormalReturn) {
  int calls = 0;
  std::string last;
  FailureCallback cb = [&](const std::string&, const std::string& failure, const std::string&) {
    ++calls;
    last = failure;
  };
  // One entry per kind of thrown value: standard exception, Error, bare string, and a type with no
  // text, which falls back to "unknown failure".
  const std::pair<std::function<void()>, std::string> failing[] = {
      {[] { throw std::logic_error("logic"); }, "logic"},
      {[] { throw Error::New("typed error"); }, "typed error"},
      {[] { throw std::string("text"); }, "text"},
      {[] { throw 42; }, "unknown failure"},
  };
  for (const auto& [fn, want] : failing) {
    EXPECT_FALSE(Recover("t", cb, fn));
    EXPECT_EQ(last, want);
  }
  EXPECT_EQ(calls, 4);

  EXPECT_TRUE(Recover("t", cb, [] {}));
  EXPECT_EQ(calls, 4);  // a normal return never calls back

  // No callback: swallowed without a trace.
  EXPECT_FALSE(Recover("t", nullptr, [] { throw std::runtime_error("x"); }));

  // A callback that fails is swallowed as well.
  FailureCallback throwing = [](const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("callback failed");
  };
  EXPECT_FALSE(Recover("t", throwing, [] { throw std::runtime_error("x"); }));
}

TEST(Recover, StackBelongsToTheEscapingFailure) {
  std::string stack;
  Recover(
      "t", [&](const std::string&, const std::string&, const std::string& s) { stack = s; },
      [] {
        // This first throw is caught inside and leaves a stack of its own; the report must carry
        // the later one, from ExplodingStep.
        try {
          throw std::runtime_error("handled inside");
        } catch (const std::exception&) {
        }
        ExplodingStep(2);
      });
  EXPECT_NE(stack.find("ExplodingStep"), std::string::npos) << stack;
  EXPECT_NE(StackHere().find("StackHere"), std::string::npos);
}

}  // namespace
}  // namespace tovarin
