/*
 * Checks the caches behind prompt assembly and the hashes that key them. The stable-prefix tests
 * fill a small cache through Blocks and read its order back with Keys, while the key tests vary
 * one input at a time. The session search tests move a shared FakeClock by hand to cross expiry
 * times without waiting, and change lists after storing and after reading to show that the cache
 * keeps its own copies. The last test covers normalizeTopic, which explains why differently worded
 * messages can share one search entry.
 */
#include "chat/handler/prompt_caches.hpp"

#include <gtest/gtest.h>

#include "chat/handler/prompt_testing.hpp"

namespace tovarin::chat::handler {
namespace {

// Builds an entry with just the first block's text and the owner filled in. The owner matters to
// InvalidateByUser; the other tests leave the default.
std::shared_ptr<const CachedBlocks> Blocks(std::string b1, std::string user = "lite-admin") {
  auto e = std::make_shared<CachedBlocks>();
  e->Block1.content = std::move(b1);
  e->UserID = std::move(user);
  return e;
}

TEST(StablePrefixCache, EvictsLeastRecentlyUsed) {
  StablePrefixCache c(2);
  c.Set("A", Blocks("a"));
  c.Set("B", Blocks("b"));
  // This read changes the order from A, B to B, A, so storing C in a cache of two pushes out B
  // instead of A.
  ASSERT_NE(c.Get("A"), nullptr);
  c.Set("C", Blocks("c"));
  EXPECT_EQ(c.Get("B"), nullptr);
  // Keys runs from least to most recently used, and the failed lookup of B above adds nothing to
  // it.
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"A", "C"}));

  // Re-setting a key replaces its entry, keeps the count, makes it most recent.
  c.Set("A", Blocks("a2"));
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(c.Get("A")->Block1.content, "a2");

  c.Set("", Blocks("x"));
  c.Set("D", nullptr);
  EXPECT_EQ(c.Size(), 2u);
}

TEST(StablePrefixCache, InvalidateByUserAndClear) {
  StablePrefixCache c(8);
  c.Set("A", Blocks("a", "u1"));
  c.Set("B", Blocks("b", "u2"));
  c.Set("C", Blocks("c", "u1"));
  // An empty user matches no entry instead of every entry, so all three stay.
  c.InvalidateByUser("");
  EXPECT_EQ(c.Size(), 3u);
  c.InvalidateByUser("u1");
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"B"}));
  c.Clear();
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_TRUE(c.Keys().empty());
}

TEST(StablePrefixKey, IgnoresToolOrderButNotOtherInputs) {
  std::string k = computeStablePrefixKey("m", "acc", "p", {"b", "a"});
  EXPECT_EQ(k, computeStablePrefixKey("m", "acc", "p", {"a", "b"}));
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(k.size(), 64u);
  EXPECT_NE(k, computeStablePrefixKey("m2", "acc", "p", {"a", "b"}));
  EXPECT_NE(k, computeStablePrefixKey("m", "acc2", "p", {"a", "b"}));
  EXPECT_NE(k, computeStablePrefixKey("m", "acc", "p2", {"a", "b"}));

  EXPECT_EQ(computePersonaHash(""), "");
  EXPECT_EQ(computePersonaHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A missing third block and a present but empty one add the same text, so the hash must also
  // reflect whether the block is there.
  fc::FCMessage b1, b2, empty;
  b1.content = "one";
  b2.content = "two";
  EXPECT_NE(computeStableContentHash(b1, b2, std::nullopt), computeStableContentHash(b1, b2, empty));
}

TEST(SessionSearchCache, LifetimesOnTheSteadyClock) {
  auto clock = std::make_shared<FakeClock>();
  SessionSearchCache c(clock);
  SessionSearchResults results = {testing::Related("s1", 0.9, "sum")};
  c.Set("u", "travel plans Tokyo", results);
  // The first store is found at 4 minutes and gone at 4 + 2 = 6. The lookup in between does not
  // renew it, or it would still be found.
  clock->Advance(std::chrono::minutes(4));
  EXPECT_TRUE(c.Get("u", "travel plans Tokyo").has_value());
  clock->Advance(std::chrono::minutes(2));
  EXPECT_FALSE(c.Get("u", "travel plans Tokyo").has_value());
  EXPECT_EQ(c.Size(), 0u);  // the stale entry went with the lookup

  // A store under a key still held lives an hour.
  c.Set("u", "budget report", results);
  // The second store is what earns the hour: after a single store the entry would be gone well
  // before minute 59. At 59 + 2 = 61 minutes it has expired as well.
  c.Set("u", "budget report", results);
  clock->Advance(std::chrono::minutes(59));
  EXPECT_TRUE(c.Get("u", "budget report").has_value());
  clock->Advance(std::chrono::minutes(2));
  EXPECT_FALSE(c.Get("u", "budget report").has_value());
}

TEST(SessionSearchCache, KeysByTopicAndUser) {
  SessionSearchCache c;
  c.Set("u", "的 alpha beta gamma", {testing::Related("s1", 0.5, "x")});
  // Same topic words, other order and other stop words: the same entry.
  EXPECT_TRUE(c.Get("u", "gamma, beta 了 alpha").has_value());
  EXPECT_FALSE(c.Get("v", "alpha beta gamma").has_value());
  // Stop words only: never stored, never found.
  c.Set("u", "我 你 的", {});
  EXPECT_FALSE(c.Get("u", "我 你 的").has_value());
  EXPECT_EQ(c.Size(), 1u);
  // An empty stored list is a hit with an empty list.
  c.Set("u", "empty topic here", {});
  // Callers have to test has_value, not emptiness, to tell a hit from a miss.
  auto hit = c.Get("u", "empty topic here");
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->empty());
  // A missing cache.
  EXPECT_FALSE(SessionSearchCacheGet(nullptr, "u", "alpha beta gamma").has_value());
  SessionSearchCacheSet(nullptr, "u", "alpha beta gamma", {});
}

TEST(SessionSearchCache, KeepsAtMost128KeysAndCopiesInAndOut) {
  SessionSearchCache c;
  // Topics 0 to 128 make 129 keys for 128 places, so the oldest, topic0, goes and topic1 is the
  // oldest one left.
  for (int i = 0; i < 129; ++i) c.Set("u", "topic" + std::to_string(i), {});
  EXPECT_EQ(c.Size(), 128u);
  EXPECT_FALSE(c.Get("u", "topic0").has_value());
  EXPECT_TRUE(c.Get("u", "topic1").has_value());

  SessionSearchResults in = {testing::Related("s1", 0.5, "orig"), nullptr};
  c.Set("u", "copy check", in);
  // The caller still shares this object with the list it passed in, so a cache that stored the
  // pointers would now show the new text. The null element must survive the copying too.
  in[0]->Summary = "changed after store";
  auto out = c.Get("u", "copy check");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]->Summary, "orig");
  EXPECT_EQ((*out)[1], nullptr);
  (*out)[0]->Summary = "changed the copy";
  out->clear();
  // A second lookup still gives the first text, so the earlier one handed out new objects and not
  // the stored ones.
  EXPECT_EQ((*c.Get("u", "copy check"))[0]->Summary, "orig");
}

TEST(NormalizeTopic, WordsSortedStopWordsDropped) {
  EXPECT_EQ(normalizeTopic(""), "");
  EXPECT_EQ(normalizeTopic("我 的 。 ，"), "");
  // The sixth word, f or g, leaves no trace: five words are enough to fix the result.
  EXPECT_EQ(normalizeTopic("a b c d e f"), normalizeTopic("e d c b a g"));
  // Full-width punctuation separates words just as spaces do.
  EXPECT_EQ(normalizeTopic("东京？旅行！计划"), normalizeTopic("计划，旅行。东京"));
  EXPECT_NE(normalizeTopic("alpha beta"), normalizeTopic("alpha gamma"));
  // The result is not the words themselves: "alpha beta" has ten characters, the result sixteen.
  EXPECT_EQ(normalizeTopic("alpha beta").size(), 16u);
  // Only the first 100 characters count.
  std::string long_msg(100, 'x');
  // The run of x fills all 100 characters, so " tail" starts just past the cut.
  EXPECT_EQ(normalizeTopic(long_msg + " tail"), normalizeTopic(long_msg));
}

}  // namespace
}  // namespace tovarin::chat::handler
