// The turn's rows on a real database with the chat schema and the
// full-text table, and the events the hub was handed.
#include "chat/handler/turn_persist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/testing.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/ws/hub.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::chat::handler {
namespace {

// Every test gets a fresh directory, database, hub, log capture and handler. The hub's loop is not
// run here, so events handed to it stay queued until a test drains them; only the test of the
// running hub starts a loop.
class TurnPersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::OpenChatDB(dir.File("tovarin.db"));
    ASSERT_TRUE(db);
    hub = ws::NewHub({});
    capture = std::make_shared<logging::LogCapture>();
    // The null dependencies and the empty string are enough because the tests call the storage
    // methods directly and never run a model.
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    h->SetDB(db);
    h->SetWSHub(hub);
  }
  void TearDown() override {
    // A mining run started by persistMessages may still be going when a test body ends, so
    // background work is waited for before the database under it is closed.
    ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    (void)db->Close();
  }

  // Dereferences the lookup unchecked, so the id must be that of a stored row, such as one
  // returned by persistTurnStart.
  storage::Row MessageRow(const std::string& id) {
    return *db->First(Context(), "SELECT * FROM chat.messages WHERE id = ?", {id});
  }
  int64_t Count(const std::string& sql, const storage::Args& args = {}) { return *db->QueryInt(Context(), sql, args); }
  // Gives "type:status" for each queued event and empties the queue, so a second call sees only
  // what came after the first. An event without a status ends in a bare colon.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : hub->DrainBroadcast()) out.push_back(e.Type + ":" + e.Data.value("status", std::string()));
    return out;
  }
  // Writes the row behind the handler's back, so no event is sent and no full-text row is made.
  // The reasoning "r0" is a marker: a later write that touches reasoning replaces it, one that
  // leaves it alone does not.
  void SetRow(const chatTurn& t, const std::string& status, const std::string& content) {
    ASSERT_TRUE(db->Exec(Context(), "UPDATE chat.messages SET status = ?, content = ?, reasoning = 'r0' WHERE id = ?",
                         {status, content, t.assistant_msg_id}));
  }

  // Declared before the database so that it is destroyed after it; members go in reverse order.
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ChatLiteHandler> h;
  // The same tenant, user and account that caller() puts into a context, so both ways of storing a
  // turn write for one owner.
  const TurnOwner owner{.tenant_id = "t1", .user_id = "u1", .account_id = "a1"};
};

TEST_F(TurnPersistTest, StartWritesBothRowsAndTheConversationOnce) {
  auto first = h->persistTurnStart(owner, "conv-1", "hello", "req-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tenant_id, "t1");
  EXPECT_EQ(first->account_id, "a1");
  EXPECT_EQ(first->user_msg_id.size(), 36u);
  auto session = *db->First(Context(), "SELECT * FROM chat.sessions WHERE id = 'conv-1'");
  EXPECT_EQ(session.Text("title"), "新会话");
  EXPECT_EQ(session.Text("type"), "chat");
  EXPECT_EQ(session.Text("title_source"), "fallback");
  EXPECT_EQ(session.Text("account_id"), "a1");
  EXPECT_EQ(session.Text("user_id"), "u1");
  // Reading the events also empties the queue, which is what lets the check after the second turn
  // speak for that turn alone.
  auto events = hub->DrainBroadcast();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "session.created");
  EXPECT_EQ(events[0].AccountID, "a1");
  EXPECT_EQ(events[0].Data, (Json{{"session_id", "conv-1"}, {"title", "新会话"}, {"title_source", "fallback"}}));

  auto user = MessageRow(first->user_msg_id);
  auto answer = MessageRow(first->assistant_msg_id);
  EXPECT_EQ(user.Text("status"), "done");
  EXPECT_EQ(user.Text("content"), "hello");
  EXPECT_EQ(answer.Text("status"), "pending");
  EXPECT_EQ(answer.Text("content"), "");
  // Numbers run per conversation and a turn takes two in a row, the question first: 1 and 2 here,
  // then 3 and 4 for the second turn.
  EXPECT_EQ(user.Int("seq"), 1);
  EXPECT_EQ(answer.Int("seq"), 2);
  // The answer is dated one millisecond after the question, so sorting by created_at alone still
  // puts the question first. Its updated_at keeps the unshifted start time.
  EXPECT_EQ(answer.TimeOf("created_at"), user.TimeOf("created_at").Add(std::chrono::milliseconds(1)));
  EXPECT_EQ(answer.TimeOf("updated_at"), user.TimeOf("created_at"));

  // The conversation exists by now, so only the two message rows are added and no second
  // session.created goes out.
  auto second = h->persistTurnStart(owner, "conv-1", "again", "req-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(MessageRow(second->user_msg_id).Int("seq"), 3);
  EXPECT_EQ(MessageRow(second->assistant_msg_id).Int("seq"), 4);
  EXPECT_TRUE(hub->DrainBroadcast().empty());
  // The user message is not indexed at the start.
  EXPECT_EQ(Count("SELECT count(*) FROM conversations_fts"), 0);
}

// Four threads also race to create the conversation. Each must succeed and take its pair of
// numbers without another thread taking the same ones.
TEST_F(TurnPersistTest, TurnsStartedAtOnceInOneConversationGetDistinctNumbers) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] { EXPECT_TRUE(h->persistTurnStart(owner, "conv-p", "m", "p" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> seqs;
  auto rows = db->Query(Context(), "SELECT seq FROM chat.messages WHERE session_id = 'conv-p'");
  for (const auto& r : *rows) seqs.insert(r.Int("seq"));
  // Four turns of two rows make eight numbers. A duplicate would shrink the set and a gap would
  // put a number above 8 into it, so equality rules out both.
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(TurnPersistTest, NothingIsStartedWithoutIdsOrForARepeatedRequestID) {
  // Both ids are required: without a conversation id or a request id the call returns nothing, and
  // the count below shows that it left no conversation behind.
  EXPECT_FALSE(h->persistTurnStart(owner, "", "m", "r"));
  EXPECT_FALSE(h->persistTurnStart(owner, "c", "m", ""));
  EXPECT_EQ(Count("SELECT count(*) FROM chat.sessions"), 0);
  ASSERT_TRUE(h->persistTurnStart(owner, "c1", "m", "dup"));
  hub->DrainBroadcast();
  // The unique (request_id, role) pair fails the whole transaction.
  EXPECT_FALSE(h->persistTurnStart(owner, "c2", "m", "dup"));
  // The conversation row for c2 belongs to the same transaction as the messages, so the rejected
  // message takes it away too. The two messages left are those of c1.
  EXPECT_EQ(Count("SELECT count(*) FROM chat.sessions WHERE id = 'c2'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages"), 2);
  // A conversation that was rolled back must not be announced, or pages would list one that does
  // not exist.
  EXPECT_TRUE(hub->DrainBroadcast().empty());
  // The failure reaches the caller only as an empty result, so the log line, with the conversation
  // and request ids, is what tells of the cause.
  EXPECT_EQ(capture->Find({"persistTurnStart failed (degrade to stream-end persist)", "c2", "dup"}).size(), 1u);
  // Without a database nothing happens at all.
  auto bare = NewChatLiteHandler(nullptr, nullptr, "", {});
  EXPECT_FALSE(bare->persistTurnStart(owner, "c3", "m", "r3"));
  EXPECT_FALSE(bare->findTurnByRequestID(owner, "dup").found);
  EXPECT_EQ(*bare->MarkInterruptedTurnsOnStartup(Context()), 0);
}

// Each case puts an answer row into a starting state, applies one operation and checks row and
// event. Progress writes only to pending or streaming rows, so a late one cannot reopen a closed
// answer, while its event is sent either way. The final write wins over cancelled and failed. The
// exit step changes only open rows and is silent otherwise; the failure mark keeps the content and
// leaves a done row as it is.
TEST_F(TurnPersistTest, AssistantRowStateTable) {
  enum class Op { kProgress, kFinal, kExit, kMarkFailed };
  struct Case {
    const char* name;
    std::string from;
    Op op;
    std::string want_status;
    std::string want_content;
    std::vector<std::string> want_events;
  } cases[] = {
      {"progress on pending", "pending", Op::kProgress, "streaming", "new text", {"message.updated:streaming"}},
      {"progress on streaming", "streaming", Op::kProgress, "streaming", "new text", {"message.updated:streaming"}},
      {"progress after a stop", "cancelled", Op::kProgress, "cancelled", "partial", {"message.updated:streaming"}},
      {"progress after done", "done", Op::kProgress, "done", "partial", {"message.updated:streaming"}},
      {"final over cancelled", "cancelled", Op::kFinal, "done", "new text", {"message.updated:done"}},
      {"final over failed", "failed", Op::kFinal, "done", "new text", {"message.updated:done"}},
      {"exit after done", "done", Op::kExit, "done", "partial", {}},
      {"exit after cancelled", "cancelled", Op::kExit, "cancelled", "partial", {}},
      {"exit while streaming", "streaming", Op::kExit, "failed", "partial", {"message.updated:failed"}},
      {"exit while pending", "pending", Op::kExit, "failed", "partial", {"message.updated:failed"}},
      {"failure mark while streaming", "streaming", Op::kMarkFailed, "failed", "partial", {"message.updated:failed"}},
      {"failure mark after done", "done", Op::kMarkFailed, "done", "partial", {"message.updated:failed"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one conversation, but each needs a request id of its own (s0, s1 and so on),
    // since a repeated one would be refused.
    auto turn = h->persistTurnStart(owner, "conv-s", "q", "s" + std::to_string(n++));
    ASSERT_TRUE(turn) << c.name;
    // "partial" differs from the "new text" of the writing operations, so the content afterwards
    // tells whether the row was overwritten or preserved.
    SetRow(*turn, c.from, "partial");
    // Drops the session.created event of the first case, leaving only what the operation itself
    // sends.
    hub->DrainBroadcast();
    switch (c.op) {
      case Op::kProgress: h->upsertAssistantProgress(*turn, "new text"); break;
      case Op::kFinal: h->persistTurnFinal(Context(), *turn, "done", "new text", "", std::nullopt, ""); break;
      case Op::kExit: h->finalizeTurnOnExit(*turn); break;
      case Op::kMarkFailed: h->markTurnFailedPreserveContent(*turn); break;
    }
    auto row = MessageRow(turn->assistant_msg_id);
    EXPECT_EQ(row.Text("status"), c.want_status) << c.name;
    EXPECT_EQ(row.Text("content"), c.want_content) << c.name;
    EXPECT_EQ(EventTypes(), c.want_events) << c.name;
  }
}

TEST_F(TurnPersistTest, FinalWriteFieldsFullTextAndEvent) {
  auto turn = h->persistTurnStart(owner, "conv-f", "q", "f1");
  ASSERT_TRUE(turn);
  SetRow(*turn, "streaming", "partial");
  hub->DrainBroadcast();
  // Usage given: model, counts and the (empty) reasoning are written; the
  // request's context, already cancelled, does not stop the write.
  auto [gone, cancel] = WithCancel(Context());
  cancel();
  // The block stands on a line of its own. Cutting it leaves the newline before and the one after,
  // hence the blank line in the stored text, and the trim removes the outer spaces.
  const std::string answer = "  结果如下\n<system-reminder>不要宣称任务已完成</system-reminder>\n完毕  ";
  h->persistTurnFinal(gone, *turn, "done", answer, "",
                      persistUsage{.model = "m1", .prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7},
                      R"([{"id":"c1"}])");
  auto row = MessageRow(turn->assistant_msg_id);
  EXPECT_EQ(row.Text("status"), "done");
  EXPECT_EQ(row.Text("content"), "结果如下\n\n完毕");
  EXPECT_EQ(row.Text("model"), "m1");
  EXPECT_EQ(row.Int("total_tokens"), 7);
  // SetRow had left "r0" here, so the empty value proves that the column was written and not
  // merely skipped.
  EXPECT_EQ(row.Text("reasoning"), "");
  EXPECT_EQ(row.Text("tool_calls"), R"([{"id":"c1"}])");
  auto events = hub->DrainBroadcast();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the cleaned text, the same as the row, so a page never shows the reminder
  // that storage has cut out.
  EXPECT_EQ(events[0].Data, (Json{{"content", "结果如下\n\n完毕"},
                                  {"message_id", turn->assistant_msg_id},
                                  {"request_id", "f1"},
                                  {"session_id", "conv-f"},
                                  {"status", "done"}}));
  // Without usage and reasoning the stored reasoning stays; the full-text
  // row is replaced, not added.
  SetRow(*turn, "done", "x");
  h->persistTurnFinal(Context(), *turn, "done", "second text", "", std::nullopt, "");
  EXPECT_EQ(MessageRow(turn->assistant_msg_id).Text("reasoning"), "r0");
  auto fts = *db->Query(Context(), "SELECT session_id, role, content FROM conversations_fts WHERE message_id = ?",
                        {turn->assistant_msg_id});
  // Two final writes for one message leave one row because the rowid is derived from the message
  // id: the second write lands on the row of the first.
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_EQ(fts[0].Text("content"), "second text");
  EXPECT_EQ(fts[0].Text("session_id"), "conv-f");
  EXPECT_EQ(fts[0].Text("role"), "assistant");
  // An empty answer leaves no full-text row.
  h->persistTurnFinal(Context(), *turn, "done", "", "", std::nullopt, "");
  // The count covers the whole table. The question was not indexed at the start, so the answer's
  // row was the only one there and must now be gone.
  EXPECT_EQ(Count("SELECT count(*) FROM conversations_fts"), 0);
}

// The tenant has to match in every case. An account in the scope must match the conversation's
// account, whereas an empty one sets no limit, so {t1} alone finds the turn and {t1, a2} does not.
TEST_F(TurnPersistTest, LookupAnswersOnlyWithinTheCallersScope) {
  auto turn = h->persistTurnStart(owner, "conv-a", "q", "shared-id");
  ASSERT_TRUE(turn);
  SetRow(*turn, "done", "the answer");
  struct Case {
    TurnOwner scope;
    bool found;
  } cases[] = {
      {{.tenant_id = "t1", .account_id = "a1"}, true},
      {{.tenant_id = "t1"}, true},
      {{.tenant_id = "t1", .account_id = "a2"}, false},
      {{.tenant_id = "t2", .account_id = "a1"}, false},
  };
  for (const auto& c : cases) {
    auto found = h->findTurnByRequestID(c.scope, "shared-id");
    EXPECT_EQ(found.found, c.found) << c.scope.tenant_id << "/" << c.scope.account_id;
    if (c.found) {
      EXPECT_EQ(found.status, "done");
      EXPECT_EQ(found.content, "the answer");
    }
  }
  // A conversation without an account is every account's.
  ASSERT_TRUE(db->Exec(Context(), "UPDATE chat.sessions SET account_id = NULL WHERE id = 'conv-a'"));
  // The same scope that missed in the table above now finds the turn; only the conversation's
  // account has changed.
  EXPECT_TRUE(h->findTurnByRequestID({.tenant_id = "t1", .account_id = "a2"}, "shared-id").found);
  // An empty status or an unknown id is not found.
  SetRow(*turn, "", "x");
  EXPECT_FALSE(h->findTurnByRequestID({.tenant_id = "t1"}, "shared-id").found);
  EXPECT_FALSE(h->findTurnByRequestID({.tenant_id = "t1"}, "other").found);
}

// The three answers are pending, streaming and done. The returned count is the number of rows
// changed, 2 here, and the done one is not among them.
TEST_F(TurnPersistTest, StartUpClosesEveryOpenAnswer) {
  auto a = h->persistTurnStart(owner, "c", "q", "o1");
  auto b = h->persistTurnStart(owner, "c", "q", "o2");
  auto d = h->persistTurnStart(owner, "c", "q", "o3");
  SetRow(*b, "streaming", "half");
  SetRow(*d, "done", "whole");
  EXPECT_EQ(*h->MarkInterruptedTurnsOnStartup(Context()), 2);
  EXPECT_EQ(MessageRow(a->assistant_msg_id).Text("status"), "failed");
  EXPECT_EQ(MessageRow(b->assistant_msg_id).Text("status"), "failed");
  // Closing an interrupted answer changes its status but keeps the text that had arrived.
  EXPECT_EQ(MessageRow(b->assistant_msg_id).Text("content"), "half");
  EXPECT_EQ(MessageRow(d->assistant_msg_id).Text("status"), "done");
  EXPECT_EQ(MessageRow(a->user_msg_id).Text("status"), "done");
}

// A page's socket that only listens: frames stay in the connection's queue.
class QuietSocket final : public ws::WSSocket {
 public:
  Status WriteText(std::string_view) override { return Ok(); }
  Status WritePing() override { return Ok(); }
  Status WriteClose() override { return Ok(); }
  void SetWriteDeadline(std::optional<SteadyTime>) override {}
  // No frame ever comes from this page; a read reports the socket closed at once.
  Status ReadMessage() override { return Fail("closed"); }
  void SetReadDeadline(std::optional<SteadyTime>) override {}
  void SetPongHandler(std::function<void()>) override {}
  void SetReadLimit(int64_t) override {}
  void Close() override {}
};

TEST_F(TurnPersistTest, EventsReachOnlyTheTurnsAccountThroughTheRunningHub) {
  auto [loop_ctx, stop_loop] = WithCancel(Context());
  // The lambda holds its own copies of the hub pointer and the context, so the loop does not
  // depend on the fixture's members.
  std::thread loop([hub = hub, ctx = loop_ctx] { hub->Run(ctx); });
  auto mine = ws::NewWSConnection(hub, std::make_shared<QuietSocket>(), "t1", "u1", "a1");
  auto other = ws::NewWSConnection(hub, std::make_shared<QuietSocket>(), "t1", "u2", "a2");
  ASSERT_TRUE(hub->Register(mine));
  ASSERT_TRUE(hub->Register(other));
  // Waits until the hub counts both pages before the turn starts; an event sent earlier could miss
  // a page that is not yet known.
  ASSERT_TRUE(hub->AwaitConnCount(2, std::chrono::seconds(10)));

  auto turn = h->persistTurnStart(owner, "conv-ws", "q", "ws-1");
  ASSERT_TRUE(turn);
  h->upsertAssistantProgress(*turn, "so far");
  // The probe names no account, so it goes to both pages of the tenant. Sent last, it marks the
  // end of the turn's events for the page that should get none of them.
  hub->Broadcast({.TenantID = "t1", .Type = "probe"});
  // One limit of ten seconds covers all three receives, so a missing frame fails the test instead
  // of hanging it.
  auto [wait, done] = WithTimeout(Context(), std::chrono::seconds(10));
  auto first = mine->Send.Receive(wait);
  auto second = mine->Send.Receive(wait);
  ASSERT_TRUE(first && second);
  // Compared as raw text, which fixes the key order and the shape of the frame as well; the second
  // frame is parsed first and compared by value.
  EXPECT_EQ(**first, R"({"type":"session.created","data":{"session_id":"conv-ws","title":"新会话","title_source":"fallback"}})");
  EXPECT_EQ(*ParseJson(**second), (Json{{"type", "message.updated"},
                                        {"data",
                                         {{"content", "so far"},
                                          {"message_id", turn->assistant_msg_id},
                                          {"request_id", "ws-1"},
                                          {"session_id", "conv-ws"},
                                          {"status", "streaming"}}}}));
  // The other account's page saw nothing of the turn before the probe.
  auto seen = other->Send.Receive(wait);
  ASSERT_TRUE(seen);
  // Because the probe is the first frame in this queue, nothing came before it. That proves the
  // absence without waiting for a time to pass.
  EXPECT_EQ(**seen, R"({"type":"probe","data":null})");
  done();
  // The loop ends when its context is cancelled, and the thread must be joined before it leaves
  // scope: destroying a joinable std::thread terminates the process.
  stop_loop();
  loop.join();
}

TEST(SanitizeSystemReminderLeak, CutsBlocksTagsAndPhraseLinesOnlyWhenMarked) {
  EXPECT_EQ(sanitizeSystemReminderLeak(""), "");
  // Outer spaces and the last newline must survive, since the trim applies only to a text in which
  // something was marked.
  const std::string plain = "  plain answer\n\twith space  \n";
  EXPECT_EQ(sanitizeSystemReminderLeak(plain), plain);
  // The block spans two lines and leaves an empty line when cut. The phrase line then goes
  // together with its newline, so just one blank line stays between the first and the last.
  EXPECT_EQ(sanitizeSystemReminderLeak("line one\n<system-reminder>hidden\nstill hidden</system-reminder>\n"
                                       "记住：回复要简洁\nline five"),
            "line one\n\nline five");
  // A closing tag without its opening one is removed alone. The spaces on both sides of it stay,
  // hence two between a and b, and only the ends are trimmed.
  EXPECT_EQ(sanitizeSystemReminderLeak("  a </system-reminder> b  "), "a  b");
  // The phrase need not fill the line exactly: the spaces around it go with it.
  EXPECT_EQ(sanitizeSystemReminderLeak(" 不要编造执行结果 \nok"), "ok");
  EXPECT_TRUE(containsAnyPhrase("x回复要简洁", systemReminderLeakPhrases()));
  EXPECT_FALSE(containsAnyPhrase("anything", {}));
}

// ---- stream-end storage -------------------------------------------------------------

// Records which save was chosen.
class RecordingRepo : public ports::MessageRepository {
 public:
  // One entry per save in call order. The ids handed back follow its length, so the first save
  // returns id-1.
  std::vector<std::string> calls;
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context&, const std::string&, int64_t,
                                                         int64_t) override {
    return std::vector<ports::MessageEntry>{};
  }
  Result<std::string> Save(const Context&, const std::string&, const std::string&, const std::string& role,
                           const std::string&) override {
    calls.push_back("Save:" + role);
    return "id-" + std::to_string(calls.size());
  }
};
// Adds the usage-saving interface to the plain repository. The entry holds role, model, total and
// reasoning, so a test sees what was passed as well as which method was called.
class UsageRepo : public RecordingRepo, public storage::MessageUsageSaver {
 public:
  Result<std::string> SaveWithUsage(const Context&, const std::string&, const std::string&, const std::string& role,
                                    const std::string&, const std::string& model, int64_t, int64_t, int64_t total,
                                    const std::string& reasoning) override {
    calls.push_back("SaveWithUsage:" + role + ":" + model + ":" + std::to_string(total) + ":" + reasoning);
    return "id-" + std::to_string(calls.size());
  }
};
// Offers all three ways of saving, which makes the handler's order of preference visible.
class BothRepo : public UsageRepo, public ports::MessageToolCallSaver {
 public:
  Result<std::string> SaveWithToolCalls(const Context&, const std::string&, const std::string&,
                                        const std::string& role, const std::string&,
                                        const std::string& tool_calls) override {
    calls.push_back("SaveWithToolCalls:" + role + ":" + tool_calls);
    return "id-" + std::to_string(calls.size());
  }
};

// persistMessages takes no TurnOwner; the user, tenant and account it stores under come from this
// context. Note that the user id is passed before the tenant id.
Context caller() { return middleware::WithIdentity(Context(), "u1", "t1", "user", "j", "a1"); }

// With tool calls and a repository that can store them, SaveWithToolCalls is chosen; otherwise
// SaveWithUsage where it exists, else the plain Save. Neither special save carries the other's
// data, so exactly one is made per answer. The user's message goes first and by the plain Save in
// every case.
TEST_F(TurnPersistTest, AnswerSaveFollowsTheRepositorysCapabilities) {
  const persistUsage usage{.model = "m", .prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3};
  struct Case {
    const char* name;
    std::shared_ptr<RecordingRepo> repo;
    std::string tool_calls;
    std::string want;
  } cases[] = {
      {"calls and both faces", std::make_shared<BothRepo>(), "[1]", "SaveWithToolCalls:assistant:[1]"},
      {"no calls, both faces", std::make_shared<BothRepo>(), "", "SaveWithUsage:assistant:m:3:why"},
      {"calls, usage face only", std::make_shared<UsageRepo>(), "[1]", "SaveWithUsage:assistant:m:3:why"},
      {"plain repository", std::make_shared<RecordingRepo>(), "[1]", "Save:assistant"},
  };
  int n = 0;
  for (const auto& c : cases) {
    h->SetMessageRepository(c.repo);
    h->persistMessages(caller(), "cap-" + std::to_string(n++), "question", "answer", "why", usage, c.tool_calls);
    EXPECT_EQ(c.repo->calls, (std::vector<std::string>{"Save:user", c.want})) << c.name;
  }
}

class Evolution final : public EvolutionEngine {
 public:
  std::vector<std::string> seen;
  // SortedJson dumps its keys in a fixed order, so the entry can be compared as text.
  Status Observe(const Context&, const std::string& user, const std::string& action, const SortedJson& data) override {
    seen.push_back(user + ":" + action + ":" + Dump(data));
    return Ok();
  }
  Result<std::vector<evolution::Skill>> Evolve(const Context&) override { return std::vector<evolution::Skill>{}; }
  Result<evolution::EvolutionStats> GetStats(const Context&) override { return evolution::EvolutionStats{}; }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

TEST_F(TurnPersistTest, StreamEndStorageOfATurnWithoutRows) {
  h->SetMessageRepository(storage::NewMessageRepository(db));
  auto evolution = std::make_shared<Evolution>();
  h->SetEvolutionEngine(evolution);
  // Nothing to store: nothing stored, nobody told.
  h->persistMessages(caller(), "", "q", "a", "", std::nullopt, "");
  h->persistMessages(caller(), "c0", "", "", "", std::nullopt, "");
  // A missing conversation id and an exchange with both texts empty are each turned away before
  // the engine is told.
  EXPECT_TRUE(evolution->seen.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages"), 0);

  // Forty characters of three bytes each make 120 bytes, over the limit of 32. Ten fit in 30 bytes
  // and an eleventh would reach 33, so the title is ten characters and then "...", never a split
  // one.
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "汉";
  h->persistMessages(caller(), "c1", cjk, "answer <system-reminder>x</system-reminder>", "", std::nullopt, "");
  EXPECT_EQ(evolution->seen,
            std::vector<std::string>{R"(u1:chat_completed:{"conversation_id":"c1","has_reply":true})"});
  auto session = *db->First(Context(), "SELECT * FROM chat.sessions WHERE id = 'c1'");
  EXPECT_EQ(session.Text("title"), "汉汉汉汉汉汉汉汉汉汉...");
  EXPECT_EQ(session.Text("account_id"), "a1");
  EXPECT_EQ(session.Text("tenant_id"), "t1");
  EXPECT_EQ(session.Text("title_source"), "fallback");
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE session_id = 'c1' AND content = 'answer'"), 1);
  // Here the question is indexed along with the answer, unlike at the start of a turn, where
  // neither is.
  EXPECT_EQ(Count("SELECT count(*) FROM conversations_fts WHERE session_id = 'c1'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM conversations_fts WHERE content LIKE '%reminder%'"), 0);

  // The same user text again in the conversation is stored once.
  h->persistMessages(caller(), "c1", cjk, "second answer", "", std::nullopt, "");
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE session_id = 'c1' AND role = 'user'"), 1);
  // Only the user's text is checked for a repeat. The answer is stored each time, so two answers
  // now follow one question.
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE session_id = 'c1' AND role = 'assistant'"), 2);
  EXPECT_EQ(capture->Find({"user msg already persisted, skip (Bug 2 idempotency)", "c1"}).size(), 1u);

  // Exactly 32 bytes is the title whole; a reply alone gives an empty one.
  const std::string thirty_two(32, 'y');
  h->persistMessages(caller(), "c2", thirty_two, "a", "", std::nullopt, "");
  EXPECT_EQ(db->First(Context(), "SELECT title FROM chat.sessions WHERE id = 'c2'")->Text("title"), thirty_two);
  h->persistMessages(caller(), "c3", "", "only an answer", "", std::nullopt, "");
  EXPECT_EQ(db->First(Context(), "SELECT title FROM chat.sessions WHERE id = 'c3'")->Text("title"), "");
  // The empty user message makes no row, so the answer is the conversation's only message.
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE session_id = 'c3'"), 1);
}

class Miner final : public KnowledgeHandler {
 public:
  bool enabled = true;
  // Mining runs as a background task while the test thread reads the list, so both take this lock.
  std::mutex mu;
  std::vector<std::string> mined;
  bool AutoMineEnabled() const override { return enabled; }
  Result<std::pair<int64_t, int64_t>> AutoMineConversation(const Context& ctx, const std::string& tenant,
                                                           const std::string& conv,
                                                           const std::vector<Message>& messages) override {
    std::lock_guard lock(mu);
    // The caller's context has no deadline, so one must have been added for the background run,
    // and the conversation id must have been put into its context too.
    EXPECT_TRUE(ctx.Deadline().has_value());
    EXPECT_EQ(llmctx::ConversationIDFromCtx(ctx), conv);
    mined.push_back(tenant + ":" + conv + ":" + std::to_string(messages.size()));
    return std::make_pair(int64_t{1}, int64_t{0});
  }
};

TEST_F(TurnPersistTest, EveryFifthQualifyingExchangeIsMined) {
  h->SetMessageRepository(storage::NewMessageRepository(db));
  auto miner = std::make_shared<Miner>();
  h->SetKnowledgeHandler(miner);
  miner->enabled = false;
  // Five exchanges are enough to trigger a run, but with mining switched off none may start.
  for (int i = 0; i < 5; ++i) h->persistMessages(caller(), "off-" + std::to_string(i), "q", "a", "", std::nullopt, "");
  miner->enabled = true;
  // Each exchange is in a conversation of its own, so the count runs across conversations. Nine of
  // them pass one multiple of five, at m-5; the next would be m-10.
  for (int i = 1; i <= 9; ++i) {
    h->persistMessages(caller(), "m-" + std::to_string(i), "q" + std::to_string(i), "a", "", std::nullopt, "");
  }
  // Storing only starts the mining, so the list is complete only once the background tasks have
  // ended.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  std::lock_guard lock(miner->mu);
  // One entry shows that just the conversation which reached the count is mined; the 2 at its end
  // is its question and its answer.
  EXPECT_EQ(miner->mined, std::vector<std::string>{"default:m-5:2"});
  EXPECT_EQ(capture->Find({"auto-mine completed", "m-5"}).size(), 1u);
}

TEST_F(TurnPersistTest, LoadsTheNewestTwentyOldestFirst) {
  auto repo = storage::NewMessageRepository(db);
  const Time base = Time::Now();
  // Messages m0 to m24 lie one second apart. The newest twenty are m5 to m24, and odd numbers are
  // answers, hence the assistant role at the front.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(repo->Insert(Context(), "t1", "long", i % 2 ? "assistant" : "user", "m" + std::to_string(i),
                             base.Add(std::chrono::seconds(i)), {}, ""));
  }
  // The newest row of all, but a tool message. It is left out and takes none of the twenty places,
  // or the list would begin at m6.
  ASSERT_TRUE(repo->Insert(Context(), "t1", "long", "tool", "skipped", base.Add(std::chrono::seconds(99)), {}, ""));
  auto got = h->loadConversationMessages(Context(), "long");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 20u);
  EXPECT_EQ(got->front().content, "m5");
  EXPECT_EQ(got->front().role, "assistant");
  EXPECT_EQ(got->back().content, "m24");
  // Without a database the load yields an error, not an empty list.
  EXPECT_FALSE(NewChatLiteHandler(nullptr, nullptr, "", {})->loadConversationMessages(Context(), "long"));
}

}  // namespace
}  // namespace tovarin::chat::handler
