// The tool wiring of the running program: what the chat registry lists under
// the stored profile, the executors that refuse to run unguarded, and the
// artifact notifier's rows and stream frames over a real database.
#include "app/tools_wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agenttools/media_tools.hpp"
#include "app/approval_wiring.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fc/catalogue.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"
#include "tools/memory_provider.hpp"

namespace tovarin::app {
namespace {

// DBFixture supplies db_ and dir_; the tests keep the profile file under dir_, so the default
// "data/profile.json" is not touched.
class ToolWiringTest : public storage::testing::DBFixture {};

// Each build gets no profile store and so loads its own from the same path. The second wiring can
// see the messaging profile only because Set on the first wiring's store wrote it to that file.
TEST_F(ToolWiringTest, TheChatRegistryListsTheEngineToolsUnderTheStoredProfile) {
  // The three positional values fill db, log and profile_path, the first members of ToolWiringDeps
  // in that order. A new member placed before or between them would break this form of the call.
  ToolWiring full = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  std::vector<std::string> names;
  for (const auto& def : full.chat_registry->ListTools()) names.push_back(def.name);
  // The order counts here as well as the content, and it is alphabetical, not the order of
  // registration. "evolved_skill" and "vision_analyze" do not appear because no handler and no
  // router were passed, while "translate" is listed although it cannot complete without a router.
  EXPECT_EQ(names,
            (std::vector<std::string>{"api_request", "bash_exec", "browser", "calculator", "calendar", "code_review",
                                      "computer_use", "email", "encode_decode", "file", "github", "json", "knowledge", "media",
                                      "python_exec", "random_gen", "regex_match", "scheduler", "share_create",
                                      "task_control", "time_calc", "todo", "translate", "web_fetch", "web_search"}));
  EXPECT_EQ(full.supervisor_registry->Count(), 0);

  // The messaging profile admits the productivity toolset only.
  ASSERT_TRUE(full.profiles->Set(fc::mcp::DefaultProfiles()[fc::mcp::ProfileLevel::kProfileMessaging]));
  ToolWiring messaging = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  std::vector<std::string> listed;
  for (const auto& def : messaging.chat_registry->ListTools()) listed.push_back(def.name);
  // Only a shorter list and one surviving tool are checked, so this part does not pin the exact
  // contents of the messaging profile.
  EXPECT_LT(listed.size(), names.size());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "share_create"), listed.end());
}

TEST_F(ToolWiringTest, ExecutorsRefuseEveryCallUntilAGuardIsSet) {
  ToolWiring w = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  // "scheduler" is in the chat registry, while the supervisor registry is empty. Both executors
  // still answer with the same blocked text, so the guard check has to come before the tool is
  // looked up.
  for (const auto& exec : {w.chat_executor, w.supervisor_executor}) {
    fc::ToolExecResult r = exec->Execute(Context(), "scheduler", SortedJson::object());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.result, "工具 scheduler 已被阻止执行（blocked）：高危动作守卫未装配（fail-closed），禁止原样重试");
  }
}

TEST_F(ToolWiringTest, AnOverwriteThroughTheGuardLeavesOneBackup) {
  const std::string root = dir_ / "sandbox";
  std::filesystem::create_directories(root + "/notes");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(root + "/notes/a.md") << "old";
  // The root stays set for the whole test, because the guard and the file tool both have to
  // resolve "notes/a.md" to the same file.
  ScopedEnv env(persistence::kFileRootEnv, root);
  ToolWiring w = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  net::Engine engine;
  // WireApprovals needs a route group, so a bare engine provides one; no request is sent to it.
  // The call matters for its side effect on w: it sets the guard, without which the executor would
  // refuse the writes below.
  auto chat_group = engine.Group("/api/v1/chat");
  (void)WireApprovals({.log = logging::Logger()}, w, chat_group);

  // The guard backs the file up before it lets the overwrite run; the file
  // tool, running next in the same call, reuses that backup.
  const Context ctx = Context().WithValue(ports::kConversationIDKey, std::string("s1"));
  const SortedJson write = {{"action", "write"}, {"path", "notes/a.md"}, {"content", "new"}};
  fc::ToolExecResult r = w.chat_executor->Execute(ctx, "file", write);
  ASSERT_TRUE(r.success) << r.result;
  EXPECT_EQ(testutil::ReadFile(root + "/notes/a.md"), "new");
  std::vector<std::string> backups;
  // The backup's name is not predicted, so the folder is listed instead. One entry that holds
  // "old" shows both that the earlier content was kept and that the file tool added no second
  // copy.
  for (const auto& e : std::filesystem::directory_iterator(root + "/.trash")) {
    backups.push_back(e.path().filename().string());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(root + "/.trash/" + backups[0]), "old");

  // The next call is a change of its own, with a backup of its own.
  r = w.chat_executor->Execute(ctx, "file", {{"action", "write"}, {"path", "notes/a.md"}, {"content", "newer"}});
  ASSERT_TRUE(r.success) << r.result;
  // The {} is a default-built directory_iterator, which is the end iterator, so the distance is
  // the number of entries: one for each of the two overwrites.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/.trash"), {}), 2);
}

TEST_F(ToolWiringTest, TranslateCompletesOverTheModelRouterWithTheUtilityModel) {
  // The model name expected in the recorded request comes from this variable.
  ScopedEnv utility(fc::kUtilityModelEnv, "util-model");
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  llm::ChatResponse answer;
  // The model's reply is plain text that happens to hold JSON. The tool parses it, and the "hello"
  // checked below is its "translated" field.
  answer.content = R"({"translated":"hello","detected_lang":"zh"})";
  router->AddChat(answer);
  // Designated initialisers must follow the declaration order of ToolWiringDeps; the members left
  // out keep their defaults.
  ToolWiring w = BuildToolWiring({.db = db_, .log = logging::Logger(), .profile_path = dir_ / "p.json",
                                  .router = router});
  const SortedJson args = {{"text", "你好"}, {"target_lang", "en"}};
  // Calling the registry directly goes round the executor, so this works although no approval
  // guard was set.
  auto translated = w.chat_registry->CallTool(Context(), "translate", args);
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ((*translated)["translated"], "hello");
  // Exactly one request: the language detection and the translation come from the same completion.
  ASSERT_EQ(router->Calls().size(), 1u);
  EXPECT_EQ(router->Calls()[0].request.model, "util-model");

  // Without a router the tool says so instead of calling anything.
  ToolWiring bare = BuildToolWiring({db_, logging::Logger(), dir_ / "p.json"});
  auto refused = bare.chat_registry->CallTool(Context(), "translate", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "translate disabled: LLMClient not configured");
}

TEST_F(ToolWiringTest, ArtifactNotifierStoresTheRowAndSendsTheFrame) {
  auto repo = storage::NewArtifactRepository(db_);
  auto notify = NewArtifactNotifier(repo);
  // The values are positional; 12 comes back as "size" and "task-1" as "source_task" in the frame
  // below.
  const fc::mcp::Artifact a{"r.md", "out/r.md", ".md", 12, "text/markdown", "", "task-1"};

  // Without a conversation nothing is stored.
  ASSERT_TRUE(notify(Context(), a));
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.artifacts").value(), 0);

  std::vector<SortedJson> frames;
  Context ctx = Context().WithValue(ports::kConversationIDKey, std::string("conv-1"));
  // The callback is added to the context that already has the conversation id, since the notifier
  // needs the id to store the row and the callback to send the frame.
  ctx = fc::mcp::WithArtifactSSECallback(ctx, [&](const SortedJson& payload) -> Status {
    frames.push_back(payload);
    return Ok();
  });
  ASSERT_TRUE(notify(ctx, a));
  auto rows = repo->ListByConversation(Context(), "conv-1", 10, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Neither the artifact nor the context names a tenant, so this value is filled in on the way to
  // the row.
  EXPECT_EQ((*rows)[0].tenant_id, "lite-admin");
  EXPECT_EQ((*rows)[0].file_path, "out/r.md");
  EXPECT_EQ((*rows)[0].source_task, "task-1");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "artifact_created");
  const SortedJson& art = frames[0]["artifact"];
  // The frame carries the id of the stored row, so that id has to be known before the frame is
  // sent.
  EXPECT_EQ(art["id"], (*rows)[0].id);
  EXPECT_EQ(art["conversation_id"], "conv-1");
  EXPECT_EQ(art["size"], 12);
  EXPECT_EQ(art["source_task"], "task-1");
  EXPECT_FALSE(art.contains("source_agent"));  // empty: left out
  // The time itself varies, so only its length is compared: 25 characters, with whole seconds and
  // a numeric offset. Fractional seconds or a "Z" suffix would change the length.
  EXPECT_EQ(art["created_at"].get<std::string>().size(), std::string("2024-01-01T00:00:00+08:00").size());

  // A failing callback is reported after the row is stored.
  Context failing = fc::mcp::WithArtifactSSECallback(ctx, [](const SortedJson&) -> Status { return Fail("closed"); });
  auto st = notify(failing, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "artifact sse callback: closed");
  // One row is from the first successful call and one from this failed call, whose insert is not
  // undone. Both describe the same artifact, so equal paths are not merged.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.artifacts").value(), 2);

  // A stream already detached for background work gets no frame.
  frames.clear();
  // Detaching takes away the callback and not the conversation id, and having no callback counts
  // as success.
  ASSERT_TRUE(notify(fc::mcp::withoutArtifactSSECallback(ctx), a));
  EXPECT_TRUE(frames.empty());
}

TEST(ChooseMediaProvider, DashScopeKeyThenGeneralKeyThenNone) {
  // Set for all three cases, although only the OpenAI provider is expected to report it. The test
  // only constructs providers and sends nothing to this address.
  ScopedEnv base("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  struct Case {
    const char* dashscope;
    const char* general;
    const char* kind;  // "dashscope", "openai" or "" for none
    const char* level;
    const char* log;
  };
  // The first case sets both keys to prove which one wins; with only the DashScope key set, the
  // order of preference would go untested.
  const Case cases[] = {
      {"ds-key", "gen-key", "dashscope", "INFO", "TP-TOOL-02: MediaProvider 已注入（DashScope）"},
      {"", "gen-key", "openai", "INFO", "TP-TOOL-02: MediaProvider 已注入（OpenAI 备选）"},
      {"", "", "", "WARN",
       "TP-TOOL-02: MediaProvider 未注入（缺 DASHSCOPE_API_KEY / OPENAI_API_KEY，media 工具降级返回错误）"},
  };
  for (const auto& c : cases) {
    config::LLMConfig keys;
    keys.dashscope_api_key = c.dashscope;
    keys.llm_api_key = c.general;
    auto cap = std::make_shared<logging::LogCapture>();
    auto got = ChooseMediaProvider(keys, logging::NewCaptureLogger(cap));
    const std::string kind = c.kind;
    if (kind == "dashscope") {
      // The function returns the common interface, so the cast is what reveals the concrete
      // provider. A null or a wrong type stops the test before the pointer is used.
      auto* ds = dynamic_cast<llm::DashScopeMediaProvider*>(got.get());
      ASSERT_NE(ds, nullptr);
      EXPECT_EQ(ds->APIKey(), "ds-key");
    } else if (kind == "openai") {
      auto* oa = dynamic_cast<llm::OpenAIMediaProvider*>(got.get());
      ASSERT_NE(oa, nullptr);
      EXPECT_EQ(oa->APIKey(), "gen-key");
      EXPECT_EQ(oa->BaseURL(), "http://127.0.0.1:9/v1");
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // This must stay an ASSERT: the message of the next check reads Lines()[0], which needs at
    // least one line.
    ASSERT_EQ(cap->Lines().size(), 1u) << kind;
    EXPECT_EQ(cap->Find({c.level, c.log}).size(), 1u) << cap->Lines()[0];
  }
}

// Two builds are compared. The first has neither router nor keys and shows what is still
// registered; the second adds a router, a token service and a port, and follows a browser call
// through a real loopback server.
TEST_F(ToolWiringTest, MediaAlwaysVisionWithARouterAndTheBrowserWithMintedTokens) {
  auto cap = std::make_shared<logging::LogCapture>();
  ToolWiring bare =
      BuildToolWiring({.db = db_, .log = logging::NewCaptureLogger(cap), .profile_path = dir_ / "p.json"});
  EXPECT_FALSE(bare.chat_registry->Has("vision_analyze"));
  EXPECT_EQ(cap->Find({"WARN", "TP-VISION-FIX: llmHandler.Router() 为 nil，vision_analyze 未注册"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TP-TOOL-02: MediaProvider 未注入"}).size(), 1u);
  // The media tool is registered even without a provider, so the lack of one shows up only when it
  // is called.
  auto media = bare.chat_registry->CallTool(Context(), "media", {{"action", "tts"}, {"text", "hi"}});
  EXPECT_EQ(media.error().message(), "media provider not configured (SetMediaProvider not called)");

  // The browser routes behind the real token check, on the port the
  // server took; the base variable is unset.
  const auto jwt = auth::NewJWTService("tools-wiring-browser-secret-0123456789");
  auto engine = std::make_shared<net::Engine>();
  // This route stands in for the browser service: it returns the user id that AuthRequired took
  // from the token, so the answer proves which identity the tool's token carried.
  engine->Group("/api/v4/browser", middleware::AuthRequired(jwt)).POST("/read", [](net::Request& c) {
    c.JSON(200, Json{{"code", 0}, {"request_id", "r"}, {"data", {{"user", c.GetString("user_id")}}}});
  });
  net::testing::LoopbackServer server(engine);
  ASSERT_TRUE(server.Start());
  // With this variable unset the tool has to work out its address from listen_port.
  ScopedEnv unset("TOVARIN_BROWSER_API_BASE", std::nullopt);
  // Drops the lines of the first build, so that the counts below cover the second build alone.
  cap->Clear();
  // The listen_port lambda refers to server, which is declared before w and therefore outlives it.
  ToolWiring w = BuildToolWiring({.db = db_,
                                  .log = logging::NewCaptureLogger(cap),
                                  .profile_path = dir_ / "p.json",
                                  .router = std::make_shared<fc::testing::ScriptedRouter>(),
                                  .jwt = jwt,
                                  .listen_port = [&] { return server.Port(); }});
  EXPECT_TRUE(w.chat_registry->Has("vision_analyze"));
  // The vision client is reached through a free function, not through w: the build installs it
  // outside the wiring it returns.
  EXPECT_NE(agenttools::visionLLMClient(), nullptr);
  EXPECT_EQ(cap->Find({"INFO", "TP-VISION-FIX: vision_analyze 识图工具已注册（Worker 可读图）"}).size(), 1u);
  // With only a url and no action, the tool posts to "/read". The example page itself is not
  // fetched, because the route above answers in its place.
  auto read = w.chat_registry->CallTool(Context(), "browser", {{"url", "https://a.example"}});
  ASSERT_TRUE(read) << read.error().message();
  // The tool strips the envelope and returns just its "data" part. The user "local" comes from a
  // token that passed the check made with the same jwt.
  EXPECT_EQ(*read, (Json{{"user", "local"}}));
}

}  // namespace
}  // namespace tovarin::app

namespace tovarin::app {
namespace {

// A provider that only says whether it is isolated.
class StubProvider final : public ports::SandboxProvider {
 public:
  explicit StubProvider(bool isolated) : isolated_(isolated) {}
  Status Close(const Context&) override { return Ok(); }
  // The operations have only to satisfy the interface; the test compares which provider was chosen
  // and does not run anything in it.
  Result<std::string> CreateSandbox(const Context&, const ports::SandboxOptions&) override { return "s"; }
  Status DestroySandbox(const Context&, const std::string&) override { return Ok(); }
  Result<ports::SandboxResult> ExecInSandbox(const Context&, const std::string&,
                                             const std::vector<std::string>&) override {
    return ports::SandboxResult{};
  }
  Status HealthCheck(const Context&) override { return Ok(); }
  bool Isolated() override { return isolated_; }
  Result<std::vector<ports::SandboxInfo>> ListSandboxes(const Context&) override {
    return std::vector<ports::SandboxInfo>{};
  }

 private:
  bool isolated_;
};

TEST(SandboxChoice, TheModeChoosesTheProviderAndEveryFallbackSaysWhy) {
  using Made = Result<std::shared_ptr<ports::SandboxProvider>>;
  // Two separate objects with equal behaviour, so comparing pointers tells which factory produced
  // the result.
  auto isolated = std::make_shared<StubProvider>(true);
  auto remote = std::make_shared<StubProvider>(true);
  const SandboxFactories working{.isolated = [&]() -> Made { return isolated; },
                                 .remote = [&](const Context& ctx) -> Made {
                                   // ChooseSandboxProvider takes no context from its caller, so it
                                   // has to create this deadline itself.
                                   EXPECT_TRUE(ctx.Deadline().has_value());  // bounded connect
                                   return remote;
                                 }};
  // Parts of these error texts are looked for in the log lines below, which proves that the
  // factory's reason reaches the warning.
  const SandboxFactories failing{.isolated = []() -> Made { return Fail("bwrap: No permissions to create a new namespace"); },
                                 .remote = [](const Context&) -> Made { return Fail("connection refused"); }};
  struct Case {
    std::string mode;
    const SandboxFactories* factories;
    std::shared_ptr<ports::SandboxProvider> want;  // null: the host-process provider
    std::vector<std::string> log;                   // texts of the one line logged
  };
  // Both functions are empty here. Calling an empty std::function throws, so the chooser has to
  // test it first and give its own reason, "未构建".
  const SandboxFactories none;
  const Case cases[] = {
      {"appcontainer", &working, isolated, {"INFO", "sandbox mode: 平台隔离 Provider 已启用", "\"isolated\":true"}},
      {"bubblewrap", &working, isolated, {"INFO", "平台隔离 Provider 已启用", "\"mode\":\"bubblewrap\""}},
      {"bubblewrap", &failing, nullptr,
       {"WARN", "TP20: 平台隔离 Provider 不可用，降级为 MemoryProvider（非隔离）", "No permissions", "可读取后端自身的文件"}},
      {"appcontainer", &none, nullptr, {"WARN", "TP20: 平台隔离 Provider 不可用", "未构建"}},
      {"gvisor", &working, remote, {"INFO", "sandbox mode: gvisor（gRPC 沙箱已连接）"}},
      {"gvisor", &failing, nullptr, {"WARN", "gVisor 不可用，降级为 MemoryProvider", "connection refused"}},
      // Compared exactly: letter case and blanks choose the host provider.
      {"GVISOR", &working, nullptr, {"INFO", "sandbox mode: memory", "设置 SANDBOX_MODE=gvisor 启用 gVisor 隔离"}},
      {" bubblewrap", &working, nullptr, {"INFO", "sandbox mode: memory"}},
  };
  for (const auto& c : cases) {
    auto cap = std::make_shared<logging::LogCapture>();
    auto got = ChooseSandboxProvider(c.mode, *c.factories, logging::NewCaptureLogger(cap));
    ASSERT_TRUE(got) << c.mode;
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.mode;
    } else {
      // The fallback provider is created inside the function, so there is no pointer to compare
      // with and its type is checked instead.
      EXPECT_NE(dynamic_cast<tools::MemoryProvider*>(got.get()), nullptr) << c.mode;
    }
    ASSERT_EQ(cap->Lines().size(), 1u) << c.mode;
    bool found = true;
    // Each text must occur somewhere in the line; their order does not matter.
    for (const auto& part : c.log) found = found && cap->Lines()[0].find(part) != std::string::npos;
    EXPECT_TRUE(found) << c.mode << ": " << cap->Lines()[0];
  }
}

}  // namespace
}  // namespace tovarin::app
