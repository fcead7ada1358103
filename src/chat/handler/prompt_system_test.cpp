/*
 * Runs whole turns of the system prompt preparation against in-process collaborators and checks
 * what lands in the turn state, the log and the snapshot manager. The fixture builds one handler
 * per test, and Turn gives it a fresh state each time, so whatever carries over between turns
 * comes from the handler: the frozen prompt, the recorded tools, the last topic and the memory
 * mark. The cases cover freezing and reuse, the two reasons for a block 4 refresh, the gateway's
 * model choice, freezing switched off, a refused stream and the real event stream. The order of
 * the turns within a test matters, since each one depends on what the earlier ones stored.
 */
#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_blocks.hpp"
#include "chat/handler/prompt_testing.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "llm/agent/peak_window.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

using testing::Tool;

// Holds the handler together with the fakes it was given, so a test can change the memory between
// turns and then read what was asked of the side services.
class PreparePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseShanghaiTime();
    // The router mode and the peak pricing live outside the handler, so both are reset before a
    // test; otherwise a mode or mapping from elsewhere would decide the model name.
    env.Set("LLM_ROUTER_MODE", std::nullopt);
    env.Set("TOVARIN_LLM_ROUTER_MODE", std::nullopt);
    llm::agent::testing::ResetPeakPricing();
    Make();
  }
  void TearDown() override { llm::agent::testing::ResetPeakPricing(); }

  // Builds a new handler with new fakes and a new log. A test that changes the environment for the
  // handler's construction calls it again afterwards; the opened count is not reset.
  void Make() {
    capture = std::make_shared<logging::LogCapture>();
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    // 1704139200 is 2024-01-01 20:00 UTC, which is 04:00 on Tuesday 2024-01-02 in Shanghai. A date
    // tail written in UTC would therefore show the wrong day.
    h->SetClock(std::make_shared<FakeClock>(Time::FromUnix(1704139200)));
    h->SetToolRunner(std::make_shared<testing::ListingRunner>(std::vector<fc::ToolInfo>{
        Tool("spawn_worker", "派发后台任务"), Tool("ask_clarification", "反问用户"), Tool("file_read", "读文件")}));
    h->SetPersonaService(persona::NewPersonaService(
        std::make_shared<testing::PersonaFiles>(std::map<std::string, std::string>{{"SOUL.md", "kind"}})));
    snapshot = std::make_shared<testing::SnapshotProvider>();
    snapshot->items = {{"L2", "likes tea"}};
    h->SetMemorySnapshot(snapshot);
    side = std::make_shared<testing::SideServices>();
    h->SetPromptSideServices(side);
  }

  // One turn on a fresh state, with "qwen-plus" as the model before routing and an empty account,
  // so the handler falls back to its own user ID. The opener counts its calls and sets a flusher
  // that does nothing.
  fcLoopState Turn(const std::string& conv, const std::string& message, const std::string& request_model = "",
                   const Context& ctx = Context()) {
    fcLoopState st;
    st.ctx = ctx;
    st.fc_config.model = "qwen-plus";
    st.route_type = "chat";
    chatRequest req;
    req.conversation_id = conv;
    req.message = message;
    req.model = request_model;
    h->prepareSystemPrompt(st, req, "", [this](fcLoopState& s) {
      ++opened;
      s.flusher = [] {};
      return true;
    });
    return st;
  }

  // Drops the date tail, leaving the part that is frozen. The list must not be empty, as end() - 1
  // is taken unchecked.
  static std::vector<fc::FCMessage> BeforeTail(const fcLoopState& st) {
    return {st.system_messages.begin(), st.system_messages.end() - 1};
  }

  ScopedEnv env;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ChatLiteHandler> h;
  std::shared_ptr<testing::SnapshotProvider> snapshot;
  std::shared_ptr<testing::SideServices> side;
  int opened = 0;
};

// The first turn builds, freezes and records the tools; the second, with the same message, must
// take both from the snapshot.
TEST_F(PreparePrompt, FirstTurnFreezesAndTheSecondReusesIt) {
  auto first = Turn("c1", "plan the Tokyo trip");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(capture->Find({"P1-7 freeze snapshot: miss/freeze (first round)", "\"session_id\":\"c1\""}).size(), 1u);
  ASSERT_EQ(first.system_messages.size(), 4u);  // tools, persona, block 4, date tail
  const fc::FCMessage& tail = first.system_messages.back();
  EXPECT_EQ(tail.content, "[DYNAMIC]\ndate=2024-01-02 | weekday=星期二 | timezone=Asia/Shanghai");
  EXPECT_FALSE(tail.cache_control);
  // The blocks ahead of the tail carry the cache marking and the tail does not, so a new date
  // leaves the cached prefix alone.
  for (const auto& m : BeforeTail(first)) EXPECT_TRUE(m.cache_control);
  EXPECT_EQ(first.fc_config.system_messages, first.system_messages);
  ASSERT_FALSE(first.tool_defs.empty());  // the selection ran
  EXPECT_NE(first.fc_caller, nullptr);
  EXPECT_NE(first.effective_runner, nullptr);
  EXPECT_FALSE(first.fc_config.native_fc);
  EXPECT_TRUE(capture->Contains("TP-95 dateHeader tail block appended"));
  auto snap = h->promptSnapshotMgr()->GetFrozen("c1");
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->FrozenToolDefs->size(), first.tool_defs.size());

  // Memory changes under the frozen prompt stay out of it until marked.
  snapshot->items = {{"L2", "likes coffee"}};
  auto second = Turn("c1", "plan the Tokyo trip");
  EXPECT_TRUE(capture->Contains("P1-7 freeze snapshot: reuse frozen toolDefs"));
  EXPECT_TRUE(capture->Contains("P1-7 freeze snapshot: hit (early short-circuit)"));
  // The provider now says coffee, so equal blocks prove that the prompt came from the snapshot and
  // was not built again.
  EXPECT_EQ(BeforeTail(second), BeforeTail(first));
  EXPECT_EQ(second.tool_defs.size(), first.tool_defs.size());
  // Without a memory mark and with no earlier topic stored, the mask stays 0 and the side services
  // are not asked.
  EXPECT_TRUE(side->refreshes.empty());
  EXPECT_TRUE(side->prefix_calls.empty());
}

// One mark has to reach both conversations, and each uses up its own: the next turns of a and b
// refresh with mask 1, and the further turn of a does not. The message stays the same, so the
// topic bit cannot interfere.
TEST_F(PreparePrompt, MemoryChangeRefreshesEachFrozenConversationOnce) {
  Turn("a", "plan the Tokyo trip");
  Turn("b", "plan the Tokyo trip");
  h->MarkMemoryDirty();
  Turn("a", "plan the Tokyo trip");
  Turn("b", "plan the Tokyo trip");
  Turn("a", "plan the Tokyo trip");
  EXPECT_EQ(side->refreshes, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(side->last_user, "lite-admin");
  EXPECT_EQ(capture->Find({"TP-CONTEXT-REFRESH: 块4 已局部刷新", "\"refresh_mask\":1"}).size(), 2u);
  // The patched block 4 is what the turn sends; the rest is unchanged.
  auto st = Turn("b", "plan the Tokyo trip");
  // Index 2 is block 4, after the tools and the persona. The text is the fake's answer, and it is
  // still there one turn after the refresh, so the patch went into the snapshot.
  EXPECT_EQ(st.system_messages[2].content, "[MEMORY_SNAPSHOT]\nrefreshed mask=1\n");
}

// Topics are kept per conversation: b's Tokyo turn comes after a has moved to the garden and still
// causes no refresh. Of the seven turns just one refreshes, with mask 2.
TEST_F(PreparePrompt, TopicChangeRefreshesItsOwnConversation) {
  Turn("a", "plan the Tokyo trip");  // a first turn leaves the topic alone
  Turn("b", "plan the Tokyo trip");
  Turn("a", "plan the Tokyo trip");   // first topic seen: nothing to compare
  Turn("a", "budget for the garden");  // moved
  Turn("b", "plan the Tokyo trip");
  Turn("a", "的 了");                    // no topic words: never sets 2
  Turn("a", "budget for the garden");  // the empty topic was stored, so no move
  EXPECT_EQ(side->refreshes, (std::vector<std::pair<std::string, int>>{{"a", 2}}));
}

TEST_F(PreparePrompt, GatewayModeRunsNativelyOnThePeakVariant) {
  env.Set("LLM_ROUTER_MODE", "newapi");
  llm::agent::ConfigurePeakPricing({.windows = {}, .model_mapping = {{"deepseek-v3", "deepseek-v3-peak"}}});
  // Freezes c1 under "qwen-plus", so that the next turn, on another model, finds a snapshot whose
  // model signature no longer fits.
  Turn("c1", "plan the Tokyo trip");
  Context peak = llm::agent::ContextWithPeakTier(Context(), "peak");
  auto st = Turn("c1", "plan the Tokyo trip", "deepseek-v3", peak);
  EXPECT_TRUE(st.fc_config.native_fc);
  EXPECT_EQ(st.fc_config.model, "deepseek-v3-peak");
  // The model changed: the conversation's prompt is built and frozen again,
  // keeping the tool definitions first recorded.
  EXPECT_TRUE(capture->Contains("P1-7 freeze snapshot: miss/freeze (early short-circuit fallback)"));
  EXPECT_EQ(h->promptSnapshotMgr()->GetFrozen("c1")->ModelSig, computeModelSignature("deepseek-v3-peak"));
  // In the first test index 2 held block 4; a model guide there shows that the blocks were rebuilt
  // for the new model.
  EXPECT_TRUE(HasPrefix(st.system_messages[2].content, "[MODEL_GUIDE]\nfamily=deepseek"));

  // The context carries no peak tier, so the requested name is used without the mapping.
  auto offpeak = Turn("c2", "plan the Tokyo trip", "deepseek-v3");
  EXPECT_EQ(offpeak.fc_config.model, "deepseek-v3");

  // With a mode other than "newapi" the requested model and the peak tier are both ignored, and
  // the state keeps the model it came with.
  env.Set("LLM_ROUTER_MODE", "gateway");
  auto other = Turn("c3", "plan the Tokyo trip", "deepseek-v3", peak);
  EXPECT_FALSE(other.fc_config.native_fc);
  EXPECT_EQ(other.fc_config.model, "qwen-plus");
}

TEST_F(PreparePrompt, FreezingOffUsesThePrefixCacheAndStillAddsTheTail) {
  env.Set("TOVARIN_FREEZE_SNAPSHOT_DISABLE", "1");
  // The handler from SetUp was built with freezing on; the switch takes effect on one built after
  // it is set.
  Make();
  auto st = Turn("c1", "plan the Tokyo trip");
  Turn("c1", "plan the Tokyo trip");
  // Without a snapshot each turn builds its blocks and passes them through the prefix cache, hence
  // two calls for the two turns.
  EXPECT_EQ(side->prefix_calls, (std::vector<std::string>{"c1", "c1"}));
  EXPECT_EQ(h->promptSnapshotMgr()->GetFrozen("c1"), nullptr);
  EXPECT_FALSE(capture->Contains("P1-7 freeze snapshot"));
  ASSERT_EQ(st.system_messages.size(), 4u);
  EXPECT_TRUE(HasPrefix(st.system_messages.back().content, "[DYNAMIC]\n"));
}

// The prompt blocks are already built when the opener refuses, yet nothing may be frozen and none
// of the results may reach the state.
TEST_F(PreparePrompt, AnAnswerThatCannotFlushLeavesTheStateEmpty) {
  fcLoopState st;
  chatRequest req;
  req.conversation_id = "c1";
  req.message = "plan the Tokyo trip";
  h->prepareSystemPrompt(st, req, "", [](fcLoopState&) { return false; });
  EXPECT_TRUE(capture->Contains("ResponseWriter 不支持 Flusher"));
  EXPECT_TRUE(st.system_messages.empty());
  EXPECT_TRUE(st.tool_defs.empty());
  EXPECT_EQ(st.fc_caller, nullptr);
  EXPECT_EQ(h->promptSnapshotMgr()->GetFrozen("c1"), nullptr);
}

// Goes through the overload that takes a request, so the headers and the first bytes come from the
// real opener.
TEST_F(PreparePrompt, OpensTheEventStreamOfTheAnswer) {
  net::Engine engine;
  fcLoopState st;
  engine.POST("/turn", [&](net::Request& c) {
    chatRequest req;
    req.conversation_id = "c1";
    req.message = "plan the Tokyo trip";
    h->prepareSystemPrompt(st, req, c);
    ASSERT_TRUE(st.flusher);
    st.flusher();
  });
  auto a = net::testing::Serve(engine, {.method = "POST", .target = "/turn"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header.Get("X-Accel-Buffering"), "no");
  // One padding comes from the opener's own flush and the other from the st.flusher() call in the
  // route, which proves that the stored flusher writes to the same stream.
  EXPECT_EQ(a.body, std::string(kHeartbeatFrame) + sseCommentPadding() + sseCommentPadding());
  EXPECT_EQ(st.system_messages.size(), 4u);
}

}  // namespace
}  // namespace tovarin::chat::handler
