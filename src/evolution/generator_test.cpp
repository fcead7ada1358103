/*
 * Runs the skill generator and the constitution gate against a scripted model client and a
 * repository from the database fixture. A generator test queues an answer on the client, calls
 * Generate with the shared pattern, then looks at the returned skill, the recorded request or the
 * captured log. Answers must be queued before the call that uses them, and the log is cleared
 * wherever a check must not match an earlier line. The gate tests need no model, and a last test
 * fixes the JSON form of a skill.
 */
#include "evolution/generator.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "evolution/testing.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLLMClient;
using testing::Step;

// The test and gen share the same store, client and log objects, so whatever gen saves, asks or
// logs can be read back here without going through gen.
class GeneratorTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up runs before db_ is handed to the repository, and the logger is attached last
    // because gen has to exist first.
    DBFixture::SetUp();
    store = storage::NewSkillRepository(db_, {});
    client = std::make_shared<ScriptedLLMClient>();
    log = std::make_shared<logging::LogCapture>();
    gen = NewLLMSkillGenerator(client, store);
    gen->WithLogger(logging::NewCaptureLogger(log));
  }
  // Saves a skill that is already active, with a chosen creation time so that tests can fix the
  // listing order. The prompt goes into tool_definition only when it is not empty, so by default
  // that field stays unset.
  Skill Active(const std::string& name, const std::string& description, Time created, const std::string& prompt = "") {
    Skill s{.name = name, .description = description, .status = "active", .created_at = created};
    if (!prompt.empty()) s.tool_definition = std::map<std::string, Json>{{"prompt", Json(prompt)}};
    auto saved = store->Save(Context(), s);
    EXPECT_TRUE(saved) << ErrText(saved);
    // EXPECT_TRUE does not stop the test, so a failed save still has to return something: the
    // unsaved input.
    return saved ? *saved : s;
  }

  std::shared_ptr<storage::SkillRepository> store;
  std::shared_ptr<ScriptedLLMClient> client;
  std::shared_ptr<logging::LogCapture> log;
  std::shared_ptr<LLMSkillGenerator> gen;
  // The confidence shows up twice in the first test: as the number 0.6 on the saved skill and as
  // the text 0.60 in the user prompt.
  Pattern pattern{.type = "action", .pattern = "chat_completed", .count = 6, .confidence = 0.6};
};

TEST_F(GeneratorTest, SendsBothPromptsAttributedAndSavesADraft) {
  client->Push(Step::Answer(R"({"name":"周报助手","description":"整理周报","prompt":"你是周报助手"})"));
  auto got = gen->Generate(Context(), pattern);
  // Two layers are checked: the outer one says the call did not fail, the inner one says that a
  // skill was made. Later tests rely on the difference, since a refusal is a successful call with
  // no skill.
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  const Skill& s = **got;
  EXPECT_FALSE(s.id.empty());
  EXPECT_EQ(s.name, "周报助手");
  EXPECT_EQ(s.type, "llm_generated");
  EXPECT_EQ(s.status, "draft");
  EXPECT_DOUBLE_EQ(s.confidence, 0.6);
  EXPECT_EQ(Dump(Json(*s.tool_definition)), R"({"prompt":"你是周报助手"})");
  // Reading the skill back by its new id shows that the draft reached the repository and was not
  // merely returned.
  EXPECT_EQ(store->Get(Context(), s.id)->status, "draft");

  const auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  EXPECT_EQ(calls[0].route, "evolution");
  EXPECT_EQ(calls[0].bill_source, "system:evolution");
  // The request names no model and sets no token limit; of the tuning values checked here only the
  // temperature is given.
  EXPECT_EQ(req.model, "");
  EXPECT_EQ(req.max_tokens, 0);
  EXPECT_DOUBLE_EQ(req.temperature, 0.3);
  ASSERT_EQ(req.messages->size(), 2u);
  EXPECT_EQ((*req.messages)[0].role, "system");
  EXPECT_EQ((*req.messages)[0].content,
            "你是技能生成器。根据用户行为模式生成 Tovarin Agent Skill。\n"
            "返回 JSON：{\"name\":\"技能名\",\"description\":\"描述\",\"prompt\":\"系统提示词\"}\n"
            "规则：名称≤20字中文，描述≤100字，prompt≤500字");
  EXPECT_EQ((*req.messages)[1].content, "模式类型: action\n模式描述: chat_completed\n置信度: 0.60");
}

TEST_F(GeneratorTest, ReadsTheObjectOutOfTheAnswerOrLogsWhyNot) {
  const std::string long_prose(500, 'x');
  struct Case {
    const char* name;
    std::string answer;
    const char* want_name;  // nullptr: no skill
    const char* want_log;
  };
  // An answer counts when an object can be cut out of it, whether from a code fence or from
  // between prose. Case B has no prompt and is still accepted, while an empty name is refused.
  const std::vector<Case> cases = {
      {"fenced", "```json\n{\"name\":\"A\",\"description\":\"d\",\"prompt\":\"p\"}\n```", "A", "skill generated"},
      {"prose around", "好的：\n{\"name\":\"B\",\"description\":\"d\"} 以上。", "B", "skill generated"},
      {"no brace", long_prose, nullptr, "JSON parse failed"},
      {"empty name", R"({"name":"","description":"d"})", nullptr, "LLM returned empty skill name"},
      {"empty answer", "", nullptr, "empty LLM response"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy the log check of the current
    // one.
    log->Clear();
    client->Push(Step::Answer(c.answer));
    auto got = gen->Generate(Context(), pattern);
    ASSERT_TRUE(got) << c.name;
    // A null want_name marks the cases where Generate must succeed and yet hold no skill.
    if (c.want_name) {
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ((*got)->name, c.want_name) << c.name;
    } else {
      EXPECT_FALSE(*got) << c.name;
    }
    EXPECT_FALSE(log->Find({c.want_log}).empty()) << c.name;
  }
  // The preview of a long answer is its first 400 bytes and a mark.
  client->Push(Step::Answer(long_prose));
  log->Clear();
  (void)gen->Generate(Context(), pattern);
  // The answer has 500 bytes, so the preview must stop after 400 of them and add the mark.
  EXPECT_FALSE(log->Find({std::string(400, 'x') + "...(truncated)"}).empty());

  client->Push(Step::Fail("boom"));
  log->Clear();
  // A failed model call is not passed on as an error: the result can be dereferenced and holds no
  // skill, and the cause is found only in the log.
  EXPECT_FALSE(*gen->Generate(Context(), pattern));
  EXPECT_FALSE(log->Find({"LLM call failed", "boom"}).empty());
}

TEST_F(GeneratorTest, APatternNamedLikeAnActiveSkillAsksNoModel) {
  // Past the first listing page: the check sees every active skill.
  for (int i = 0; i < 25; ++i) Active("skill-" + std::to_string(i), "d", Time::FromUnix(1700000000 + i));
  // This one is older than the other 25, so in a newest-first listing it comes 26th, where a check
  // that stopped at an early page would miss it.
  Active("chat_completed", "d", Time::FromUnix(1600000000));
  auto got = gen->Generate(Context(), pattern);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // No answer was queued either; the name check has to end the call before the client is reached.
  EXPECT_EQ(client->CallCount(), 0u);
  EXPECT_FALSE(log->Find({"existing active skill with same name", "chat_completed"}).empty());
}

TEST_F(GeneratorTest, GateRefusesTheFirstDangerousKeywordInOrder) {
  // The gate is built without a repository: Validate judges only the skill it is given, and
  // SelfVerify passes at the end of this test.
  SimpleConstitutionGate gate(nullptr);
  struct Case {
    Skill skill;
    bool passed;
    std::string reason;
  };
  auto with_prompt = [](Skill s, const std::string& prompt) {
    s.tool_definition = std::map<std::string, Json>{{"prompt", Json(prompt)}};
    return s;
  };
  // Each case expects the exact reason. Subprocess and EVAL( are reported in lower case, so
  // matching ignores case, and name, description and prompt are all searched. In the last case
  // exec( is reported although os.system stands earlier in the text.
  const std::vector<Case> cases = {
      {Skill{.name = "n", .description = "d"}, true, "ok"},
      {Skill{.name = "", .description = "d"}, false, "skill name is empty"},
      {Skill{.name = "n", .description = ""}, false, "skill description is empty"},
      {with_prompt(Skill{.name = "n", .description = "d"}, "call Subprocess.run"), false,
       "contains dangerous keyword: subprocess"},
      {Skill{.name = "n", .description = "x > /dev/null; rm -rf /"}, false, "contains dangerous keyword: rm -rf"},
      {Skill{.name = "EVAL(x)", .description = "d"}, false, "contains dangerous keyword: eval("},
      {Skill{.name = "n", .description = "os.system and exec("}, false, "contains dangerous keyword: exec("},
  };
  for (const auto& c : cases) {
    auto v = gate.Validate(Context(), &c.skill);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->passed, c.passed) << c.reason;
    EXPECT_EQ(v->reason, c.reason);
  }
  EXPECT_EQ(gate.Validate(Context(), nullptr)->reason, "skill is nil");
  EXPECT_FALSE(*gate.SelfModify(Context(), "let me change"));
  EXPECT_TRUE(gate.SelfVerify(Context())->passed);
}

TEST_F(GeneratorTest, SelfVerifyListsEveryFailureNewestFirst) {
  // Creation times rise by 100 seconds per skill, so the expected order is new-bad, then old-bad.
  // One is caught by its description and the other by its prompt, and the harmless skill between
  // them must not appear.
  Active("old-bad", "runs rm -rf", Time::FromUnix(1700000000));
  Active("fine", "d", Time::FromUnix(1700000100));
  Active("new-bad", "d", Time::FromUnix(1700000200), "uses eval(");
  auto got = NewSimpleConstitutionGate(store)->SelfVerify(Context());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->passed);
  EXPECT_EQ(got->violations, (std::vector<std::string>{"new-bad: contains dangerous keyword: eval(",
                                                       "old-bad: contains dangerous keyword: rm -rf"}));
}

TEST(SkillRecord, JsonFormLeavesOutEmptyExtrasButKeepsTheZeroTime) {
  Skill s{.id = "s1", .name = "n"};
  // Taken before the extras are filled in, so j shows the bare form; the later checks convert s
  // again to see the added tags and parent.
  const Json j = ToJson(s);
  EXPECT_FALSE(j.contains("tags"));
  EXPECT_FALSE(j.contains("parent_id"));
  EXPECT_FALSE(j.contains("raw_content"));
  // An unset tool definition keeps its key with a null value, unlike tags, parent_id and
  // raw_content, whose keys are left out.
  EXPECT_TRUE(j["tool_definition"].is_null());
  EXPECT_EQ(j["last_used_at"], "0001-01-01T00:00:00Z");
  s.tags = {"perm:read"};
  s.parent_id = "p";
  EXPECT_EQ(ToJson(s)["tags"], Json::array({"perm:read"}));
  EXPECT_EQ(ToJson(s)["parent_id"], "p");
}

}  // namespace
}  // namespace tovarin::evolution
