// The per-conversation prefix cache of blocks 1 to 3 and the rebuilt
// block 4 of a frozen prompt, through the handler's prompt port.
#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_caches.hpp"
#include "chat/handler/prompt_side.hpp"
#include "chat/handler/prompt_testing.hpp"
#include "chat/handler/sse_helpers.hpp"

namespace tovarin::chat::handler {
namespace {

// A system message without the cache mark, which applyPrefixCache must skip.
fc::FCMessage Plain(std::string content) {
  fc::FCMessage m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

// Each test gets a fresh handler that logs into capture, so hits and misses can be told apart by
// their log lines even though the returned messages are the same. Calls go through side, as in
// prompt assembly.
class PromptSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<logging::LogCapture>();
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    side = NewHandlerPromptSide(h);
  }
  // Freezes a two-block prompt without a block 4. That is enough for refreshBlock4, which asks
  // whether a snapshot exists and not whether it has a block-4 range.
  void Freeze(const std::string& conv) {
    ASSERT_TRUE(h->promptSnapshotMgr()->Freeze(conv, {cachedSystemMessage("B1"), cachedSystemMessage("B2")}, "m", "t"));
  }
  std::shared_ptr<logging::LogCapture> capture;
  // Must be held for the whole test: side has just a weak pointer, and without the handler it
  // would pass messages through and refresh nothing.
  std::shared_ptr<ChatLiteHandler> h;
  std::shared_ptr<PromptSideServices> side;
};

TEST_F(PromptSideTest, PrefixCacheStoresTheHashAndNeverDropsBlocks) {
  ASSERT_TRUE(side);
  // The unmarked message between the first two marked ones shows that blocks are counted by mark
  // and not by position; "four" lies past the limit of three.
  std::vector<fc::FCMessage> msgs = {cachedSystemMessage("one"), Plain("free"), cachedSystemMessage("two"),
                                     cachedSystemMessage("three"), cachedSystemMessage("four")};
  const std::string hash = sha256Hash("onetwothree");  // the first three marked blocks only

  auto first = side->applyPrefixCache("c1", msgs);
  EXPECT_EQ(first, msgs);
  EXPECT_EQ(h->GetSystemPromptHash("c1"), hash);
  EXPECT_EQ(capture->Find({"TP-PREFIX-CACHE: miss", "c1"}).size(), 1u);

  auto second = side->applyPrefixCache("c1", msgs);
  EXPECT_EQ(second, msgs);  // a hit keeps blocks 1 to 3 for the model
  EXPECT_EQ(capture->Find({"TP-PREFIX-CACHE: hit", "c1"}).size(), 1u);

  // A changed block stores the new hash.
  msgs[2].content = "TWO";
  // Index 2 is the second marked block, because the unmarked message takes index 1.
  side->applyPrefixCache("c1", msgs);
  EXPECT_EQ(h->GetSystemPromptHash("c1"), sha256Hash("oneTWOthree"));

  // Nothing marked: unchanged and nothing stored.
  std::vector<fc::FCMessage> unmarked = {Plain("a"), Plain("b")};
  EXPECT_EQ(side->applyPrefixCache("c2", unmarked), unmarked);
  EXPECT_EQ(h->GetSystemPromptHash("c2"), "");

  // A second conversation with a stored hash shows that clearing c1 leaves the others alone, while
  // the empty id further down clears them all.
  side->applyPrefixCache("c3", msgs);
  h->ClearSystemPromptCache("c1");
  EXPECT_EQ(h->GetSystemPromptHash("c1"), "");
  EXPECT_NE(h->GetSystemPromptHash("c3"), "");
  h->ClearSystemPromptCache("");
  EXPECT_EQ(h->GetSystemPromptHash("c3"), "");

  // An empty id is no hit even with a real hash, and an empty hash is not stored.
  EXPECT_FALSE(h->isPrefixCacheHit("", hash));
  h->setSystemPromptHash("c4", "");
  EXPECT_EQ(h->GetSystemPromptHash("c4"), "");
}

TEST_F(PromptSideTest, Block4NeedsAFrozenPrompt) {
  auto memory = std::make_shared<testing::SnapshotProvider>();
  memory->items = {{"L2", "喜欢咖啡"}};
  h->SetMemorySnapshot(memory);
  // Mask 3 asks for both parts, but "none" was never frozen. The zero call count shows that this
  // is checked before the memory provider is asked.
  EXPECT_TRUE(side->refreshBlock4(Context(), "none", "lite-admin", "东京 旅行", 3).empty());
  EXPECT_EQ(memory->calls, 0);
}

TEST_F(PromptSideTest, Block4MemoryThenRelatedSessions) {
  Freeze("cur");
  auto memory = std::make_shared<testing::SnapshotProvider>();
  memory->items = {{"L2", "喜欢咖啡"}, {"L3", "住在杭州"}};
  auto memory_cache = std::make_shared<testing::SnapshotCache>();
  auto searcher = std::make_shared<testing::Searcher>();
  // One result for each path: the current conversation, dropped although it scores highest; an
  // older one whose summary holds a task id; and one without a Session, which is kept.
  searcher->results = {testing::Related("cur", 0.99, "本会话"), testing::Related("old", 0.876, "async-12-1700000000123 的结果"),
                       std::make_shared<SessionSearchResult>(SessionSearchResult{nullptr, 0.5, "无会话"})};
  auto search_cache = std::make_shared<SessionSearchCache>();
  h->SetMemorySnapshot(memory);
  h->SetMemorySnapshotCache(memory_cache);
  h->SetSessionSearcher(searcher);
  h->SetSessionSearchCache(search_cache);

  auto block4 = side->refreshBlock4(Context(), "cur", "lite-admin", "东京 旅行", 3);
  ASSERT_EQ(block4.size(), 1u);
  EXPECT_EQ(block4[0].role, "system");
  EXPECT_TRUE(block4[0].cache_control);
  // The memory part already ends in a line break, so the two that join the parts make three in a
  // row. Numbering starts at the first kept result, and 0.876 is shown as 0.88.
  EXPECT_EQ(block4[0].content,
            "[MEMORY_SNAPSHOT]\nkey=L2 | value=喜欢咖啡\nkey=L3 | value=住在杭州\n\n\n"
            "[RELATED_SESSIONS]\n1=async-**-**** 的结果 | sim=0.88\n2=无会话 | sim=0.50\n");
  // The searcher gets the fixed limit of three, whatever is filtered out later.
  EXPECT_EQ(searcher->last_limit, 3);
  EXPECT_EQ(memory->last_user, "lite-admin");
  EXPECT_EQ(memory_cache->Get("lite-admin")->size(), 2u);
  // Looked up with the same user and message that the refresh used, since those two form the key.
  auto cached = search_cache->Get("lite-admin", "东京 旅行");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 3u);  // the current conversation's entry too

  // Mask 1 alone: memory only; failures leave their part out.
  EXPECT_EQ(side->refreshBlock4(Context(), "cur", "lite-admin", "x", 1)[0].content,
            "[MEMORY_SNAPSHOT]\nkey=L2 | value=喜欢咖啡\nkey=L3 | value=住在杭州\n");
  // With both sources failing there is no text at all, so the result is an empty list and not a
  // message with bare headings.
  memory->fail = true;
  searcher->fail = true;
  EXPECT_TRUE(side->refreshBlock4(Context(), "cur", "lite-admin", "东京 旅行", 3).empty());
}

TEST_F(PromptSideTest, OnlyTheCurrentConversationRelatedGivesNothing) {
  Freeze("cur");
  auto searcher = std::make_shared<testing::Searcher>();
  // The search succeeds, but its one result is the current conversation, so no line is left to
  // write.
  searcher->results = {testing::Related("cur", 0.9, "本会话")};
  auto search_cache = std::make_shared<SessionSearchCache>();
  h->SetSessionSearcher(searcher);
  h->SetSessionSearchCache(search_cache);
  EXPECT_TRUE(side->refreshBlock4(Context(), "cur", "lite-admin", "东京 旅行", 2).empty());
  // Results are cached only after a line was kept, so this search leaves no entry behind.
  EXPECT_EQ(search_cache->Size(), 0u);
  EXPECT_TRUE(side->refreshBlock4(Context(), "cur", "lite-admin", "", 2).empty());
  EXPECT_EQ(searcher->calls, 1);  // an empty message is not searched
}

}  // namespace
}  // namespace tovarin::chat::handler
