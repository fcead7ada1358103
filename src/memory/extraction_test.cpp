// The extraction queue over the real completion adapter and model router,
// against the loopback OpenAI-compatible fake, writing into a scratch
// database. Back-off waits run on an injected clock.
#include "memory/extraction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/fake_models.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/model_router.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/provider_pool.hpp"
#include "llm/router_llm_client.hpp"
#include "memory/testing.hpp"

namespace tovarin::memory {
namespace {

using namespace std::chrono_literals;

// The preference task's system message must match this text exactly. The two literals join with no
// separator, so a changed space or punctuation mark fails the request test. Sidecar tasks send a
// different system text, which the lifecycle test uses to tell the two kinds of call apart.
constexpr std::string_view kSystemText =
    "你是一个对话分析器。从对话中同时提取：(1) 用户的明确偏好 (key-value)；(2) 对话的结构化 sidecar（话题/实体/动作）。"
    "必须只返回一个 JSON 对象，不要包含任何解释文本或 markdown 代码块。";

// A fake clock whose waits pass at once, each recorded.
class InstantClock final : public FakeClock {
 public:
  // Returns true when the context has already ended and false when the wait passed in full. The
  // duration is recorded before that check, so a wait under a cancelled context still shows up in
  // Waits. Advance moves the fake time by the same amount, which lets request-id stamps differ
  // after a back-off, and it runs after the lock is released.
  bool Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    if (ctx.Done()) return true;
    Advance(d);
    return false;
  }
  // Returns a copy taken under the lock, so a test can compare it while another thread may still
  // be recording.
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<Duration> waits;
};

// Each raw answer goes through both cleaners, because a model may reply with a bare array or with
// a merged object. Neither cleaner reports an error: text without brackets comes back as it was
// and is left for the parser to reject.
TEST(ExtractionCleaning, AnswersTowardsArraysAndObjects) {
  struct Case {
    std::string raw;
    std::string array;   // sanitizeLLMJSONResponse
    std::string object;  // sanitizeMergedJSON
  };
  const std::string prefs = R"([{"key":"theme","value":"dark","confidence":0.9}])";
  // The object column shows what the cut from the first "{" to the last "}" does to an array: one
  // record loses its brackets, and in the truncated case only the first, complete record survives.
  // The array column likewise picks "[]" out of a merged object. In the case that ends at
  // "topic":"t" there is no "}" to cut at, so the object cleaner keeps the whole tail and appends
  // the two missing braces.
  const Case cases[] = {
      {"", "", ""},
      {"  []\n", "[]", "[]"},
      {"好的：\n```json\n" + prefs + "\n```\n以上。", prefs, R"({"key":"theme","value":"dark","confidence":0.9})"},
      {"```JSON\n" + prefs + "```", prefs, R"({"key":"theme","value":"dark","confidence":0.9})"},
      {"看：```\n \t" + prefs + "\n```", prefs, R"({"key":"theme","value":"dark","confidence":0.9})"},
      // Cut after the second record's key: one brace, then one bracket.
      {R"([{"key":"a","value":"1"},{"key":"b")", R"([{"key":"a","value":"1"},{"key":"b"}])",
       R"({"key":"a","value":"1"})"},
      {R"(x {"preferences":[],"sidecar":null} y)", "[]", R"({"preferences":[],"sidecar":null})"},
      {R"({"preferences":[],"sidecar":{"topic":"t")", "[]", R"({"preferences":[],"sidecar":{"topic":"t"}})"},
      {"我不确定。", "我不确定。", "我不确定。"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(sanitizeLLMJSONResponse(tc.raw), tc.array);
    EXPECT_EQ(sanitizeMergedJSON(tc.raw), tc.object);
  }
  // Only the lower-case tag is dropped for sidecars; the cut at "{" removes the other.
  EXPECT_EQ(sanitizeSidecarJSON("结果：```JSON\n{\"topic\":\"x\"}\n```"), R"({"topic":"x"})");
  // Whatever remains of the fence line falls away at the cut to the first "{", and the one missing
  // brace is then appended.
  EXPECT_EQ(sanitizeSidecarJSON("```jsonnot {\"topic\":\"x\""), R"({"topic":"x"})");
  // Closers are counted, not nested: two open braces and two open brackets give "}}" followed by
  // "]]", even though the openers alternate.
  EXPECT_EQ(completeBrackets("[{[{"), "[{[{}}]]");
  // Surplus closers are left in place and do not cancel a missing one of the other kind: the two
  // extra "]" stay and only the brace is added.
  EXPECT_EQ(completeBrackets("]]{"), "]]{}");
  EXPECT_EQ(completeBrackets("{}]"), "{}]");
}

// Joins the scratch database of MemoryDB to a real adapter, router and client that talk to the
// fake service. A test sets the model's reply, runs tasks, then reads the stored rows, the fake's
// request count and the captured log.
class Extraction : public testing::MemoryDB {
 protected:
  // The base class goes first so that the database is set up before the client chain. The same
  // provider is given both to the router and to its pool, and its base URL is the fake's, so
  // request building and answer parsing are the real ones.
  void SetUp() override {
    MemoryDB::SetUp();
    std::shared_ptr<llm::Provider> provider = llm::NewOpenAIAdapter("openai", "sk-test", fake.BaseURL());
    router = llm::NewModelRouter({provider}, llm::NewProviderPool({provider}, llm::DefaultCircuitBreakerConfig()),
                                 nullptr);
    client = llm::NewRouterLLMClientAdapter(router);
  }

  // The queue comes back unstarted: a test either calls processTaskWithRetry itself or calls
  // Start. The resolver keeps its own copy of the model name, and an empty name makes the queue
  // skip every task.
  std::shared_ptr<extractionQueueImpl> Queue(std::shared_ptr<Clock> clk, std::string model = "fake-model") {
    return NewExtractionQueue(store_, client, logging::NewCaptureLogger(cap),
                              [model](const Context&) { return model; }, {.clock = std::move(clk)});
  }
  // Leaves kind empty, which selects the preference task. The default conversation id is the one
  // the log and metadata checks look for.
  static ExtractionTask Turn(std::string conversation = "conv-1") {
    ExtractionTask t;
    t.conversation_id = std::move(conversation);
    t.messages = {"我喜欢深色主题", "好的，已记住。"};
    t.user_id = "lite-admin";
    t.tenant_id = "default";
    return t;
  }
  // The reply stays in force until the next call replaces it, so one Answer serves all four
  // attempts of a failing task.
  void Answer(std::string content) { fake.OnChat(fake.Success(fixtures::Completion{.content = std::move(content)})); }
  std::vector<Memory> Prefs() { return All("L2"); }
  // Gives the line only when exactly one matches. Otherwise it gives a marker such as "<3 lines>",
  // so a following search for text fails and prints how many lines there were.
  std::string Line(std::initializer_list<std::string_view> parts) {
    auto lines = cap->Find(parts);
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
  }

  // Declared before the router and client, so it is destroyed after the fixture has let go of
  // them.
  fixtures::FakeModelService fake{fixtures::ModelServiceKind::kOpenAI};
  std::shared_ptr<llm::ModelRouter> router;
  std::shared_ptr<ports::LLMClient> client;
  // One clock for the whole test: the waits of every queue built on it add up in the same list.
  std::shared_ptr<InstantClock> instant = std::make_shared<InstantClock>();
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
};

TEST_F(Extraction, PreferenceAnswersAndWhatTheyStore) {
  const std::string pref = R"({"key":"theme","value":"dark","confidence":0.9})";
  // extracted counts the records read from the answer, and stored counts those that became
  // memories. They differ when a record is read but has no value to keep.
  struct Case {
    std::string name;
    std::string answer;
    int extracted;  // -1: the task fails
    int stored;
  };
  // In "cut after the second key" the missing "}" and "]" are appended, so two records are read,
  // but the one for "lang" has no value and only "theme" is stored. A quoted confidence ends
  // differently by shape: in a bare array the task completes with nothing extracted, while inside
  // a merged object it fails all four attempts.
  const Case cases[] = {
      {"empty array", "[]", 0, 0},
      {"merged, empty list, null sidecar", R"({"preferences":[],"sidecar":null})", 0, 0},
      {"fenced json", "结果如下：\n```json\n[" + pref + "]\n```\n请查收。", 1, 1},
      {"fenced JSON", "```JSON\n[" + pref + "]\n```", 1, 1},
      {"fenced without tag", "看：\n```\n[" + pref + "]\n```\n完", 1, 1},
      {"cut after the second key", "[" + pref + R"(,{"key":"lang")", 2, 1},
      {"one record, quoted confidence", R"([{"key":"theme","value":"dark","confidence":"0.9"}])", 0, 0},
      {"low confidence", R"([{"key":"tone","value":"简洁","confidence":0.1}])", 1, 1},
      {"quoted confidence, merged",
       R"({"preferences":[{"key":"theme","value":"dark","confidence":"0.9"}],"sidecar":{"topic":"t","entities":["a"],"actions":[]}})",
       -1, 0},
      {"plain prose", "我没有发现任何偏好。", -1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cap->Clear();
    // The database and the fake's counter carry over from case to case, so both checks use
    // differences. Only the log is cleared.
    const size_t before = Prefs().size();
    const int hits = fake.ChatHits();
    Answer(tc.answer);
    auto q = Queue(instant);
    // Runs the task with all its attempts on this thread, so the results can be checked as soon as
    // it returns, without Start or Stop.
    q->processTaskWithRetry(Context(), 0, Turn());
    EXPECT_EQ(Prefs().size() - before, static_cast<size_t>(tc.stored));
    if (tc.extracted < 0) {
      // Four calls are the first attempt plus three retries. The max_retries field therefore says
      // 3, and a retry line appears before each attempt but the first.
      EXPECT_EQ(fake.ChatHits() - hits, 4);
      const std::string line = Line({"ExtractionQueue task failed after retries", "\"max_retries\":3"});
      EXPECT_NE(line.find("parse merged LLM response failed"), std::string::npos) << line;
      EXPECT_EQ(cap->Find({"ExtractionQueue retry"}).size(), 3u);
    } else {
      EXPECT_EQ(fake.ChatHits() - hits, 1);
      EXPECT_EQ(cap->Find({"ExtractionQueue task completed", "\"conversation_id\":\"conv-1\"",
                           "\"user_id\":\"lite-admin\"", "\"extracted\":" + std::to_string(tc.extracted),
                           "\"stored\":" + std::to_string(tc.stored), "\"attempt\":0"})
                    .size(),
                1u);
    }
  }
  // The prose is quoted in the error.
  EXPECT_NE(Line({"ExtractionQueue task failed after retries"}).find("(content: 我没有发现任何偏好。)"),
            std::string::npos);

  // Every stored preference is an L2 memory at importance 0.6, whatever its
  // confidence, with its five metadata members; a repeated key adds another.
  const auto prefs = Prefs();
  // One row each from the three fenced cases, the truncated case and the low-confidence case: 3 +
  // 1 + 1 = 5.
  ASSERT_EQ(prefs.size(), 5u);
  for (const auto& m : prefs) {
    EXPECT_EQ(m.importance, 0.6);
    EXPECT_EQ(m.user_id, "lite-admin");
    EXPECT_EQ(m.tenant_id, "default");
    EXPECT_EQ(m.account_id, "");
    // The conversation id is kept in the metadata only; the memory's own session_id stays empty.
    EXPECT_EQ(m.session_id, "");
    EXPECT_TRUE(m.embedding.empty());
    EXPECT_EQ(m.metadata.size(), 5u);
    EXPECT_EQ(m.metadata.at("source"), "llm_extracted");
    EXPECT_EQ(m.metadata.at("session_id"), "conv-1");
    // The memory's content is the preference's key, such as "theme"; the value is found only in
    // the metadata.
    EXPECT_EQ(m.content, m.metadata.at("key"));
  }
  const auto low = std::find_if(prefs.begin(), prefs.end(), [](const Memory& m) { return m.content == "tone"; });
  ASSERT_NE(low, prefs.end());
  // Confidence is recorded but does not filter: 0.1 is stored just as 0.9 is.
  EXPECT_EQ(low->metadata.at("confidence"), 0.1);
  EXPECT_EQ(low->metadata.at("value"), "简洁");
  EXPECT_EQ(std::count_if(prefs.begin(), prefs.end(), [](const Memory& m) { return m.content == "theme"; }), 4);
}

TEST_F(Extraction, TheRequestCarriesTheSystemTextAndThePrompt) {
  Answer("[]");
  Queue(instant)->processTaskWithRetry(Context(), 0, Turn());
  const auto bodies = fake.ChatBodies();
  // An empty array counts as success on the first attempt, so exactly one request is sent.
  ASSERT_EQ(bodies.size(), 1u);
  const Json& msgs = bodies[0]["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "fake-model");
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[0]["content"], kSystemText);
  EXPECT_EQ(msgs[1]["role"], "user");
  EXPECT_EQ(msgs[1]["content"],
            "请从以下对话中同时提取两部分信息：\n"
            "\n"
            "【第一部分】用户明确偏好（key-value 形式）：\n"
            "- 只提取用户明确表达的偏好（如\"我喜欢深色主题\"→ key=theme, value=dark）\n"
            "- 不要猜测或推断用户未明确表达的偏好\n"
            "- 偏好键用英文（如 theme/lang/response_style/tone/output_format）\n"
            "- 偏好值用原文语言\n"
            "\n"
            "【第二部分】对话结构化 sidecar：\n"
            "- topic: 1个话题标签（≤30字符）\n"
            "- entities: 关键实体（人名/项目/技术/文件，≤10个）\n"
            "- actions: 动作+决策结论（动词短语，含\"决定/采用/放弃/确认\"等，≤5个）\n"
            "\n"
            "对话内容：\n"
            "[1] 我喜欢深色主题\n"
            "[2] 好的，已记住。\n"
            "\n"
            "如果某部分无信息，返回对应空值（preferences 为空数组 []，sidecar 为 null）。\n"
            "\n"
            "只返回一个 JSON 对象，格式如下：\n"
            "{\"preferences\":[{\"key\":\"theme\",\"value\":\"dark\",\"confidence\":0.9}],\"sidecar\":{\"topic\":\"...\","
            "\"entities\":[\"...\"],\"actions\":[\"...\"]}}\n"
            "\n"
            "不要包含其他文本或 markdown 代码块。");
}

TEST_F(Extraction, TheSidecarGoesOntoTheConversationsHistory) {
  const auto l3 = Put("L3", "history of conv-1", 0.5, "conv-1");
  const auto other = Put("L3", "history of conv-2", 0.5, "conv-2");
  Answer(R"({"preferences":[],"sidecar":{"topic":"预算","entities":["Q3","表格"],"actions":["决定采用方案A"]}})");
  auto q = Queue(instant);
  q->processTaskWithRetry(Context(), 0, Turn());
  // The same sidecar answer arrives again, but an empty conversation id matches no history. The
  // task still counts as completed, which is why two completion lines are expected below.
  q->processTaskWithRetry(Context(), 0, Turn(""));  // no conversation: nothing written
  for (const auto& m : All("L3")) {
    if (m.id == l3.id) {
      EXPECT_EQ(m.topic, "预算");
      EXPECT_EQ(m.entities, (std::vector<std::string>{"Q3", "表格"}));
      EXPECT_EQ(m.actions, (std::vector<std::string>{"决定采用方案A"}));
    } else {
      EXPECT_EQ(m.id, other.id);
      EXPECT_EQ(m.topic, "");
    }
  }
  EXPECT_EQ(cap->Find({"ExtractionQueue task completed"}).size(), 2u);
}

TEST_F(Extraction, SidecarTasks) {
  // Stored without a conversation, because a sidecar task finds its memory by id alone.
  const auto m = Put("L3", "summary");
  auto q = Queue(instant);
  auto sidecar = [](std::string id, std::string content) {
    ExtractionTask t;
    t.kind = "sidecar";
    t.memory_id = std::move(id);
    t.content = std::move(content);
    return t;
  };
  // Nothing to annotate: one warning, no model call.
  q->processTaskWithRetry(Context(), 1, sidecar("", "summary"));
  // Either missing field is enough to skip the task; the id alone does not lead to a model call.
  q->processTaskWithRetry(Context(), 1, sidecar(m.id, ""));
  EXPECT_EQ(cap->Find({"ExtractionQueue sidecar task: empty memory_id or content, skip"}).size(), 2u);
  EXPECT_EQ(fake.ChatHits(), 0);

  struct Case {
    std::string answer;
    std::string topic;
    std::vector<std::string> entities;
  };
  // Members absent from the answer become empty lists. All cases write to the same memory, so the
  // third also shows that a sidecar replaces the earlier one: after {"a"} the row holds just
  // {"b"}.
  const Case cases[] = {
      {R"({"topic":"only a topic"})", "only a topic", {}},
      {"整理如下。```JSON\n{\"topic\":\"fenced\",\"entities\":[\"a\"],\"actions\":[]}\n```", "fenced", {"a"}},
      {R"({"topic":"unclosed","entities":["b"])", "unclosed", {"b"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    cap->Clear();
    Answer(tc.answer);
    q->processTaskWithRetry(Context(), 1, sidecar(m.id, "用户决定采用方案A"));
    const auto rows = All("L3");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].topic, tc.topic);
    EXPECT_EQ(rows[0].entities, tc.entities);
    EXPECT_TRUE(rows[0].actions.empty());
    EXPECT_EQ(cap->Find({"ExtractionQueue sidecar task completed", "\"topic\":\"" + tc.topic + "\"",
                         "\"entities\":" + std::to_string(tc.entities.size()), "\"actions\":0", "\"attempt\":0"})
                  .size(),
              1u);
  }
  const Json last = fake.ChatBodies().back()["messages"];
  EXPECT_EQ(last[1]["content"],
            "从以下对话摘要中提取：\n"
            "1. topic: 1个话题标签（≤30字符）\n"
            "2. entities: 关键实体（人名/项目/技术/文件，≤10个）\n"
            "3. actions: 动作+决策结论（动词短语，含\"决定/采用/放弃/确认\"等，≤5个）\n"
            "\n"
            "摘要：用户决定采用方案A\n"
            "\n"
            "输出JSON：{\"topic\":\"...\",\"entities\":[\"...\"],\"actions\":[\"...\"]}");

  // A memory that does not exist: every attempt asks the model and fails at the update.
  cap->Clear();
  // The answer parses, but the update fails, and that fails the whole attempt. Each retry
  // therefore asks the model again: four calls, four update failures, three retry lines and one
  // final line.
  const int hits = fake.ChatHits();
  Answer(R"({"topic":"t"})");
  q->processTaskWithRetry(Context(), 1, sidecar("no-such-memory", "summary"));
  EXPECT_EQ(fake.ChatHits() - hits, 4);
  EXPECT_EQ(cap->Find({"ExtractionQueue sidecar UpdateSidecar failed", "no-such-memory"}).size(), 4u);
  EXPECT_EQ(cap->Find({"ExtractionQueue sidecar retry"}).size(), 3u);
  EXPECT_EQ(cap->Find({"ExtractionQueue sidecar task failed after retries", "\"memory_id\":\"no-such-memory\""}).size(),
            1u);
}

TEST_F(Extraction, ContextsOfTheDispatchAndOfEachAttempt) {
  struct Seen {
    std::string route, conversation, request;
  };
  // Declared before the queue because the resolver holds a reference to it and must not outlive
  // it.
  std::vector<Seen> seen;
  auto q = NewExtractionQueue(store_, client, logging::NewCaptureLogger(cap),
                              [&seen](const Context& ctx) {
                                seen.push_back({llmctx::FromCtx(ctx), llmctx::ConversationIDFromCtx(ctx),
                                                llmctx::RequestIDFromCtx(ctx)});
                                return std::string("fake-model");
                              },
                              {.clock = instant, .timeout = 30s});
  // Text that is not JSON makes all four attempts fail, which gives one lookup at dispatch and
  // four from the attempts.
  Answer("prose");
  q->processTaskWithRetry(Context(), 0, Turn());
  // The dispatch, then one lookup per attempt.
  ASSERT_EQ(seen.size(), 5u);
  // The dispatch looks up the model before any attempt context exists, so it has the conversation
  // and a request id but no route yet.
  EXPECT_EQ(seen[0].route, "");
  EXPECT_EQ(seen[0].conversation, "conv-1");
  EXPECT_TRUE(seen[0].request.starts_with("memex-conv-1-")) << seen[0].request;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].route, "extraction");
    EXPECT_EQ(seen[i].conversation, "conv-1");
    EXPECT_TRUE(seen[i].request.starts_with("memex-conv-1-")) << seen[i].request;
    // The dispatch and the first attempt are not compared, because no wait lies between them. The
    // stamp comes from the clock, and this clock moves only when a back-off wait passes.
    if (i > 1) {
      EXPECT_NE(seen[i].request, seen[i - 1].request);  // a fresh stamp after each wait
    }
  }
}

TEST_F(Extraction, AFaultInOneTaskLeavesTheWorkerGoing) {
  std::atomic<int> calls{0};
  auto q = NewExtractionQueue(store_, client, logging::NewCaptureLogger(cap),
                              [&calls](const Context&) -> std::string {
                                // Only the very first lookup throws, which is the dispatch of the
                                // task at the head of the queue.
                                if (calls++ == 0) throw std::runtime_error("resolver blew up");
                                return "fake-model";
                              },
                              {.clock = instant});
  Answer("[]");
  // Both tasks are queued before the single worker starts, so the order is fixed and the exception
  // is sure to hit "first".
  ASSERT_TRUE(q->Submit(Turn("first")));
  ASSERT_TRUE(q->Submit(Turn("second")));
  q->Start(1);
  // Returns only when the queue is drained, so the log is complete when it is checked.
  q->Stop();
  EXPECT_EQ(cap->Find({"ExtractionQueue task crashed", "\"worker\":0", "\"conversation_id\":\"first\"",
                       "resolver blew up"})
                .size(),
            1u);
  EXPECT_EQ(cap->Find({"ExtractionQueue task completed", "\"conversation_id\":\"second\""}).size(), 1u);
}

TEST_F(Extraction, FailingTaskWaitsHalfASecondThenOneThenTwo) {
  Answer("not json at all");
  Queue(instant)->processTaskWithRetry(Context(), 0, Turn());
  EXPECT_EQ(fake.ChatHits(), 4);
  // Three waits for four attempts: the last failure is not followed by another wait.
  EXPECT_EQ(instant->Waits(), (std::vector<Duration>{500ms, 1s, 2s}));
  const auto retries = cap->Find({"ExtractionQueue retry", "\"conversation_id\":\"conv-1\""});
  ASSERT_EQ(retries.size(), 3u);
  // Retry lines number the attempt about to run, counting the first run as 0, so the third retry
  // is attempt 3.
  EXPECT_NE(retries[2].find("\"attempt\":3"), std::string::npos) << retries[2];
  EXPECT_NE(retries[2].find("\"last_error\""), std::string::npos) << retries[2];
}

TEST_F(Extraction, EmptyModelNameSkipsEachTask) {
  auto q = Queue(instant, "");
  q->processTaskWithRetry(Context(), 2, Turn());
  ExtractionTask sc;
  // This task also lacks a memory id and content, yet it gets the empty-model line, so the model
  // name is checked before the task's own fields.
  sc.kind = "sidecar";
  q->processTaskWithRetry(Context(), 2, sc);
  EXPECT_EQ(cap->Find({"ExtractionQueue model empty, skip task", "\"worker\":2"}).size(), 2u);
  EXPECT_EQ(fake.ChatHits(), 0);
}

TEST_F(Extraction, QueueLifecycle) {
  // Without storage or model client: accepted and dropped.
  auto idle = NewExtractionQueue(nullptr, client, logging::NewCaptureLogger(cap), nullptr, {.clock = instant});
  EXPECT_TRUE(idle->Submit(Turn()));

  // 64 places; Start(0) runs 2 workers, a second Start nothing.
  auto q = Queue(instant);
  q->Stop();  // before Start: nothing happens, the queue stays open
  // With no worker running, nothing leaves the queue, so exactly 64 tasks fit and the next one is
  // refused at once rather than made to wait.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q->Submit(Turn("c" + std::to_string(i))));
  auto full = q->Submit(Turn());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "extraction queue is full (size=64)");
  EXPECT_EQ(fake.ChatHits(), 0);

  auto fresh = Queue(instant);
  // Kinds reach their runners: the sidecar system text only for "sidecar".
  Answer(R"({"topic":"t"})");
  // The empty and the unknown kind both run as preference tasks, where the memory id and content
  // have no effect.
  for (const char* kind : {"sidecar", "", "other"}) {
    ExtractionTask t = Turn();
    t.kind = kind;
    t.memory_id = "no-such-memory";
    t.content = "summary";
    ASSERT_TRUE(fresh->Submit(t));
  }
  // With the three above this makes ten tasks: nine preference tasks and one sidecar task.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(fresh->Submit(Turn()));
  fresh->Start(0);
  // Ignored because the pool already runs, so the worker count stays at 2 and no second start line
  // is logged.
  fresh->Start(5);
  EXPECT_EQ(cap->Find({"ExtractionQueue worker pool started", "\"workers\":2"}).size(), 1u);
  EXPECT_EQ(cap->Find({"ExtractionQueue worker pool started"}).size(), 1u);
  fresh->Stop();  // drains all ten
  // The answer {"topic":"t"} holds no preferences, which a preference task accepts as nothing to
  // store. The sidecar task reads the topic but fails because its memory does not exist.
  EXPECT_EQ(cap->Find({"ExtractionQueue task completed"}).size(), 9u);
  EXPECT_EQ(cap->Find({"ExtractionQueue sidecar task failed after retries"}).size(), 1u);
  EXPECT_EQ(cap->Find({"ExtractionQueue worker pool stopped"}).size(), 1u);
  int sidecar_calls = 0;
  for (const auto& body : fake.ChatBodies()) {
    sidecar_calls += body["messages"][0]["content"].get<std::string>().starts_with("你是一个对话摘要结构化提取器");
  }
  // One sidecar task at four attempts; the nine preference tasks use the other system text.
  EXPECT_EQ(sidecar_calls, 4);
  fresh->Stop();  // at once
  EXPECT_EQ(cap->Find({"ExtractionQueue worker pool stopped"}).size(), 1u);
  auto refused = fresh->Submit(Turn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "extraction queue is stopped");
  // A sidecar submitted after Stop is refused too.
  EXPECT_FALSE(fresh->SubmitSidecar("m", "c"));
}

TEST_F(Extraction, BoundedStopCancelsAModelThatNeverAnswers) {
  // The service takes every request and never answers.
  fake.OnChat(fixtures::Reply{.chunks = {{.data = " "}}, .never_finish = true});
  for (bool past : {false, true}) {
    SCOPED_TRACE(past ? "deadline already past" : "deadline 3 s ahead");
    cap->Clear();
    // This clock moves only when the test advances it, so neither the 30 s limit nor a back-off
    // can run out on its own and Stop alone ends the calls.
    auto clock = std::make_shared<FakeClock>();
    auto q = Queue(clock);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q->Submit(Turn("c" + std::to_string(i))));
    const int hits = fake.ChatHits();
    q->Start(3);
    // Waits until each of the three workers holds a call that will not be answered, which leaves
    // 17 tasks in the queue when Stop begins.
    ASSERT_TRUE(fake.WaitChatHits(hits + 3));
    if (past) {
      // A deadline equal to the present counts as passed, so the workers are cancelled without the
      // clock moving.
      q->Stop(clock->SteadyNow());
    } else {
      auto stopped = std::async(std::launch::async, [&] { q->Stop(clock->SteadyNow() + 3s); });
      // The deadline is computed inside the other thread from the clock's current time. Advancing
      // before that would push it later, so the test first waits until something sleeps on the
      // clock.
      ASSERT_TRUE(clock->AwaitSleepers(1));
      clock->Advance(2999ms);
      // One millisecond before the deadline Stop must still be waiting, since the calls in hand
      // have not ended; the next step reaches exactly 3 s.
      EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
      clock->Advance(1ms);
      stopped.get();
    }
    // Only the three calls in hand reached the service; every task ended with its line.
    EXPECT_EQ(fake.ChatHits(), hits + 3);
    // The three cancelled tasks and the 17 still queued each log a final failure, so no task
    // vanishes silently: 3 + 17 = 20.
    EXPECT_EQ(cap->Find({"ExtractionQueue task failed after retries"}).size(), 20u);
    EXPECT_EQ(cap->Find({"ExtractionQueue worker pool stopped"}).size(), 1u);
  }
}

}  // namespace
}  // namespace tovarin::memory
