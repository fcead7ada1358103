// The hook chain: order of pre- and post-hooks, blocking, the six default
// guards working together, the schema hook over a small validator, and one
// chain per run.
#include "fc/hooks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "fc/loop_testing.hpp"

namespace tovarin::fc {
namespace {

// Parses literal test arguments into the JSON type that Execute and PreExec take, so each case can
// show its arguments as plain text.
SortedJson J(std::string_view text) { return SortedJson::parse(text); }

// An executor that counts its runs and answers with a fixed result.
struct CountingExecutor {
  // Held through a shared pointer because Fn() hands out a copyable callable. Every copy raises
  // the same counter, and the test still reads it here after the chain has used its own copy.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::string result = "out";
  // Captures the counter by shared pointer and the answer by value. The callable therefore doesn't
  // depend on this struct staying alive, but a change to result counts only for callables made
  // afterwards; the convergence test sets result before it calls Fn().
  FCToolExecutor Fn() const {
    return [runs = runs, result = result](const Context&, const std::string&, const SortedJson&) {
      ++*runs;
      return ToolExecResult{.result = result, .success = true};
    };
  }
};

// Records what the chain asks of it into a shared journal.
class JournalHook final : public FCHook, public WarningHook {
 public:
  // The journal is borrowed, so the vector must outlive the hook. A non-empty block makes PreExec
  // refuse the call, and a non-empty hint is what PostExec contributes; both default to empty,
  // which gives a hook that only records.
  JournalHook(std::string name, std::vector<std::string>* journal, std::string block = "", std::string hint = "")
      : name_(std::move(name)), journal_(journal), block_(std::move(block)), hint_(std::move(hint)) {}
  std::string Name() const override { return name_; }
  // The returned text is the verdict: empty lets the call go on, anything else blocks it and
  // becomes the result of the call.
  std::string PreExec(const Context&, const std::string&, const SortedJson&) override {
    journal_->push_back("pre:" + name_);
    return block_;
  }
  // Writes name, result and success into one entry, such as "post:c:out:1", so a single journal
  // comparison checks both the order of the hooks and what each was given.
  std::string PostExec(const Context&, const std::string&, const std::string& result, bool success) override {
    journal_->push_back("post:" + name_ + ":" + result + ":" + (success ? "1" : "0"));
    return hint_;
  }
  void Reset() override { journal_->push_back("reset:" + name_); }
  // Reports one warning typed with the hook's own name, so the order in which the chain gathers
  // warnings can be read from the types.
  std::vector<FCWarning> Warnings() override { return {FCWarning{.type = name_}}; }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::string block_;
  std::string hint_;
};

TEST(FCHookChainTest, PreHooksInOrderPostHooksLastToFirst) {
  std::vector<std::string> journal;
  // The null entry checks that the chain drops it: Names() lists three hooks, and the calls below
  // run without touching it.
  auto chain = NewFCHookChain({std::make_shared<JournalHook>("a", &journal, "", "hint-a"), nullptr,
                               std::make_shared<JournalHook>("b", &journal),
                               std::make_shared<JournalHook>("c", &journal, "", "hint-c")});
  EXPECT_EQ(chain->Names(), (std::vector<std::string>{"a", "b", "c"}));

  CountingExecutor exec;
  FCHookResult r = chain->Execute(Context(), "t", J("{}"), exec.Fn());
  EXPECT_EQ(journal,
            (std::vector<std::string>{"pre:a", "pre:b", "pre:c", "post:c:out:1", "post:b:out:1", "post:a:out:1"}));
  // The hints follow the post-hook order, so c speaks before a. Hook b returned an empty hint,
  // which leaves no blank entry between them.
  EXPECT_EQ(r.hints, (std::vector<std::string>{"hint-c", "hint-a"}));
  EXPECT_EQ(r.result, "out");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.blocked);

  // Emptied so that the next comparison sees the reset entries alone. Resetting goes from first to
  // last, unlike the post-hooks.
  journal.clear();
  chain->Reset();
  EXPECT_EQ(journal, (std::vector<std::string>{"reset:a", "reset:b", "reset:c"}));
  std::vector<std::string> warning_types;
  for (const FCWarning& w : chain->GetWarnings()) warning_types.push_back(w.type);
  EXPECT_EQ(warning_types, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FCHookChainTest, FirstBlockStopsLaterHooksTheToolAndPostHooks) {
  std::vector<std::string> journal;
  auto chain =
      NewFCHookChain({std::make_shared<JournalHook>("a", &journal), std::make_shared<JournalHook>("b", &journal, "no"),
                      std::make_shared<JournalHook>("c", &journal)});
  CountingExecutor exec;
  FCHookResult r = chain->Execute(Context(), "t", J("{}"), exec.Fn());
  // Hook a gets no post entry although it let the call pass: a block skips the post-hooks of the
  // earlier hooks too, so a hook can't rely on PostExec following each PreExec.
  EXPECT_EQ(journal, (std::vector<std::string>{"pre:a", "pre:b"}));
  EXPECT_EQ(*exec.runs, 0);
  EXPECT_TRUE(r.blocked);
  EXPECT_EQ(r.block_hook, "b");
  // The blocking hook's text takes the place of the tool's result, which is how the reason for the
  // refusal reaches the model.
  EXPECT_EQ(r.result, "no");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.hints.empty());
}

TEST(FCHookChainTest, AbsentChainOrExecutorAndTheExecutorsErrorIsNotPassedOn) {
  CountingExecutor exec;
  // Without a chain the helper runs the executor directly, so callers needn't branch on whether
  // hooks are configured.
  FCHookResult direct = ExecuteHookChain(nullptr, Context(), "t", J("{}"), exec.Fn());
  EXPECT_EQ(*exec.runs, 1);
  EXPECT_EQ(direct.result, "out");
  EXPECT_TRUE(direct.success);
  EXPECT_TRUE(direct.hints.empty());
  // With neither chain nor executor the call still returns, as an unsuccessful result.
  EXPECT_FALSE(ExecuteHookChain(nullptr, Context(), "t", J("{}"), nullptr).success);

  std::vector<std::string> journal;
  auto chain = NewFCHookChain({std::make_shared<JournalHook>("a", &journal, "", "h")});
  // A chain without an executor still asks its pre-hooks, then stops. No post-hook runs, so hint
  // "h" never shows up.
  FCHookResult none = ExecuteHookChain(chain.get(), Context(), "t", J("{}"), nullptr);
  EXPECT_EQ(journal, std::vector<std::string>{"pre:a"});
  EXPECT_EQ(none.result, "");
  // Not successful and not blocked: no hook refused the call, there was just nothing to run.
  EXPECT_FALSE(none.success || none.blocked);
  EXPECT_TRUE(none.hints.empty());

  // The partial text of a failed run comes through next to success = false, and a failure inside
  // the tool isn't reported as a block.
  FCHookResult failed =
      chain->Execute(Context(), "t", J("{}"), [](const Context&, const std::string&, const SortedJson&) {
        return ToolExecResult{.result = "partial", .success = false, .err = Error::New("exit 1")};
      });
  EXPECT_EQ(failed.result, "partial");
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.blocked);
}

TEST(DefaultFCHookChainTest, SixNewHooksInTheirOrderWithoutWarnings) {
  auto a = DefaultFCHookChain();
  auto b = DefaultFCHookChain();
  EXPECT_EQ(a->Names(), (std::vector<std::string>{"stagnation", "frequency", "repeat_guard", "idle_guard",
                                                  "convergence", "dangling"}));
  EXPECT_TRUE(a->GetWarnings().empty());
  // Compares addresses, not names. The hooks hold counters, so a hook object shared by two chains
  // would mix the calls of one with those of the other.
  for (size_t i = 0; i < a->Hooks().size(); ++i) EXPECT_NE(a->Hooks()[i], b->Hooks()[i]) << i;
}

// Call 2 passes the repeat guard, which fires at 3, and is stopped by the idle guard, which fires
// at 2. On call 3 both would refuse, and the repeat guard answers because it stands earlier in the
// chain.
TEST(DefaultFCHookChainTest, SecondIdenticalCallIsIdleThirdIsARepeat) {
  auto chain = DefaultFCHookChain();
  CountingExecutor exec;
  const SortedJson args = J(R"({"query":"weather"})");
  FCHookResult first = chain->Execute(Context(), "web_search", args, exec.Fn());
  EXPECT_FALSE(first.blocked);

  FCHookResult second = chain->Execute(Context(), "web_search", args, exec.Fn());
  EXPECT_TRUE(second.blocked);
  EXPECT_EQ(second.block_hook, "idle_guard");
  EXPECT_EQ(second.result, fmt::format(kIdleDetectedFormat, 2));

  FCHookResult third = chain->Execute(Context(), "web_search", args, exec.Fn());
  EXPECT_EQ(third.block_hook, "repeat_guard");
  EXPECT_EQ(third.result, fmt::format(kRepeatDetectedFormat, 3));

  // New arguments end the run of identical calls for both guards. The executor has then run twice:
  // for the first "weather" call and for this one.
  FCHookResult other = chain->Execute(Context(), "web_search", J(R"({"query":"news"})"), exec.Fn());
  EXPECT_FALSE(other.blocked);
  EXPECT_EQ(*exec.runs, 2);

  // The same "news" call again would be the second identical one in a row and so idle. It passes
  // only because Reset clears what the guards remember.
  chain->Reset();
  EXPECT_FALSE(chain->Execute(Context(), "web_search", J(R"({"query":"news"})"), exec.Fn()).blocked);
}

TEST(DefaultFCHookChainTest, CallBlockedByFrequencyIsUnseenByTheRepeatAndIdleGuards) {
  // The default order with a frequency limit that refuses every call of "t".
  auto freq = std::make_shared<ToolFrequencyDetector>(
      std::map<std::string, toolFrequencyConfig>{{"t", {0, 1}}, {std::string(kDefaultFreqRow), {0, 0}}});
  auto chain = NewFCHookChain({NewStagnationHook(NewStagnationDetector()), NewFrequencyHook(freq),
                               NewRepeatGuardHook(3), NewIdleGuardHook(), NewConvergenceHook(), NewDanglingHook()});
  CountingExecutor exec;
  const SortedJson args = J(R"({"path":"a"})");
  std::vector<std::string> blockers;
  // Traced: "u" runs, "t" is refused, the second "u" is idle, "t" is refused, the third "u" is a
  // repeat. The frequency hook stands before both guards, and its block ends the walk before they
  // see "t".
  for (const char* tool : {"u", "t", "u", "t", "u"}) {
    blockers.push_back(chain->Execute(Context(), tool, args, exec.Fn()).block_hook);
  }
  // Had the refused "t" calls been recorded, no "u" call would look repeated.
  EXPECT_EQ(blockers, (std::vector<std::string>{"", "frequency", "idle_guard", "frequency", "repeat_guard"}));
}

TEST(DefaultFCHookChainTest, FrequencyBlocksFromTheHardLimitAndWarnsSilently) {
  auto chain = DefaultFCHookChain();
  CountingExecutor exec;
  for (int n = 1; n <= 39; ++n) {
    // Each query is different, which keeps the repeat and idle guards quiet and leaves the
    // frequency count as the only thing that can block. The doubled braces are how fmt writes
    // literal ones.
    FCHookResult r = chain->Execute(Context(), "web_search", J(fmt::format(R"({{"query":"q{}"}})", n)), exec.Fn());
    ASSERT_FALSE(r.blocked) << n;
    // Somewhere below the hard limit the detector may begin to warn. That text must not turn up
    // among the hints, so within the chain only the block is visible.
    for (const std::string& hint : r.hints) EXPECT_EQ(hint.find("警告阈值"), std::string::npos) << n;
  }
  FCHookResult at_limit = chain->Execute(Context(), "web_search", J(R"({"query":"q40"})"), exec.Fn());
  EXPECT_EQ(at_limit.block_hook, "frequency");
  EXPECT_EQ(at_limit.result, fmt::format(kFrequencyBlockFormat, "web_search", 40, 40));
  // The count in the message moves on from 40 to 41, so refused calls are counted too and the tool
  // stays blocked until a reset.
  FCHookResult after = chain->Execute(Context(), "web_search", J(R"({"query":"q41"})"), exec.Fn());
  EXPECT_EQ(after.result, fmt::format(kFrequencyBlockFormat, "web_search", 41, 40));
  EXPECT_EQ(*exec.runs, 39);
}

TEST(DefaultFCHookChainTest, ConvergenceHintsOnceAndDanglingHintsEveryCall) {
  auto chain = DefaultFCHookChain();
  CountingExecutor same;
  // One fixed output for differing ids: the calls pass the guards as distinct, while their results
  // look like no progress.
  same.result = "identical output";
  const std::string dangling = std::string(kProgressHintPrefix) + std::string(kDanglingWarningPrefix) + "t" +
                               std::string(kDanglingWarningSuffix);
  std::vector<std::vector<std::string>> hints;
  for (int n = 1; n <= 4; ++n) {
    hints.push_back(chain->Execute(Context(), "t", J(fmt::format(R"({{"id":{}}})", n)), same.Fn()).hints);
  }
  // Post-hooks run last to first: "dangling" speaks before "convergence".
  EXPECT_EQ(hints[0], std::vector<std::string>{dangling});
  EXPECT_EQ(hints[1], std::vector<std::string>{dangling});
  // The third identical output is the one that triggers the convergence hint. The fourth round
  // shows that it isn't given again, while the dangling hint comes back each time.
  EXPECT_EQ(hints[2], (std::vector<std::string>{dangling, std::string(kConvergenceHint)}));
  EXPECT_EQ(hints[3], std::vector<std::string>{dangling});

  chain->Reset();
  for (int n = 1; n <= 2; ++n) chain->Execute(Context(), "t", J(fmt::format(R"({{"id":{}}})", n)), same.Fn());
  // After the reset the count starts over, so the third call hints again. It is the last hint
  // because the convergence hook stands before the dangling hook and so runs after it.
  EXPECT_EQ(chain->Execute(Context(), "t", J(R"({"id":3})"), same.Fn()).hints.back(), kConvergenceHint);

  // A later result that names the tool leaves only the newest one dangling.
  auto fresh = DefaultFCHookChain();
  fresh->Execute(Context(), "a", J("{}"), same.Fn());
  CountingExecutor mentions;
  mentions.result = "based on a";
  // The output "based on a" mentions tool a, which counts as using its result. Only b, whose
  // result nothing has mentioned yet, is still reported.
  EXPECT_EQ(fresh->Execute(Context(), "b", J("{}"), mentions.Fn()).hints,
            std::vector<std::string>{std::string(kProgressHintPrefix) + std::string(kDanglingWarningPrefix) + "b" +
                                     std::string(kDanglingWarningSuffix)});
}

using FakeValidator = testing::RequiredKeysValidator;

// Only "search" carries a schema. It is set as output_schema, yet the hook holds the arguments of
// the call against it, as the checks on "query" below show.
std::vector<FCToolDef> DefsWithSchema() {
  FCToolDef search;
  search.function.name = "search";
  search.function.output_schema = llm::chat::OutputSchema{.required = {"query"}};
  FCToolDef plain;
  plain.function.name = "plain";
  return {search, plain};
}

TEST(SchemaValidationHookTest, BlocksTwiceWithTheCorrectionThenLetsTheThirdRun) {
  auto validator = std::make_shared<FakeValidator>();
  auto hook = NewSchemaValidationHook(validator);
  hook->UpdateSchemas(DefsWithSchema());
  EXPECT_TRUE(hook->HasSchema("search"));
  EXPECT_FALSE(hook->HasSchema("plain"));
  EXPECT_EQ(hook->String(), "SchemaValidationHook(schemas=1, validator=true)");

  // Taken from the validator instead of being written out, so the test checks that the hook passes
  // the correction on, not how it is worded.
  const std::string correction = validator->CorrectionPrompt({"query"}, {});
  const SortedJson bad = J(R"({"q":"x"})");
  std::vector<std::string> answers;
  std::vector<int64_t> counts;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(hook->PreExec(Context(), "search", bad));
    counts.push_back(hook->SchemaFailCount("search"));
  }
  // Two failures are answered with the correction. The third call with the same bad arguments is
  // let through and sets the count back to 0, so the fourth begins a new cycle at 1. A model that
  // can't satisfy the schema is thus never stuck for good.
  EXPECT_EQ(answers, (std::vector<std::string>{correction, correction, "", correction}));
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 0, 1}));

  // The count stood at 1 after the loop; valid arguments clear it.
  EXPECT_EQ(hook->PreExec(Context(), "search", J(R"({"query":"x"})")), "");
  EXPECT_EQ(hook->SchemaFailCount("search"), 0);

  // Tools without a schema are never checked.
  const int before = validator->calls;
  EXPECT_EQ(hook->PreExec(Context(), "plain", J("{}")), "");
  EXPECT_EQ(validator->calls, before);

  hook->PreExec(Context(), "search", bad);
  // Reset drops the failure counts but must keep the schemas: the loop resets its chain at the
  // start of a run, after the schemas were installed.
  hook->Reset();
  EXPECT_EQ(hook->SchemaFailCount("search"), 0);
  EXPECT_TRUE(hook->HasSchema("search"));

  auto without = NewSchemaValidationHook(nullptr);
  without->UpdateSchemas(DefsWithSchema());
  // Without a validator the hook still stores schemas but lets every call pass.
  EXPECT_EQ(without->PreExec(Context(), "search", bad), "");
  EXPECT_EQ(without->String(), "SchemaValidationHook(schemas=1, validator=false)");
}

TEST(RunHookChainTest, SchemaHookFirstOverFreshDefaultHooks) {
  auto validator = std::make_shared<FakeValidator>();
  auto chain = NewRunFCHookChain(validator, DefsWithSchema());
  EXPECT_EQ(chain->Names(), (std::vector<std::string>{"schema_validation", "stagnation", "frequency", "repeat_guard",
                                                      "idle_guard", "convergence", "dangling"}));
  CountingExecutor exec;
  FCHookResult r = chain->Execute(Context(), "search", J("{}"), exec.Fn());
  EXPECT_EQ(r.block_hook, "schema_validation");
  EXPECT_EQ(r.result, validator->CorrectionPrompt({"query"}, {}));

  // A null validator leaves the schema hook out altogether, even though definitions with a schema
  // were given.
  EXPECT_EQ(NewRunFCHookChain(nullptr, DefsWithSchema())->Names(), DefaultFCHookChain()->Names());
}

TEST(RunHookChainTest, TwoRunsChainsFromTwoThreadsNeverSeeEachOthersCalls) {
  // Both runs make the same calls: a shared hook would see every call twice
  // and block it as idle or repeated, and count the frequency twice.
  constexpr int kCalls = 45;  // below the default hard limit of 50
  {
    auto first = NewRunFCHookChain(nullptr, {});
    auto second = NewRunFCHookChain(nullptr, {});
    CountingExecutor exec;
    for (int i = 0; i < kCalls; ++i) {
      const SortedJson args = J(fmt::format(R"({{"id":{}}})", i));
      ASSERT_FALSE(first->Execute(Context(), "shared_tool", args, exec.Fn()).blocked) << i;
      ASSERT_FALSE(second->Execute(Context(), "shared_tool", args, exec.Fn()).blocked) << i;
    }
  }
  std::latch start(2);
  std::atomic<int> blocked{0};
  auto run = [&] {
    auto chain = NewRunFCHookChain(std::make_shared<FakeValidator>(), DefsWithSchema());
    chain->Reset();
    CountingExecutor exec;
    // Holds each thread until both have built their chains, so that the two loops overlap instead
    // of running one after the other.
    start.arrive_and_wait();
    for (int i = 0; i < kCalls; ++i) {
      // Blocks are added up in an atomic and checked once after the joins, so the worker threads
      // make no assertions of their own.
      if (chain->Execute(Context(), "shared_tool", J(fmt::format(R"({{"id":{}}})", i)), exec.Fn()).blocked) {
        ++blocked;
      }
    }
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
}  // namespace tovarin::fc
