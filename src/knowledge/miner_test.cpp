/*
 * Exercises the miner at its thresholds: which messages become snippets, what scrubbing replaces,
 * which sentences survive slicing, and how ids and listing behave. Inputs are built from repeated
 * letters so that their length in code points can be read off the code. Each test makes its own
 * miners, which matters because ids continue across calls on one miner.
 */
#include "knowledge/miner.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::knowledge {
namespace {

std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

chat::Message Msg(std::string role, std::string content, std::string id = "m") {
  chat::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Starts from the current features and overrides the one switch the miner reads, so results do not
// depend on how that switch is set.
edition::Features Switches(bool mine_user) {
  edition::Features f = edition::GetFeatures();
  f.MineUserMessages = mine_user;
  return f;
}

TEST(Miner, WhichMessagesBecomeSnippets) {
  struct Case {
    std::string name;
    chat::Message msg;
    bool mine_user;
    std::string type;  // "" : skipped
    double confidence;
  };
  // Three cue characters and 60 letters make 63 code points, above the minimum of 60.
  const std::string self = "我负责" + Rep("x", 60);
  // "step " is five characters, so 54 letters give 59, just too short, and 55 give exactly 60. The
  // user row with "step " shows that a procedure cue does not admit a user message.
  const Case cases[] = {
      {"system never", Msg("system", "step " + Rep("a", 80)), true, "", 0},
      {"tool never", Msg("tool", "step " + Rep("a", 80)), true, "", 0},
      {"59 after scrubbing", Msg("assistant", "step " + Rep("a", 54)), true, "", 0},
      {"60 with a cue", Msg("assistant", "step " + Rep("a", 55)), true, "procedure", 0.7},
      {"fact cue", Msg("assistant", "等于" + Rep("a", 70)), true, "fact", 0.6},
      {"no cue however long", Msg("assistant", Rep("x", 300)), true, "", 0},
      {"user self-statement", Msg("user", self), true, "fact", 0.6},
      {"user self-statement, switch off", Msg("user", self), false, "", 0},
      {"user without a cue", Msg("user", "step " + Rep("x", 80)), true, "", 0},
      // 11 digits become the 10 characters of the marker: 60 -> 59.
      {"mobile pushes it under 60", Msg("assistant", "step " + Rep("a", 43) + " 13812345678"), true, "", 0},
  };
  for (const auto& c : cases) {
    Miner miner(Switches(c.mine_user));
    auto got = miner.MineConversation(Context(), {c.msg}, "s-1");
    // The result must hold a value before it is dereferenced below.
    ASSERT_TRUE(got) << c.name;
    if (c.type.empty()) {
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    // Stops the test here on a wrong count, since front() on an empty vector is undefined.
    ASSERT_EQ(got->size(), 1u) << c.name;
    const auto& k = got->front();
    EXPECT_EQ(k.knowledge_type, c.type) << c.name;
    EXPECT_DOUBLE_EQ(k.confidence, c.confidence) << c.name;
    EXPECT_EQ(k.source_role, c.msg.role) << c.name;
    EXPECT_EQ(k.session_id, "s-1") << c.name;
    EXPECT_EQ(k.message_id, "m") << c.name;
    EXPECT_FALSE(k.created_at.IsZero()) << c.name;
  }
}

TEST(Miner, ScrubsCredentialsAndPersonalData) {
  // The key keeps its spelling while the separator becomes ": ", as in "Password = abc". Chinese
  // characters are not word characters for the ASCII \b, so numbers directly beside them still
  // match. "tokens" is left alone because the "s" denies the boundary after "token".
  const std::pair<std::string, std::string> cases[] = {
      {"api_key=abc123 and more", "api_key: [REDACTED] and more"},
      {"TOKEN: xyz", "TOKEN: [REDACTED]"},
      {"Password = abc", "Password: [REDACTED]"},
      {"key SK-abcdEFGH1234 end", "key [REDACTED] end"},
      {"id AKIDabcdefghij12 end", "id [REDACTED] end"},
      {"身份证110101199003071234号", "身份证[REDACTED]号"},
      {"手机13812345678", "手机[REDACTED]"},
      {"mail a.b+c@ex-ample.com now", "mail [REDACTED] now"},
      // No boundary, or not a mobile prefix: left alone.
      {"n 138123456789 12345678901", "n 138123456789 12345678901"},
      {"tokens: many", "tokens: many"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(scrubPII(in), want) << in;
}

TEST(Miner, ExtractiveSliceKeepsInformativeSentencesOrFallsBack) {
  const std::string long_a = Rep("A", 45);
  // 25 letters and ": v" make 28 code points, so this sentence is kept only for its colon.
  const std::string colon = Rep("B", 25) + ": v";
  // "short" is dropped for its length, as is the blank piece after the question mark. The kept
  // sentences are joined with "。" whatever separated them before, and none is added at the end.
  EXPECT_EQ(extractiveSlice(long_a + ". short!\n" + colon + "? "), long_a + "。" + colon);
  // Every sentence under 20: the whole trimmed text.
  const std::string shorts = "  " + Rep("abcdefgh. ", 8) + " ";
  // The fallback returns the text itself, so its original dots and inner spaces remain.
  EXPECT_EQ(extractiveSlice(shorts), TrimSpace(shorts));
  // Three of 25 without a cue: neither pass keeps any.
  const std::string three = Rep(Rep("x", 25) + ". ", 3);
  EXPECT_EQ(extractiveSlice(three), TrimSpace(three));
  // Second pass: 30 or more without a cue.
  EXPECT_EQ(extractiveSlice(Rep("y", 32) + "。" + Rep("z", 10)), Rep("y", 32));
  // ASCII and full-width separators both split, and the doubled mark leaves no empty entry.
  EXPECT_EQ(splitSentences("a.b！！c？\n"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Miner, IdsComeFromOneCounterAndTheStoreLists) {
  Miner miner(Switches(true));
  const auto msg = Msg("assistant", "step " + Rep("a", 60));
  // Two identical messages give two snippets with ids of their own; nothing is merged.
  EXPECT_EQ(miner.MineConversation(Context(), {msg, msg}, "s")->at(1).id, "mk-2");
  EXPECT_EQ(miner.MineConversation(Context(), {msg}, "s")->front().id, "mk-3");
  MinedKnowledge k;
  k.knowledge_type = "fact";
  ASSERT_TRUE(miner.Save(Context(), &k));
  // Three ids went to mined snippets, so the first saved record gets the fourth.
  EXPECT_EQ(k.id, "mk-4");
  EXPECT_FALSE(k.created_at.IsZero());
  // Adds 30 of each type, odd steps being facts. With the record above the store holds 61: 31
  // facts and 30 procedures.
  for (int i = 0; i < 60; ++i) {
    MinedKnowledge more;
    more.knowledge_type = i % 2 ? "fact" : "procedure";
    ASSERT_TRUE(miner.Save(Context(), &more));
  }
  // A limit of 0 falls back to 50, fewer than the 61 stored.
  EXPECT_EQ(miner.ListByType(Context(), "", 0)->size(), 50u);
  EXPECT_EQ(miner.ListByType(Context(), "fact", 100)->size(), 31u);
  EXPECT_EQ(miner.ListByType(Context(), "procedure", 5)->size(), 5u);
}

}  // namespace
}  // namespace tovarin::knowledge
