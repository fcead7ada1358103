// The tool-profile endpoints and the tools catalogue, answered outside the
// envelope.
#include "market/handler/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_util.hpp"
#include "net/testing.hpp"

namespace tovarin::market::handler {
namespace {

// Gives a test a fresh registry of eight visible tools, one for each of seven toolsets plus one
// without any, and one hidden tool, with the three routes mounted on an engine. Tests go through
// HTTP calls, so binding, handler, store and registry are exercised together.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<std::string, std::string> tools[] = {
        {"core_a", "core"},       {"goal_a", "goal"},         {"exec_a", "exec"},     {"sup_a", "supervisor"},
        {"note_a", "notification"}, {"mem_a", "memory"},      {"file_a", "file"},     {"plain", ""},
    };
    for (const auto& [name, toolset] : tools) {
      registry->RegisterTool(name, "d", [](const Context&, const SortedJson&) -> Result<Json> { return Json(); },
                             SortedJson::object());
      if (!toolset.empty()) {
        ASSERT_TRUE(registry->SetToolset(name, toolset));
      }
    }
    // Shares the core toolset with core_a, so a profile that lists core_a would list this one too
    // if the hidden flag were ignored.
    registry->RegisterTool("hidden_core", "d", [](const Context&, const SortedJson&) -> Result<Json> { return Json(); },
                           SortedJson::object());
    ASSERT_TRUE(registry->SetToolset("hidden_core", "core"));
    ASSERT_TRUE(registry->SetHidden("hidden_core", true));
    Mount(std::make_shared<fc::mcp::ProfileStore>(dir.File("profile.json")));
  }
  // Can be called again within a test: it replaces store and engine but keeps the registry, so a
  // filter already set on the registry carries over to the new handlers.
  void Mount(std::shared_ptr<fc::mcp::ProfileStore> s) {
    store = std::move(s);
    auto h = std::make_shared<ProfileHandler>(registry, store);
    auto cat = std::make_shared<ToolsCatalogHandler>(RegistryCatalogSource(registry));
    engine = std::make_shared<net::Engine>();
    engine->GET("/api/v4/profile", [h](net::Request& c) { h->GetProfile(c); });
    engine->POST("/api/v4/profile/switch", [h](net::Request& c) { h->SwitchProfile(c); });
    engine->GET("/api/v4/tools/catalog", [cat](net::Request& c) { cat->Catalog(c); });
  }
  net::testing::Answer Call(std::string method, std::string target, std::string body = "") {
    net::testing::Call call{.method = std::move(method), .target = std::move(target)};
    if (!body.empty()) call.header.Set("Content-Type", "application/json");
    call.body = std::move(body);
    return net::testing::Serve(*engine, std::move(call));
  }
  Json Switch(const std::string& name) {
    auto a = Call("POST", "/api/v4/profile/switch", Dump(Json{{"profile", name}}));
    // EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON();
  }
  std::vector<std::string> Catalog() {
    std::vector<std::string> out;
    // Held in a named variable because the loop walks a part of it; a temporary here could be gone
    // before the first step.
    const Json answer = Call("GET", "/api/v4/tools/catalog").JSON();
    for (const auto& t : answer["tools"]) out.push_back(t["name"]);
    return out;
  }
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, _] : j.items()) out.push_back(k);
    return out;
  }

  // Declared first and so destroyed last, after the store that was given a path inside it.
  testutil::TempDir dir;
  std::shared_ptr<fc::mcp::ToolRegistry> registry = std::make_shared<fc::mcp::ToolRegistry>();
  std::shared_ptr<fc::mcp::ProfileStore> store;
  std::shared_ptr<net::Engine> engine;
};

TEST(ParseProfileLevel, ExactNamesElseFull) {
  using fc::mcp::ProfileLevel;
  // Matching is exact and case-sensitive: "Coding" falls to full just as "nonsense" and "" do.
  const std::pair<std::string, ProfileLevel> cases[] = {
      {"minimal", ProfileLevel::kProfileMinimal},   {"coding", ProfileLevel::kProfileCoding},
      {"messaging", ProfileLevel::kProfileMessaging}, {"enterprise", ProfileLevel::kProfileEnterprise},
      {"full", ProfileLevel::kProfileFull},         {"Coding", ProfileLevel::kProfileFull},
      {"nonsense", ProfileLevel::kProfileFull},     {"", ProfileLevel::kProfileFull},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(fc::mcp::ParseProfileLevel(name), level) << name;
}

TEST_F(ProfileTest, SwitchAnswersOutsideTheEnvelopeAndAGetAgrees) {
  const Json coding = Switch("coding");
  EXPECT_EQ(Keys(coding), (std::vector<std::string>{"code", "data"}));
  EXPECT_EQ(coding["code"], 0);
  // This is the order in which view assigns the keys; moving an assignment there breaks the
  // comparison.
  EXPECT_EQ(Keys(coding["data"]),
            (std::vector<std::string>{"profile", "toolset_allowlist", "toolset_blocklist", "active_tool_count"}));
  EXPECT_EQ(coding["data"]["profile"], "coding");
  EXPECT_EQ(coding["data"]["toolset_blocklist"], (Json{"supervisor"}));
  // core_a, goal_a, exec_a, file_a: no supervisor, notification or memory tool.
  EXPECT_EQ(coding["data"]["active_tool_count"], 4);
  // The whole answers are compared, so the stored profile and the registry's count must both match
  // what the switch reported.
  EXPECT_EQ(Call("GET", "/api/v4/profile").JSON(), coding);

  for (const std::string name : {"full", "Minimal", "whatever"}) {
    const Json full = Switch(name);
    EXPECT_EQ(full["data"]["profile"], "full") << name;
    EXPECT_EQ(full["data"]["toolset_allowlist"], (Json{"*"}));
    EXPECT_TRUE(full["data"]["toolset_blocklist"].is_null());
  }
}

TEST_F(ProfileTest, BodyErrorsAnswerMinusOneAndChangeNothing) {
  // Starting from messaging makes a slip visible: an empty name that got through would switch to
  // full, and the final read would show it.
  Switch("messaging");
  for (const std::string body : {"{}", R"({"profile":""})", "not json"}) {
    auto a = Call("POST", "/api/v4/profile/switch", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Keys(a.JSON()), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(a.JSON()["code"], -1);
    EXPECT_FALSE(a.JSON()["message"].get<std::string>().empty());
  }
  EXPECT_EQ(Call("GET", "/api/v4/profile").JSON()["data"]["profile"], "messaging");
}

TEST_F(ProfileTest, CatalogueFollowsTheProfile) {
  // Minimal leaves two tools, core_a and goal_a, so count is 2 and has to equal the catalogue's
  // total, which comes from a separate listing of the same registry.
  const int64_t count = Switch("minimal")["data"]["active_tool_count"];
  auto a = Call("GET", "/api/v4/tools/catalog");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Keys(a.JSON()), (std::vector<std::string>{"tools", "total"}));
  EXPECT_EQ(Catalog(), (std::vector<std::string>{"core_a", "goal_a"}));
  EXPECT_EQ(a.JSON()["total"], count);

  // Of these four only messaging leaves out exec_a. Each switch replaces the previous filter, so
  // exec_a has to come back under coding right after messaging removed it.
  const std::pair<std::string, bool> exec_listed[] = {
      {"enterprise", true}, {"full", true}, {"messaging", false}, {"coding", true}};
  for (const auto& [name, listed] : exec_listed) {
    Switch(name);
    const auto names = Catalog();
    EXPECT_EQ(std::find(names.begin(), names.end(), "exec_a") != names.end(), listed) << name;
    EXPECT_EQ(std::find(names.begin(), names.end(), "hidden_core"), names.end()) << name;
  }
  // Under "*" the tool without a toolset is listed as well; hidden ones never.
  EXPECT_EQ(Switch("full")["data"]["active_tool_count"], 8);
}

TEST_F(ProfileTest, CatalogueWithoutSourceAndAFailedSave) {
  auto bare = std::make_shared<ToolsCatalogHandler>(nullptr);
  net::Engine e;
  e.GET("/c", [bare](net::Request& c) { bare->Catalog(c); });
  auto a = net::testing::Serve(e, {.method = "GET", .target = "/c"});
  // The exact comparison also checks that total is missing, not 0, when there is no source.
  EXPECT_EQ(a.JSON(), (Json{{"tools", Json::array()}}));

  // A file path under a regular file cannot be written.
  std::ofstream(dir.File("blocker")) << "x";
  // Remounts on the same registry, on which this test has not set a profile, so the eight visible
  // tools are still listed.
  Mount(std::make_shared<fc::mcp::ProfileStore>(dir.File("blocker") + "/profile.json"));
  auto failed = Call("POST", "/api/v4/profile/switch", R"({"profile":"minimal"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["code"], -1);
  EXPECT_THAT(failed.JSON()["message"].get<std::string>(), ::testing::StartsWith("save failed: "));
  // The store moved on, the registry did not.
  const Json view = Call("GET", "/api/v4/profile").JSON()["data"];
  EXPECT_EQ(view["profile"], "minimal");
  // Had minimal reached the registry this would be 2; SwitchProfile returned before SetProfile.
  EXPECT_EQ(view["active_tool_count"], 8);
}

}  // namespace
}  // namespace tovarin::market::handler
