// The tool wiring of the running program: what the chat registry lists under
// the stored profile, the executors that refuse to run unguarded, and the
// artifact notifier's rows and stream frames over a real database.
#include "app/tools_wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/ports/agent_context.hpp"
#include "storage/test_support.hpp"

namespace tovarin::app {
namespace {

class ToolWiringTest : public storage::testing::DBFixture {};

TEST_F(ToolWiringTest, TheChatRegistryListsTheEngineToolsUnderTheStoredProfile) {
  ToolWiring full = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  std::vector<std::string> names;
  for (const auto& def : full.chat_registry->ListTools()) names.push_back(def.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"api_request", "calculator", "calendar", "code_review", "email", "encode_decode",
                                      "file", "github", "json", "knowledge", "random_gen", "regex_match", "scheduler",
                                      "share_create", "time_calc", "todo", "translate"}));
  EXPECT_EQ(full.supervisor_registry->Count(), 0);

  // The messaging profile admits the productivity toolset only.
  ASSERT_TRUE(full.profiles->Set(fc::mcp::DefaultProfiles()[fc::mcp::ProfileLevel::kProfileMessaging]));
  ToolWiring messaging = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  std::vector<std::string> listed;
  for (const auto& def : messaging.chat_registry->ListTools()) listed.push_back(def.name);
  EXPECT_LT(listed.size(), names.size());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "share_create"), listed.end());
}

TEST_F(ToolWiringTest, ExecutorsRefuseEveryCallUntilAGuardIsSet) {
  ToolWiring w = BuildToolWiring({db_, logging::Logger(), dir_ / "profile.json"});
  for (const auto& exec : {w.chat_executor, w.supervisor_executor}) {
    fc::ToolExecResult r = exec->Execute(Context(), "scheduler", SortedJson::object());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.result, "工具 scheduler 已被阻止执行（blocked）：高危动作守卫未装配（fail-closed），禁止原样重试");
  }
}

TEST_F(ToolWiringTest, ArtifactNotifierStoresTheRowAndSendsTheFrame) {
  auto repo = storage::NewArtifactRepository(db_);
  auto notify = NewArtifactNotifier(repo);
  const fc::mcp::Artifact a{"r.md", "out/r.md", ".md", 12, "text/markdown", "", "task-1"};

  // Without a conversation nothing is stored.
  ASSERT_TRUE(notify(Context(), a));
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.artifacts").value(), 0);

  std::vector<SortedJson> frames;
  Context ctx = Context().WithValue(ports::kConversationIDKey, std::string("conv-1"));
  ctx = fc::mcp::WithArtifactSSECallback(ctx, [&](const SortedJson& payload) -> Status {
    frames.push_back(payload);
    return Ok();
  });
  ASSERT_TRUE(notify(ctx, a));
  auto rows = repo->ListByConversation(Context(), "conv-1", 10, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].tenant_id, "lite-admin");
  EXPECT_EQ((*rows)[0].file_path, "out/r.md");
  EXPECT_EQ((*rows)[0].source_task, "task-1");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "artifact_created");
  const SortedJson& art = frames[0]["artifact"];
  EXPECT_EQ(art["id"], (*rows)[0].id);
  EXPECT_EQ(art["conversation_id"], "conv-1");
  EXPECT_EQ(art["size"], 12);
  EXPECT_EQ(art["source_task"], "task-1");
  EXPECT_FALSE(art.contains("source_agent"));  // empty: left out
  EXPECT_EQ(art["created_at"].get<std::string>().size(), std::string("2024-01-01T00:00:00+08:00").size());

  // A failing callback is reported after the row is stored.
  Context failing = fc::mcp::WithArtifactSSECallback(ctx, [](const SortedJson&) -> Status { return Fail("closed"); });
  auto st = notify(failing, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "artifact sse callback: closed");
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM chat.artifacts").value(), 2);

  // A stream already detached for background work gets no frame.
  frames.clear();
  ASSERT_TRUE(notify(fc::mcp::withoutArtifactSSECallback(ctx), a));
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace tovarin::app
