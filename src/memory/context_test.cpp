/*
 * Checks the prompt text and the preference set that the memory manager builds from stored rows.
 * The tests save rows through the fixture, then read them back with GetContext or GetPreferences
 * and compare whole strings, so headings, blank lines and newest-first order are all pinned. Two
 * helpers, detectConflicts and isConflictPair, are also called directly for cases that need no
 * stored rows.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "memory/manager.hpp"
#include "memory/retriever.hpp"
#include "memory/testing.hpp"

namespace tovarin::memory {
namespace {

constexpr std::string_view kEmptyContext = "【当前会话】\n\n【用户偏好】\n\n【历史会话】\n\n【行为模式】\n";

class PromptContext : public testing::MemoryDB {
 protected:
  void SetUp() override {
    MemoryDB::SetUp();
    // Built after the base SetUp, since the manager and its retriever share the fixture's store_.
    manager_ = NewMemoryManager(store_, NewHybridRetriever(store_), nullptr, nullptr);
  }
  // The content reads "tone is casual" while the metadata holds the pair, so a "tone=casual" in
  // the output shows that the metadata was used.
  Memory Pref(const std::string& key, const std::string& value) {
    Memory m;
    m.user_id = "lite-admin";
    m.layer = "L2";
    m.content = key + " is " + value;
    m.metadata = {{"key", key}, {"value", value}};
    auto saved = repo_->Save(ctx_, &m);
    EXPECT_TRUE(saved);
    return saved ? *saved : Memory{};
  }
  std::string Text(const Context& ctx, const std::string& session = "s1") {
    auto text = manager_->GetContext(ctx, session, "lite-admin");
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  std::shared_ptr<memoryManagerImpl> manager_;
};

TEST_F(PromptContext, EmptyUserAndMissingTenantGiveTheHeadingsAlone) {
  EXPECT_EQ(Text(ctx_), kEmptyContext);
  Put("L1", "turn");
  Put("L3", "history");
  // Rows exist by now, but a context without a tenant reaches none of them, and GetContext still
  // succeeds.
  EXPECT_EQ(Text(Context()), kEmptyContext);
}

TEST_F(PromptContext, SectionsInOrder) {
  Put("L1", "user: a\nassistant: b");
  // Belongs to session s2 and must not appear in the text for s1.
  Put("L1", "elsewhere", 0.5, "s2");
  Put("L3", "Q: a\nA: b");
  Put("L4", "tool:map[]:x");
  Pref("language", "zh");
  EXPECT_EQ(Text(ctx_),
            "【当前会话】\nuser: a\nassistant: b\n\n【用户偏好】\nlanguage=zh\n\n【历史会话】\nQ: a\nA: b\n"
            "\n【行为模式】\ntool:map[]:x\n");
}

TEST_F(PromptContext, FormalAgainstCasualIsAConflict) {
  Pref("tone", "casual");  // older: second in the newest-first list
  Pref("tone", "formal");
  auto set = manager_->GetPreferences(ctx_, "lite-admin");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->conflicts.size(), 1u);
  EXPECT_EQ(set->conflicts[0].pref_a, "tone=formal");
  EXPECT_EQ(set->conflicts[0].pref_b, "tone=casual");
  ASSERT_EQ(set->preferences.size(), 2u);
  for (const auto& p : set->preferences) {
    EXPECT_EQ(p.conflicts, std::vector<std::string>{"tone=casual|tone=formal"});
    EXPECT_EQ(p.source, "memory_extracted");
    EXPECT_EQ(p.confidence, 0.5);
  }
  EXPECT_EQ(Text(ctx_),
            "【当前会话】\n\n【用户偏好】\ntone=formal\ntone=casual\n"
            "\n⚠️ 检测到用户偏好冲突：\n- 用户偏好 \"tone=formal\" 与 \"tone=casual\" 存在矛盾\n"
            "- 请根据当前对话上下文判断优先级，或主动询问用户\n"
            "\n【历史会话】\n\n【行为模式】\n");
}

TEST_F(PromptContext, PreferenceShapes) {
  Pref("Tone", "casual");  // a capital letter: no known pair
  Pref("tone", "formal");
  Memory bare;
  bare.user_id = "lite-admin";
  bare.layer = "L2";
  bare.content = "likes short answers";
  // A key without a value: the pair is incomplete, so "style" is ignored and the content becomes
  // both key and value.
  bare.metadata = {{"key", "style"}};
  ASSERT_TRUE(repo_->Save(ctx_, &bare));

  auto set = manager_->GetPreferences(ctx_, "lite-admin");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->conflicts.empty());
  ASSERT_EQ(set->preferences.size(), 3u);
  // Saved last, so it comes first in the newest-first list.
  EXPECT_EQ(set->preferences[0].key, "likes short answers");
  EXPECT_EQ(set->preferences[0].value, "likes short answers");

  // Repeats give repeated conflicts.
  EXPECT_EQ(detectConflicts({{.key = "tone", .value = "formal"},
                             {.key = "tone", .value = "formal"},
                             {.key = "tone", .value = "casual"}})
                .size(),
            2u);
  EXPECT_TRUE(isConflictPair("output_format", "plain_text", "output_format", "markdown"));
  EXPECT_FALSE(isConflictPair("language", "zh", "language", "en"));
}

TEST_F(PromptContext, ListsTheHundredNewestTurnsOfTheSession) {
  for (int i = 0; i < 150; ++i) Put("L1", "turn " + std::to_string(i));
  const std::string text = Text(ctx_);
  EXPECT_TRUE(HasPrefix(text, "【当前会话】\nturn 149\nturn 148\n"));
  // Of turns 0 to 149 the newest hundred are 149 down to 50, so turn 50 is the last line before
  // the next heading.
  EXPECT_TRUE(Contains(text, "\nturn 50\n\n【用户偏好】"));
  EXPECT_FALSE(Contains(text, "\nturn 49\n"));
}

}  // namespace
}  // namespace tovarin::memory
