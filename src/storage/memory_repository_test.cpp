/*
 * Runs the memory repository, its embedding store and the snapshot service against the database of
 * the shared fixture. One fixture joins repository and embedding store over a single handle and a
 * single log capture; its tests mostly write through the repository and read back through its
 * paged listing, its keyword search or plain SQL. Rows with chosen creation or update times are
 * inserted or patched by SQL instead. The keyword search is also held against a plain LIKE
 * statement built in the test, so a change to its ranking or to its split scan must keep that
 * order. Tests that close the handle do so as their last use of a working database.
 */
#include "storage/memory_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/memory_snapshot.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

// The outcome of a call as a Status, whatever it returns.
template <class T>
Status Outcome(const Result<T>& r) {
  // The value is dropped and the error kept, so that listing, counting and searching fit the same
  // table of Status calls as updating and deleting.
  if (!r) return Fail(r.error());
  return Ok();
}

// A call of tenant t1 (and optionally an account), as the token check makes it.
Context Call(const std::string& account = "", const std::string& tenant = "t1") {
  // The caller is always u1, while the user whose memories are wanted is passed to the repository
  // separately. The tenant is the last parameter, so another tenant needs the account spelled out
  // too, as in Call("", "t2").
  return middleware::WithIdentity(Context(), "u1", tenant, "user", "jti", account);
}

// Several tests read whole tables (a count of 0, the first row by account), so they rely on
// starting without rows left by another test.
class Memories : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because both repositories below are built on db_.
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    // Both repositories write into the same capture, which lets a test look for the line logged
    // when the vectors of a result list could not be read.
    repo_ = NewMemoryRepository(db_, logging::NewCaptureLogger(capture_));
    embeddings_ = NewMemoryEmbeddingRepository(db_, logging::NewCaptureLogger(capture_));
    repo_->SetEmbeddingRepo(embeddings_);
  }

  // The record carries no tenant or account, so both come from the context; that is how a test
  // places a memory with another tenant or account. The expectation does not stop the test: after
  // a failed save the caller gets an empty Memory. The error text is evaluated only when the
  // expectation fails, so error() is not asked of a good result.
  Memory Save(const Context& ctx, const std::string& content, double importance = 0.5, const std::string& user = "u1",
              const std::string& layer = "L2") {
    Memory m;
    m.user_id = user;
    m.layer = layer;
    m.content = content;
    m.importance = importance;
    auto saved = repo_->Save(ctx, &m);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : Memory{};
  }

  // Keeps the order of the result, so a caller can compare a ranking and not just a set. A failed
  // call also gives an empty list, but the expectation has then marked the test as failed, so it
  // cannot pass for "nothing found".
  std::vector<std::string> Contents(const Result<std::vector<Memory>>& found) {
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> out;
    if (found) {
      for (const auto& m : *found) out.push_back(m.content);
    }
    return out;
  }

  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<MemoryRepository> repo_;
  std::shared_ptr<MemoryEmbeddingRepository> embeddings_;
};

TEST_F(Memories, WithoutATenantReadsAndChangesByIdAreRefusedBeforeAnyStatement) {
  // Over a closed handle: any statement that ran would fail with "database
  // is closed", so each refusal text shows that nothing ran.
  auto closed = NewMemoryRepository(db_, logging::Logger());
  ASSERT_TRUE(db_->Close());
  // User and account are set and the tenant alone is empty, which shows that neither of the other
  // two can stand in for it.
  const Context no_tenant = middleware::WithIdentity(Context(), "u1", "", "user", "j", "a1");
  struct Case {
    const char* op;
    std::function<Status()> call;
    const char* refusal;
  };
  // Save and the two sidecar updates are absent because they may run without a tenant; the next
  // test covers them. The lambdas hold references to locals, so the table must not outlive this
  // test body.
  const std::vector<Case> cases = {
      {"Query", [&] { return Outcome(closed->Query(no_tenant, "u1", "", "", 10, 0)); },
       "memory_repo.Query: tenant_id 为空（未通过认证中间件注入），拒绝查询以防跨租户泄露"},
      {"Update", [&] { return closed->Update(no_tenant, "m1", "c", 0.5, std::nullopt); },
       "memory_repo.Update: tenant_id 为空，拒绝更新以防跨租户越权"},
      {"IncrementAccess", [&] { return closed->IncrementAccess(no_tenant, "m1"); },
       "memory_repo.IncrementAccess: tenant_id 为空，拒绝操作以防跨租户越权"},
      {"Delete", [&] { return closed->Delete(no_tenant, "m1"); },
       "memory_repo.Delete: tenant_id 为空，拒绝删除以防跨租户越权"},
      {"CountByLayer", [&] { return Outcome(closed->CountByLayer(no_tenant, "u1")); },
       "memory_repo.CountByLayer: tenant_id 为空，拒绝查询以防跨租户泄露"},
      {"SearchFTS", [&] { return Outcome(closed->SearchFTS(no_tenant, "u1", "猫", 10)); },
       "memory_repo.SearchFTS: tenant_id 为空（未通过认证中间件注入），拒绝查询以防跨租户泄露"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().message(), c.refusal) << c.op;
  }
}

TEST_F(Memories, BackgroundWritesRunWithoutATenant) {
  // A default context has no tenant, so the t1 stored with the row can only come from the record.
  // The listing further down needs Call(), because reads are refused without a tenant.
  const Context background;
  Memory m;
  m.tenant_id = "t1";
  m.user_id = "u1";
  m.session_id = "s1";
  m.layer = "L3";
  m.content = "用户在周末学习吉他";
  auto saved = repo_->Save(background, &m);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(m.id, saved->id);  // written back into the caller's record
  EXPECT_EQ(saved->account_id, "");
  EXPECT_FALSE(saved->created_at.IsZero());

  ASSERT_TRUE(repo_->UpdateSidecar(background, saved->id, "吉他", {"吉他"}, {"学习"}));
  // The copy carries the id that Save wrote back into m. It is cleared so that the second Save
  // makes a new id instead of inserting the same one again.
  Memory other = m;
  other.id.clear();
  other.layer = "L2";  // not history: the session-wide update leaves it
  ASSERT_TRUE(repo_->Save(background, &other));
  // This replaces the whole sidecar written by id just before: the empty action list clears "学习"
  // and does not leave it standing. The call after it matches no row and still succeeds, unlike
  // the update by id, which reports a missing record.
  ASSERT_TRUE(repo_->UpdateSidecarBySession(background, "u1", "s1", "音乐", {"乐器"}, {}));
  ASSERT_TRUE(repo_->UpdateSidecarBySession(background, "u1", "no-such-session", "x", {}, {}));

  auto rows = repo_->Query(Call(), "u1", "", "s1", 10, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    if (r.layer == "L3") {
      EXPECT_EQ(r.topic, "音乐");
      EXPECT_EQ(r.entities, std::vector<std::string>{"乐器"});
      EXPECT_TRUE(r.actions.empty());
    } else {
      EXPECT_EQ(r.topic, "");
    }
  }
  // An empty id is refused with its own text, apart from the record-not-found error that an
  // unknown id gets below.
  auto empty_id = repo_->UpdateSidecar(background, "", "t", {}, {});
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error().message(), "memory_repo.UpdateSidecar: memory_id 为空");
  auto missing = repo_->UpdateSidecar(Call(), "nope", "t", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
}

TEST_F(Memories, SearchTermsFromAQuery) {
  std::vector<std::string> twenty;
  std::string twenty_words;
  for (int i = 0; i < 20; ++i) {
    // The query spells the words with a capital W and the expected terms with a small one, so this
    // case checks lower-casing along with the cap: w0 to w15 stay and w16 to w19 are dropped.
    twenty.push_back("w" + std::to_string(i));
    twenty_words += "W" + std::to_string(i) + " ";
  }
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  // Pairs do not reach across a break: in "「引号」里的话" the bracket ends the first run, so there is no
  // pair "号里". "Hello,世界!" has no white space and still gives two terms, since the change of
  // script cuts it and trimming removes the comma and the mark. The last case has 18 characters
  // and so 17 pairs, of which "庚辛" is the one beyond the cap.
  const std::vector<Case> cases = {
      {"你好世界", {"你好", "好世", "世界"}},
      {"Hello,世界!", {"hello", "世界"}},
      {"猫", {"猫"}},
      {"a A a", {"a"}},
      {"   \t\n", {}},
      {"，。！？ ,.;: 「」", {}},
      {"「引号」里的话", {"引号", "里的", "的话"}},
      {"\"GPU\" (显卡)驱动", {"gpu", "显卡", "驱动"}},
      {"abc猫def", {"abc", "猫", "def"}},
      {"e-mail's", {"e-mail's"}},  // punctuation inside a term stays
      {"ひらがな 한국어", {"ひら", "らが", "がな", "한국", "국어"}},
      {twenty_words, std::vector<std::string>(twenty.begin(), twenty.begin() + 16)},
      // The cap holds inside a CJK run too.
      {"一二三四五六七八九十甲乙丙丁戊己庚辛",
       {"一二", "二三", "三四", "四五", "五六", "六七", "七八", "八九", "九十", "十甲", "甲乙", "乙丙", "丙丁", "丁戊",
        "戊己", "己庚"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SqliteFTSWords(c.query), c.terms) << c.query;

  struct Rune {
    char32_t r;
    bool cjk;
  };
  // The ten true cases are both ends of the five ranges. 0x303F, 0x3100, 0xA000 and 0xD7B0 each
  // lie one step outside a range, so a bound that is off by one shows here.
  for (const auto& [r, cjk] : std::vector<Rune>{{0x4E00, true},
                                                {0x9FFF, true},
                                                {0x3400, true},
                                                {0x4DBF, true},
                                                {0xF900, true},
                                                {0xFAFF, true},
                                                {0x3040, true},
                                                {0x30FF, true},
                                                {0xAC00, true},
                                                {0xD7AF, true},
                                                {0x303F, false},
                                                {0x3100, false},
                                                {0xA000, false},
                                                {0xD7B0, false},
                                                {'a', false},
                                                {0xFF01, false}}) {
    EXPECT_EQ(IsCJKRune(r), cjk) << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_TRUE(SplitCJKRuns("").empty());
  EXPECT_EQ(SplitCJKRuns("ab猫狗cd鱼"), (std::vector<std::string>{"ab", "猫狗", "cd", "鱼"}));
}

TEST_F(Memories, SearchRanksByMatchesThenImportanceThenRecency) {
  const Context ctx = Call();
  // "tea" and "green" in the content and "tea" in the topic: 3 matches.
  auto rich = Save(ctx, "green tea every morning", 0.1);
  ASSERT_TRUE(repo_->UpdateSidecar(ctx, rich.id, "tea", {}, {}));
  Save(ctx, "tea is fine", 0.9);  // 1 match, most important
  auto older = Save(ctx, "tea again", 0.3);
  auto newer = Save(ctx, "more tea", 0.3);
  Save(ctx, "coffee only", 1.0);                       // no match
  Save(ctx, "tea for someone else", 1.0, "u2");        // another user
  Save(Call("", "t2"), "tea in another tenant", 1.0);  // another tenant
  // The two memories tie on matches and on importance, so the creation time decides between them.
  // Set to two hours and one hour ago, they have a definite order that does not hang on how
  // quickly the saves followed each other.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE memory.memories SET created_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-2)), older.id}));
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE memory.memories SET created_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-1)), newer.id}));

  // The limit 0 stands for the default of 10, so the four matching rows all fit. The first has 3
  // matches and wins in spite of importance 0.1; the others have 1 match each and follow by 0.9,
  // then 0.3 with the newer first.
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "Tea GREEN", 0)),
            (std::vector<std::string>{"green tea every morning", "tea is fine", "more tea", "tea again"}));
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "tea", 2)).size(), 2u);
  // The query holds nothing but white space and punctuation, so it yields no terms. The answer is
  // an empty success and not an error, nor the user's whole list.
  EXPECT_TRUE(Contents(repo_->SearchFTS(ctx, "u1", " ，。 ", 10)).empty());
}

// The search finds the same memories in the same order as one LIKE test per
// (term, column) pair, the statement it replaces, on random ASCII and CJK
// texts in every matched column: as one statement, and with its scan split
// by creation time (also rows without one, or with a number or a text that
// is no time in its place).
TEST_F(Memories, SearchMatchesOneLikePerTermAndColumn) {
  // The fixed seed repeats the same texts and queries on each run with the same standard library.
  // The distributions are not specified bit for bit, so another library may draw different ones;
  // no expectation below may depend on a particular word.
  std::mt19937 rng(9);
  std::vector<std::string> words;
  // Capitals exercise the case folding, while "_" and "%" are wildcards in LIKE. The reference
  // statement binds terms unescaped, so the search has to give them the same meaning: the term
  // "o_ka" also matches "oxka".
  const char* syllables[] = {"ka", "To", "mi", "RE", "su", "na", "o_", "x%"};
  // Just 41 different Han characters are drawn, so that short runs recur often enough for queries
  // to hit several rows.
  std::uniform_int_distribution<int> syl(0, 7), han(0x4E00, 0x4E00 + 40), importance(0, 1000);
  for (int i = 0; i < 60; ++i) {
    std::string w = std::string(syllables[syl(rng)]) + syllables[syl(rng)];
    words.push_back(w);
    std::string c;
    AppendRune(c, static_cast<char32_t>(han(rng)));
    AppendRune(c, static_cast<char32_t>(han(rng)));
    words.push_back(c);
  }
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  // A space follows words 0, 3, 6 and so on, and the rest are joined. phrase(6) reads "w0 w1w2w3
  // w4w5", which puts ASCII and CJK words side by side without a space and makes terms come out of
  // mixed pieces.
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[pick(rng)] + (i % 3 ? "" : " ");
    return s;
  };
  const Context ctx = Call();
  ASSERT_TRUE(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // A third of the rows tie on importance and creation time in small
    // groups of mixed layers, so that the order among equal keys (the order
    // of the scan) shows.
    const char* layers[] = {"L1", "L2", "L3"};
    for (int i = 0; i < 400; ++i) {
      const bool tied = i % 3 == 0;
      // Integer division gives the tied rows a shared second: i = 0, 3, ... 27 all get 1700000000
      // and i = 30 starts the next group. The offset of 1000 keeps the other rows clear of these
      // groups, whose last offset is 399 / 30 = 13.
      const Time at = Time::FromUnix(1700000000 + (tied ? i / 30 : 1000 + i));
      // Creation times out of the usual: none, a number, a text between
      // the times that is none.
      const Arg created = i % 23 == 0   ? Arg::Null()
                          : i % 29 == 0 ? Arg(int64_t{42})
                          : i % 31 == 0 ? Arg(std::get<std::string>(Arg(at).value()) + " (imported)")
                                        : Arg(at);
      // Among tied rows i / 3 counts 0, 1, 2, so neighbours fall into L1, L2, L3 in turn. Entities
      // are NULL at each fourth row and actions at each fifth, which checks that a NULL column
      // counts as no match and does not spoil the sum of the others.
      TOVARIN_TRY(tx.Exec(ctx,
                          "INSERT INTO memory.memories (id, tenant_id, user_id, account_id, memory_type, content, "
                          "importance_score, created_at, updated_at, topic, entities, actions) VALUES (?, 't1', "
                          "'u1', '', ?, ?, ?, ?, ?, ?, ?, ?)",
                          {"m" + std::to_string(i), layers[(i / 3) % 3], phrase(6),
                           tied ? 0.5 : importance(rng) / 1000.0, created, at, phrase(1),
                           i % 4 ? Arg(phrase(2)) : Arg::Null(), i % 5 ? Arg(phrase(1)) : Arg::Null()}));
    }
    return Ok();
  }));
  // The statement the search replaces.
  auto by_like = [&](const std::string& query, int64_t limit) {
    // The query must yield at least one term, since an empty condition would leave "AND ()" in the
    // statement. The terms come from the same splitter as the search uses, so a mistake in
    // splitting would not show here; the term table above covers that.
    std::string any, score;
    Args patterns;
    for (const auto& term : SqliteFTSWords(query)) {
      for (const char* column : {"content", "topic", "entities", "actions"}) {
        any += std::string(any.empty() ? "" : " OR ") + "LOWER(COALESCE(" + column + ", '')) LIKE ?";
        score += std::string(score.empty() ? "" : " + ") + "CASE WHEN LOWER(COALESCE(" + column +
                 ", '')) LIKE ? THEN 1 ELSE 0 END";
        patterns.emplace_back("%" + term + "%");
      }
    }
    // The order follows the placeholders: tenant and user, the patterns for the condition, the
    // same patterns again for the score, then the limit. Two terms over four columns make 2 + 8 +
    // 8 + 1 = 19 arguments.
    Args args{"t1", "u1"};
    args.insert(args.end(), patterns.begin(), patterns.end());
    args.insert(args.end(), patterns.begin(), patterns.end());
    args.emplace_back(limit);
    const auto rows = db_->Query(ctx,
                                 "SELECT id FROM memory.memories WHERE tenant_id = ? AND user_id = ? AND (" + any +
                                     ") ORDER BY (" + score + ") DESC, importance_score DESC, created_at DESC LIMIT ?",
                                 args);
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.Text("id"));
    }
    return ids;
  };
  // A split scan needs more than one read connection to spread over; with a single one the second
  // pass below might repeat the first without testing the split.
  ASSERT_GE(db_->ReadConnections(), 2u);
  // With 400 rows the default of 20000 keeps the search to one statement, and a threshold of 1
  // makes it split.
  for (const int64_t split_from : {MemoryRepository::kSearchSplitRows, int64_t{1}}) {
    SCOPED_TRACE(split_from);
    repo_->SetSearchSplitRows(split_from);
    for (int round = 0; round < 40; ++round) {
      const std::string query = phrase(1 + round % 8) + " " + words[pick(rng)];
      // A limit of 1000 is above the 400 rows, so the complete order is compared; a limit of 10
      // checks that cutting the list keeps the right rows, also where the cut falls among equal
      // keys.
      const int64_t limit = round % 2 ? 10 : 1000;
      const auto found = repo_->SearchFTS(ctx, "u1", query, limit);
      ASSERT_TRUE(found) << found.error().message();
      std::vector<std::string> ids;
      for (const auto& m : *found) ids.push_back(m.id);
      EXPECT_EQ(ids, by_like(query, limit)) << query;
      // Guards against both sides agreeing on nothing, which would let the comparison pass without
      // testing any order.
      if (round == 0) {
        EXPECT_FALSE(ids.empty());
      }
    }
  }
}

TEST_F(Memories, ShortCJKTermsFindTheirMemories) {
  const Context ctx = Call();
  Save(ctx, "我喜欢猫");
  Save(ctx, "周末去爬山");
  Memory tagged;
  tagged.user_id = "u1";
  tagged.layer = "L4";
  tagged.content = "常用工具";
  auto saved = repo_->Save(ctx, &tagged);
  ASSERT_TRUE(saved);
  // The content "常用工具" shares no character with "狗" or "散步", so the two searches for them below
  // can succeed only through the entities and the actions.
  ASSERT_TRUE(repo_->UpdateSidecar(ctx, saved->id, "", {"狗"}, {"散步"}));

  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "猫", 10)), std::vector<std::string>{"我喜欢猫"});
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "喜欢", 10)), std::vector<std::string>{"我喜欢猫"});
  // The query becomes "爬山" and "山吗". The second occurs in no memory; one matching term is enough.
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "爬山吗", 10)), std::vector<std::string>{"周末去爬山"});
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "狗", 10)), std::vector<std::string>{"常用工具"});
  EXPECT_EQ(Contents(repo_->SearchFTS(ctx, "u1", "散步", 10)), std::vector<std::string>{"常用工具"});
}

TEST_F(Memories, MemoriesWithoutAnAccountAreSeenByEveryAccount) {
  Save(middleware::WithMemoryOwner(Context(), "t1", "u1"), "公共偏好 shared");
  Save(Call("a1"), "a1 的偏好 shared");
  Save(Call("a2"), "a2 的偏好 shared");
  // The empty text sorts before "a1" and "a2", so row 0 is the memory saved without an account.
  auto rows = db_->Query(Context(), "SELECT account_id FROM memory.memories ORDER BY account_id");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Text("account_id"), "");  // stored as the empty text, not NULL
  EXPECT_FALSE((*rows)[0].IsNull("account_id"));

  const std::vector<std::string> seen_by_a1 = {"a1 的偏好 shared", "公共偏好 shared"};
  // The saves follow each other closely, and this test is about which rows are visible, not their
  // order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(Contents(repo_->SearchFTS(Call("a1"), "u1", "shared", 10))), sorted(seen_by_a1));
  EXPECT_EQ(sorted(Contents(repo_->Query(Call("a1"), "u1", "", "", 10, 0))), sorted(seen_by_a1));
  auto counts = repo_->CountByLayer(Call("a1"), "u1");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<MemoryLayer, int64_t>{{"L2", 2}}));
  // Without an account every row of the tenant is seen.
  EXPECT_EQ(Contents(repo_->Query(Call(), "u1", "", "", 10, 0)).size(), 3u);
}

TEST_F(Memories, UpdateWritesMetadataOnlyWhenGiven) {
  const Context ctx = Call();
  Memory m;
  m.user_id = "u1";
  m.layer = "L2";
  m.content = "喜欢绿茶";
  m.metadata = {{"source", Json("chat")}};
  auto saved = repo_->Save(ctx, &m);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->metadata, m.metadata);

  // Reads back through the listing, and the expectation of exactly one row also notices an update
  // that added a row instead of changing it.
  auto read = [&] {
    auto rows = repo_->Query(ctx, "u1", "L2", "", 10, 0);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? (*rows)[0] : Memory{};
  };
  ASSERT_TRUE(repo_->Update(ctx, saved->id, "喜欢红茶", 0.8, std::nullopt));
  Memory got = read();
  EXPECT_EQ(got.content, "喜欢红茶");
  EXPECT_DOUBLE_EQ(got.importance, 0.8);
  EXPECT_EQ(got.metadata, m.metadata);  // absent: kept

  ASSERT_TRUE(repo_->Update(ctx, saved->id, "喜欢红茶", 0.8,
                            std::map<std::string, Json>{{"source", Json("edit")}, {"weight", Json(2)}}));
  got = read();
  EXPECT_EQ(Dump(ToJson(got)["metadata"]), R"({"source":"edit","weight":2})");

  ASSERT_TRUE(repo_->Update(ctx, saved->id, "喜欢红茶", 0.8, std::map<std::string, Json>{}));
  EXPECT_TRUE(read().metadata.empty());  // an empty map clears
  auto text = db_->QueryRow(ctx, "SELECT metadata FROM memory.memories WHERE id = ?", {saved->id});
  // Cleared metadata is stored as the empty text, not as "{}" or NULL.
  EXPECT_EQ((*text)->Text(size_t{0}), "");

  // Another tenant's memory is neither updated, counted nor deleted.
  for (const auto& st : {repo_->Update(Call("", "t2"), saved->id, "x", 0, std::nullopt),
                         repo_->IncrementAccess(Call("", "t2"), saved->id), repo_->Delete(Call("", "t2"), saved->id)}) {
    // The three calls in the braced list have all run before this first check, so the row read
    // after the loop has been through the foreign update, increment and delete together. Finding
    // it with its old content and a count of 0 rules out an effect of any of them.
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRecordNotFound(st.error()));
    EXPECT_EQ(st.error().message(), "记忆不存在或租户不匹配 (id=" + saved->id + ", tenant_id=t2): record not found");
  }
  got = read();
  EXPECT_EQ(got.content, "喜欢红茶");
  EXPECT_EQ(got.access_count, 0);

  ASSERT_TRUE(repo_->IncrementAccess(ctx, saved->id));
  ASSERT_TRUE(repo_->IncrementAccess(ctx, saved->id));
  EXPECT_EQ(read().access_count, 2);
  ASSERT_TRUE(repo_->Delete(ctx, saved->id));
  EXPECT_TRUE(repo_->Query(ctx, "u1", "", "", 10, 0)->empty());
}

TEST_F(Memories, JSONColumnsReadLeniently) {
  const Context ctx = Call();
  auto saved = Save(ctx, "内容");
  auto row = db_->QueryRow(ctx, "SELECT entities, actions, metadata FROM memory.memories WHERE id = ?", {saved.id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text("entities"), "");
  EXPECT_EQ((*row)->Text("metadata"), "");
  ASSERT_TRUE(
      db_->Exec(ctx, "UPDATE memory.memories SET metadata = 'not json', entities = '[1, 2]' WHERE id = ?", {saved.id}));
  // One column is not JSON at all and the other is valid JSON of the wrong element type. Both read
  // as empty and the listing still succeeds, so one damaged row does not hide a user's other
  // memories.
  auto rows = repo_->Query(ctx, "u1", "", "", 10, 0);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_TRUE((*rows)[0].metadata.empty());
  EXPECT_TRUE((*rows)[0].entities.empty());
  const Json j = ToJson((*rows)[0]);
  EXPECT_FALSE(j.contains("metadata"));
  EXPECT_FALSE(j.contains("embedding"));
  EXPECT_FALSE(j.contains("expires_at"));
}

TEST_F(Memories, QueryPagesAreBounded) {
  const Context ctx = Call();
  ASSERT_TRUE(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // There must be more rows than the page cap of 100, or the request for 1000 could not show it.
    // Creation times rise by a second per row, which makes c119 the newest.
    for (int i = 0; i < 120; ++i) {
      TOVARIN_TRY(tx.Exec(ctx,
                          "INSERT INTO memory.memories (id, tenant_id, user_id, memory_type, content, created_at) "
                          "VALUES (?, 't1', 'u1', 'L3', ?, ?)",
                          {"m" + std::to_string(i), "c" + std::to_string(i), Time::FromUnix(1700000000 + i)}));
    }
    return Ok();
  }));
  EXPECT_EQ(repo_->Query(ctx, "u1", "", "", 0, 0)->size(), 20u);
  EXPECT_EQ(repo_->Query(ctx, "u1", "", "", 1000, 0)->size(), 100u);
  auto first = repo_->Query(ctx, "u1", "L3", "", 1, -5);
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ((*first)[0].content, "c119");  // newest first, from the start
  EXPECT_TRUE(repo_->Query(ctx, "u1", "L1", "", 10, 0)->empty());
}

// An embedding store whose reads fail.
class FailingEmbeddings final : public MemoryEmbeddingRepo {
 public:
  Result<std::map<std::string, std::vector<double>>> BatchGetEmbeddings(const Context&,
                                                                        const std::vector<std::string>&) override {
    return Fail("vector store offline");
  }
  // Writing and deleting succeed, so a failure seen through this store comes from its reads.
  Status DeleteByMemoryID(const Context&, const std::string&) override { return Ok(); }
  Status SaveEmbedding(const Context&, const std::string&, const std::vector<double>&, const std::string&) override {
    return Ok();
  }
  Result<std::vector<double>> GetEmbedding(const Context&, const std::string&) override {
    return Fail("vector store offline");
  }
};

TEST_F(Memories, VectorsAreFilledInOneBatchAndAFailedReadOnlyDegrades) {
  const Context ctx = Call();
  auto with = Save(ctx, "有向量的记忆 vec");
  Save(ctx, "没有向量的记忆 vec");
  // 0.5 and 0.25 are exact in binary, so the vectors can be compared with == after the round trip.
  ASSERT_TRUE(embeddings_->SaveEmbedding(ctx, with.id, {0.5, 0.25}, "embed-small"));

  auto found = repo_->SearchFTS(ctx, "u1", "vec", 10);
  ASSERT_TRUE(found && found->size() == 2);
  for (const auto& m : *found) {
    const std::vector<double> want = m.id == with.id ? std::vector<double>{0.5, 0.25} : std::vector<double>();
    EXPECT_EQ(m.embedding, want) << m.content;
  }

  // Replacing the store in mid-test is fine here because no other call is using the repository;
  // the setter is otherwise meant for start-up.
  repo_->SetEmbeddingRepo(std::make_shared<FailingEmbeddings>());
  auto rows = repo_->Query(ctx, "u1", "", "", 10, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& m : *rows) EXPECT_TRUE(m.embedding.empty());
  // The count of 2 is the size of the result list, and the single line shows that the failure is
  // logged once per batch and not once per memory.
  auto lines =
      capture_->Find({"memory_repo: 批量填充 Embedding 失败，降级为 nil", "\"count\":2", "vector store offline"});
  EXPECT_EQ(lines.size(), 1u);
}

// ---- embeddings ----------------------------------------------------------------------

TEST_F(Memories, EmbeddingsAreLittleEndianDoublesOneRowPerMemory) {
  const Context ctx = Call("acc-1");
  ASSERT_TRUE(embeddings_->SaveEmbedding(ctx, "m", {1.0, -2.5}, "model-a"));
  auto row = db_->QueryRow(
      ctx, "SELECT hex(embedding), dimensions, account_id FROM memory.memory_embeddings WHERE memory_id = 'm'");
  ASSERT_TRUE(row && *row);
  // 1.0 has the bits 3FF0000000000000 and -2.5 has C004000000000000; with the lowest byte first
  // they read 000000000000F03F and 00000000000004C0. Rows already stored depend on this layout, so
  // it cannot change without converting them.
  EXPECT_EQ((*row)->Text(size_t{0}), "000000000000F03F00000000000004C0");
  EXPECT_EQ((*row)->Int(size_t{1}), 2);
  EXPECT_EQ((*row)->Text(size_t{2}), "acc-1");

  std::vector<double> big(1024, 0.125), small(512, -1.0);
  ASSERT_TRUE(embeddings_->SaveEmbedding(ctx, "m2", big, "model-a"));
  auto first_id = db_->QueryRow(ctx, "SELECT id FROM memory.memory_embeddings WHERE memory_id = 'm2'");
  ASSERT_TRUE(embeddings_->SaveEmbedding(Call("acc-2"), "m2", small, "model-b"));
  auto rows =
      db_->Query(ctx, "SELECT id, dimensions, model, account_id FROM memory.memory_embeddings WHERE memory_id = 'm2'");
  ASSERT_TRUE(rows && rows->size() == 1);
  // The same row id after the second save shows that the vector was replaced in place, here even
  // with another length and model, and that no second row was added.
  EXPECT_EQ((*rows)[0].Text("id"), (*first_id)->Text(size_t{0}));
  EXPECT_EQ((*rows)[0].Int("dimensions"), 512);
  EXPECT_EQ((*rows)[0].Text("model"), "model-b");
  EXPECT_EQ((*rows)[0].Text("account_id"), "acc-1");  // the first saver's account stays
  EXPECT_EQ(embeddings_->GetEmbedding(ctx, "m2").value(), small);

  // A 12-byte value is no vector; the batch still names its memory.
  ASSERT_TRUE(
      db_->Exec(ctx,
                "INSERT INTO memory.memory_embeddings (id, memory_id, account_id, embedding, dimensions, model) "
                "VALUES ('e3', 'c', '', ?, 1, 'x')",
                {Blob{std::string(12, '\x01')}}));
  // Twelve bytes are one and a half doubles. The result is an empty vector and not an error, the
  // same answer as for a memory without a row.
  EXPECT_TRUE(embeddings_->GetEmbedding(ctx, "c").value().empty());
  // "b" has no row and is missing from the map, while "c" has an unusable one and is present with
  // an empty vector. A caller therefore has to test for emptiness as well as for presence.
  auto batch = embeddings_->BatchGetEmbeddings(ctx, {"m", "b", "c"});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at("m"), (std::vector<double>{1.0, -2.5}));
  EXPECT_TRUE(batch->at("c").empty());
  EXPECT_TRUE(embeddings_->BatchGetEmbeddings(ctx, {})->empty());
  EXPECT_TRUE(embeddings_->GetEmbedding(ctx, "unknown").value().empty());

  ASSERT_TRUE(embeddings_->DeleteByMemoryID(ctx, "m"));
  // Deleting a second time finds no row and still succeeds, so a caller may repeat the call.
  ASSERT_TRUE(embeddings_->DeleteByMemoryID(ctx, "m"));
  EXPECT_TRUE(embeddings_->BatchGetEmbeddings(ctx, {"m"})->empty());
}

TEST_F(Memories, EmbeddingArgumentsAreCheckedBeforeAnyWrite) {
  struct Case {
    std::string id;
    std::vector<double> vec;
    std::string model;
    std::string error;
  };
  // Each case breaks one argument and keeps the other two valid, so the message names exactly the
  // check that fired.
  for (const auto& c : std::vector<Case>{{"", {1}, "m", "memory_id cannot be empty"},
                                         {"x", {}, "m", "embedding cannot be empty"},
                                         {"x", {1}, "", "model cannot be empty"}}) {
    auto st = embeddings_->SaveEmbedding(Call(), c.id, c.vec, c.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT count(*) FROM memory.memory_embeddings").value(), 0);
  // With valid arguments and a null handle the call returns an error instead of using the handle.
  auto none = NewMemoryEmbeddingRepository(nullptr, logging::Logger());
  EXPECT_EQ(none->SaveEmbedding(Call(), "x", {1}, "m").error().message(), "db not initialized");
}

// ---- the snapshot ---------------------------------------------------------------------

class Snapshot : public testing::DBFixture {
 protected:
  // Memories of a user, each updated a minute before the one after it
  // (the last given is the newest).
  void Add(const std::string& user, const std::string& layer, const std::string& content) {
    // Counting first makes the ids m1, m2 and so on, with update times 60 seconds apart. The
    // insert goes straight to the table because the snapshot sorts by an update time that the test
    // has to choose. A failed assertion here leaves this helper but not the calling test.
    ++n_;
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO memory.memories (id, tenant_id, user_id, memory_type, content, updated_at) "
                          "VALUES (?, 't1', ?, ?, ?, ?)",
                          {"m" + std::to_string(n_), user, layer, content, Time::FromUnix(1700000000 + 60 * n_)}));
  }
  static std::string Repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  }
  int n_ = 0;
};

TEST_F(Snapshot, NewestLongTermMemoriesWithinTheBudget) {
  // Each text stays below the 500 characters at which a content is cut, so the total alone limits
  // the list: 18 × 450 = 8100 is too much.
  for (int i = 0; i < 20; ++i) Add("u1", "L2", Repeat("x", 450));
  auto snap = NewMemorySnapshotService(db_)->GetSnapshot(Context(), "u1");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 17u);  // 17 × 450 = 7650; the 18th would pass 8000
  EXPECT_EQ((*snap)[0].key, "L2");
}

TEST_F(Snapshot, ContentsAreCutInCodePoints) {
  Add("u1", "L3", Repeat("猫", 500));  // oldest
  Add("u1", "L2", Repeat("a", 501));
  Add("u1", "L1", "会话上下文");        // never shown
  Add("u2", "L2", "另一个用户的记忆");  // another user
  auto snap = NewMemorySnapshotService(db_)->GetSnapshot(Context(), "u1");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 2u);
  // The cut text has 500 characters plus the six of "…（已截断）", hence 506. It comes first because it
  // was added after the cats; the newer session memory and the other user's are left out.
  EXPECT_EQ((*snap)[0].summary, Repeat("a", 500) + "…（已截断）");
  EXPECT_EQ(RuneCount((*snap)[0].summary), 506);
  EXPECT_EQ((*snap)[1].summary, Repeat("猫", 500));  // 500 characters, 1500 bytes: not cut
  EXPECT_EQ((*snap)[1].key, "L3");

  // A first memory far over the limit is still shown, cut.
  Add("u3", "L4", Repeat("y", 9000));
  auto big = NewMemorySnapshotService(db_)->GetSnapshot(Context(), "u3");
  ASSERT_TRUE(big && big->size() == 1);
  EXPECT_EQ(RuneCount((*big)[0].summary), 506);

  // No user and no database both give an empty snapshot as a success, whereas the closed handle
  // below gives an error. A caller can thus tell "nothing to show" from a failed read.
  EXPECT_TRUE(NewMemorySnapshotService(db_)->GetSnapshot(Context(), "")->empty());
  EXPECT_TRUE(NewMemorySnapshotService(nullptr)->GetSnapshot(Context(), "u1")->empty());
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(NewMemorySnapshotService(db_)->GetSnapshot(Context(), "u1"));
}

}  // namespace
}  // namespace tovarin::storage
