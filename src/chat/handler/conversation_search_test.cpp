/*
 * Checks the snippet builder, the title lookup and both search routes. The first two tests call
 * makeSnippet and toSearchResults directly. The others fill conversations and messages through the
 * fixture, send GET requests and compare the "data" part of the JSON answer. Two of these tests
 * end by dropping or renaming tables to force failures, so any new step that needs a working
 * search belongs before those statements.
 */
#include "chat/handler/conversation_search.hpp"

#include <gtest/gtest.h>

#include "chat/handler/conversation_route_fixture.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {
namespace {

using testing::ConversationRoutes;

constexpr const char* kSearch = "/api/v1/chat/conversations/search?q=";

// std::string(n, c) repeats a single byte, so a text of multi-byte characters has to be built from
// whole strings.
std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MakeSnippet, WindowsAroundTheMatch) {
  const std::string a300(300, 'a');
  struct Case {
    std::string name, content, query, want;
  };
  // Two cases mirror each other. A match at byte 10 has less than 50 bytes before it, so the
  // snippet starts at the text's own start without "..."; its end, 13 + 50 = 63, lies inside the
  // 300 bytes and gets one. A match at 200 of 230 starts its window at 150 and gets the dots in
  // front, while the 27 bytes behind it fit.
  const std::vector<Case> cases = {
      {"short, no match: whole", std::string(80, 'x'), "zzz", std::string(80, 'x')},
      {"long, no match: first 100 bytes", a300, "zzz", std::string(100, 'a') + "..."},
      {"match at 10", std::string(10, 'a') + "KEY" + std::string(287, 'b'), "key",
       std::string(10, 'a') + "KEY" + std::string(50, 'b') + "..."},
      {"match at 200 of 230", std::string(200, 'a') + "key" + std::string(27, 'b'), "KEY",
       "..." + std::string(50, 'a') + "key" + std::string(27, 'b')},
      // Lower-casing shortens İ (two bytes) to i (one): the match still maps
      // to its place in the text.
      {"length-changing case", std::string(60, 'a') + "İSTANBUL" + std::string(60, 'b'), "istanbul",
       "..." + std::string(50, 'a') + "İSTANBUL" + std::string(50, 'b') + "..."},
      {"match before a longer lowered text", "İİİİ key", "KEY", "İİİİ key"},
      // 40 three-byte characters on each side: the 50-byte window ends
      // inside a character and shrinks to 16 whole ones.
      {"multi-byte around", Rep("中", 40) + "key" + Rep("文", 40), "key", "..." + Rep("中", 16) + "key" + Rep("文", 16) + "..."},
      {"multi-byte, no match", Rep("中", 40), "zzz", Rep("中", 33) + "..."},
  };
  for (const auto& k : cases) {
    // With radius 50 the limit without a match is 100 bytes. Forty three-byte characters make 120
    // bytes; a cut at 100 would split the 34th, so 33 characters (99 bytes) remain.
    const std::string got = makeSnippet(k.content, k.query, 50);
    EXPECT_EQ(got, k.want) << k.name;
    EXPECT_TRUE(ValidUTF8(got)) << k.name;
  }
}

// Needs no database: the lambda takes the place of the title query and counts its calls by
// conversation id.
TEST(SearchTitles, EachConversationsTitleIsReadOncePerRequest) {
  std::vector<ConversationMessageRow> rows;
  // The ids alternate on purpose. The fourth row returns to "a" after "gone", so comparing with
  // the previous row alone would read that title twice.
  for (const std::string conv : {"a", "a", "gone", "a", "gone"}) rows.push_back({.session_id = conv, .content = "x"});
  std::map<std::string, int> reads;
  auto out = toSearchResults(rows, "x", [&](const std::string& id) -> std::optional<std::string> {
    ++reads[id];
    if (id == "gone") return std::nullopt;
    return "Title " + id;
  });
  EXPECT_EQ(reads["a"], 1);
  EXPECT_EQ(reads["gone"], 2);  // no row: asked again at its next hit
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].session_title, "Title a");
  EXPECT_EQ(out[4].session_title, "");
}

// Seeds conversations around one caller: user u-1 of tenant "default" with account acc-1.
// "unowned" has a null account and "blank" an empty one, and both still count as the caller's. The
// three "other-" rows differ from "mine" in exactly one of account, user and tenant, so a hit
// there points at the condition that failed.
class ConversationSearch : public ConversationRoutes {
 protected:
  void SetUp() override {
    ConversationRoutes::SetUp();
    AddConversation("mine", "acc-1", "default", "u-1", "2026-01-01 10:00:00+08:00", "Mine");
    AddConversation("unowned", std::nullopt, "default", "u-1", "2026-01-01 10:00:00+08:00", "Unowned");
    AddConversation("blank", "", "default", "u-1", "2026-01-01 10:00:00+08:00", "Blank");
    AddConversation("other-acc", "acc-2", "default", "u-1");
    AddConversation("other-user", "acc-1", "default", "u-2");
    AddConversation("other-tenant", "acc-1", "t-2", "u-1");
  }
  // q goes into the URL as it is, so callers pass it percent-encoded. An empty token means the
  // fixture's default caller. The status check is an EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  Json Search(const std::string& q, const std::string& token = "") {
    auto a = Call("GET", kSearch + q, token.empty() ? Token() : token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON()["data"];
  }
  // Sorted, so that these comparisons are about which messages were found; tests of the ranking
  // look at data["items"] themselves.
  static std::vector<std::string> MessageIds(const Json& data) {
    std::vector<std::string> out;
    for (const auto& it : data["items"]) out.push_back(it["message_id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ConversationSearch, OnlyTheCallersOwnConversationsAreSearched) {
  int n = 0;
  // The messages share one text and are a second apart in list order. "blank" is third and gets
  // 10:00:02, which makes it the newest of the three the caller may see and therefore the first
  // item.
  for (const std::string conv : {"mine", "unowned", "blank", "other-acc", "other-user", "other-tenant"}) {
    AddMessage(conv, "m-" + conv, "we talked about Migration plans", fmt::format("2026-01-02 10:00:0{}+08:00", n++),
               conv == "other-tenant" ? "t-2" : "default");
  }
  const Json d = Search("migration");
  EXPECT_EQ(d["engine"], "fts5");
  EXPECT_EQ(d["q"], "migration");
  EXPECT_EQ(MessageIds(d), (std::vector<std::string>{"m-blank", "m-mine", "m-unowned"}));
  EXPECT_EQ(d["total"], 3);
  // Equal ranks: newest first; keys in order; the conversation's title.
  EXPECT_EQ(d["items"][0].dump(),
            R"({"session_id":"blank","session_title":"Blank","message_id":"m-blank",)"
            R"("snippet":"we talked about Migration plans","role":"user","created_at":"2026-01-02T10:00:02+08:00"})");
  // Without an account every account's conversations of the user are searched.
  EXPECT_EQ(MessageIds(Search("migration", Token("u-1", "default", ""))),
            (std::vector<std::string>{"m-blank", "m-mine", "m-other-acc", "m-unowned"}));
}

TEST_F(ConversationSearch, TheFullTextExpressionDecidesAndOnlyItsFailureFallsBack) {
  AddMessage("mine", "m1", "she said \"hello there", "2026-01-02 10:00:00+08:00");
  AddMessage("mine", "m2", "我们今天讨论数据库迁移", "2026-01-02 10:00:01+08:00");
  AddMessage("mine", "m3", "migrated the tables", "2026-01-02 10:00:02+08:00");
  AddMessage("mine", "m4", "the migration ran", "2026-01-02 10:00:03+08:00");
  AddMessage("mine", "m5", "a.b or c-d", "2026-01-02 10:00:04+08:00");
  struct Case {
    std::string q, engine;
    std::vector<std::string> ids;
  };
  // The engine shows which statement answered. "%22hello" decodes to a lone quote and hello, which
  // LIKE finds literally in m1. The Chinese query does occur inside m2, so LIKE would have found
  // it; the expected empty list proves that an empty full-text result is kept. In the last case
  // the plus signs decode to spaces.
  for (const Case& k : std::vector<Case>{
           {"%22hello", "like", {"m1"}},                      // unbalanced quote: not an expression
           {"%E6%95%B0%E6%8D%AE%E5%BA%93", "fts5", {}},       // a word inside a longer Chinese run
           {"migr*", "fts5", {"m3", "m4"}},                   // prefix
           {"%22the+migration%22", "fts5", {"m4"}},           // phrase
           {"a.b", "like", {"m5"}},                           // punctuation outside quotes
           {"nothing", "fts5", {}},                           // an empty full-text answer stays
           {"++MIGRATED+", "fts5", {"m3"}},                   // trimmed, case-folded
       }) {
    SCOPED_TRACE(k.q);
    const Json d = Search(k.q);
    EXPECT_EQ(d["engine"], k.engine);
    EXPECT_EQ(MessageIds(d), k.ids);
    EXPECT_EQ(d["total"], k.ids.size());
  }
  // The better match comes first, however old.
  AddMessage("mine", "m6", "tables tables tables", "2026-01-01 09:00:00+08:00");
  // m6 holds the word three times and is older; m3 holds it once and is newer. Ordering by time
  // would put m3 first, so this order can come from the rank alone.
  const Json ranked = Search("tables");
  ASSERT_EQ(ranked["items"].size(), 2u);
  EXPECT_EQ(ranked["items"][0]["message_id"], "m6");
  EXPECT_EQ(ranked["items"][1]["message_id"], "m3");
  // Both engines failing is an empty answer, not an error.
  ASSERT_TRUE(db->Exec(Context(), "DROP TABLE conversations_fts"));
  EXPECT_EQ(Search("migration")["engine"], "like");
  // The full-text table is already gone, so renaming the messages table takes away what the LIKE
  // scan reads as well, and both statements fail.
  ASSERT_TRUE(db->Exec(Context(), "ALTER TABLE chat.messages RENAME TO messages_away"));
  const Json none = Search("migration");
  EXPECT_EQ(none, (Json{{"items", Json::array()}, {"total", 0}, {"q", "migration"}, {"engine", "none"}}));
  // One record for the whole test: the search just before, which LIKE could still answer, must not
  // have logged this.
  EXPECT_EQ(capture->Find({"search messages failed, returning empty"}).size(), 1u);
}

TEST_F(ConversationSearch, AtMostFiftyHitsWithSnippets) {
  const std::string tail(200, 'z');
  // 60 matching messages, ten above the cap of 50.
  for (int i = 0; i < 60; ++i) {
    AddMessage("mine", fmt::format("m{:02d}", i), "needle." + tail, fmt::format("2026-01-02 10:00:{:02d}+08:00", i));
  }
  for (const std::string q : {"needle", "needle.zz"}) {  // the second goes the LIKE way
    const Json d = Search(q);
    EXPECT_EQ(d["items"].size(), 50u) << q;
    // total is the number of items returned, not of matches, so it reads 50 and not 60.
    EXPECT_EQ(d["total"], 50);
  }
  const Json d = Search("needle");
  // The match ends at byte 6 and the window at 56: the full stop and 49 of the 200 z's.
  EXPECT_EQ(d["items"][0]["snippet"], "needle." + std::string(49, 'z') + "...");
  EXPECT_EQ(d["items"][0]["session_title"], "Mine");
}

TEST_F(ConversationSearch, InOneConversationOldestFirstUpToTheLimit) {
  // Odd numbers from 1 to 203 carry "Hello World", which makes 102 messages. Number 3 is one of
  // them and belongs to tenant t-2.
  for (int i = 0; i < 205; ++i) {
    AddMessage("unowned", fmt::format("m{:03d}", i), i % 2 ? "Hello World" : "plain",
               fmt::format("2026-01-02 10:{:02d}:{:02d}+08:00", i / 60, i % 60), i == 3 ? "t-2" : "default");
  }
  const std::string base = "/api/v1/chat/conversations/unowned/messages/search?q=";
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // "%25" decodes to "%", a LIKE wildcard, so it matches all 205 messages and the count shows the
  // limit at work: 50 when the limit is absent, zero or not a number, otherwise the number given.
  // "hello" must give 102; filtering messages by tenant would lose number 3 and give 101.
  for (const Case& k : std::vector<Case>{{"%25", 50, "m000"},
                                         {"%25&limit=0", 50, "m000"},
                                         {"%25&limit=1x", 50, "m000"},
                                         {"%25&limit=200", 200, "m000"},
                                         {"%25&limit=3", 3, "m000"},
                                         {"hello&limit=200", 102, "m001"},  // any tenant's messages
                                         {"WORLD&limit=2", 2, "m001"}}) {
    SCOPED_TRACE(k.query);
    auto a = Call("GET", base + k.query, Token());
    ASSERT_EQ(a.status, 200) << a.body;
    const Json d = a.JSON()["data"];
    ASSERT_EQ(d["items"].size(), k.count);
    EXPECT_EQ(d["total"], k.count);
    EXPECT_EQ(d["items"][0]["id"], k.first);
  }
  // 102 messages match, yet total is 1: here too it counts the returned items. Comparing the
  // dumped text also fixes the order of the keys.
  const Json one = Call("GET", base + "hello&limit=1", Token()).JSON()["data"];
  EXPECT_EQ(one.dump(), R"({"items":[{"id":"m001","session_id":"unowned","role":"user","content":"Hello World",)"
                        R"("created_at":"2026-01-02T10:00:01+08:00"}],"total":1,"q":"hello"})");

  // A conversation of another tenant or account gets the same answer as one that does not exist,
  // so the caller cannot tell that it is there.
  for (const std::string conv : {"other-tenant", "other-acc", "missing"}) {
    auto a = Call("GET", "/api/v1/chat/conversations/" + conv + "/messages/search?q=x", Token());
    EXPECT_EQ(a.status, 404) << conv;
    EXPECT_EQ(a.JSON()["code"], 40400);
    EXPECT_EQ(a.JSON()["message"], "会话不存在");
  }
  // A blank q is refused on both routes.
  for (const std::string& target : {base + "+%20+", std::string(kSearch) + "%09"}) {
    // The first target decodes to three spaces and the second to a tab, so nothing is left of q
    // after trimming.
    auto a = Call("GET", target, Token());
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.JSON()["code"], 40001);
    EXPECT_EQ(a.JSON()["message"], "缺少搜索关键词 q");
  }
  // A failed scope check is a 500; the search's own failure an empty answer.
  ASSERT_TRUE(db->Exec(Context(), "ALTER TABLE chat.messages RENAME TO messages_away"));
  // The sessions table is still in place, so the ownership check passes and the message query
  // alone fails. The sessions table must be renamed after this call, or the 500 below would hide
  // this case.
  auto empty = Call("GET", base + "hello", Token());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.JSON()["data"]["items"], Json::array());
  ASSERT_TRUE(db->Exec(Context(), "ALTER TABLE chat.sessions RENAME TO sessions_away"));
  auto failed = Call("GET", base + "hello", Token());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["message"], "校验会话归属失败");
}

}  // namespace
}  // namespace tovarin::chat::handler
