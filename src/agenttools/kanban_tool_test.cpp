/*
 * Runs the kanban tool against a coordinator on the database fixture, so the expected values cover
 * argument reading, board rules and JSON shape together. The fixture's helpers make a handler for
 * a call, unwrap good answers and create notes. The cases check listing limits, then a note's way
 * from creation to done or blocked, then the refusals and the order in which they are made.
 */
#include "agenttools/kanban_tool.hpp"

#include <gtest/gtest.h>

#include "safety/write_boundary.hpp"
#include "storage/kanban_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

class KanbanTool : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    deps_.coordinator = std::make_shared<planning::kanban::KanbanCoordinator>(storage::NewKanbanRepository(db_),
                                                                              nullptr, logging::Logger());
  }
  // Builds the handler anew from deps_, so a test that changes deps_ sees the effect at its next
  // call.
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context::Background()) {
    return makeKanbanTool(deps_)(ctx, args);
  }
  Json Ok(const SortedJson& args) {
    auto out = Call(args);
    // The streamed operands are evaluated only when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(out) << args.dump() << ": " << out.error().message();
    return out ? *out : Json();
  }
  std::string Create(const std::string& title, SortedJson extra = SortedJson::object()) {
    extra["action"] = "create";
    extra["title"] = title;
    return Ok(extra)["task_id"];
  }

  KanbanToolDeps deps_;
};

TEST_F(KanbanTool, ListDefaultsAndLimits) {
  // More notes than the largest limit, so that a limit of 200 has to cut the list.
  for (int i = 0; i < 205; ++i) Create("n" + std::to_string(i));
  Create("elsewhere", {{"board", "b2"}});
  // A number is not read as text, so action counts as empty and the call becomes a list with the
  // default limit.
  EXPECT_EQ(Ok({{"action", 7}})["total"], 50);
  for (const auto& [limit, want] : std::vector<std::pair<SortedJson, int>>{
           {200, 200}, {201, 50}, {0, 50}, {-3, 50}, {"5", 50}, {7.8, 7}}) {
    EXPECT_EQ(Ok({{"action", "list"}, {"limit", limit}})["total"], want) << limit.dump();
  }
  const Json b2 = Ok({{"action", "list"}, {"board", "b2"}});
  ASSERT_EQ(b2["total"], 1);
  const Json& note = b2["tasks"][0];
  EXPECT_EQ(note["title"], "elsewhere");
  EXPECT_EQ(note["status"], "todo");
  EXPECT_TRUE(note.contains("depends_on"));
  EXPECT_NE(note["created_at"].get<std::string>().find('T'), std::string::npos);
}

TEST_F(KanbanTool, CreateCompleteBlockComment) {
  const std::string first = Create("查资料");
  // A text instead of a list: no prerequisites; a mixed list keeps the text ids.
  EXPECT_EQ(Ok({{"action", "create"}, {"title", "a"}, {"depends_on", first}, {"assignee", "writer"}})["status"],
            "ready");
  const Json waiting =
      Ok({{"action", "create"}, {"title", "写稿"}, {"depends_on", {5, first, nullptr}}, {"assignee", "writer"}});
  EXPECT_EQ(waiting["status"], "todo");
  EXPECT_EQ(waiting["board"], "default");
  const Json listed = Ok({{"action", "list"}});
  for (const auto& t : listed["tasks"]) {
    if (t["id"] == waiting["task_id"]) {
      EXPECT_EQ(t["depends_on"], Json::array({first}));
    }
  }
  EXPECT_EQ(Call({{"action", "create"}, {"title", "x"}, {"depends_on", {"nope"}}}).error().message(),
            "创建任务失败: 前置任务 nope 不存在");
  EXPECT_EQ(Call({{"action", "create"}, {"title", "   "}}).error().message(), "title 不能为空");

  // The waiting note has an assignee and first was its one prerequisite, so completing first
  // promotes it.
  EXPECT_EQ(Ok({{"action", "complete"}, {"task_id", first}, {"result_summary", "找到 3 篇"}}),
            (Json{{"status", "done"}, {"promoted_children", {waiting["task_id"]}}}));
  // A second completion succeeds but promotes nothing, since the waiting note has already moved
  // on.
  EXPECT_EQ(Ok({{"action", "complete"}, {"task_id", first}}),
            (Json{{"status", "done"}, {"promoted_children", Json::array()}}));
  EXPECT_EQ(Ok({{"action", "list"}, {"status", "done"}})["total"], 1);
  // A status outside the schema's list gives an empty list, not an error.
  EXPECT_EQ(Ok({{"action", "list"}, {"status", "finished"}})["total"], 0);

  const std::string other = Create("排版");
  auto bad_kind = Call({{"action", "block"}, {"task_id", other}, {"kind", "Error"}});
  ASSERT_FALSE(bad_kind);
  EXPECT_TRUE(bad_kind.error().message().starts_with("阻塞任务失败: ")) << bad_kind.error().message();
  EXPECT_EQ(Ok({{"action", "block"}, {"task_id", other}, {"kind", "needs_input"}, {"error_message", "缺图"}}),
            (Json{{"status", "blocked"}, {"block_kind", "needs_input"}}));
  EXPECT_FALSE(Ok({{"action", "comment"}, {"task_id", other}, {"content", "图来了"}})["comment_id"].get<std::string>().empty());
  EXPECT_EQ(Call({{"action", "comment"}, {"task_id", "ghost"}, {"content", "x"}}).error().message(),
            "添加评论失败: 便签 ghost 不存在");
  EXPECT_EQ(Call({{"action", "comment"}, {"task_id", other}}).error().message(), "content 不能为空");
  EXPECT_EQ(Call({{"action", "complete"}}).error().message(), "task_id 不能为空");
}

TEST_F(KanbanTool, LiteRefusalsUnknownActionsAndNoCoordinator) {
  const Context lite = safety::WithWorkerLevel(Context::Background(), "lite");
  for (const char* action : {"create", "complete", "block", "comment"}) {
    // The arguments pass the non-empty checks of all four actions, so the level is what the
    // refusal must name.
    auto out = Call({{"action", action}, {"title", "t"}, {"task_id", "x"}, {"content", "c"}}, lite);
    ASSERT_FALSE(out) << action;
    EXPECT_NE(out.error().message().find("level=lite"), std::string::npos) << action;
  }
  EXPECT_TRUE(Call({{"action", "list"}}, lite));
  EXPECT_EQ(Call({{"action", "List"}}).error().message(),
            "unknown action: List (supported: create|list|complete|block|comment)");
  deps_.coordinator = nullptr;
  // No task_id is given, yet the missing coordinator is reported, as that check comes before the
  // action's arguments are read.
  EXPECT_EQ(Call({{"action", "comment"}}).error().message(), "kanban_comment disabled: KanbanCoordinator not configured");
  EXPECT_EQ(Call(SortedJson::object()).error().message(), "kanban_list disabled: KanbanCoordinator not configured");
}

}  // namespace
}  // namespace tovarin::agenttools
