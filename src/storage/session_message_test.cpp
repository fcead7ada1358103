/*
 * Exercises the session and message repositories through SQL against the database that the fixture
 * supplies, plus one test with no database at all. The Sessions tests insert rows under different
 * accounts and compare what callers can find, list, rename and delete. The Messages tests drive a
 * plain repository and a serial one wrapped around it, so both write to the same tables and can be
 * compared. Several tests insert rows directly to control ids, times or NULLs that the repository
 * calls would choose themselves. The threaded tests join their writers before they read back the
 * order of the stored times.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/middleware/identity.hpp"
#include "storage/message_repository.hpp"
#include "storage/query.hpp"
#include "storage/session_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

// Varies just the account; the user stays "u1", which is also the user_id that Put stores and
// ListByUser asks for.
Context WithAccount(const std::string& account) {
  return middleware::WithIdentity(Context(), "u1", "default", "user", "", account);
}

class Sessions : public testing::DBFixture {
 protected:
  void SetUp() override {
    // repo_ is built from the fixture's db_, so the base set-up has to run first.
    DBFixture::SetUp();
    repo_ = NewSessionRepository(db_);
  }
  // A row with the given account_id (nullopt: NULL).
  void Put(const std::string& id, std::optional<std::string> account) {
    // Raw SQL is needed here: SessionRepository::Create binds account_id as a string, so it can
    // store an empty account but not NULL.
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, updated_at) VALUES (?, 't', "
                          "'u1', ?, ?)",
                          {id, account ? Arg(*account) : Arg::Null(), Time::Now()}));
  }
  std::shared_ptr<SessionRepository> repo_;
};

TEST_F(Sessions, AccountScopeTreatsNullAndEmptyAsNoAccount) {
  Put("null", std::nullopt);
  Put("empty", "");
  Put("mine", "acc-1");
  Put("other", "acc-2");
  // Rows with a NULL or empty account are shared by all callers, rows with an account are seen by
  // that account, and a caller without an account sees all four.
  struct Case {
    std::string caller;
    std::set<std::string> visible;
  } cases[] = {
      {"acc-1", {"null", "empty", "mine"}},
      {"acc-2", {"null", "empty", "other"}},
      {"", {"null", "empty", "mine", "other"}},
  };
  for (const auto& c : cases) {
    const Context ctx = WithAccount(c.caller);
    std::set<std::string> found;
    for (const char* id : {"null", "empty", "mine", "other"}) {
      auto s = repo_->FindByID(ctx, id);
      // This checks that the query worked. A row outside the scope is not an error but an empty
      // optional, which the next line tests.
      ASSERT_TRUE(s);
      if (*s) found.insert((*s)->id);
    }
    EXPECT_EQ(found, c.visible) << "FindByID as '" << c.caller << "'";
    // Limit 0 becomes the default of 20, so the four rows fit and a missing id can only come from
    // the scope.
    auto list = repo_->ListByUser(ctx, "u1", 0, 0);
    ASSERT_TRUE(list);
    // A set, because the rows come sorted by update time and that order is not what is tested
    // here.
    std::set<std::string> listed;
    for (const auto& s : *list) listed.insert(s.id);
    EXPECT_EQ(listed, c.visible) << "ListByUser as '" << c.caller << "'";
  }
  // Updates and deletes are scoped the same way.
  auto hidden = repo_->UpdateTitle(WithAccount("acc-1"), "other", "x");
  // The scope is part of the UPDATE's WHERE clause, so another account's row matches nothing and
  // gives the same error as an id that does not exist.
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "更新会话标题失败: 未找到会话 (id=other): record not found");
  EXPECT_TRUE(IsRecordNotFound(hidden.error()));
  EXPECT_TRUE(repo_->UpdateTitle(WithAccount("acc-1"), "empty", "bg"));
  auto gone = repo_->Delete(WithAccount("acc-2"), "mine");
  EXPECT_EQ(gone.error().message(), "删除会话失败: 未找到会话 (id=mine): record not found");
  EXPECT_TRUE(repo_->Delete(WithAccount("acc-2"), "null"));
  // Read back without an account, which sees rows of every account, so an empty result means the
  // row is gone and not just out of scope.
  EXPECT_FALSE(repo_->FindByID(Context(), "null").value());
}

TEST_F(Sessions, CreateFindUpdateAndListOrder) {
  EXPECT_EQ(repo_->Create(Context(), nullptr).error().message(), "会话不能为空");
  // Both times are left zero so that Create fills them, and the summary is set to show that Create
  // does not store it.
  Session s{"s-1", "default", "u1", "acc-1", "标题", "ignored", Time(), Time()};
  ASSERT_TRUE(repo_->Create(Context(), &s));
  EXPECT_FALSE(s.created_at.IsZero());
  // Create takes the clock once and uses it for both unset times, hence exact equality.
  EXPECT_EQ(s.created_at, s.updated_at);

  auto found = repo_->FindByID(WithAccount("acc-1"), "s-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "标题");
  EXPECT_EQ((*found)->summary, "");  // a new session starts without a summary
  EXPECT_EQ((*found)->created_at, s.created_at);
  // Create does not name these two columns in its INSERT, so the values come from the table's
  // defaults.
  auto kind = db_->QueryRow(Context(), "SELECT type, title_source FROM chat.sessions WHERE id = 's-1'");
  EXPECT_EQ((*kind)->Text("type"), "chat");
  EXPECT_EQ((*kind)->Text("title_source"), "fallback");

  EXPECT_FALSE(repo_->FindByID(Context(), "nope").value());
  EXPECT_TRUE(IsRecordNotFound(repo_->Delete(Context(), "nope").error()));

  // 105 sessions: newest update first, limits clamped.
  for (int i = 0; i < 104; ++i) {
    // The update times lie in the future and grow with i: m-0 is one second ahead, m-103 is 104
    // seconds ahead. Create keeps them because they are not zero.
    Session more{
        "m-" + std::to_string(i), "default", "u1", "", "", "", Time(), Time::Now().Add(std::chrono::seconds(i + 1))};
    ASSERT_TRUE(repo_->Create(Context(), &more));
  }
  // This moves s-1 to the present time, which is still behind the last m- rows, so it does not
  // reach the top of the list.
  ASSERT_TRUE(repo_->UpdateTitle(Context(), "s-1", "new"));
  // With 105 rows, limit 0 gives 20, 1000 is cut to 100, offset -3 counts as 0, and offset 100
  // leaves 105 - 100 = 5. The last case also shows that s-1, which has an account, is visible to a
  // context without one.
  struct Case {
    int64_t limit, offset;
    size_t want;
  } cases[] = {{0, 0, 20}, {1000, 0, 100}, {5, -3, 5}, {100, 100, 5}};
  for (const auto& c : cases) {
    auto list = repo_->ListByUser(Context(), "u1", c.limit, c.offset);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << c.limit << "/" << c.offset;
  }
  auto first = repo_->ListByTenant(Context(), "default", 2, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].id, "m-103");
  EXPECT_EQ((*first)[1].id, "m-102");
}

class Messages : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    plain_ = NewMessageRepository(db_);
    // The serial repository wraps plain_ rather than opening its own, so rows written through one
    // are visible through the other.
    serial_ = NewSerialMessageRepository(plain_);
    ASSERT_TRUE(
        db_->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES ('c1', 'default', 'u')"));
  }
  std::string Model(const std::string& id) {
    auto r = db_->QueryRow(Context(), "SELECT model FROM chat.messages WHERE id = ?", {id});
    return r && *r ? (*r)->Text(size_t{0}) : "<none>";
  }
  std::shared_ptr<MessageRepository> plain_;
  std::shared_ptr<SerialMessageRepository> serial_;
};

TEST_F(Messages, ListingPagesFromTheNewestInReadingOrder) {
  const Context ctx;
  // Inserts 1010 messages one second apart, with the number as content, so a page can be
  // recognised by its first and last content. TOVARIN_TRY leaves the lambda with the first failed
  // insert.
  ASSERT_TRUE(db_->Transaction(ctx, [&](Tx& tx) -> Status {
    const Time base = Time::Now();
    for (int i = 1; i <= 1010; ++i) {
      TOVARIN_TRY(tx.Exec(ctx,
                          "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at) VALUES (?, "
                          "'default', 'c1', 'user', ?, ?)",
                          {"m" + std::to_string(i), std::to_string(i), base.Add(std::chrono::seconds(i))}));
    }
    return Ok();
  }));
  // Offsets count back from the newest message, and limits stop at 200: 500 gives 811 to 1010.
  // Listing reaches back 1000 messages, that is to number 11. So offset 980 with limit 50 gives 20
  // messages, 11 to 30, although 30 older ones are stored, and offset 1000 gives none.
  struct Case {
    int64_t limit, offset;
    size_t want;
    std::string first, last;  // contents of the oldest and newest listed
  } cases[] = {
      {0, 0, 50, "961", "1010"}, {500, 0, 200, "811", "1010"}, {50, 50, 50, "911", "960"},   {50, 980, 20, "11", "30"},
      {50, 1000, 0, "", ""},     {1, 0, 1, "1010", "1010"},    {10, -5, 10, "1001", "1010"},
  };
  for (const auto& c : cases) {
    auto list = serial_->ListBySession(ctx, "c1", c.limit, c.offset);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.want) << c.limit << "/" << c.offset;
    // front() and back() must not be called on an empty vector.
    if (c.want == 0) continue;
    EXPECT_EQ(list->front().content, c.first);
    EXPECT_EQ(list->back().content, c.last);
  }
  EXPECT_EQ(plain_->ListBySession(ctx, "", 10, 0).error().message(), "sessionID required");
}

TEST_F(Messages, StoredToolCallsAreDecodedAndBadTextGivesNone) {
  // Decoding is all or nothing: one element with a wrongly typed field empties the whole list.
  // Fields may be absent, as in the second element of the first case, which still counts.
  struct Case {
    std::string stored;
    size_t calls;
  } cases[] = {
      {R"([{"id":"t1","name":"read_file","args":{"path":"a.txt"},"result":"ok","success":true},{"name":"x"}])", 2},
      {"", 0},
      {"null", 0},
      {"not json", 0},
      {R"({"name":"x"})", 0},
      {R"([{"name":"x","args":"oops"}])", 0},
      {R"([{"name":"x","success":"yes"}])", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec(Context(), "DELETE FROM chat.messages"));
    // Saving succeeds even for text that is not JSON; the damage shows up as an empty list when
    // the message is read.
    ASSERT_TRUE(plain_->SaveWithToolCalls(Context(), "default", "c1", "assistant", "done", c.stored));
    auto list = plain_->ListBySession(Context(), "c1", 10, 0);
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ((*list)[0].tool_calls.size(), c.calls) << c.stored;
  }
  ASSERT_TRUE(db_->Exec(Context(), "DELETE FROM chat.messages"));
  ASSERT_TRUE(plain_->SaveWithToolCalls(Context(), "default", "c1", "assistant", "done", cases[0].stored));
  // auto makes a copy here, so call outlives the temporary list it is taken from.
  auto call = plain_->ListBySession(Context(), "c1", 10, 0).value()[0].tool_calls[0];
  EXPECT_EQ(call.id, "t1");
  EXPECT_EQ(call.name, "read_file");
  // Compares parsed values, so spacing in the stored text does not matter. The stored key is
  // "args", the field is arguments.
  EXPECT_EQ(call.arguments, SortedJson::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(call.result, "ok");
}

TEST_F(Messages, ModelAndUsageOfEachWritePath) {
  const Context ctx;
  // A plain Save leaves the model empty, while the serial Save and a SaveWithUsage without a model
  // record "unknown".
  EXPECT_EQ(Model(plain_->Save(ctx, "default", "c1", "user", "a").value()), "");
  EXPECT_EQ(Model(serial_->Save(ctx, "default", "c1", "user", "b").value()), "unknown");
  EXPECT_EQ(Model(plain_->SaveWithUsage(ctx, "default", "c1", "assistant", "c", "", 1, 2, 3, "r").value()), "unknown");
  auto id = serial_->SaveWithUsage(ctx, "default", "c1", "assistant", "d", "qwen", 10, 20, 30, "why");
  ASSERT_TRUE(id);
  auto row = db_->First(ctx, "SELECT * FROM chat.messages WHERE id = ?", {*id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("model"), "qwen");
  EXPECT_EQ(row->Int("total_tokens"), 30);
  EXPECT_EQ(row->Text("reasoning"), "why");
  EXPECT_EQ(row->Text("status"), "done");
  EXPECT_TRUE(row->IsNull("request_id"));
  EXPECT_EQ(row->Int("seq"), 0);
  // The message port exposes the optional faces.
  ports::MessageRepository* port = serial_.get();
  EXPECT_NE(dynamic_cast<ports::MessageToolCallSaver*>(port), nullptr);
  EXPECT_NE(dynamic_cast<MessageUsageSaver*>(port), nullptr);

  EXPECT_TRUE(plain_->UpdateSessionType(ctx, "default", "c1", "task"));
  // The tenant has to match as well as the id, otherwise the session counts as not found.
  EXPECT_EQ(plain_->UpdateSessionType(ctx, "other", "c1", "task").error().message(),
            "session not found: id=c1 tenant=other");
}

TEST_F(Messages, ConcurrentSerialWritesGetStrictlyIncreasingTimesInWriteOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        const std::string content = std::to_string(t) + ":" + std::to_string(n);
        // Alternates two write paths into one conversation, so both must take part in the same
        // ordering.
        auto r = (n % 2) ? serial_->AppendAssistantBrief(Context(), "c1", content)
                         : serial_->Save(Context(), "default", "c1", "user", content);
        EXPECT_TRUE(r && !r->empty());
      }
    });
  }
  for (auto& th : threads) th.join();

  auto rows = db_->Query(Context(), "SELECT content, created_at FROM chat.messages ORDER BY created_at");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), size_t{kThreads * kEach});
  // Holds the number expected next from each writer. Content "3:17" must arrive when next[3] is
  // 17, so sorting by time must reproduce the order in which each thread wrote.
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i) {
      // Strictly later: two equal times would leave the reading order of those messages undefined.
      EXPECT_TRUE((*rows)[i].TimeOf("created_at").After((*rows)[i - 1].TimeOf("created_at"))) << i;
    }
    const std::string c = (*rows)[i].Text("content");
    int t = std::stoi(c.substr(0, c.find(':')));
    EXPECT_EQ(std::stoi(c.substr(c.find(':') + 1)), next[t]++) << "writer " << t << " out of order";
  }
}

TEST_F(Messages, LockMapHoldsOnlyConversationsBeingWrittenAndShrinksToEmpty) {
  constexpr int kConversations = 150;
  constexpr int kThreads = 6;
  // The conversations must exist first, since a brief for an unknown one returns an empty id and
  // would fail the check below.
  ASSERT_TRUE(db_->Transaction(Context(), [&](Tx& tx) -> Status {
    for (int i = 0; i < kConversations; ++i) {
      TOVARIN_TRY(tx.Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES (?, 'default', 'u')",
                          {"conv-" + std::to_string(i)}));
    }
    return Ok();
  }));
  EXPECT_EQ(serial_->LockEntries(), size_t{0});
  // Every writer walks the conversations in the same order, so they meet on
  // each one and its entry is made and dropped over and over.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kConversations; ++i) {
        const std::string id = "conv-" + std::to_string(i);
        auto r = (t % 2) ? serial_->AppendAssistantBrief(Context(), id, "brief")
                         : serial_->Save(Context(), "default", id, "user", "hello");
        EXPECT_TRUE(r && !r->empty());
        // A thread writes to one conversation at a time, so six threads can hold at most six
        // entries.
        EXPECT_LE(serial_->LockEntries(), size_t{kThreads});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(serial_->LockEntries(), size_t{0});

  // The writes of each conversation were still one at a time.
  auto rows = db_->Query(Context(), "SELECT session_id, created_at FROM chat.messages ORDER BY session_id, created_at");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), size_t{kConversations * kThreads});
  for (size_t i = 1; i < rows->size(); ++i) {
    // Times are compared within one conversation; across the border between two groups they have
    // no required order.
    if ((*rows)[i].Text("session_id") != (*rows)[i - 1].Text("session_id")) continue;
    EXPECT_TRUE((*rows)[i].TimeOf("created_at").After((*rows)[i - 1].TimeOf("created_at")))
        << (*rows)[i].Text("session_id");
  }
}

TEST_F(Messages, BriefsFollowAFutureMessageAndSkipUnknownConversations) {
  const Context ctx;
  const Time future = Time::Now().Add(std::chrono::hours(1));
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at) VALUES ('f', "
                        "'default', 'c1', 'user', 'from the future', ?)",
                        {future}));
  auto id = serial_->AppendAssistantBrief(ctx, "c1", "任务完成");
  ASSERT_TRUE(id && !id->empty());
  auto row = db_->First(ctx, "SELECT * FROM chat.messages WHERE id = ?", {*id});
  ASSERT_TRUE(row);
  // The clock is an hour behind the last message, so the brief is placed one millisecond after
  // that message instead of at the present time.
  EXPECT_EQ(row->TimeOf("created_at"), future.Add(std::chrono::milliseconds(1)));
  // The call names no tenant, yet the stored row carries the one of conversation c1.
  EXPECT_EQ(row->Text("tenant_id"), "default");
  EXPECT_EQ(row->Text("role"), "assistant");

  // An unknown conversation, empty content and an empty session id are skipped: the call succeeds
  // with an empty id.
  for (auto [session, content] : {std::pair{"missing", "x"}, {"c1", ""}, {"", "x"}}) {
    auto none = serial_->AppendAssistantBrief(ctx, session, content);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
  }
  // The future message and the one brief; the three skipped calls stored nothing.
  EXPECT_EQ(db_->QueryInt(ctx, "SELECT count(*) FROM chat.messages").value(), 2);
}

// Needs no fixture, because both repositories report the missing handle as an error instead of
// using it.
TEST(Repositories, WithoutADatabaseEveryOperationFails) {
  SessionRepository sessions(nullptr);
  MessageRepository messages(nullptr);
  EXPECT_EQ(sessions.FindByID(Context(), "x").error().message(), "db not initialized");
  EXPECT_EQ(messages.Save(Context(), "t", "s", "user", "x").error().message(), "db not initialized");
}

}  // namespace
}  // namespace tovarin::storage
