/*
 * Drives the task_control tool through a real tool registry, with a recording provider behind it.
 * A call travels from the registry to the handler and on to the provider, which logs the forwarded
 * arguments as text, so the tests can compare both the answer and what was passed on. The provider
 * slot is shared by the whole process, so the fixture fills it before each test and empties it
 * afterwards.
 */
#include "tools/task_control.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fc/mcp/tool_registry.hpp"
#include "tools/registration.hpp"

namespace tovarin::tools {
namespace {

// Records every call as "Op(arg|arg|...)" and answers {"op": Op}, or the
// error it was told to give.
class RecordingProvider : public TaskControlProvider {
 public:
  std::vector<std::string> calls;
  // While this is set, every operation fails with this text; it stays set until a test resets it.
  std::optional<std::string> fail_with;

  Result<Json> Instruct(const Context&, const std::string& id, const std::string& second,
                        const std::string& text) override {
    return Answer("Instruct(" + id + "|" + second + "|" + text + ")", "instruct");
  }
  Result<Json> List(const Context&, const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d) override {
    return Answer("List(" + a + "|" + b + "|" + c + "|" + d + ")", "list");
  }
  Result<Json> Stop(const Context&, const std::string& id, const std::string& second) override {
    return Answer("Stop(" + id + "|" + second + ")", "stop");
  }

 private:
  // The call is logged before the error is returned, so a failing operation still shows up in
  // calls.
  Result<Json> Answer(std::string call, const char* op) {
    calls.push_back(std::move(call));
    if (fail_with) return Fail(*fail_with);
    return Json{{"op", op}};
  }
};

// Builds a fresh registry and provider for each test, so recorded calls and a set fail_with cannot
// carry over. The fixture keeps its own pointer to the provider, which lets a test remove it from
// the slot and install the same object again.
class TaskControl : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<RecordingProvider>();
    SetTaskControlProvider(provider);
    RegisterLiteTools(&registry, {});
  }
  // Without this the slot would keep the provider alive and offer it to whatever test runs next in
  // the process.
  void TearDown() override { SetTaskControlProvider(nullptr); }

  // Going through the registry by tool name, not straight to the handler, makes these tests cover
  // the registration as well.
  Result<Json> Call(const SortedJson& args) { return registry.CallTool(Context::Background(), "task_control", args); }

  fc::mcp::ToolRegistry registry;
  std::shared_ptr<RecordingProvider> provider;
};

// Runs each argument table through the tool and checks the outcome and the provider's log
// together. A refused case has an empty want_call, which proves that the handler stopped before
// forwarding anything.
TEST_F(TaskControl, ForwardsEachActionOrRefusesWithItsOwnText) {
  struct Case {
    const char* name;
    SortedJson args;
    std::string want_call;   // "" : the provider is not called
    std::string want_error;  // "" : success
  };
  const std::vector<Case> cases = {
      {"list ignores id and text", {{"action", "list"}, {"task_id", "t1"}, {"text", "x"}}, "List(|||)", ""},
      {"stop", {{"action", "stop"}, {"task_id", "t1"}, {"text", "x"}}, "Stop(t1|)", ""},
      {"stop without id", {{"action", "stop"}}, "", "task_control stop 缺少 task_id（先用 action=list 获取任务清单）"},
      {"instruct keeps the text untrimmed",
       {{"action", "instruct"}, {"task_id", "t2"}, {"text", "  turn left \n"}},
       "Instruct(t2||  turn left \n)",
       ""},
      {"instruct with blank text",
       {{"action", "instruct"}, {"task_id", "t2"}, {"text", "   "}},
       "",
       "task_control instruct 缺少 text（改向指令正文不能为空）"},
      {"instruct with neither",
       {{"action", "instruct"}},
       "",
       "task_control instruct 缺少 task_id（先用 action=list 获取任务清单）"},
      {"a non-text id counts as empty",
       {{"action", "stop"}, {"task_id", 7}},
       "",
       "task_control stop 缺少 task_id（先用 action=list 获取任务清单）"},
      {"action is case-sensitive",
       {{"action", "LIST"}},
       "",
       "task_control 未知 action \"LIST\"（合法值：list / stop / instruct）"},
      {"action is not trimmed",
       {{"action", " list"}},
       "",
       "task_control 未知 action \" list\"（合法值：list / stop / instruct）"},
      {"missing action", SortedJson::object(), "", "task_control 未知 action \"\"（合法值：list / stop / instruct）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One provider serves all cases, so the log of the previous case has to go first.
    provider->calls.clear();
    auto got = Call(c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    // Comparing whole lists also catches a second, unwanted call: "Stop(t1|)" must be the only
    // entry, and a refusal must leave the list empty.
    std::vector<std::string> want_calls;
    if (!c.want_call.empty()) want_calls.push_back(c.want_call);
    EXPECT_EQ(provider->calls, want_calls);
  }
}

TEST_F(TaskControl, ProviderAnswersAndErrorsPassThroughUnchanged) {
  auto ok = Call({{"action", "list"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Json{{"op", "list"}}));

  // The slot and the fixture share this object, so setting the error here changes what the next
  // tool call gets.
  provider->fail_with = "task not found";
  auto bad = Call({{"action", "stop"}, {"task_id", "t9"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "task not found");
}

TEST_F(TaskControl, WithoutProviderEveryActionIsNotReadyAndALateProviderIsSeen) {
  SetTaskControlProvider(nullptr);
  // The handler looks for a provider before it reads the action, so even "bogus" gets the
  // not-ready text and not the unknown-action one.
  for (const char* action : {"list", "stop", "instruct", "bogus"}) {
    auto got = Call({{"action", action}, {"task_id", "t"}, {"text", "x"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "task_control 服务未就绪：TaskControlProvider 未注入（装配层未接线，fail-loud）");
  }
  // Installed after registration: the next call reaches it.
  SetTaskControlProvider(provider);
  EXPECT_TRUE(Call({{"action", "list"}}).has_value());
  // A count of 1 shows that none of the four earlier calls reached the provider.
  EXPECT_EQ(provider->calls.size(), 1u);
}

// Looks the tool up by name in the listing and returns once it has been checked. Leaving the loop
// without a match is therefore the failure case.
TEST_F(TaskControl, RegisteredInTheGovernToolset) {
  for (const auto& t : registry.ListTools()) {
    if (t.name != "task_control") continue;
    EXPECT_EQ(t.toolset, "govern");
    EXPECT_EQ(t.input_schema["required"], SortedJson({"action"}));
    EXPECT_EQ(t.input_schema["properties"]["action"]["enum"], SortedJson({"list", "stop", "instruct"}));
    return;
  }
  ADD_FAILURE() << "task_control not listed";
}

}  // namespace
}  // namespace tovarin::tools
