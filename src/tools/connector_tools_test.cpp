/*
 * Drives the connector tools through a real tool registry, with a fake connector registry standing
 * behind it. A call enters through CallTool, has its action checked by the tool and, when
 * accepted, ends in Execute of the fake, which keeps the last request for the test to compare. The
 * fake is shared with the registry, so changing its fail flag alters the outcome of later calls
 * without a new registration.
 */
#include "tools/connector_tools.hpp"

#include <gtest/gtest.h>

namespace tovarin::tools {
namespace {

class FakeConnectors : public ConnectorRegistry {
 public:
  std::string connector, action;
  SortedJson params;
  std::optional<std::chrono::steady_clock::duration> deadline_in;
  bool fail = false;
  Result<Json> Execute(const Context& ctx, const std::string& c, const std::string& a, const SortedJson& p) override {
    connector = c;
    action = a;
    params = p;
    // Stored as time left at the moment of the call. It stays empty when the context has no
    // deadline, which the test tells apart from a short one.
    if (auto d = ctx.Deadline()) deadline_in = *d - std::chrono::steady_clock::now();
    // The request is recorded before this failure, so the parameters of a failed call can still be
    // compared.
    if (fail) return Fail(Errorf("connector \"{}\" not registered", c));
    return Json{{"ok", true}};
  }
};

TEST(ConnectorTools, AbsentWithoutARegistry) {
  fc::mcp::ToolRegistry r;
  RegisterConnectorTools(&r, {});
  EXPECT_EQ(r.Count(), 0);
}

TEST(ConnectorTools, ChecksTheActionAndForwardsTheRest) {
  auto fake = std::make_shared<FakeConnectors>();
  fc::mcp::ToolRegistry r;
  RegisterConnectorTools(&r, {.Registry = fake});
  std::map<std::string, std::string> got;
  for (const auto& d : r.ListTools()) got[d.name] = d.toolset;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"github_connector", "connector"},
                                                     {"jira_connector", "connector"},
                                                     {"notion_connector", "connector"},
                                                     {"slack_connector", "connector"}}));

  auto ctx = Context::Background();
  auto ok = r.CallTool(ctx, "slack_connector", {{"action", "send_message"}, {"channel", "c"}, {"text", "hi"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Json{{"ok", true}}));
  EXPECT_EQ(fake->connector, "slack");
  EXPECT_EQ(fake->action, "send_message");
  // The action selects the operation and is taken out, so only the other arguments reach the
  // connector.
  EXPECT_EQ(fake->params, (SortedJson{{"channel", "c"}, {"text", "hi"}}));
  ASSERT_TRUE(fake->deadline_in);
  // The background context has no deadline of its own, so this one comes from the tool. The lower
  // bound leaves a slow machine some seconds between the call and the measurement.
  EXPECT_GT(*fake->deadline_in, std::chrono::seconds(55));
  EXPECT_LE(*fake->deadline_in, kConnectorCallLimit);

  // Three ways to miss a valid action: wrong capitals, no action at all, and a number. The number
  // 3 gets the same answer as a missing action.
  struct Case {
    const char* tool;
    SortedJson args;
    const char* err;
  } cases[] = {
      {"slack_connector",
       {{"action", "Send_Message"}},
       "unsupported action: Send_Message (valid: send_message, upload_file, list_channels, create_channel)"},
      {"notion_connector", SortedJson::object(), "action required (valid: search, get_page, create_page)"},
      {"jira_connector",
       {{"action", 3}},
       "action required (valid: create_issue, get_issue, search_issues, add_comment)"},
  };
  for (const auto& c : cases) {
    auto res = r.CallTool(ctx, c.tool, c.args);
    ASSERT_FALSE(res) << c.tool;
    EXPECT_EQ(res.error().message(), c.err);
  }
  fake->fail = true;
  auto bad = r.CallTool(ctx, "github_connector", {{"action", "get_pr"}, {"pr_number", 7}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "connector github.get_pr failed: connector \"github\" not registered");
  EXPECT_EQ(fake->params, (SortedJson{{"pr_number", 7}}));
}

}  // namespace
}  // namespace tovarin::tools
