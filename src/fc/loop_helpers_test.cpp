/*
 * Pins down the exact texts, log lines and fallbacks of the loop helpers, and also covers the
 * argument decoder and the cache statistics. Several tests walk a table of inputs and print the
 * row's text or reason on failure, so the failing row can be told from the output. Tests that
 * check logging install a scoped capture before the first call, because lines written earlier
 * would be missed. Expected strings are spelled out instead of being built from the helpers'
 * constants, so a change of wording shows up here.
 */
#include "fc/loop_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fc/arg_decoder.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Marks each call as successful and sets only the name and result, the two fields the summary
// reads.
ToolCallRec Rec(std::string name, std::string result) {
  return ToolCallRec{.name = std::move(name), .result = std::move(result), .success = true};
}

TEST(LoopHelpers, SynthesizeCompletionContent) {
  // Longer than the 200-byte excerpt, so the first expectation sees both the cut and the added
  // "...".
  std::string long_result(500, 'x');
  std::vector<ToolCallRec> three = {Rec("a", "1"), Rec("b", "2"), Rec("c", long_result)};
  EXPECT_EQ(synthesizeCompletionContent("(正在调用工具...)", three),
            "已完成 3 次工具调用，最后一次工具 c 的输出：" + std::string(200, 'x') + "...");
  // The last result is empty, which selects the list of names although B did return something. A
  // is named once but counted twice.
  EXPECT_EQ(synthesizeCompletionContent("  ", {Rec("A", ""), Rec("B", "x"), Rec("A", "")}),
            "已通过 3 次工具调用完成以下操作：A, B");
  EXPECT_EQ(synthesizeCompletionContent("答案 [TOOL_CALL]{\"name\":\"x\"}[/TOOL_CALL]", three), "答案");
  EXPECT_EQ(synthesizeCompletionContent("前文 [TOOL_CALL]{\"name\":", {}), "前文");
  // Without calls the placeholder itself is the answer, only trimmed.
  EXPECT_EQ(synthesizeCompletionContent("  (工具无输出) ", {}), "(工具无输出)");
  EXPECT_EQ(synthesizeCompletionContent("", {}), "");
}

TEST(LoopHelpers, IsSyntheticSummary) {
  struct Case {
    std::string text;
    bool want;
  };
  // The two interception rows that expect false each contain a completion word, which cancels the
  // match. The "❌" row shows that its two marks may stand anywhere in the text.
  for (const auto& c : std::vector<Case>{
           {"已完成 3 次工具调用，最后…", true},
           {"已完成3 次工具调用", false},  // the space matters
           {"已通过 2 次工具调用完成以下操作：a", true},
           {"执行 ❌ 失败了", true},
           {"被安全策略拦截", true},
           {"拦截说明：已完成部分", false},
           {"安全策略拦截，但已通过审核", false},
           {"  ", false},
           {"普通回答", false},
       }) {
    EXPECT_EQ(IsSyntheticSummary(c.text), c.want) << c.text;
  }
}

TEST(LoopHelpers, ModelSupportsNativeFCReadsExactCapabilities) {
  auto router = NewModelRouter();
  auto entry = [](std::string name, std::vector<std::string> caps) {
    return llm::chat::ModelEntry{.name = std::move(name), .capabilities = std::move(caps), .enabled = true};
  };
  // The "upper" entry holds both accepted names in a different case and must be refused, which
  // proves the comparison exact.
  router->UpdateCatalog({entry("fc", {"chat", "function_calling"}), entry("native", {"native_fc"}),
                         entry("upper", {"Native_FC", "FUNCTION_CALLING"}), entry("plain", {"chat"})});
  logging::ScopedPlainCapture plain;
  EXPECT_TRUE(ModelSupportsNativeFC("fc", router.get()));
  EXPECT_TRUE(ModelSupportsNativeFC("native", router.get()));
  EXPECT_FALSE(ModelSupportsNativeFC("upper", router.get()));
  EXPECT_FALSE(ModelSupportsNativeFC("plain", router.get()));
  EXPECT_FALSE(ModelSupportsNativeFC("missing", router.get()));
  EXPECT_FALSE(ModelSupportsNativeFC("any", nullptr));
  // ElementsAre fixes number and order, so a lookup that logged twice or not at all would fail
  // here too.
  EXPECT_THAT(plain.Lines(),
              ElementsAre("[FC-DEBUG] modelSupportsNativeFC(fc)=true (cap=function_calling)",
                          "[FC-DEBUG] modelSupportsNativeFC(native)=true (cap=native_fc)",
                          "[FC-DEBUG] modelSupportsNativeFC(upper)=false (caps=[Native_FC FUNCTION_CALLING])",
                          "[FC-DEBUG] modelSupportsNativeFC(plain)=false (caps=[chat])",
                          "[FC-DEBUG] modelSupportsNativeFC(missing)=false (lookup miss)",
                          "[FC-DEBUG] modelSupportsNativeFC(any)=false (router nil)"));
}

TEST(LoopHelpers, ParseFCToolCallsFallsBackPerCall) {
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(capture));
  auto call = [](std::string name, std::string args) {
    return FCToolCall{
        .id = "i", .type = "function", .function = {.name = std::move(name), .arguments = std::move(args)}};
  };
  // Valid JSON up to the point where the closing quote and brace are missing, with a phrase that
  // can be searched for in the log afterwards.
  std::string secret_args = R"({"q": "very private text)";
  // The explicit length on the last argument carries the NUL byte into the string; construction
  // from the pointer alone would stop at it.
  auto parsed =
      parseFCToolCalls({call("a", R"({"x": 1})"), call("", R"({"x": 2})"), call("b", ""), call("c", "[1,2]"),
                        call("d", "null"), call("e", secret_args), call("f", std::string("{\"x\":\"\0\"}", 10))});
  // Seven calls go in and six come out because the nameless one is dropped. Later indexes
  // therefore shift by one, and parsed[1] is "b".
  ASSERT_EQ(parsed.size(), 6u);
  EXPECT_EQ(parsed[0].arguments, SortedJson({{"x", 1}}));
  EXPECT_EQ(parsed[1].name, "b");
  EXPECT_EQ(parsed[1].arguments, SortedJson::object());
  EXPECT_EQ(parsed[2].arguments, SortedJson::object());  // not an object
  EXPECT_TRUE(parsed[3].arguments.is_null());            // the literal null
  EXPECT_EQ(parsed[4].arguments, SortedJson::object());  // cut off
  EXPECT_EQ(parsed[5].arguments, SortedJson::object());  // NUL byte
  // Unreadable arguments are logged by length and digest, never in clear.
  EXPECT_FALSE(capture->Contains("very private"));
  // The three entries belong to c, e and f. Empty arguments are never decoded and the literal null
  // decodes, so neither is logged.
  EXPECT_EQ(capture->Find({"args_len", "args_sha8"}).size(), 3u);
  EXPECT_TRUE(parseFCToolCalls({}).empty());
}

TEST(ArgDecoder, ErrorsNameWhatAndWhere) {
  struct Case {
    std::string text;
    std::string want;  // "" = decodes
  };
  // Deep enough to show that nesting is refused with an error instead of exhausting the stack.
  std::string deep(100000, '[');
  // Offsets count bytes from the start of the raw text: the array follows two spaces, hence 2, and
  // the NUL follows the seven bytes of the object, hence 7. Rows that want just "args: " check
  // that the caller's label leads the message and leave the parser's own wording open.
  for (const auto& c : std::vector<Case>{
           {R"({"a": 1})", ""},
           {"null", ""},
           {"", "args: empty text"},
           {"  [1]", "args: expected a JSON object, got array at offset 2"},
           {std::string("{\"a\":1}\0", 8), "args: NUL byte at offset 7"},
           {deep, "args: invalid character '[' exceeded max depth"},
           {R"({"a": 1e999})", "args: "},
           {R"({"a": 1} x)", "args: "},
           {"{\"a\xFF\": 1e999}", "args: "},
       }) {
    auto got = DecodeArgumentObject(c.text, "args");
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.text;
    }
  }
  // Integers beyond 64 bits and invalid UTF-8 still decode.
  auto big = DecodeArgumentObject(R"({"n": 123456789012345678901234567890})", "args");
  ASSERT_TRUE(big.has_value());
  // A 30-digit integer is kept as a floating-point number, so it decodes but loses exact digits.
  EXPECT_TRUE((*big)["n"].is_number_float());
  auto bad_utf8 = DecodeArgumentObject("{\"s\": \"a\xff\"}", "args");
  ASSERT_TRUE(bad_utf8.has_value());
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is these three bytes.
  EXPECT_EQ((*bad_utf8)["s"], "a\xEF\xBF\xBD");
}

TEST(LoopHelpers, StripToolCalls) {
  // Both spaces around the first block survive, since only the ends of the whole text are trimmed.
  EXPECT_EQ(StripToolCalls("a [TOOL_CALL]x[/TOOL_CALL] b [TOOL_CALL]y[/TOOL_CALL]  "), "a  b");
  // The first marker has no closing partner, so everything from it on goes, including the second
  // marker.
  EXPECT_EQ(StripToolCalls("keep [TOOL_CALL]unclosed [TOOL_CALL]"), "keep");
  EXPECT_EQ(StripToolCalls("  plain  "), "plain");
}

TEST(LoopHelpers, ToolGuidanceListsToolsAndKeepsPrompt) {
  FCToolDef def;
  def.function.name = "calc";
  def.function.description = "计算";
  // Holds two malformed parts on purpose: the property "bad" is a number instead of a schema, and
  // "required" contains a 7. Both must be passed over without losing the valid entries.
  def.function.parameters = SortedJson::parse(
      R"({"type":"object","properties":{"expr":{"type":"string","description":"表达式"},"n":{"type":"integer"},"bad":3},
          "required":["expr",7]})");
  std::string text = injectToolGuidanceDetailed("系统提示 P", fcToolDefsToToolInfos({def}));
  EXPECT_THAT(text, HasSubstr("=== 工具列表 ===\n【calc】计算\n"));
  EXPECT_THAT(text, HasSubstr("    expr*: 表达式\n"));
  // No description leaves the text after the colon empty, and the missing star shows that n is
  // optional.
  EXPECT_THAT(text, HasSubstr("    n: \n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("bad")));
  EXPECT_THAT(text, HasSubstr("=== 对话内容 ===\n系统提示 P\n\n=== ⚠️ 强制提醒 ⚠️ ===\n"));
  EXPECT_THAT(text, HasSubstr("调用工具时，你的回复必须以 [TOOL_CALL] 开头，以 [/TOOL_CALL] 结尾，中间是JSON：\n"));
  EXPECT_TRUE(text.ends_with("现在立即输出 [TOOL_CALL]{...}[/TOOL_CALL] 调用合适的工具，不要输出其他任何内容！\n"));
}

TEST(LoopHelpers, ProgressReports) {
  struct Case {
    std::string result;
    size_t want;
  };
  // The rows expecting zero cover an empty list, text before or after the object, a "progress"
  // that is not a list, and an array at the top level.
  for (const auto& c : std::vector<Case>{
           {R"({"progress":[{"task_id":"t","title":"T","status":"running","content":"half"}]})", 1},
           {R"({"progress":[]})", 0},
           {R"(x {"progress":[{"title":"T"}]})", 0},
           {R"({"progress":[{"title":"T"}]} x)", 0},
           {R"({"progress":"no"})", 0},
           {R"([{"progress":[]}])", 0},
       }) {
    EXPECT_EQ(extractProgressMessages(c.result).size(), c.want) << c.result;
  }
  auto msgs = buildProgressInjectionMessages(
      extractProgressMessages(R"({"progress":[{"task_id":"t","title":"T","status":"running","content":"half"}]})"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, "[子任务进度] [T] running\nhalf");
  EXPECT_TRUE(buildProgressInjectionMessages({}).empty());
}

TEST(LoopHelpers, NormalizeToolCallID) {
  EXPECT_EQ(normalizeToolCallID(""), "");
  // "é" takes two bytes but yields one underscore; the other one beside it comes from the slash.
  EXPECT_EQ(normalizeToolCallID("functions.read:0/é-x_1"), "functions_read_0__-x_1");
  EXPECT_EQ(normalizeToolCallID(std::string(100, 'a')), std::string(64, 'a'));
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(normalizeToolCallID("a\xff"
                                "b"),
            "a_b");
}

TEST(LoopHelpers, CacheStatsAccumulate) {
  CacheStats s;
  // The arguments are prompt tokens and then hit tokens, as the totals 11000 and 8000 show. The
  // first gap of 1000 does not count as a miss; the second, 2000, does, and miss_tokens holds that
  // one alone.
  s.Accumulate(5000, 4000);
  EXPECT_FALSE(s.miss_detected);
  s.Accumulate(6000, 4000);
  EXPECT_EQ(s.miss_tokens, 2000);
  EXPECT_EQ(s.round_misses, 1);
  EXPECT_EQ(s.hit_tokens, 8000);
  EXPECT_EQ(s.total_prompt_tokens, 11000);
  EXPECT_TRUE(s.miss_detected);
  Accumulate(nullptr, 1, 1);  // no record: nothing happens
}

TEST(LoopHelpers, ScoreComplexity) {
  // Dependencies default to none, so rows that name only assignees test the assignee rule by
  // itself.
  auto task = [](std::string assignee, std::vector<std::string> deps = {}) {
    return SubTask{.dependencies = std::move(deps), .assignee = std::move(assignee)};
  };
  struct Case {
    std::vector<SubTask> tasks;
    ComplexityScore want;
  };
  EXPECT_EQ(ScoreComplexity(nullptr), (ComplexityScore{"simple", 0, false, "plan 为 nil，降级 simple"}));
  // The coder and writer pair is complex through its differing assignees, the x pair through its
  // declared dependency. Four different assignees still leave the flag false, because the assignee
  // rule applies to exactly two tasks.
  for (const auto& c : std::vector<Case>{
           {{}, {"simple", 0, false, "plan 无子任务，降级 simple"}},
           {{task("a")}, {"simple", 1, false, "单任务，不走 DAG（simple）"}},
           {{task("coder"), task("writer")}, {"complex", 2, true, "2 个子任务且存在跨任务依赖，归 complex"}},
           {{task("coder"), task("coder")}, {"simple", 2, false, "2 个子任务无跨任务依赖，归 simple"}},
           {{task("coder"), task("")}, {"simple", 2, false, "2 个子任务无跨任务依赖，归 simple"}},
           {{task("x"), task("x", {"t1"})}, {"complex", 2, true, "2 个子任务且存在跨任务依赖，归 complex"}},
           {{task("a"), task("b"), task("c"), task("d")},
            {"complex", 4, false, "3+ 个子任务，归 complex（并行子智能体）"}},
       }) {
    DecompositionPlan plan{.tasks = c.tasks};
    EXPECT_EQ(ScoreComplexity(&plan), c.want) << c.want.reason;
  }
}

TEST(LoopHelpers, StartUpPatterns) {
  struct Case {
    const Regex* re;
    std::string match;
    std::string miss;
  };
  const auto& steps = multiStepPatterns();
  ASSERT_EQ(steps.size(), 8u);
  // Regex reports a bad pattern through ok() and error(), so each one is checked here before it is
  // used for matching.
  for (const auto& re : steps) EXPECT_TRUE(re.ok()) << re.pattern() << ": " << re.error();
  // Rows refer to the patterns by position, so reordering multiStepPatterns breaks them. The
  // misses tend to be near ones: a single list item, an address without a dot, or an identity
  // number two characters short.
  for (const auto& c : std::vector<Case>{
           {&steps[0], "第2步：整理", "一步到位"},
           {&steps[1], "步骤 3", "步骤"},
           {&steps[2], "Step 1: open", "steps"},
           {&steps[3], "先搜索，然后整理，最后输出", "先搜索"},
           {&steps[4], "First read it, then sum it, finally print", "first of all"},
           {&steps[5], "1. a\n2. b", "1. a"},
           {&steps[6], "- a\n- b", "- a"},
           {&steps[7], "首先读取，最后汇总", "首先读取"},
           {&emailPattern(), "mail a.b@example.com", "a@b"},
           {&mobilePattern(), "电话 13812345678", "12812345678"},
           {&idCardPattern(), "11010519491231002X", "1101051949123100"},
       }) {
    EXPECT_TRUE(c.re->Match(c.match)) << c.re->pattern() << " / " << c.match;
    EXPECT_FALSE(c.re->Match(c.miss)) << c.re->pattern() << " / " << c.miss;
  }
  // Sets compare in sorted order, so the order of names in this literal does not matter.
  EXPECT_EQ(fcWrapUpExcludedTools(), (std::set<std::string>{"web_fetch", "web_search"}));
}

}  // namespace
}  // namespace tovarin::fc
