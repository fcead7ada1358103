/*
 * Builds chat handlers with null collaborators and checks the state they keep by themselves: the
 * environment switches, the per-conversation dirty marks and topic keys, and the background tasks.
 * Each switch case sets its variables before it creates a handler. The background test waits on
 * the process-wide task group before it reads results.
 */
#include "chat/handler/chat_lite_handler.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/task_group.hpp"

namespace tovarin::chat::handler {
namespace {

// Only the exact text "1" disables a feature: "true", "yes" and " 1" with its leading space all
// leave it on. A size of 200 is used as given, while unset, "0", "-3", "abc" and "12x" fall back
// to 64.
TEST(NewChatLiteHandler, SwitchesTurnOffOnlyOnExactlyOne) {
  struct Case {
    std::optional<std::string> prefix, freeze, stable, size;
    bool want_prefix, want_freeze;
    int want_capacity;  // 0: no stable-prefix cache
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true, 64},
      {"1", "1", "1", "200", false, false, 0},
      {"true", "yes", "0", "200", true, true, 200},
      {"0", " 1", "", "0", true, true, 64},
      {"", "", "true", "-3", true, true, 64},
      {"", "", "", "abc", true, true, 64},
      {"", "", "", "12x", true, true, 64},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("TOVARIN_PREFIX_CACHE_DISABLE", c.prefix);
    env.Set("TOVARIN_FREEZE_SNAPSHOT_DISABLE", c.freeze);
    env.Set("TOVARIN_STABLE_PREFIX_CACHE_DISABLE", c.stable);
    env.Set("TOVARIN_STABLE_PREFIX_CACHE_SIZE", c.size);
    auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
    EXPECT_EQ(h->prefixCacheEnabled(), c.want_prefix) << c.prefix.value_or("<unset>");
    EXPECT_EQ(h->freezeSnapshotEnabled(), c.want_freeze) << c.freeze.value_or("<unset>");
    if (c.want_capacity == 0) {
      EXPECT_EQ(h->stablePrefixCache(), nullptr);
    } else {
      ASSERT_NE(h->stablePrefixCache(), nullptr);
      EXPECT_EQ(h->stablePrefixCache()->MaxSize(), c.want_capacity) << c.size.value_or("<unset>");
    }
  }
}

TEST(MemoryDirty, EachConversationSeesEveryMarkOnce) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  EXPECT_FALSE(h->checkAndClearMemoryDirty("a"));
  h->MarkMemoryDirty();
  // Two marks before a check collapse into one: "a" gets true once, then false.
  h->MarkMemoryDirty();
  EXPECT_TRUE(h->checkAndClearMemoryDirty("a"));
  EXPECT_FALSE(h->checkAndClearMemoryDirty("a"));
  // The other conversation still sees the change.
  EXPECT_TRUE(h->checkAndClearMemoryDirty("b"));
  EXPECT_FALSE(h->checkAndClearMemoryDirty("b"));
  h->MarkMemoryDirty();
  EXPECT_TRUE(h->checkAndClearMemoryDirty("b"));
  EXPECT_TRUE(h->checkAndClearMemoryDirty("a"));
}

TEST(TopicState, KeptPerConversation) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  // The call stores the new key and returns the one it replaced, so the first call of a
  // conversation yields an empty string.
  EXPECT_EQ(h->exchangeTopicKey("a", "weather"), "");
  EXPECT_EQ(h->exchangeTopicKey("b", "code"), "");
  EXPECT_EQ(h->exchangeTopicKey("a", "travel"), "weather");
  EXPECT_EQ(h->exchangeTopicKey("b", "code"), "code");
}

TEST(GoBackground, AThrowingTaskIsLoggedByNameAndTheProcessGoesOn) {
  auto capture = std::make_shared<logging::LogCapture>();
  auto h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
  h->goBackground("chat-turn-reviewer", "rid-1", [](const Context&) { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  h->goBackground("chat-heartbeat", "rid-2", [&ran](const Context&) { ran = true; });
  // The second task writes to the local ran by reference, so both tasks must have finished before
  // the checks below.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto lines = capture->Find({"C2", "chat-turn-reviewer", "rid-1", "boom"});
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture->Find({"rid-2"}).empty());
}

}  // namespace
}  // namespace tovarin::chat::handler
