/*
 * Tests the generator, the endpoint, the two background tasks and the ticker against a temporary
 * folder and a fake clock, so hours pass without waiting. BriefingTest builds a collector and a
 * generator on the same clock and a captured log, which the tests search for warnings.
 * BriefingScheduleTest adds the running tasks and an orderly stop. Where real threads take part, a
 * test first waits until they sleep or signal, and only then moves the clock or stops them.
 */
#include "app/briefing.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/briefing_handler.hpp"
#include "common/record.hpp"
#include "common/test_util.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/migrate.hpp"
#include "storage/test_support.hpp"

namespace tovarin::app {
namespace {

// A file that cannot be opened reads as an empty string, so a missing briefing shows up as a
// mismatch in the comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model client that answers what it is told.
class ScriptedBriefingLLM : public BriefingLLMClient {
 public:
  explicit ScriptedBriefingLLM(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> Chat(const Context&, const std::string& prompt) override {
    // Kept even when the scripted answer is a failure, so the prompt can be checked in each case.
    last_prompt = prompt;
    return answer_;
  }
  std::string last_prompt;

 private:
  Result<std::string> answer_;
};

// The collector and the generator share the clock, the log and the folder "data" below the
// fixture's directory.
class BriefingTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    storage::testing::DBFixture::SetUp();
    log_ = logging::NewCaptureLogger(cap_);
    collector_ = NewStatsCollector(db_, log_, dir_.File("data"), clock_);
    gen_ = NewBriefingGenerator(db_, collector_, log_, clock_);
  }

  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_;
  // 01:30 at UTC+8, early enough that the 90 minutes added in the first test stay on the same
  // local day.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 3, 10, 1, 30, 0, 0, 8 * 3600));
  std::shared_ptr<StatsCollector> collector_;
  std::shared_ptr<BriefingGenerator> gen_;
};

// Follows one briefing the whole way: generated without a model, written to disk, then read back.
TEST_F(BriefingTest, TemplateBriefingIsSavedAndReadBack) {
  clock_->Advance(std::chrono::minutes(90));
  auto out = gen_->GenerateBriefing(Context());
  ASSERT_FALSE(out.error) << out.error->message();
  const Briefing& b = *out.briefing;
  EXPECT_TRUE(b.fallback);
  EXPECT_FALSE(b.empty);
  EXPECT_EQ(b.reflection, b.text);
  EXPECT_TRUE(b.text.starts_with("📋 Tovarin 运行时简报\n生成时间: 2026-03-10 03:00:00\n\n📊 核心指标\n")) << b.text;
  EXPECT_TRUE(b.text.ends_with("🧬 进化引擎\n0 个技能\n\n📝 注：LLM 自省未就绪，以上为数据摘要。")) << b.text;
  EXPECT_NE(b.text.find("🤖 模型用量 Top 5\n（暂无数据）\n\n📚"), std::string::npos);
  // From 01:30 to 03:00 on the fake clock.
  EXPECT_DOUBLE_EQ(b.runtime_hours, 1.5);
  EXPECT_EQ(b.lifetime_days, 1);  // the flush before collecting wrote today's file
  ASSERT_TRUE(b.core_metrics.windows);
  std::vector<std::string> labels;
  for (const auto& w : *b.core_metrics.windows) labels.push_back(w.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"近6小时", "近7天", "运行至今"}));
  ASSERT_TRUE(b.core_metrics.chart.dates);
  EXPECT_EQ(b.core_metrics.chart.dates->back(), "2026-03-10");
  ASSERT_TRUE(b.model_breakdown.chart.values);
  // One value for each of the seven days, although nothing has been recorded.
  EXPECT_EQ(b.model_breakdown.chart.values->size(), 7u);

  // On disk: the keys in order, indented, a found-nothing list as [], a
  // list nothing collected (no skill snapshot) as null.
  const std::string file = ReadAll(gen_->briefingFilePath());
  auto j = ParseJson(file);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // "empty" is missing from the list because it is written with omitempty and is false here.
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "runtime_hours", "lifetime_days", "fallback",
                                            "core_metrics", "model_breakdown", "knowledge", "evolution", "reflection",
                                            "text"}));
  EXPECT_EQ((*j)["generated_at"], "2026-03-10T03:00:00+08:00");
  EXPECT_TRUE(file.starts_with("{\n  \"generated_at\""));
  EXPECT_EQ((*j)["model_breakdown"]["models"], Json::array());
  EXPECT_EQ((*j)["knowledge"]["type_dist"], Json::object());
  EXPECT_TRUE((*j)["evolution"]["skills"].is_null());

  auto latest = gen_->GetLatestBriefing();
  ASSERT_TRUE(latest);
  // Compared as JSON text, which covers every field that is saved without needing an equality
  // operator on the records.
  EXPECT_EQ(Dump(ToJson(*latest)), Dump(ToJson(b)));
}

// Runs generateText alone, with zero figures, through an answer that is used and two that lead to
// the template.
TEST_F(BriefingTest, ModelAnswerOrTemplate) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    bool fallback;
    std::string text_start;
    const char* warning;
  };
  const Case cases[] = {
      {"padded answer", std::string("\n\n  我今天帮了你 3 次。\n \n"), false, "我今天帮了你 3 次。", nullptr},
      {"white space only", std::string(" \n\t "), true, "📋 Tovarin 运行时简报\n", "LLM 返回空简报，降级到模板"},
      {"failure", Fail("model down"), true, "📋 Tovarin 运行时简报\n", "LLM 生成简报失败，降级到模板"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of one warning below belongs to this case alone.
    cap_->Clear();
    auto llm = std::make_shared<ScriptedBriefingLLM>(c.answer);
    gen_->SetLLMClient(llm);
    auto [text, used_template] = gen_->generateText(Context(), BriefingData{});
    EXPECT_EQ(used_template, c.fallback);
    EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    if (!c.fallback) {
      // The whole text is compared only for a model answer, which shows that the padding was
      // trimmed at both ends. The template holds more than its first line, so there only the start
      // is checked.
      EXPECT_EQ(text, c.text_start);
    }
    EXPECT_TRUE(llm->last_prompt.starts_with("你是 Tovarin 个人 AI 助手的自省引擎。"));
    if (c.warning) {
      EXPECT_EQ(cap_->Find({"WARN", c.warning}).size(), 1u);
    }
  }
}

// Feeds hand-made figures to both writers. The values within the six-hour window all differ, so
// two swapped arguments would show in the line.
TEST_F(BriefingTest, PromptAndTemplateFigures) {
  BriefingData d;
  d.recent_6h = {.conversations = 2, .tool_calls = 3, .llm_calls = 4, .errors = 5, .avg_latency_ms = 0};
  d.recent_6h_tokens = 60;
  d.last_7d.conversations = 9;
  d.lifetime.conversations = 11;
  d.lifetime_days = 4;
  // Chosen to need rounding: 66.6 becomes 67%.
  d.schedule_success_rate = 0.666;
  d.schedule_total = 2;
  d.knowledge_doc_count = 8;
  d.evolution_skills = 1;
  d.top_models = std::vector<ModelUsage>{{"m1", 100, 3}, {"m2", 20, 1}};
  d.top_skills = std::vector<SkillSnapshot>{{"summarise", "active", 0}};
  const std::string prompt = gen_->buildBriefingPrompt(d);
  const std::string text = gen_->generateFallbackBriefing(d);
  for (const char* part : {"• 近 6 小时: 2 次对话, 60 tokens, 3 次工具调用, 5 次错误\n",
                           "• 运行至今 (4 天): 11 次对话, 0 tokens, 0 次工具调用\n",
                           "\n模型用量 Top 5: m1(100 tokens, 3 次), m2(20 tokens, 1 次)\n",
                           "知识库: 8 个文档, 2 个定时任务, 成功率 67%\n",
                           "进化引擎: 共 1 个技能（活跃）\n技能列表：\n  - summarise [active] v0\n",
                           "不要用\"我们\"，用\"我\"。\n\n运行数据：\n核心指标：\n"}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
  // The skills come last, so nothing may follow the version of the single one.
  EXPECT_TRUE(prompt.ends_with("v0\n"));
  for (const char* part : {"近 6 小时: 2 对话 · 60 tokens · 3 工具调用 · 5 错误\n",
                           "🤖 模型用量 Top 5\n1. m1 — 100 tokens (3 次)\n2. m2 — 20 tokens (1 次)\n\n📚",
                           "8 个文档 · 2 个定时任务 · 成功率 67%\n\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("summarise"), std::string::npos);  // the template lists no skills

  // top_models is left unset here, which must give the same "no data" words as an empty list.
  BriefingData none;
  EXPECT_NE(gen_->buildBriefingPrompt(none).find("\n模型用量 Top 5: （暂无数据）\n知识库: 0 个文档, 0 个定时任务, 成功率 0%\n"),
            std::string::npos);
}

// Covers two kinds of failed save: a folder that cannot be created, and a write that breaks off
// halfway over an existing briefing.
TEST_F(BriefingTest, FailedSavesStillReturnTheBriefing) {
  // A folder that cannot be made: a file stands where it would be.
  { std::ofstream(dir_.File("blocker")) << "x"; }
  // "blocker" is a plain file, so "blocker/data" can never become a folder. The flush and the save
  // both fail on it, which accounts for the one warning and the one error below.
  auto collector = NewStatsCollector(nullptr, log_, dir_.File("blocker/data"), clock_);
  BriefingGenerator gen(nullptr, collector, log_, clock_);
  auto out = gen.GenerateBriefing(Context());
  ASSERT_TRUE(out.briefing);
  EXPECT_TRUE(out.briefing->fallback);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("写 briefing.json 失败: ")) << out.error->message();
  EXPECT_EQ(cap_->Find({"WARN", "FlushDaily 失败（继续生成简报）"}).size(), 1u);

  // A write that fails before the rename (the file size limit here) leaves
  // the previous briefing whole.
  ASSERT_FALSE(gen_->GenerateBriefing(Context()).error);
  // The good briefing's bytes, against which the file is compared after the failed write.
  const std::string before = ReadAll(gen_->briefingFilePath());
  Briefing big;
  // Must be longer than the limit set below: the limit is the old size plus 16 bytes, the text
  // alone is the old size plus 4096.
  big.text = std::string(before.size() + 4096, 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that saveBriefing can return.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; with the hard limit unchanged, the old value can be put back
  // without privileges.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the signal handler are restored, so
  // the low limit does not touch anything else the test writes.
  const Status st = gen_->saveBriefing(big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(st);
  EXPECT_EQ(ReadAll(gen_->briefingFilePath()), before);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("data"))) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"briefing.json", "stats"}));  // no temporary left behind
}

// Takes the endpoint through its four answers: no file, no handler, a broken file and a stored
// briefing.
TEST_F(BriefingTest, EndpointAnswersPlaceholdersWithStatus200) {
  net::Engine engine;
  engine.GET("/api/v1/briefing", BriefingRoute(NewBriefingHandler(gen_, log_)));
  engine.GET("/none", BriefingRoute(nullptr));
  // Checks what the answers have in common, status 200 and code 0 without a message, and hands
  // back the data part.
  auto data_of = [&](const std::string& path) {
    auto a = net::testing::Get(engine, path);
    EXPECT_EQ(a.status, 200);
    Json body = Json::parse(a.body);
    EXPECT_EQ(body["code"], 0);
    EXPECT_FALSE(body.contains("message"));
    return body["data"];
  };
  // No file: both texts.
  Json d = data_of("/api/v1/briefing");
  EXPECT_EQ(d["empty"], true);
  EXPECT_EQ(d["text"], std::string(kBriefingPlaceholderText));
  EXPECT_EQ(d["reflection"], std::string(kBriefingPlaceholderText));
  // The placeholder never sets the windows, so they arrive as null and not as an empty list.
  EXPECT_TRUE(d["core_metrics"]["windows"].is_null());
  // No handler: the text only.
  d = data_of("/none");
  EXPECT_EQ(d["reflection"], "");
  EXPECT_EQ(d["text"], std::string(kBriefingPlaceholderText));
  // A torn file: the text only, and a warning.
  std::filesystem::create_directories(dir_.File("data"));
  { std::ofstream(gen_->briefingFilePath()) << "{\"generated_at\": \"2026-"; }
  // The JSON breaks off inside a string, so parsing fails and the handler keeps its own
  // placeholder, the one without a reflection.
  d = data_of("/api/v1/briefing");
  EXPECT_EQ(d["empty"], true);
  EXPECT_EQ(d["reflection"], "");
  EXPECT_EQ(cap_->Find({"WARN", "读取简报失败"}).size(), 1u);
  // A stored briefing as it is.
  ASSERT_FALSE(gen_->GenerateBriefing(Context()).error);
  d = data_of("/api/v1/briefing");
  // A real briefing has empty set to false, and omitempty then drops the key altogether.
  EXPECT_FALSE(d.contains("empty"));
  EXPECT_EQ(d["fallback"], true);
}

class BriefingScheduleTest : public BriefingTest {
 protected:
  // Returns only once both tasks are asleep, one in its first delay and one waiting for a tick.
  // Moving the clock earlier could let a task begin its sleep after the jump and miss it.
  void Start() {
    // The context comes from the group's own, and its cancel is kept so that Stop can end the two
    // tasks.
    auto [ctx, cancel] = WithCancel(tasks_.context());
    cancel_ = cancel;
    auto ticker = StartBriefingTasks(tasks_, ctx, gen_, log_,
                                     {.first_delay = std::chrono::seconds(5), .interval = std::chrono::hours(6),
                                      .clock = clock_});
    ASSERT_TRUE(ticker);
    ticker_ = *ticker;
    ASSERT_TRUE(clock_->AwaitSleepers(2));
  }
  // The orderly stop's order: the ticker, the cancel, then the wait.
  void Stop() {
    ticker_->Stop();
    cancel_();
    // Waits for running work to finish, so the tests can look at the file and the log afterwards
    // without a race.
    ASSERT_TRUE(tasks_.Stop(std::chrono::seconds(10)));
  }

  TaskGroup tasks_{"briefing-test"};
  CancelFunc cancel_;
  std::shared_ptr<BriefingTicker> ticker_;
};

TEST_F(BriefingScheduleTest, FreshStartGeneratesAfterTheFirstDelay) {
  Start();
  // Nothing may be written while the delay is still running.
  EXPECT_FALSE(std::filesystem::exists(gen_->briefingFilePath()));
  // Once the delay has passed the sleeper has its wake-up time, whatever
  // the cancel that follows; the stop waits for the generation.
  clock_->Advance(std::chrono::seconds(5));
  Stop();
  auto latest = gen_->GetLatestBriefing();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->empty);
  EXPECT_TRUE(latest->fallback);
  EXPECT_EQ(cap_->Find({"INFO", "首次简报已生成", "\"fallback\":true"}).size(), 1u);
}

// The file's presence alone decides: "{}" is no real briefing, yet the first task must leave it as
// it is.
TEST_F(BriefingScheduleTest, ExistingFileMeansNoGenerationAtStart) {
  std::filesystem::create_directories(dir_.File("data"));
  { std::ofstream(gen_->briefingFilePath()) << "{}"; }
  Start();
  clock_->Advance(std::chrono::seconds(5));
  Stop();
  EXPECT_EQ(ReadAll(gen_->briefingFilePath()), "{}");
  EXPECT_TRUE(cap_->Find({"首次简报生成中"}).empty());
}

// Four of the five seconds pass, so the cancel ends the sleep and the task returns before it looks
// for the file. That is a normal end, hence no warning.
TEST_F(BriefingScheduleTest, StopDuringTheFirstDelayDoesNothing) {
  Start();
  clock_->Advance(std::chrono::seconds(4));
  Stop();
  EXPECT_FALSE(std::filesystem::exists(gen_->briefingFilePath()));
  EXPECT_TRUE(cap_->Find({"WARN"}).empty());
}

// Tells when a generation has reached its model call.
class SignallingBriefingLLM : public BriefingLLMClient {
 public:
  Result<std::string> Chat(const Context&, const std::string&) override {
    // A promise may be fulfilled only once and throws the second time, so call_once guards against
    // a further generation.
    std::call_once(once_, [&] { called_.set_value(); });
    // The failure sends the generation on to the template, so it still finishes and saves.
    return Fail("offline");
  }
  // The future can be taken from a promise only once, so this is called once, before the tasks
  // start.
  std::future<void> Called() { return called_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<void> called_;
};

// The file is put there first so that the first task, which wakes on the same clock jump,
// generates nothing. The one generation found in the log must then come from the ticker.
TEST_F(BriefingScheduleTest, TickerGeneratesEverySixHours) {
  std::filesystem::create_directories(dir_.File("data"));
  { std::ofstream(gen_->briefingFilePath()) << "{}"; }
  auto llm = std::make_shared<SignallingBriefingLLM>();
  auto called = llm->Called();
  gen_->SetLLMClient(llm);
  Start();
  // The wait below is needed before stopping: Next reads the stop flag again after its sleep, so a
  // Stop that came too early would swallow the tick.
  clock_->Advance(std::chrono::hours(6));
  // The tick's generation is under way; the stop waits for it to finish.
  ASSERT_EQ(called.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Stop();
  EXPECT_EQ(cap_->Find({"INFO", "定时简报已生成"}).size(), 1u);
  // The generated briefing has replaced the prepared content.
  EXPECT_NE(ReadAll(gen_->briefingFilePath()), "{}");
}

// Uses the ticker directly, without the tasks, and moves the clock between calls to imitate a busy
// caller.
TEST(BriefingTicker, DropsTicksThatFallDueWhileBusy) {
  auto clock = std::make_shared<FakeClock>();
  BriefingTicker ticker(clock, std::chrono::hours(6));
  // Busy for three periods: one tick waits, the other two are gone.
  clock->Advance(std::chrono::hours(18) + std::chrono::minutes(1));
  // 18h01m holds three whole periods. This call delivers one tick and counts all three as used, so
  // the next is due at 24h.
  EXPECT_TRUE(ticker.Next(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  bool ticked = true;
  std::thread waiter([&, ctx = ctx] { ticked = ticker.Next(ctx); });
  ASSERT_TRUE(clock->AwaitSleepers(1));  // no second tick at hand: it waits
  cancel();
  waiter.join();
  // Read only after the join, so the two threads do not touch the variable at the same time.
  EXPECT_FALSE(ticked);

  // The next boundary comes on time; a stopped ticker gives no more.
  clock->Advance(std::chrono::hours(6));
  // The clock stands at 24h01m, so four periods have passed against three counted, and the tick is
  // there at once.
  EXPECT_TRUE(ticker.Next(Context()));
  ticker.Stop();
  auto [ctx2, cancel2] = WithCancel(Context());
  clock->Advance(std::chrono::hours(12));
  // Cancelled before the call, because a stopped ticker waits for its context and would otherwise
  // block the test. The twelve hours just added would have made a tick due if Stop had not been
  // called.
  cancel2();
  EXPECT_FALSE(ticker.Next(ctx2));
}

}  // namespace
}  // namespace tovarin::app
