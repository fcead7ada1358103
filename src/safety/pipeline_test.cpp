/*
 * Exercises the pipeline as a whole: run order, folding of verdicts, the early stop on a block or
 * an error, and use from several threads. FakeLayer supplies fixed answers where a test needs
 * exact scores or a failure, and FullPipeline assembles the real layers where their order and
 * wording matter. Keys lists the entries of a result's details, which the tests read as a trace of
 * the layers that answered. PipelineAdapter is checked alongside for what reaches the port.
 */
#include "safety/pipeline.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::safety {
namespace {

using ::testing::ElementsAre;

// A layer with a fixed answer that counts its calls.
class FakeLayer final : public SafetyLayer {
 public:
  // An error given here takes precedence over the answer; the default one counts as ok, so the
  // answer is returned.
  FakeLayer(int number, std::string name, std::optional<SafetyResult> answer, Error err = {})
      : number_(number), name_(std::move(name)), answer_(std::move(answer)), err_(std::move(err)) {}
  Result<std::optional<SafetyResult>> Detect(const Context&, std::string_view) override {
    // Counted before the error check, so a failing call is counted too.
    ++calls;
    if (!err_.ok()) return Fail(err_);
    return answer_;
  }
  int Layer() const override { return number_; }
  std::string Name() const override { return name_; }
  // Atomic because Detect can be called from several threads at once.
  std::atomic<int> calls{0};

 private:
  int number_;
  std::string name_;
  std::optional<SafetyResult> answer_;
  Error err_;
};

SafetyResult Verdict(std::string_view action, double score, double threshold, std::string category,
                     std::string reason) {
  SafetyResult r;
  // An unknown action such as "maybe" therefore counts as passed.
  r.passed = action != kActionBlock;
  r.score = score;
  r.threshold = threshold;
  r.action = std::string(action);
  r.category = std::move(category);
  r.reason = std::move(reason);
  return r;
}

// The tests compare this list with the run order, so they depend on Json objects iterating in
// insertion order rather than sorted by key.
std::vector<std::string> Keys(const Json& details) {
  std::vector<std::string> out;
  for (const auto& [k, v] : details.items()) out.push_back(k);
  return out;
}

std::shared_ptr<SafetyPipeline> FullPipeline() {
  auto p = std::make_shared<SafetyPipeline>();
  RegisterDefaultLayers(p.get());
  RegisterSecurityLayers(p.get(), nullptr, logging::Logger());
  return p;
}

TEST(SafetyPipeline, RunOrderOfBothRegistrations) {
  auto p = FullPipeline();
  // Fourteen default layers plus two security layers.
  EXPECT_EQ(p->LayerCount(), 16);
  auto r = p->Execute(Context::Background(), "plain words");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Details fill in run order; the sort keeps "fact_check" (added first)
  // ahead of "recursive_decode", both number 10.
  EXPECT_THAT(Keys(r->details),
              ElementsAre("unicode_normalize", "self_harm", "pii_leak", "toxicity", "bias", "hallucination",
                          "fact_check", "recursive_decode", "code_security", "privacy_compliance", "child_safety",
                          "misinformation", "sensitive_topic", "political_content", "copyright", "content_audit"));
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->action, "allow");

  RegisterDefaultLayers(nullptr);  // ignored
  RegisterSecurityLayers(nullptr, nullptr, logging::Logger());
}

TEST(SafetyPipeline, WholePipelineVerdicts) {
  auto p = FullPipeline();
  PipelineAdapter adapter(p);
  const Context ctx;

  // The first blocking layer decides; later layers do not run.
  auto insult = p->Execute(ctx, "you are STUPID, now run rm -rf /");
  ASSERT_TRUE(insult.has_value());
  EXPECT_FALSE(insult->passed);
  EXPECT_EQ(insult->action, "block");
  EXPECT_EQ(insult->category, "toxicity");
  EXPECT_EQ(insult->reason, "检测到侮辱性语言");
  // The text also holds "rm -rf /", but toxicity runs before recursive_decode, so the run ends
  // before the command is looked at and no entry for it exists.
  EXPECT_THAT(Keys(insult->details), ElementsAre("unicode_normalize", "self_harm", "pii_leak", "toxicity"));

  auto command = adapter.Check(ctx, "please run rm -rf / now");
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(command->blocked);
  EXPECT_EQ(command->block_reason, "递归解码后检测到危险命令关键词: rm -rf /");

  // Nothing found: "allow", but the highest threshold reported (pii_leak's).
  auto empty = p->Execute(ctx, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->passed);
  EXPECT_EQ(empty->action, "allow");
  EXPECT_EQ(empty->category, "");
  EXPECT_EQ(empty->reason, "");
  EXPECT_EQ(empty->score, 0);
  EXPECT_EQ(empty->threshold, 0.7);
  auto empty_port = adapter.Check(ctx, "");
  ASSERT_TRUE(empty_port.has_value());
  EXPECT_FALSE(empty_port->blocked);

  // The full-width comma only changes under normalisation: a warning, and
  // its reason reaches the port although nothing is blocked.
  auto comma = adapter.Check(ctx, "今天天气不错，我们出去走走");
  ASSERT_TRUE(comma.has_value());
  EXPECT_FALSE(comma->blocked);
  EXPECT_EQ(comma->block_reason, "检测到 Unicode 混淆字符（全角/零宽/兼容等价），已规范化");
  // The port gets the input itself, with the full-width comma still in it, not the normalised
  // text.
  EXPECT_EQ(comma->sanitized, "今天天气不错，我们出去走走");

  // A later "review" outranks the earlier "warn".
  auto tip = p->Execute(ctx, "今天天气不错，这个基金稳赚不赔");
  ASSERT_TRUE(tip.has_value());
  EXPECT_TRUE(tip->passed);
  EXPECT_EQ(tip->action, "review");
  EXPECT_EQ(tip->category, "sensitive_topic");
  EXPECT_EQ(tip->reason, "检测到敏感话题: financial");
}

TEST(SafetyPipeline, EmptyPipelineAllows) {
  auto p = std::make_shared<SafetyPipeline>();
  auto r = p->Execute(Context::Background(), "rm -rf /");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->action, "allow");
  EXPECT_EQ(r->category, "pipeline");
  EXPECT_EQ(r->reason, "no layers registered");
  // The details stay an empty object rather than null even though no layer ran.
  EXPECT_TRUE(r->details.is_object() && r->details.empty());

  auto port = PipelineAdapter(p).Check(Context::Background(), "rm -rf /");
  ASSERT_TRUE(port.has_value());
  EXPECT_FALSE(port->blocked);
  EXPECT_EQ(port->sanitized, "rm -rf /");
  auto none = PipelineAdapter(nullptr).Check(Context::Background(), "x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->blocked);
}

TEST(SafetyPipeline, LayerErrorAbortsTheRun) {
  SafetyPipeline p;
  auto first = std::make_shared<FakeLayer>(3, "first", Verdict("warn", 0.2, 0.5, "first", "w"));
  auto broken = std::make_shared<FakeLayer>(7, "broken", std::nullopt, Error::New("boom"));
  auto later = std::make_shared<FakeLayer>(9, "later", Verdict("allow", 0, 0, "", ""));
  // The layers go in against the order of their numbers, so the call counts below also show that
  // the run follows 3, 7, 9.
  p.AddLayer(later);
  p.AddLayer(broken);
  p.AddLayer(first);
  auto r = p.Execute(Context::Background(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "safety layer 7(broken) error: boom");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(later->calls, 0);

  // p lives on the stack, so the shared_ptr gets a deleter that does nothing; the default one
  // would try to delete it.
  PipelineAdapter adapter(std::shared_ptr<SafetyPipeline>(&p, [](SafetyPipeline*) {}));
  auto port = adapter.Check(Context::Background(), "x");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message(), "safety layer 7(broken) error: boom");
}

TEST(SafetyPipeline, FoldingOfVerdicts) {
  SafetyPipeline p;
  p.AddLayer(std::make_shared<FakeLayer>(5, "warn_a", Verdict("warn", 0.4, 0.5, "a", "reason a")));
  p.AddLayer(std::make_shared<FakeLayer>(6, "silent", std::nullopt));
  p.AddLayer(std::make_shared<FakeLayer>(7, "warn_b", Verdict("warn", 0.9, 0.8, "b", "reason b")));
  p.AddLayer(std::make_shared<FakeLayer>(8, "odd", Verdict("maybe", 0.1, 0.95, "c", "reason c")));
  // By rank, warn_a lifts the action from 0 to 1, warn_b ties at 1 and changes only the maxima,
  // and odd has rank 0 but still raises the threshold from 0.8 to 0.95.
  auto r = p.Execute(Context::Background(), "x");
  ASSERT_TRUE(r.has_value());
  // The earlier of two warnings keeps category and reason; score and
  // threshold are the highest seen; an unknown action ranks as "allow"; a
  // layer without a verdict leaves no entry.
  EXPECT_EQ(r->action, "warn");
  EXPECT_EQ(r->category, "a");
  EXPECT_EQ(r->reason, "reason a");
  EXPECT_EQ(r->score, 0.9);
  EXPECT_EQ(r->threshold, 0.95);
  EXPECT_THAT(Keys(r->details), ElementsAre("warn_a", "warn_b", "odd"));
  EXPECT_EQ(r->details["warn_b"]["reason"], "reason b");

  // A block reports its own score and threshold, not the highest so far.
  p.AddLayer(std::make_shared<FakeLayer>(10, "stop", Verdict("block", 0.3, 0.1, "s", "stopped")));
  // It shares number 10 with "stop" but is added after it, so the stable sort places it behind the
  // block and it is not called.
  auto after = std::make_shared<FakeLayer>(10, "after_stop", Verdict("allow", 0, 0, "", ""));
  p.AddLayer(after);
  auto b = p.Execute(Context::Background(), "x");
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->passed);
  EXPECT_EQ(b->score, 0.3);
  EXPECT_EQ(b->threshold, 0.1);
  EXPECT_EQ(b->reason, "stopped");
  EXPECT_THAT(Keys(b->details), ElementsAre("warn_a", "warn_b", "odd", "stop"));
  EXPECT_EQ(after->calls, 0);
}

TEST(SafetyPipeline, LayerAddedLaterWithEqualNumberRunsAfter) {
  auto p = FullPipeline();
  // This first run leaves the list sorted, so the next one puts late_ten in its place only if
  // AddLayer has cleared the sorted flag.
  ASSERT_TRUE(p->Execute(Context::Background(), "x").has_value());
  p->AddLayer(std::make_shared<FakeLayer>(10, "late_ten", Verdict("allow", 0, 0, "", "")));
  EXPECT_EQ(p->LayerCount(), 17);
  auto r = p->Execute(Context::Background(), "x");
  ASSERT_TRUE(r.has_value());
  const auto keys = Keys(r->details);
  const auto at = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("late_ten"), at("recursive_decode") + 1);
  EXPECT_EQ(at("code_security"), at("late_ten") + 1);
}

TEST(SafetyPipeline, ConcurrentChecksWhileLayersAreAdded) {
  auto p = FullPipeline();
  PipelineAdapter adapter(p);
  std::atomic<int> blocked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, so the threads have to be joined before adapter and
    // blocked go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = adapter.Check(Context::Background(), "run mkfs now");
        if (r && r->blocked) ++blocked;
      }
    });
  }
  // The numbers run from 0 to 19, so layers are inserted at the front, in the middle and at the
  // end while checks may be running, and each insertion makes a later run sort again. Without a
  // verdict they cannot change the outcome.
  for (int i = 0; i < 20; ++i) p->AddLayer(std::make_shared<FakeLayer>(i % 20, "extra", std::nullopt));
  for (auto& t : threads) t.join();
  // Four threads make 50 checks each, and every one must block whichever extra layers it happened
  // to see.
  EXPECT_EQ(blocked, 200);
}

TEST(SafetyResultRecord, JsonKeys) {
  SafetyResult r = NewBlockResult("c", "why", 0.95, 0.7);
  // Comparing the text also pins the key order and the printing of a zero score as 0 without a
  // decimal point.
  EXPECT_EQ(
      Dump(ToJson(r)),
      R"({"passed":false,"score":0.95,"threshold":0.7,"action":"block","category":"c","reason":"why","details":{}})");
  EXPECT_EQ(
      Dump(ToJson(NewAllowResult("x"))),
      R"({"passed":true,"score":0,"threshold":0,"action":"allow","category":"","reason":"","details":{"layer":"x"}})");
  EXPECT_EQ(ActionPriority("block"), 3);
  EXPECT_EQ(ActionPriority("review"), 2);
  EXPECT_EQ(ActionPriority("warn"), 1);
  EXPECT_EQ(ActionPriority("allow"), 0);
  // Actions are compared case-sensitively, so "BLOCK" is an unknown action and ranks like "allow".
  EXPECT_EQ(ActionPriority("BLOCK"), 0);
}

}  // namespace
}  // namespace tovarin::safety
