/*
 * Checks the order of the model resolution rules, their warning texts and the context key of the
 * user model. The fixture installs a fake registry through the public setter, with one function
 * that counts lookups and one that collects warnings, so a test can see both the chosen name and
 * how it was reached. Resolution and network state are process-wide, which is why they are reset
 * around each test and again for each row of the rule table.
 */
#include "llm/agent/model_resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "llm/agent/netstate.hpp"

namespace tovarin::llm::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The installed functions capture this, so TearDown has to remove them before the fixture is
// destroyed; otherwise a later resolution would call into a dead object.
class ModelResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    testing::ResetModelResolve();
    testing::ResetNetState();
  }

  // A registry holding exactly these names; warnings are collected.
  void Registry(std::set<std::string> names) {
    SetModelExistenceChecker(
        [names = std::move(names), this](const std::string& n) {
          // Counted so that a test can tell an answer given without the registry from one that
          // asked it.
          ++lookups_;
          return names.contains(n);
        },
        [this](const std::string& m) { warnings_.push_back(m); });
  }

  static void GoOffline() {
    // Reports as many failed probes as the threshold asks for, the point from which the tests
    // expect the offline rules to apply.
    for (int i = 0; i < kNetProbeFailThreshold; ++i) MarkNetProbeResult(false);
  }

  int lookups_ = 0;
  std::vector<std::string> warnings_;
};

TEST_F(ModelResolveTest, RuleOrder) {
  struct Case {
    const char* name;
    std::set<std::string> registry;
    std::string direct_default;
    bool offline;
    std::string local_fallback;
    std::string user_model;
    std::string level;
    std::string want;
    // Separates paths that end in the same name: tovarin-flash comes with one warning after a
    // deleted user model, but with none for an empty level.
    size_t warnings;
  };
  const std::set<std::string> reg = {"tovarin-flash", "tovarin-pro", "my-gpt", "qwen-max"};
  // Neighbouring rows differ in few inputs, so that a failure points to one rule. With "gone" as
  // both user model and default, the lookup fails and warns, the default is skipped as the same
  // name, and flash remains. With "also-gone" as default, that lookup fails too but adds no
  // warning, so the count stays 1.
  const std::vector<Case> cases = {
      {"user model wins even offline", reg, "qwen-max", true, "local-llama", "my-gpt", "pro", "my-gpt", 0},
      {"deleted user model falls to the direct default", reg, "qwen-max", false, "", "gone", "", "qwen-max", 1},
      {"deleted user model equal to the default gives flash", reg, "gone", false, "", "gone", "pro", "tovarin-flash",
       1},
      {"deleted user model, default deleted too", reg, "also-gone", false, "", "gone", "", "tovarin-flash", 1},
      {"offline takes the local model", reg, "qwen-max", true, "local-llama", "", "pro", "local-llama", 0},
      {"offline without a local model goes on to the default", reg, "qwen-max", true, "", "", "", "qwen-max", 0},
      {"offline without a local model, no default: level", reg, "", true, "", "", "expert", "tovarin-pro", 0},
      {"a non-level default pins the session", reg, "qwen-max", false, "", "", "pro", "qwen-max", 0},
      {"a deleted default hands back to the level", reg, "gone", false, "", "", "pro", "tovarin-pro", 1},
      {"a level-model default does not pin", reg, "tovarin-pro", false, "", "", "lite", "tovarin-flash", 0},
      {"flash default with level pro", reg, "tovarin-flash", false, "", "", "pro", "tovarin-pro", 0},
      {"expert", reg, "", false, "", "", "expert", "tovarin-pro", 0},
      {"levels are case-sensitive: Pro", reg, "", false, "", "", "Pro", "tovarin-flash", 0},
      {"levels are case-sensitive: PRO", reg, "", false, "", "", "PRO", "tovarin-flash", 0},
      {"empty level", reg, "", false, "", "", "", "tovarin-flash", 0},
      // The level results are not looked up: an empty registry still gets them.
      {"level models are not checked", {}, "", false, "", "", "pro", "tovarin-pro", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an offline state or a default from one row would carry into the next. Reset
    // leaves warnings_ alone, so it is cleared separately.
    Reset();
    warnings_.clear();
    Registry(c.registry);
    SetDirectDefaultModel(c.direct_default);
    SetLocalFallbackModel(c.local_fallback);
    if (c.offline) GoOffline();
    EXPECT_EQ(ResolveSessionModel(c.user_model, c.level), c.want);
    EXPECT_EQ(warnings_.size(), c.warnings);
  }
}

TEST_F(ModelResolveTest, WarningTextsQuoteTheNames) {
  Registry({"tovarin-flash"});
  SetDirectDefaultModel("gone-default");
  EXPECT_EQ(ResolveSessionModel("", "pro"), "tovarin-pro");
  // The default is still missing here, yet only the user model is reported, which keeps the total
  // at two. The quote inside the name shows that names are escaped in the text.
  EXPECT_EQ(ResolveSessionModel("old\"model", ""), "tovarin-flash");
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "B-5 直连兜底模型 \"gone-default\" 不在注册表中（可能已被删除），拉平链短路交还 tier 路由");
  EXPECT_EQ(warnings_[1],
            "B-5 模型解析降级: ResolveSessionModel 解析出的模型 \"old\\\"model\" 不在注册表中（可能已被删除），"
            "降级到默认模型");
}

TEST_F(ModelResolveTest, WithoutATestEveryNameExistsAndNothingIsSaid) {
  // Relies on SetUp having removed any test and sink.
  EXPECT_TRUE(detail::modelExists("anything"));
  EXPECT_EQ(ResolveSessionModel("anything", "pro"), "anything");
  SetDirectDefaultModel("qwen-max");
  EXPECT_EQ(ResolveSessionModel("", "pro"), "qwen-max");
  detail::modelResolveWarnf("dropped");  // no sink installed: silent

  // An empty name exists without asking the registry.
  Registry({});
  EXPECT_TRUE(detail::modelExists(""));
  // The counter proves that the empty name was answered before the installed test was called.
  EXPECT_EQ(lookups_, 0);
  EXPECT_FALSE(detail::modelExists("x"));
  EXPECT_EQ(lookups_, 1);
  // Absent functions install the always-yes test and a silent sink.
  SetModelExistenceChecker(nullptr, nullptr);
  EXPECT_TRUE(detail::modelExists("x"));
  // The sink collected nothing while it was installed, because modelExists only answers and leaves
  // warnings to its callers.
  EXPECT_THAT(warnings_, IsEmpty());
}

TEST_F(ModelResolveTest, UserModelInTheContext) {
  Context bare;
  EXPECT_EQ(UserModelFromContext(bare), "");
  Context with = WithUserModel(bare, "my-gpt");
  EXPECT_EQ(UserModelFromContext(with), "my-gpt");
  // A plain text key of the same name is another key.
  static const ContextKey<std::string> same_name("tovarin_user_model");
  // Keys are told apart by the key object, not by its text, so code elsewhere cannot set the user
  // model by reusing the name.
  EXPECT_EQ(UserModelFromContext(bare.WithValue(same_name, std::string("x"))), "");
  // An inner empty value hides the outer "my-gpt", which is how a nested call goes back to having
  // no user model.
  EXPECT_EQ(UserModelFromContext(WithUserModel(with, "")), "");
}

TEST_F(ModelResolveTest, SanitizeNamesItsCaller) {
  Registry({"qwen-max"});
  SetDirectDefaultModel("qwen-max");
  // An existing name passes silently, so the single warning expected below belongs to "gone".
  EXPECT_EQ(detail::sanitizeResolvedModel("Caller", "qwen-max"), "qwen-max");
  EXPECT_EQ(detail::sanitizeResolvedModel("Caller", "gone"), "qwen-max");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("Caller 解析出的模型 \"gone\""));
  EXPECT_TRUE(detail::isRouteTierModel("tovarin-pro"));
  // The whole name has to match; sharing a prefix with a level model is not enough.
  EXPECT_FALSE(detail::isRouteTierModel("tovarin-pro-peak"));
}

}  // namespace
}  // namespace tovarin::llm::agent
