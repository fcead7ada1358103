// The plain path's message list, stream relay and synchronous answers, the
// "done" payloads and the summary round after a synthetic loop summary.
#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/text.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/types.hpp"

namespace tovarin::chat::handler {
namespace {

// Answers every call with one text (or error) and keeps what it was sent.
class OneAnswerCaller final : public fc::FCToolCaller {
 public:
  fc::FCCallOutput answer;
  // Overwritten on each call, so a test sees the messages of the latest call alone.
  std::vector<fc::FCMessage> sent;
  size_t tools = 0;
  fc::FCCallOutput ChatWithTools(const Context&, const std::string&, const std::vector<fc::FCMessage>& messages,
                                 const std::vector<fc::FCToolDef>& defs) override {
    sent = messages;
    tools = defs.size();
    return answer;
  }
};

// Fails until a test assigns entries. It returns them whole and ignores the limit, so any trimming
// seen in a test was done by the handler.
class FailingRepo final : public ports::MessageRepository {
 public:
  Result<std::vector<ports::MessageEntry>> entries = Fail("database is locked");
  int64_t asked_limit = 0;
  int calls = 0;
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context&, const std::string&, int64_t limit,
                                                         int64_t) override {
    ++calls;
    asked_limit = limit;
    return entries;
  }
  Result<std::string> Save(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return Fail("unused");
  }
};

// Records the length of every progress save.
class SavingHandler final : public ChatLiteHandler {
 public:
  using ChatLiteHandler::ChatLiteHandler;
  std::vector<size_t> saves;
  // Replaces the real save, so no storage is needed. Lengths are in bytes, which matters for the
  // Chinese text below.
  void upsertAssistantProgress(const chatTurn&, const std::string& content) override {
    saves.push_back(content.size());
  }
};

// Runs two scripted streams through handleChatStream, one that closes normally and one that breaks
// off, and checks frames, outcome and save points.
TEST(PlainPath, StreamRelayAndProgressSaves) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  auto h = std::make_shared<SavingHandler>(router, nullptr, "", logging::Logger());
  // No step moves this clock on, so saves depend on the growth of the text and on the forced save,
  // not on how fast the test runs.
  h->SetClock(std::make_shared<FakeClock>());
  std::vector<SortedJson> frames;
  FrameWriter write = [&frames](const SortedJson& f) { frames.push_back(f); };
  const chatTurn turn{.request_id = "r", .assistant_msg_id = "a"};

  // Ten pieces of 30 bytes within 2 s: a save after the seventh (210 bytes)
  // and the forced one at the end.
  fc::testing::StreamScript ten;
  for (int i = 0; i < 10; ++i) ten.steps.push_back(fc::testing::Piece(std::string(30, 'a' + i)));
  // The closing piece has no text but carries the usage, which the relay takes from this piece.
  ten.steps.push_back(fc::testing::DonePiece({}, llm::TokenUsageInfo{.prompt_tokens = 5, .completion_tokens = 7}));
  router->AddStream(ten);
  auto rx = router->ChatStream(Context(), {});
  ASSERT_TRUE(rx);
  streamOutcome out = h->handleChatStream(Context(), write, *rx, turn);
  // At 180 bytes, after six pieces, no save is due yet; the seventh brings 210. The last three add
  // 90, too few for another, so 300 comes from the forced save.
  EXPECT_EQ(h->saves, (std::vector<size_t>{210, 300}));
  EXPECT_EQ(frames.size(), 11u);  // the empty done piece has its chunk frame too
  EXPECT_EQ(frames.back()["done"], true);
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->completion_tokens, 7);

  // An error piece after three pieces: their text with the error, no frame
  // for the error piece.
  h->saves.clear();
  // The writer holds frames by reference, so both vectors must be emptied for the counts below to
  // be those of the second stream.
  frames.clear();
  router = std::make_shared<fc::testing::ScriptedRouter>();
  router->AddStream({.steps = {fc::testing::Piece("一"), fc::testing::Piece("二"), fc::testing::Piece("三"),
                               fc::testing::ErrorPiece(Error::New("reset by peer"))}});
  rx = router->ChatStream(Context(), {});
  ASSERT_TRUE(rx);
  out = h->handleChatStream(Context(), write, *rx, turn);
  EXPECT_EQ(out.answer, "一二三");
  EXPECT_EQ(out.error.message(), "reset by peer");
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_FALSE(out.usage);
  // Three characters of three UTF-8 bytes each make 9.
  EXPECT_EQ(h->saves, (std::vector<size_t>{9}));  // only the forced save
}

// Leading blanks do not hide a synthetic summary. The third text lacks the space after its opening
// words, the fourth has the space but no count, and blanks alone are not a summary.
TEST(SummaryRound, SyntheticSummaries) {
  EXPECT_TRUE(isSyntheticSummary("  已完成 3 次工具调用，任务执行完毕。"));
  EXPECT_TRUE(isSyntheticSummary("已通过 2 次工具调用完成以下操作：x"));
  EXPECT_FALSE(isSyntheticSummary("已完成3 次工具调用"));
  EXPECT_FALSE(isSyntheticSummary("已通过 审核"));
  EXPECT_FALSE(isSyntheticSummary("   "));
}

// Checks the exact messages of the summary round, then the cases in which it has to give an empty
// string.
TEST(SummaryRound, RequestAndAnswer) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  OneAnswerCaller caller;
  caller.answer.content = "  总结完毕 \n";
  std::vector<fc::ToolCallRec> calls = {
      {.name = "read", .result = std::string(600, 'x')},
      {.name = "exact", .result = std::string(500, 'y')},
      {.name = "broken", .result = "ignored", .error = "权限不足"},
  };
  // The answer comes back trimmed: the blanks and newline around the scripted text are gone.
  EXPECT_EQ(h->maybeSummaryRound(Context(), &caller, "m", "问题", "已完成 3 次工具调用，任务执行完毕。", calls),
            "总结完毕");
  // System prompt, question, the synthetic summary as the assistant's turn, then the call records.
  // No tools are offered, so the round asks for text and not for further calls.
  ASSERT_EQ(caller.sent.size(), 4u);
  EXPECT_EQ(caller.tools, 0u);
  EXPECT_EQ(caller.sent[0].role, "system");
  EXPECT_EQ(caller.sent[1].content, "问题");
  EXPECT_EQ(caller.sent[2].role, "assistant");
  // The third record shows the error in place of its result, so the word "ignored" must not
  // appear.
  EXPECT_EQ(caller.sent[3].content, "工具调用记录（共 3 次）：\n1. read → " + std::string(500, 'x') +
                                        "...(截断)\n2. exact → " + std::string(500, 'y') +
                                        "\n3. broken → 错误: 权限不足\n"
                                        "\n请基于以上工具执行结果，生成最终总结报告，包含关键结果和结论。");

  // No records: the heading alone; a blank answer or a failure gives "".
  caller.answer.content = " \n ";
  EXPECT_EQ(h->maybeSummaryRound(Context(), &caller, "m", "q", "a", {}), "");
  EXPECT_TRUE(caller.sent[3].content.starts_with("工具调用记录（共 0 次）：\n\n请基于"));
  // Resets the whole output so that nothing of the earlier answer remains. Content and error are
  // then both set, to show that the error wins.
  caller.answer = {};
  caller.answer.content = "ignored";
  caller.answer.err = Error::New("boom");
  EXPECT_EQ(h->maybeSummaryRound(Context(), &caller, "m", "q", "a", {}), "");
  // A missing caller has to be noticed before it is used.
  EXPECT_EQ(h->maybeSummaryRound(Context(), nullptr, "m", "q", "a", {}), "");
  EXPECT_EQ(h->maybeSummaryRound(Context(), &caller, "", "q", "a", {}), "");
}

// Compares the two routes: the cached token stays out of the total, 3 + 4 = 7, and the task fields
// exist for "dag" alone.
TEST(PlainPath, DonePayloads) {
  SortedJson chat = buildChatDonePayload("c1", "答", "chat", 3, 4, 1, "p");
  EXPECT_EQ(chat["token_usage"]["total_tokens"], 7);
  EXPECT_EQ(chat["token_usage"]["cache_read_tokens"], 1);
  for (const char* key : {"task_id", "status", "progress", "steps"}) EXPECT_FALSE(chat.contains(key)) << key;
  SortedJson dag = buildChatDonePayload("c1", "答", "dag", 0, 0, 0, "p");
  ASSERT_TRUE(dag["task_id"].get<std::string>().starts_with("dag-"));
  // Four characters of "dag-" and eight of the UUID. The value itself is random, so prefix and
  // length are what can be checked.
  EXPECT_EQ(dag["task_id"].get<std::string>().size(), 12u);
  EXPECT_EQ(dag["status"], "running");
  EXPECT_EQ(dag["progress"], 0.5);
  ASSERT_EQ(dag["steps"].size(), 3u);
  EXPECT_EQ(dag["steps"][1]["title"], "任务拆解");
}

// Covers the three ways out of the cleaning: untouched, nothing left, and prose kept after a call
// is cut away.
TEST(PlainPath, NonStreamedCleaning) {
  struct Case {
    std::string in;
    std::string out;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"  plain answer \n", "  plain answer \n", true},  // no marker: byte for byte
      {"<tool_call>\n{\"name\":\"web_search\",\"arguments\":{\"q\":\"x\"}}\n</tool_call>", "", false},
      {"好的，这是结论。\n<tool_call>\n{\"name\":\"web_search\",\"arguments\":{\"q\":\"x\"}}\n</tool_call>",
       "好的，这是结论。", true},
  };
  for (const auto& c : cases) {
    auto [out, usable] = sanitizeNonStreamAssistantContent(c.in);
    // The input is printed on failure, since the loop would not otherwise show which case broke.
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(usable, c.usable) << c.in;
  }
  EXPECT_TRUE(containsToolProtocolText("x <parameter=a>"));
  // Ordinary markup must not count as protocol text, or normal answers with tags would be altered.
  EXPECT_FALSE(containsToolProtocolText("<b>bold</b>"));
}

// Gives each test a fresh handler, a log capture and a repository that fails by default.
class PlainMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<logging::LogCapture>();
    // The router may be null because building the message list calls no model. The capture has to
    // exist before the logger that writes to it.
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    h->SetClock(std::make_shared<FakeClock>());
    repo = std::make_shared<FailingRepo>();
    h->SetMessageRepository(repo);
  }
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ChatLiteHandler> h;
  std::shared_ptr<FailingRepo> repo;
};

// Walks through the three sources of history in turn on the same handler: the client, the
// repository, and none after a failure.
TEST_F(PlainMessages, ClientHistoryStoredHistoryAndAFailingRepository) {
  chatRequest req;
  req.message = "现在呢";
  req.conversation_id = "c1";
  req.images = {"data:a", "data:b"};
  req.context = ChatContext{.history = {Message{.role = "user", .content = "一"},
                                        Message{.role = "assistant",
                                                .content = "二",
                                                .tool_calls = {llm::ToolCall{.id = "t1",
                                                                             .function = {.name = "f",
                                                                                          .arguments = "{\"a\":1}"}}}},
                                        Message{.role = "tool", .content = "三", .tool_call_id = "t1"}}};
  auto msgs = h->buildSystemMessagesForNonFC(Context(), req, "", "lite-admin");
  // The number of system blocks in front is left open, so the checks count from the end: date at n
  // - 5, three history messages, user message at n - 1.
  ASSERT_GE(msgs.size(), 5u);
  const size_t n = msgs.size();
  EXPECT_EQ(msgs[n - 5].role, "system");
  EXPECT_TRUE(msgs[n - 5].content.starts_with("[DYNAMIC]\ndate="));
  EXPECT_FALSE(msgs[n - 5].cache_control);
  EXPECT_EQ(msgs[n - 4].content, "一");
  ASSERT_EQ(msgs[n - 3].tool_calls.size(), 1u);
  // The client's call above sets no type; the conversion fills it in.
  EXPECT_EQ(msgs[n - 3].tool_calls[0].type, "function");
  EXPECT_EQ(msgs[n - 3].tool_calls[0].function.arguments, "{\"a\":1}");
  EXPECT_EQ(msgs[n - 2].tool_call_id, "t1");
  EXPECT_EQ(msgs[n - 1].role, "user");
  EXPECT_EQ(msgs[n - 1].images, req.images);
  // Client history was present, so the repository must not have been asked at all.
  EXPECT_EQ(repo->calls, 0);

  // Stored history: the last 40 of what the repository gives.
  req.context.reset();
  std::vector<ports::MessageEntry> stored;
  // 57 entries are more than the window of 40, so s0 to s16 have to fall away.
  for (int i = 0; i < 57; ++i) {
    stored.push_back({.id = "m" + std::to_string(i), .role = i % 2 ? "assistant" : "user",
                      .content = "s" + std::to_string(i)});
  }
  repo->entries = stored;
  msgs = h->buildSystemMessagesForNonFC(Context(), req, "", "lite-admin");
  EXPECT_EQ(repo->asked_limit, 200);
  size_t from_store = 0;
  // Stored texts are recognised by their leading "s", which the system messages and the question
  // do not share.
  for (const auto& m : msgs) from_store += m.content.starts_with("s") ? 1 : 0;
  EXPECT_EQ(from_store, 40u);
  // The newest entry sits directly before the user message, which shows that the cut is made at
  // the old end.
  EXPECT_EQ(msgs[msgs.size() - 2].content, "s56");

  // A failing repository: system messages, date tail, user message; one warning.
  repo->entries = Fail("database is locked");
  msgs = h->buildSystemMessagesForNonFC(Context(), req, "", "lite-admin");
  EXPECT_EQ(msgs.back().content, "现在呢");
  EXPECT_TRUE(msgs[msgs.size() - 2].content.starts_with("[DYNAMIC]"));
  // The capture spans all three builds, so a count of one also shows that the first two logged no
  // such warning.
  EXPECT_EQ(capture->Find({"TP-CHAT-HISTORY: 加载会话历史失败（降级无历史）"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::chat::handler
