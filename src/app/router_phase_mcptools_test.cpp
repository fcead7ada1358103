// Router phase 8 over a migrated database: which tools the chat registry
// holds and lists, the guard on both executors, the loop's extra core tool,
// and the default model and account id that later phases read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "common/env.hpp"
#include "fc/round_tools.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "storage/persona_repository.hpp"
#include "storage/skill_repository.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;

// The phase reads "data/profile.json" from the working folder, as the
// program does; each test runs in its own scratch folder.
class MCPToolsPhaseTest : public storage::testing::DBFixture {
 protected:
  // The base runs first, since db_ and dir_ used below come from it. A failed ASSERT in here makes
  // gtest skip the test body, so no test runs the phase on a half-filled rc_; TearDown still runs.
  void SetUp() override {
    DBFixture::SetUp();
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "data");
    fs::current_path(dir_.path());
    runner_.logger = logging::NewCaptureLogger(cap_);
    auto repo = llm::repository::NewModelRegistryRepository(db_, logging::Logger());
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    // Only the registry store is filled. models.llm stays unset, so the phase finds no model
    // router and starts neither the background default-model check nor the network watcher.
    runner_.stores.models.model_registry_store = llm::handler::NewModelRegistryAdapter(repo);
    registry_ = runner_.stores.models.model_registry_store;
    rc_.r = &runner_;
    rc_.logger = runner_.logger;
    rc_.db = db_;
    // A pointer, not a copy: a test may still fill runner_.stores after SetUp, as long as it does
    // so before Run, because the phase decides what to register from what it finds there.
    rc_.stores = &runner_.stores;
  }
  // Undoes what outlives the fixture: the working folder, the model resolver's state and the extra
  // core tools belong to the process, so the next test would inherit them. The folder is left
  // before the base takes its own things down.
  void TearDown() override {
    fs::current_path(old_cwd_);
    llm::agent::testing::ResetModelResolve();
    fc::SetExtraCoreTools({});
    DBFixture::TearDown();
  }
  // Stands in for phase 7: the approvals must be in rc_ before the phase starts, because its last
  // step puts rc.approvals.guard on both executors. With false the guard stays empty.
  void Run(bool with_guard = true) {
    if (with_guard) rc_.approvals = BuildApprovals({.log = rc_.logger});
    runner_.routerPhaseMCPTools(rc_);
  }

  fs::path old_cwd_;
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  // The same store object the phase reads through runner_.stores, so a model created or disabled
  // here is what the next run sees.
  std::shared_ptr<llm::ModelRegistryStore> registry_;
  LiteRunner runner_;
  // Holds raw pointers into runner_, so it is declared after it and destroyed before it.
  routerCtx rc_;
};

TEST_F(MCPToolsPhaseTest, RegistersTheExistingToolsInTheirToolsetsBehindTheGuard) {
  Run();
  ASSERT_TRUE(rc_.tools.chat_registry);
  // Compares the pointers: later readers of the slot must get this very registry, not another one
  // with equal tools.
  EXPECT_EQ(*rc_.mcpRegistrySlot, rc_.tools.chat_registry);
  const std::map<std::string, std::string> want = {
      {"api_request", "core"},     {"bash_exec", "exec"},          {"python_exec", "exec"},
      {"task_control", "govern"},  {"calculator", "core"},         {"calendar", "productivity"},
      {"code_review", "productivity"}, {"email", "productivity"},  {"encode_decode", "core"},
      {"file", "file"},            {"goal", "goal"},            {"github", "github"},           {"json", "core"},
      {"knowledge", "knowledge"},  {"random_gen", "core"},         {"regex_match", "core"},
      {"scheduler", "scheduler"},  {"session", "session"},        {"share_create", "productivity"},
      {"time_calc", "core"},
      {"todo", "productivity"},    {"translate", "productivity"}, {"web_fetch", "search"},
      {"web_search", "search"},    {"media", "media"},            {"browser", "browser"},
      {"computer_use", "browser"},
  };
  // An exact match: a tool added, dropped or moved to another toolset fails here. Tools whose
  // store, gate or manager the fixture lacks, such as skill or evolved_skill, must be absent.
  EXPECT_EQ(rc_.tools.chat_registry->ToolsetMap(), want);
  for (const char* connector : {"github_connector", "slack_connector", "notion_connector", "jira_connector"}) {
    EXPECT_FALSE(rc_.tools.chat_registry->Has(connector)) << connector;
  }
  EXPECT_EQ(rc_.tools.supervisor_registry->Count(), 0);
  EXPECT_EQ(fc::ExtraCoreTools(), std::vector<std::string>{"task_control"});
  // The loop's adapters exist even without a model router.
  EXPECT_TRUE(rc_.tools.productivity_llm);
  EXPECT_TRUE(rc_.tools.fc_caller);
  EXPECT_TRUE(rc_.tools.message_repo);

  // Both executors run behind the guard: a read-only call goes through, and
  // the supervisor executor no longer refuses for want of a guard.
  fc::ToolExecResult r = rc_.tools.chat_executor->Execute(Context(), "calculator", {{"expression", "1+2"}});
  EXPECT_TRUE(r.success) << r.result;
  // The supervisor registry is empty, so success cannot be expected; only the text of the
  // missing-guard refusal is ruled out.
  r = rc_.tools.supervisor_executor->Execute(Context(), "calculator", {{"expression", "1+2"}});
  EXPECT_EQ(r.result.find("守卫未装配"), std::string::npos) << r.result;
  EXPECT_FALSE(cap_->Find({"E2: 高危动作守卫已挂载到 MCPToolExecutor"}).empty());
}

// Phase 11 publishes both registries through the MCP server, hidden flags
// kept, and the server's calls go through the guard in mode "auto": a file
// delete is refused as that mode refuses it, a read passes.
TEST_F(MCPToolsPhaseTest, TheMCPServerPublishesTheRegistriesBehindTheGuard) {
  ScopedEnv env;
  const fs::path root = dir_.path() / "sandbox";
  fs::create_directories(root);
  std::ofstream(root / "a.txt") << "hello";
  env.Set(std::string(persistence::kFileRootEnv), root.string());
  Run();
  // Hidden before phase 11 runs, because the flag is copied together with the tool at that moment.
  ASSERT_TRUE(rc_.tools.chat_registry->SetHidden("calculator", true));
  // Must be set before phase 11, which skips all publishing when the runner has no server.
  runner_.mcpServer = interop::mcp::ProvideLiteMCPServer(runner_.logger);
  runner_.routerPhaseMarket(rc_);

  const auto& published = runner_.mcpServer->Tools();
  EXPECT_TRUE(published->Has("file"));
  // A hidden tool is still held by the published registry and only drops out of its listing, hence
  // one check on the flag and one on ListTools.
  EXPECT_TRUE(published->IsHidden("calculator"));
  for (const auto& def : published->ListTools()) EXPECT_NE(def.name, "calculator");
  EXPECT_EQ(cap_->Find({"RegisterAll after", "server_count_after"}).size(), 1u);

  // Sends one tools/call for a.txt, relative to the file root set above. A refusal by the guard
  // comes back as a normal result with isError set, so the JSON-RPC error stays empty for both
  // actions.
  auto call = [&](const std::string& action) {
    interop::mcp::JSONRPCRequest req;
    req.id = interop::mcp::RawMessage{"1"};
    req.method = "tools/call";
    req.params = interop::mcp::RawOf(Json{{"name", "file"}, {"arguments", {{"action", action}, {"path", "a.txt"}}}});
    auto resp = runner_.mcpServer->HandleRequest(req);
    EXPECT_FALSE(resp.error.has_value());
    return resp.result;
  };
  const Json read = call("read");
  EXPECT_FALSE(read["isError"].get<bool>()) << read.dump();
  EXPECT_NE(read["content"][0]["text"].get<std::string>().find("hello"), std::string::npos) << read.dump();
  const Json del = call("delete");
  EXPECT_TRUE(del["isError"].get<bool>()) << del.dump();
  EXPECT_NE(del["content"][0]["text"].get<std::string>().find("无人值守模式（auto）"), std::string::npos) << del.dump();
  // The refusal text alone would not show that the handler was kept from running; the file still
  // being there does.
  EXPECT_TRUE(fs::exists(root / "a.txt"));
}

TEST_F(MCPToolsPhaseTest, SkillStatusPersonaAndEvolvedSkillToolsJoinWithTheirServices) {
  runner_.stores.runtime.skills = storage::NewSkillRepository(db_, logging::Logger());
  runner_.stores.runtime.persona_repo = storage::NewPersonaRepository(db_, logging::Logger());
  runner_.dagEngine = workflow::ProvideLiteDAGEngine(logging::Logger());
  // The gate is what lets evolved_skill join; the skill store alone is not enough.
  rc_.gate = evolution::NewSimpleConstitutionGate(runner_.stores.runtime.skills);
  Run();
  const auto toolsets = rc_.tools.chat_registry->ToolsetMap();
  for (const char* name : {"skill", "task_status", "dag_status", "persona_update", "persona_delete", "evolved_skill"}) {
    ASSERT_TRUE(toolsets.contains(name)) << name;
    EXPECT_EQ(toolsets.at(name), "skill") << name;
  }
  EXPECT_FALSE(rc_.tools.chat_registry->Has("memory"));  // no manager in this record
}

// The diagnose tool works at once: the watchdog of phase 1, a probe of the
// database handle, no model router here.
TEST_F(MCPToolsPhaseTest, TheDiagnoseToolAnswersWithTheWatchdogAndTheDatabaseProbe) {
  rc_.watchdog = evolution::NewWatchdog(nullptr);
  Run();
  ASSERT_TRUE(rc_.tools.chat_registry->Has("diagnose"));
  // Registered but in no toolset, which is why the exact toolset map of the first test does not
  // name it.
  EXPECT_FALSE(rc_.tools.chat_registry->ToolsetMap().contains("diagnose"));
  auto health = rc_.tools.chat_registry->CallTool(Context(), "diagnose", {{"action", "health"}});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ((*health)["thresholds"]["error_rate"], 0.05);
  auto restore = rc_.tools.chat_registry->CallTool(Context(), "diagnose", {{"action", "restore"}, {"version", "1.2"}});
  ASSERT_TRUE(restore);
  EXPECT_EQ((*restore)["status"], "created");
  // The phase wires no deployer or healing runner; the call still succeeds and reports the gap as
  // a status instead of an error.
  auto rollback = rc_.tools.chat_registry->CallTool(Context(), "diagnose", {{"action", "rollback"}});
  ASSERT_TRUE(rollback);
  EXPECT_EQ((*rollback)["status"], "degraded");
  auto doctor = rc_.tools.chat_registry->CallTool(Context(), "diagnose", {{"action", "doctor"}});
  ASSERT_TRUE(doctor);
  const std::string md = (*doctor)["report"];
  EXPECT_NE(md.find("**DB**: SQLite 3."), std::string::npos) << md;
  EXPECT_NE(md.find("**LLM**: 未配置 LLM 探测器"), std::string::npos) << md;
}

TEST_F(MCPToolsPhaseTest, WithoutAGuardEveryCallStaysRefusedAndTheGapIsLogged) {
  Run(/*with_guard=*/false);
  // The supervisor registry holds no calculator, yet the answer is the same, so the refusal does
  // not depend on the tool being found.
  for (const auto& exec : {rc_.tools.chat_executor, rc_.tools.supervisor_executor}) {
    fc::ToolExecResult r = exec->Execute(Context(), "calculator", {{"expression", "1+2"}});
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.result.find("守卫未装配"), std::string::npos) << r.result;
  }
  EXPECT_FALSE(cap_->Find({"E2: 高危动作守卫缺失"}).empty());
}

TEST_F(MCPToolsPhaseTest, AStoredMinimalProfileIsInForceFromTheStart) {
  std::ofstream("data/profile.json") << R"({"level":0,"toolset_allowlist":["core","search","goal"]})";
  Run();
  std::vector<std::string> listed;
  for (const auto& def : rc_.tools.chat_registry->ListTools()) listed.push_back(def.name);
  // Seven tools from core, two from search and goal make ten. The comparison is by position, so
  // ListTools must also return them in name order.
  EXPECT_EQ(listed, (std::vector<std::string>{"api_request", "calculator", "encode_decode", "goal", "json",
                                              "random_gen", "regex_match", "time_calc", "web_fetch", "web_search"}));
  EXPECT_EQ(rc_.tools.profiles->Current().level, fc::mcp::ProfileLevel::kProfileMinimal);
}

TEST_F(MCPToolsPhaseTest, TheProfileRoutesJoinTheV4GroupAndNameTheStoredProfile) {
  std::ofstream("data/profile.json") << R"({"level":0,"toolset_allowlist":["core","search","goal"]})";
  net::Engine engine;
  // The group has to exist before Run, as the phase mounts the profile routes only when v4Auth is
  // set.
  rc_.v4Auth = engine.Group("/api/v4");
  Run();
  EXPECT_EQ(cap_->Find({"Profile 管理 API 路由已挂载", "minimal"}).size(), 1u);
  auto got = net::testing::Serve(engine, {.method = "GET", .target = "/api/v4/profile"});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.JSON()["data"]["profile"], "minimal");
  // The same ten tools that the minimal profile lists in the test above.
  EXPECT_EQ(got.JSON()["data"]["active_tool_count"], 10);
  auto switched = net::testing::Serve(engine, {.method = "POST",
                                               .target = "/api/v4/profile/switch",
                                               .header = {{"Content-Type", "application/json"}},
                                               .body = R"({"profile":"full"})"});
  ASSERT_EQ(switched.status, 200) << switched.body;
  // The route's handler shares the profile store with rc_.tools, so the switch shows here without
  // another run.
  EXPECT_EQ(rc_.tools.profiles->Current().level, fc::mcp::ProfileLevel::kProfileFull);
}

TEST_F(MCPToolsPhaseTest, OnlyAnEnabledDefaultBecomesTheAgentsDefaultModel) {
  for (const char* name : {"m-flash", "m-pro"}) {
    ASSERT_TRUE(registry_->Create(Context(), {.name = name, .provider = "p", .enabled = true}));
  }
  ASSERT_TRUE(registry_->SetDefault(Context(), "m-pro"));
  Run();
  EXPECT_EQ(rc_.tools.agent_default_model, "m-pro");
  EXPECT_EQ(llm::agent::ResolveSessionModel("", "pro"), "m-pro");

  // Clears what the first run left in the resolver; otherwise m-pro could still come from there
  // and hide what the second run does.
  llm::agent::testing::ResetModelResolve();
  auto def = registry_->Get(Context(), "m-pro");
  // Two levels: the lookup itself may fail, or succeed without finding a model. Both are checked
  // before the double dereference.
  ASSERT_TRUE(def && def->has_value());
  (*def)->enabled = false;
  ASSERT_TRUE(registry_->Update(Context(), **def));
  // The copy shares the runner and the stores, while the phase assigns it a fresh tools record, so
  // the empty default model below comes from the second run alone.
  routerCtx again = rc_;
  runner_.routerPhaseMCPTools(again);
  EXPECT_EQ(again.tools.agent_default_model, "");
  // Asks only that the disabled model is not chosen; what the resolver falls back to is left open.
  EXPECT_NE(llm::agent::ResolveSessionModel("", "pro"), "m-pro");
}

TEST_F(MCPToolsPhaseTest, TheAccountIDIsReadAtEveryCall) {
  auto store = cloud::cloudaccount::NewLocalStore(dir_ / "home");
  ASSERT_TRUE(store);
  rc_.cloud.local_store = *store;
  Run();
  ASSERT_TRUE(rc_.tools.account_id_fn);
  // No account file has been written yet, which gives an empty id, not a failure.
  EXPECT_EQ(rc_.tools.account_id_fn(), "");
  // A sign-in after start takes effect without a restart.
  std::ofstream((*store)->AccountPath()) << R"({"account_id":"acct-7","access_token":"t"})";
  // The same function object as before the file was written. The temporary stream closes at the
  // end of its statement, so the content is on disk by now.
  EXPECT_EQ(rc_.tools.account_id_fn(), "acct-7");
}

}  // namespace
}  // namespace tovarin::app
