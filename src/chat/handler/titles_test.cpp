// Titles and summaries: the cleaning table, the generators' requests as the
// loopback gateway fake receives them, and the handler's tasks against a
// real database and hub: the final title states, the 2 s wait on an
// injected clock with a model that answers late, and the one-time summary.
#include "chat/handler/titles.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/testing.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/newapi_adapter.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

// Each row pins one rule of the cleaning; the input is printed when a row fails.
TEST(CleanTitleTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of twenty characters is cut to fifteen. In the third row the leading quotes are
  // stripped and 。！？ deleted, but the curly ” stays, because it is in neither set; the fourth row
  // is the same without it and ends empty. The last row is empty after the first trim.
  const std::vector<Case> cases = {
      {"「天气查询，今天好！」\n", "天气查询今天好"},
      {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五"},
      {"\"'「』。！？”", "”"},
      {"\"'「』。！？", ""},
      {"  'Go: a tour.'  ", "Go a tour"},
      {"『文件\t整理』", "文件整理"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
}

// Forwards to the real adapter and notes the route each call carried.
class RouteSpy final : public llm::ModelRouter {
 public:
  // Shares the adapter it wraps; chat calls, streamed or not, are passed on to it.
  explicit RouteSpy(std::shared_ptr<llm::ModelRouter> inner) : inner_(std::move(inner)) {}
  // One entry per Chat call, in the order of the calls, as is deadlines. The tests read both
  // without the lock, after the generators have returned.
  std::vector<std::string> routes;
  // Whether the call's context had a deadline, which shows that generate() set its time limit.
  std::vector<bool> deadlines;
  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) override {
    {
      // Chat may be called from a background task's thread, so the notes are taken under the lock.
      // It is released before the forwarded call, which may block for long.
      std::lock_guard lock(mu_);
      routes.push_back(llmctx::FromCtx(ctx));
      deadlines.push_back(ctx.Deadline().has_value());
    }
    return inner_->Chat(ctx, req);
  }
  // The model administration calls only satisfy the interface: they report success or an empty
  // list and do not reach the adapter.
  Status AddModel(const Context&, const llm::ModelDef&) override { return Ok(); }
  Result<llm::StreamReceiver> ChatStream(const Context& ctx, const llm::ChatRequest& req) override {
    return inner_->ChatStream(ctx, req);
  }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, llm::ProviderStatus>{};
  }
  Result<std::vector<llm::ModelInfo>> ListModels(const Context&) override {
    return std::vector<llm::ModelInfo>{};
  }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const llm::ModelDef&) override { return Ok(); }

 private:
  std::mutex mu_;
  std::shared_ptr<llm::ModelRouter> inner_;
};

// The gateway fake, the adapter over it (a system model, so the bill
// source is the generator's own) and the spy.
struct GatewayRig {
  // Runs after gw has been constructed, so its base URL is ready for the adapter.
  GatewayRig() {
    auto adapter = llm::NewNewAPIAdapter({.BaseURL = gw.BaseURL()});
    adapter->SetUserKey("sk-test-user-key");
    spy = std::make_shared<RouteSpy>(std::shared_ptr<llm::ModelRouter>(std::move(adapter)));
  }
  // Declared before spy and so destroyed after it: the fake service outlives the rig's own hold on
  // the adapter that points to it.
  fixtures::FakeModelService gw{fixtures::ModelServiceKind::kNewAPI};
  std::shared_ptr<RouteSpy> spy;
  // Always names the same model, which the tests find again in the sent request.
  GeneratorModelFunc model = [](const Context&) { return std::string("tovarin-fast"); };
};

// Reads the requests back from the fake gateway, so it checks what really goes over the wire. A
// title call and a summary call run through one spy, which lets the routes be compared in order at
// the end.
TEST(TitleGeneratorTest, RequestsCarryTheirSystemTextTemplateLimitRouteAndSource) {
  GatewayRig rig;
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "「周报整理」\n"}));
  auto title = NewLLMTitleGenerator(rig.spy, {}, rig.model)->GenerateTitle(Context(), "帮我整理周报", "好的");
  ASSERT_TRUE(title) << title.error().message();
  // The brackets and the line break of the reply are gone, so the answer went through cleanTitle.
  EXPECT_EQ(*title, "周报整理");
  Json sent = rig.gw.ChatBodies().back();
  EXPECT_EQ(sent["model"], "tovarin-fast");
  EXPECT_EQ(sent["max_tokens"], 50);
  // A plain call: the generator sets neither tools nor a temperature, and the adapter adds none.
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("temperature"));
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][0]["content"],
            "你是一个会话标题生成器。根据用户的首条消息和 AI 的首轮回复，生成一个简短的中文会话标题。\n规则：\n1. "
            "标题长度 2-15 个汉字\n2. 概括对话的核心主题\n3. 不要加引号、标点符号\n4. 只返回标题本身，不要任何解释");
  // Both inputs are far below 500 bytes and appear whole in the template.
  EXPECT_EQ(sent["messages"][1]["content"], "用户消息：帮我整理周报\nAI回复：好的\n\n请生成会话标题：");
  EXPECT_EQ(rig.gw.LastBillSource(), "system:title");

  // The summary: its own limit and source, inputs cut on a character
  // boundary (500 bytes of three-byte characters keep 166 of them).
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "  用户在整理周报。 \n"}));
  // 200 characters of three bytes are 600 bytes. The cut at 500 falls inside the 167th character,
  // which would end at byte 501, so 166 characters with 498 bytes remain.
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "周";
  auto summary = NewLLMSummaryGenerator(rig.spy, {}, rig.model)->GenerateSummary(Context(), "", cjk, "答");
  ASSERT_TRUE(summary) << summary.error().message();
  // The full stop stays, unlike in a title, because a summary is only trimmed.
  EXPECT_EQ(*summary, "用户在整理周报。");
  sent = rig.gw.ChatBodies().back();
  EXPECT_EQ(sent["max_tokens"], 300);
  std::string cut;
  for (int i = 0; i < 166; ++i) cut += "周";
  // The empty previous summary leaves its heading in place, followed by nothing but line breaks.
  EXPECT_EQ(sent["messages"][1]["content"],
            "已有摘要：\n\n\n最新一轮：\n用户：" + cut + "\nAI：答\n\n请产出更新后的会话摘要：");
  EXPECT_TRUE(HasPrefix(sent["messages"][0]["content"].get<std::string>(), "你是一个会话内容摘要器。"));
  EXPECT_EQ(rig.gw.LastBillSource(), "system:summary");
  EXPECT_EQ(rig.spy->routes, (std::vector<std::string>{"title", "summary"}));
  // Both calls went out with a deadline although the test passed a plain Context.
  EXPECT_EQ(rig.spy->deadlines, (std::vector<bool>{true, true}));
}

// Goes through the failures in the order generate() meets them: no router, no model, and then
// answers that cannot be used.
TEST(TitleGeneratorTest, Errors) {
  GatewayRig rig;
  auto no_router = NewLLMTitleGenerator(nullptr, {}, rig.model)->GenerateTitle(Context(), "a", "b");
  EXPECT_EQ(no_router.error().message(), "llm router not configured");
  // An empty model function and, below, one that returns an empty string give the same kind of
  // error.
  auto no_model = NewLLMSummaryGenerator(rig.spy, {}, nullptr)->GenerateSummary(Context(), "", "a", "b");
  EXPECT_EQ(no_model.error().message(), "model is empty: summary generator not configured");
  auto empty_model = NewLLMTitleGenerator(rig.spy, {}, [](const Context&) { return std::string(); });
  EXPECT_EQ(empty_model->GenerateTitle(Context(), "a", "b").error().message(),
            "model is empty: title generator not configured");
  // None of the three calls above got as far as the gateway.
  EXPECT_EQ(rig.gw.ChatHits(), 0);

  // The reply is not empty, but the brackets are stripped at the edge and 。！ deleted, so nothing
  // is left of it.
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "「」。！"}));
  EXPECT_EQ(NewLLMTitleGenerator(rig.spy, {}, rig.model)->GenerateTitle(Context(), "a", "b").error().message(),
            "generated empty title");
  rig.gw.OnChat(rig.gw.Error(400, "bad request"));
  auto failed = NewLLMTitleGenerator(rig.spy, {}, rig.model)->GenerateTitle(Context(), "a", "b");
  ASSERT_FALSE(failed);
  // Only the prefix is compared; what follows is the adapter's own text.
  EXPECT_TRUE(HasPrefix(failed.error().message(), "llm chat failed: ")) << failed.error().message();
}

// The handler's title and summary tasks over a real database and hub.
class TitleTaskTest : public ::testing::Test {
 protected:
  // Builds a handler with a real database, hub and generators; only the model service and the
  // clock are fakes. gtest makes a new fixture for each test, so no session, event or log line
  // carries over.
  void SetUp() override {
    db = testing::OpenChatDB(dir.File("tovarin.db"));
    ASSERT_TRUE(db);
    hub = ws::NewHub({});
    capture = std::make_shared<logging::LogCapture>();
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    h->SetDB(db);
    h->SetWSHub(hub);
    // The wait must run on the fake clock: without an Advance it ends only through the task's
    // report, so a call that returned has a finished task behind it and the tests can check the
    // table right away.
    h->SetClock(clock);
    h->SetTitleGenerator(NewLLMTitleGenerator(rig.spy, {}, rig.model));
    h->SetSummaryGenerator(NewLLMSummaryGenerator(rig.spy, {}, rig.model));
  }
  void TearDown() override {
    // Background tasks hold the database, so they have to end before it is closed.
    ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s));
    (void)db->Close();
  }
  // Inserts a session of tenant t1, the tenant of caller, with the title 新会话, so an untouched
  // title is easy to tell. A title_source of "fallback" leaves the session open for a generated
  // title.
  void AddSession(const std::string& id, const std::string& title_source, const std::string& summary = "") {
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, type, title_source, "
                         "summary, created_at, updated_at) VALUES (?, 't1', 'u1', 'a1', '新会话', 'chat', ?, ?, ?, ?)",
                         {id, title_source, summary, Time::Now(), Time::Now()}));
  }
  // The column name is joined into the statement because a placeholder can stand only for a value;
  // the tests pass fixed names. The session must exist.
  std::string Column(const std::string& id, const std::string& column) {
    return db->First(Context(), "SELECT " + column + " FROM chat.sessions WHERE id = ?", {id})->Text(column);
  }
  // Declared first and so destroyed last: the directory outlives the database file in it.
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  GatewayRig rig;
  std::shared_ptr<ChatLiteHandler> h;
  // Matches the tenant and account that AddSession writes.
  const turnCaller caller{.tenant_id = "t1", .request_id = "r1", .account_id = "a1"};
};

// A title set by hand and one already generated are both final: the task ends after reading
// title_source, and neither the row nor the hub sees a change.
TEST_F(TitleTaskTest, FinalTitleStatesMakeNoModelCall) {
  AddSession("manual", "manual");
  AddSession("auto", "auto");
  for (const std::string id : {"manual", "auto"}) {
    h->maybeEmitTitleUpdate(caller, id, "问", "答");
    EXPECT_EQ(Column(id, "title"), "新会话");
  }
  EXPECT_EQ(rig.gw.ChatHits(), 0);
  EXPECT_TRUE(hub->DrainBroadcast().empty());
}

TEST_F(TitleTaskTest, ACleanedTitleIsStoredAndAnnounced) {
  AddSession("c1", "fallback");
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "「周报，整理！」\n"}));
  // Returns once the task has reported, which happens after the write and the broadcast, so the
  // checks below need no waiting.
  h->maybeEmitTitleUpdate(caller, "c1", "帮我整理周报", "好的");
  EXPECT_EQ(Column("c1", "title"), "周报整理");
  EXPECT_EQ(Column("c1", "title_source"), "auto");
  auto events = hub->DrainBroadcast();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "title_update");
  EXPECT_EQ(events[0].TenantID, "t1");
  EXPECT_EQ(events[0].AccountID, "a1");
  // The keys come out in sorted order, which makes the comparison of the whole string stable.
  EXPECT_EQ(events[0].Data.dump(), R"({"session_id":"c1","title":"周报整理","title_source":"auto"})");
  // The report ended the wait, not the clock, so there is no timeout line.
  EXPECT_FALSE(capture->Contains("title generation not finished in 2s"));

  // Punctuation only: nothing written, no event; another tenant's row is
  // not this caller's to change.
  AddSession("c2", "fallback");
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "。！"}));
  h->maybeEmitTitleUpdate(caller, "c2", "问", "答");
  // For tenant t2 the query finds no row, so the stored source does not stop this task; it ends at
  // the generator without a usable title.
  h->maybeEmitTitleUpdate({.tenant_id = "t2", .request_id = "r2"}, "c2", "问", "答");
  EXPECT_EQ(Column("c2", "title"), "新会话");
  EXPECT_EQ(Column("c2", "title_source"), "fallback");
  EXPECT_TRUE(hub->DrainBroadcast().empty());
}

// Holds the model's answer back by hand and moves the clock by hand, so the timeout and the late
// answer happen in a fixed order without real waiting.
TEST_F(TitleTaskTest, ALateModelStillGetsItsTitleStoredAfterTheCallerLeft) {
  AddSession("late", "fallback");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The reply function copies the shared future and blocks on it until the test sets the promise.
  rig.gw.OnChatFunc([&, released](const fixtures::Captured&) -> fixtures::Reply {
    released.wait();
    return rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = "迟到的标题"});
  });
  // The call blocks in its wait, so it needs a thread of its own while the test moves the clock.
  std::thread call([&] { h->maybeEmitTitleUpdate(caller, "late", "问", "答"); });
  // The caller must be asleep before the clock moves; an Advance that came first would not count
  // for its wait.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(kTitleWait);
  call.join();  // the caller returned while the model still holds its answer
  EXPECT_TRUE(capture->Contains("title generation not finished in 2s, will patch+push in background"));
  // The model has not answered yet, so the row is unchanged although the caller is back.
  EXPECT_EQ(Column("late", "title"), "新会话");
  release.set_value();
  // Waits for the task itself, as no caller is left to be woken by it.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(Column("late", "title"), "迟到的标题");
  auto events = hub->DrainBroadcast();
  // The late title is announced too, and exactly once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "title_update");
}

// s1 starts with an empty summary and gets the trimmed answer; s2 has one, and its task stops
// before the model.
TEST_F(TitleTaskTest, SummaryIsWrittenOnlyWhenNoneIsStored) {
  AddSession("s1", "fallback");
  AddSession("s2", "fallback", "已有的摘要");
  rig.gw.OnChat(rig.gw.Success(fixtures::Completion{.model = "tovarin-fast", .content = " 新摘要 "}));
  h->maybeEmitSummaryUpdate(caller, "s1", "问", "答");
  h->maybeEmitSummaryUpdate(caller, "s2", "问", "答");
  EXPECT_EQ(Column("s1", "summary"), "新摘要");
  EXPECT_EQ(Column("s2", "summary"), "已有的摘要");
  // Two turns but one model call, the one for s1.
  EXPECT_EQ(rig.gw.ChatHits(), 1);
  // A summary is stored without being announced.
  EXPECT_TRUE(hub->DrainBroadcast().empty());
}

// Neither handler gets a clock here, since the early return comes before the wait that would use
// it.
TEST_F(TitleTaskTest, NothingHappensWithoutGeneratorOrDatabase) {
  AddSession("n1", "fallback");
  auto bare = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
  bare->SetTitleGenerator(NewLLMTitleGenerator(rig.spy, {}, rig.model));  // no database
  bare->maybeEmitTitleUpdate(caller, "n1", "问", "答");
  auto no_gen = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
  no_gen->SetDB(db);
  no_gen->maybeEmitTitleUpdate(caller, "n1", "问", "答");
  no_gen->maybeEmitSummaryUpdate(caller, "n1", "问", "答");
  EXPECT_EQ(rig.gw.ChatHits(), 0);
  // Skipping is silent: no warning and no timeout line.
  EXPECT_TRUE(capture->Lines().empty());
}

// Calls the two patch methods directly, without a task. Both count the changed rows in the same
// helper, hence the same message.
TEST_F(TitleTaskTest, PatchesNameAMissingConversation) {
  EXPECT_EQ(h->patchConversationTitle("nope", "t1", "x").error().message(), "conversation not found: nope");
  EXPECT_EQ(h->patchConversationSummary("nope", "t1", "x").error().message(), "conversation not found: nope");
}

}  // namespace
}  // namespace tovarin::chat::handler
