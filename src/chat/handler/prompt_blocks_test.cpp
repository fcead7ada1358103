/*
 * Runs a ChatLiteHandler through buildPromptBlocks1to5 and checks the system messages that come
 * back. Tests attach fakes through the handler's Set methods, so a missing block can be traced to
 * a collaborator that is absent, empty or failing. The clock is fixed and the log is captured,
 * which makes dates and skipped parts exact to check. Caches outlive a single Build, so the order
 * of steps inside a test matters: a repeated call may be answered from an earlier one. The closing
 * test calls shouldSkipSessionSearch directly, with no handler.
 */
#include "chat/handler/prompt_blocks.hpp"

#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_testing.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {
namespace {

using testing::Mem;
using testing::Related;
using testing::Tool;

// 2024-01-01 20:00 UTC: already 2 January (a Tuesday) in Shanghai.
constexpr int64_t kFixedUnix = 1704139200;

// GoogleTest constructs this fixture anew for each test, so cached blocks and captured log lines
// do not carry over from one test to the next.
class PromptBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseShanghaiTime();
    // Unset first, so that a value in the host's environment cannot replace the default of 3.
    env.Set("TOVARIN_MEMORY_INJECT_TOP_K", std::nullopt);
    capture = std::make_shared<logging::LogCapture>();
    h = NewChatLiteHandler(nullptr, nullptr, "", logging::NewCaptureLogger(capture));
    h->SetClock(std::make_shared<FakeClock>(Time::FromUnix(kFixedUnix)));
  }
  // The fixed account "acc-1" lets repeated calls with one model and persona reach the same
  // stable-prefix entry. "conv-now" is the conversation that the related-session search has to
  // leave out.
  std::vector<fc::FCMessage> Build(const std::string& model, const std::string& message = "plan the Tokyo trip",
                                   const std::string& base_prompt = "") {
    chatRequest req;
    req.message = message;
    req.conversation_id = "conv-now";
    fc::FCLoopConfig cfg;
    cfg.model = model;
    return h->buildPromptBlocks1to5(Context(), req, cfg, base_prompt, "acc-1");
  }
  // The default file yields the persona text "[Persona] kind". An empty map still attaches a
  // service, but one with no persona files, which leads to the base-prompt fallback.
  void WithPersona(std::map<std::string, std::string> files = {{"SOUL.md", "kind"}}) {
    h->SetPersonaService(persona::NewPersonaService(std::make_shared<testing::PersonaFiles>(std::move(files))));
  }
  // Finds the block by its first marker, whichever part happens to come first; "[MEMORY" matches
  // both the snapshot and the context marker. An empty result means that no part was injected,
  // which is how the failure tests detect a dropped part.
  std::string Block4(const std::vector<fc::FCMessage>& msgs) {
    for (const auto& m : msgs) {
      if (HasPrefix(m.content, "[MEMORY") || HasPrefix(m.content, "[RELATED") || HasPrefix(m.content, "[ACTIVE")) {
        return m.content;
      }
    }
    return "";
  }

  // Members are destroyed in reverse order, so the fixture lets go of the handler before the log
  // capture and the environment guard.
  ScopedEnv env;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ChatLiteHandler> h;
};

TEST_F(PromptBlocks, WithoutCollaboratorsOneBlock) {
  auto msgs = Build("qwen-plus");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_TRUE(msgs[0].cache_control);
  EXPECT_EQ(msgs[0].content, "[FC_TOOLS]\nrole=none\n\n[USAGE]\nprogressive=false\n");
  // The date line heads the raw text only.
  EXPECT_EQ(h->dynamicFCSystemPrompt(), h->buildDateHeader() + "\n\n" + msgs[0].content);
}

TEST_F(PromptBlocks, DateHeaderUsesTheLocalDate) {
  // 20:00 UTC plus 8 hours is 04:00 on the next day, so a header built from the UTC date would
  // show 1 January.
  EXPECT_EQ(h->buildDateHeader(), "[DYNAMIC]\ndate=2024-01-02 | weekday=星期二 | timezone=Asia/Shanghai");
  // At UTC-5 the same instant is 15:00 on Monday 1 January. The date follows the time passed in,
  // while the zone text does not.
  EXPECT_EQ(formatDateHeader(Time::FromUnix(kFixedUnix).In(-5 * 3600)),
            "[DYNAMIC]\ndate=2024-01-01 | weekday=星期一 | timezone=Asia/Shanghai");
  // Sunday is written 日 rather than with a numeral, so it gets a case of its own.
  EXPECT_EQ(formatDateHeader(Time::Date(2024, 1, 7, 12, 0, 0, 0, 0)),
            "[DYNAMIC]\ndate=2024-01-07 | weekday=星期日 | timezone=Asia/Shanghai");
}

TEST_F(PromptBlocks, ToolBlockListsCoreThenDeferrableTools) {
  // spawn_worker is given second but is listed alone as core; the other two make up count=2 in
  // their given order. Descriptions are shortened in two ways: the first stops after its first
  // "。", and the 70 letters without one are cut to 60 plus "…".
  h->SetToolRunner(std::make_shared<testing::ListingRunner>(std::vector<fc::ToolInfo>{
      Tool("file_read", "读取文件。支持多种格式"), Tool("spawn_worker", "派发后台任务"),
      Tool("web_search", std::string(70, 'a'))}));
  auto msgs = Build("qwen-plus");
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& t = msgs[0].content;
  EXPECT_TRUE(HasPrefix(t, "[FC_TOOLS]\nrole=core | name=spawn_worker | desc=派发后台任务\n\n[DEFERRABLE]\ncount=2\n"
                           "name=file_read | desc=读取文件。\nname=web_search | desc=" +
                               std::string(60, 'a') + "…\n\n[USAGE]\n"))
      << t;
  EXPECT_TRUE(Contains(t, "max_subagent_spawns=3\n"));
  EXPECT_TRUE(Contains(t, "\n[RULES]\nr1=多步任务完成全部步骤不中途停止 | r2="));
  EXPECT_TRUE(HasSuffix(t, fcRulesLine()));
  for (const char* id : {"r1=", "r2=", "r5=", "r6=", "r8=", "r9=", "r10=", "r11="}) {
    EXPECT_TRUE(Contains(fcRulesLine(), id)) << id;
  }
}

TEST_F(PromptBlocks, GuideGoesThirdOrLast) {
  WithPersona();
  auto snapshot = std::make_shared<testing::SnapshotProvider>();
  snapshot->items = {{"L2", "likes tea"}};
  h->SetMemorySnapshot(snapshot);

  // Tools, persona and snapshot are all present here, so the guide is inserted at index 2 and the
  // snapshot moves to index 3.
  auto four = Build("deepseek-chat");
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[1].content, "[Persona] kind");
  EXPECT_TRUE(HasPrefix(four[2].content, "[MODEL_GUIDE]\nfamily=deepseek"));
  EXPECT_EQ(four[3].content, "[MEMORY_SNAPSHOT]\nkey=L2 | value=likes tea\n");
  for (const auto& m : four) EXPECT_TRUE(m.cache_control);

  // No guide is produced for this model name, so the snapshot takes the third place.
  auto three = Build("qwen-plus");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(HasPrefix(three[2].content, "[MEMORY_SNAPSHOT]"));

  // Block 1 and block 4 only: the guide is appended.
  h->SetPersonaService(nullptr);
  auto appended = Build("claude-3");
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_TRUE(HasPrefix(appended[1].content, "[MEMORY_SNAPSHOT]"));
  EXPECT_TRUE(HasPrefix(appended[2].content, "[MODEL_GUIDE]\nfamily=claude"));
}

TEST_F(PromptBlocks, PersonaFallsBackToTheBasePrompt) {
  WithPersona({});
  auto msgs = Build("qwen-plus", "plan the Tokyo trip", "You are helpful.");
  ASSERT_EQ(msgs.size(), 2u);
  // The base prompt is used verbatim, without the "[Persona] " prefix that file-based text gets.
  EXPECT_EQ(msgs[1].content, "You are helpful.");
}

TEST_F(PromptBlocks, MemorySnapshotComesFromTheCacheFirst) {
  auto snapshot = std::make_shared<testing::SnapshotProvider>();
  snapshot->items = {{"L2", "a"}};
  auto cache = std::make_shared<testing::SnapshotCache>();
  h->SetMemorySnapshot(snapshot);
  h->SetMemorySnapshotCache(cache);
  Build("m");
  Build("m");
  // Two builds but one provider call: the first fills the cache under "lite-admin" and the second
  // reads it.
  EXPECT_EQ(snapshot->calls, 1);
  EXPECT_EQ(snapshot->last_user, "lite-admin");
  ASSERT_TRUE(cache->Get("lite-admin").has_value());

  // A failing provider drops the part and is logged at debug level.
  auto failing = std::make_shared<testing::SnapshotProvider>();
  failing->fail = true;
  h->SetMemorySnapshot(failing);
  // The cache has to go as well, because its stored items would answer before the failing provider
  // was asked.
  h->SetMemorySnapshotCache(nullptr);
  EXPECT_EQ(Block4(Build("m")), "");
  EXPECT_TRUE(capture->Contains("记忆快照获取失败，跳过注入"));
}

TEST_F(PromptBlocks, RelatedSessionsSkipTheCurrentConversationAndMask) {
  auto searcher = std::make_shared<testing::Searcher>();
  auto cache = std::make_shared<SessionSearchCache>();
  h->SetSessionSearcher(searcher);
  h->SetSessionSearchCache(cache);
  // The text is 399 + 3 + 3 = 405 bytes. A cut at 400 would keep one byte of "中", so the cut moves
  // back to 399 before "…" is added.
  std::string long_summary = std::string(399, 'x') + "中文";  // a cut inside the character backs off
  searcher->results = {Related("conv-now", 0.99, "this one"), nullptr,
                       Related("s2", 0.876, "task async-12-1234567890 done"), Related("s3", 0.5, long_summary)};
  auto block4 = Block4(Build("m"));
  // The current conversation and the null record are dropped before numbering, so s2 becomes 1 and
  // s3 becomes 2. Similarity is rounded to two decimals: 0.876 gives 0.88.
  EXPECT_EQ(block4, "[RELATED_SESSIONS]\n1=task async-**-**** done | sim=0.88\n2=" + std::string(399, 'x') +
                        "… | sim=0.50\n");
  EXPECT_EQ(searcher->last_limit, 3);
  EXPECT_EQ(searcher->last_user, "lite-admin");
  // Served from the cache the second time.
  Build("m");
  EXPECT_EQ(searcher->calls, 1);

  // Only the current conversation found: no part; greetings never search.
  searcher->results = {Related("conv-now", 0.9, "self")};
  // A new topic is needed here, since the earlier message would still be answered from the cache
  // with the old results.
  EXPECT_EQ(Block4(Build("m", "another topic entirely")), "");
  Build("m", "  hello  ");
  // The count is the first search plus the one for the new topic. The greeting adds none, although
  // its five trimmed characters pass the length limit.
  EXPECT_EQ(searcher->calls, 2);
}

TEST_F(PromptBlocks, ActiveAndBlockedGoal) {
  auto goals = std::make_shared<testing::Goals>();
  goals->active = storage::goal::Goal{.objective = "ship v2", .status = "blocked", .plan_text = "step 1"};
  h->SetGoalRepo(goals);
  EXPECT_EQ(Block4(Build("m")),
            "[ACTIVE_GOAL]\nobjective=ship v2\nstatus=blocked\nplan=step 1\n\n\n[GOAL_BLOCKED] "
            "当前目标处于阻塞状态。建议调用 goal_clarify 向用户追问具体细节，或调用 goal_update 切换到 "
            "active/completed。");
  // The goal is changed in place and the next Build shows it, so goals are read again for each
  // prompt. With an empty plan the plan line disappears, and with an active status so does the
  // blocked hint.
  goals->active->status = "active";
  goals->active->plan_text = "";
  EXPECT_EQ(Block4(Build("m")), "[ACTIVE_GOAL]\nobjective=ship v2\nstatus=active\n");
  goals->fail = true;
  EXPECT_EQ(Block4(Build("m")), "");
  EXPECT_TRUE(capture->Contains("目标查询失败，跳过注入"));
}

TEST_F(PromptBlocks, MemoryContextStaysWithinItsBudget) {
  auto mem = std::make_shared<testing::Memories>();
  h->SetMemoryManager(mem);
  // Eight contents of 250 bytes: each cut to 200 + "..." (203); the eighth
  // would pass 1500 bytes.
  for (int i = 0; i < 8; ++i) mem->results.push_back(Mem("L2", std::string(250, 'a' + i), i == 0 ? 0.8 : 0.5));
  std::string block4 = Block4(Build("m"));
  // The score of 0.8 earns the first item its "(重要)" mark.
  EXPECT_TRUE(HasPrefix(block4, "[MEMORY_CONTEXT]\n1. [L2] " + std::string(200, 'a') + "... (重要)\n2. [L2] "));
  EXPECT_TRUE(Contains(block4, "\n7. [L2] "));
  EXPECT_FALSE(Contains(block4, "\n8. "));
  // The search has to run under a deadline, so that a slow memory store cannot hold up the prompt
  // indefinitely.
  EXPECT_TRUE(mem->had_deadline);
  EXPECT_EQ(mem->last_user, "lite-admin");
  EXPECT_EQ(mem->last_session, "conv-now");

  // A first result of layer L1 is skipped, and numbers keep their place.
  mem->results = {Mem("L1", "working"), Mem("L3", "id async-1-12345678901 old")};
  EXPECT_EQ(Block4(Build("m")), "[MEMORY_CONTEXT]\n2. [L3] id async-**-**** old\n");

  mem->fail = true;
  EXPECT_EQ(Block4(Build("m")), "");
  EXPECT_TRUE(capture->Contains("TP-MEMORY-INJECT-01: 向量记忆检索失败，跳过注入"));
}

TEST_F(PromptBlocks, TopKIsReadOnEveryCall) {
  auto mem = std::make_shared<testing::Memories>();
  h->SetMemoryManager(mem);
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {{std::nullopt, 3}, {"0", 3}, {"-2", 3}, {"many", 3}, {"5", 5}};
  // Unset, zero, negative and non-numeric values all give 3. The last case also shows that the
  // search is repeated for an identical message, as a cached result would leave last_top_k at 3.
  for (const auto& c : cases) {
    env.Set("TOVARIN_MEMORY_INJECT_TOP_K", c.value);
    Build("m");
    EXPECT_EQ(mem->last_top_k, c.want) << c.value.value_or("<unset>");
  }
}

TEST_F(PromptBlocks, StablePrefixHitKeepsTheStoredBlocks) {
  WithPersona();
  auto runner = std::make_shared<testing::ListingRunner>(std::vector<fc::ToolInfo>{Tool("spawn_worker", "d")});
  h->SetToolRunner(runner);
  auto first = Build("deepseek-chat");
  EXPECT_EQ(h->stablePrefixCache()->Size(), 1u);
  EXPECT_TRUE(capture->Contains("P1-2 stable prefix cache: miss/set"));
  // The added tool is not a core tool, so the key stays the same and the stored block 1 is
  // returned without it. Such a tool shows up only once the entry is gone or another part of the
  // key changes.
  runner->Add(Tool("new_tool", "registered later"));
  auto second = Build("deepseek-chat");
  EXPECT_EQ(second[0].content, first[0].content);
  EXPECT_FALSE(Contains(second[0].content, "new_tool"));
  EXPECT_TRUE(capture->Contains("P1-2 stable prefix cache: hit"));
  // Another account has a key of its own.
  chatRequest req;
  req.message = "x";
  fc::FCLoopConfig cfg;
  cfg.model = "deepseek-chat";
  auto other = h->buildPromptBlocks1to5(Context(), req, cfg, "", "acc-2");
  EXPECT_TRUE(Contains(other[0].content, "new_tool"));

  // Without a persona nothing is stored.
  h->stablePrefixCache()->Clear();
  h->SetPersonaService(nullptr);
  Build("qwen-plus");
  EXPECT_EQ(h->stablePrefixCache()->Size(), 0u);
}

TEST_F(PromptBlocks, StablePrefixFromAFrozenPrompt) {
  auto sys = cachedSystemMessage;
  // Blocks are recognised by position and marker: the second message is the persona, and the third
  // is a snapshot rather than a guide, so Block3 stays empty.
  h->setStablePrefixCacheFromFrozen("m", {sys("b1"), sys("persona"), sys("[MEMORY_SNAPSHOT]\nx")}, "acc");
  ASSERT_EQ(h->stablePrefixCache()->Size(), 1u);
  // The key can be rebuilt from the persona text alone. Both core tool names belong to it although
  // no tool runner is attached; their order is irrelevant because they are sorted.
  auto key = computeStablePrefixKey("m", "acc", computePersonaHash("persona"), {"spawn_worker", "ask_clarification"});
  auto entry = h->stablePrefixCache()->Get(key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Block2.content, "persona");
  EXPECT_FALSE(entry->Block3.has_value());
  EXPECT_TRUE(capture->Contains("P1-2 stable prefix cache: set (from frozen)"));

  h->stablePrefixCache()->Clear();
  // The message in the persona's place carries the snapshot marker, so there is no persona and
  // nothing is stored, even though a guide follows.
  h->setStablePrefixCacheFromFrozen("m", {sys("b1"), sys("[MEMORY_SNAPSHOT]\nx"), sys("[MODEL_GUIDE]\ng")}, "acc");
  EXPECT_EQ(h->stablePrefixCache()->Size(), 0u);
}

// Length is counted in characters after trimming: "cat" (3) is skipped and "abcd" (4) is searched.
// The ideographic space U+3000 is trimmed too, which takes "你好" from 4 characters to 2. Greetings
// match in either case but only as the whole message, so "hello world" is searched.
TEST(ShouldSkipSessionSearch, ShortTextsAndGreetings) {
  struct Case {
    std::string message;
    bool skip;
  } cases[] = {{" Hi ", true},        {"hello", true},      {"好的", true},  {"cat", true},
               {"HELLO", true},       {"hello world", false}, {"你好世界啊", false},
               {"\u3000你好\u3000", true}, {"abcd", false}};
  for (const auto& c : cases) EXPECT_EQ(shouldSkipSessionSearch(c.message), c.skip) << c.message;
}

}  // namespace
}  // namespace tovarin::chat::handler
