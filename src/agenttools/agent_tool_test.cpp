/*
 * The tests drive the "agent" tool through its handler against repositories on the fixture's
 * database. Calls go through a helper that builds a new handler from the current dependencies, so
 * a test can change those between two calls. Creation passes through a wrapping store that can be
 * told to refuse, which opens the failure path without breaking the database. Where a reply alone
 * would prove too little, the tests also ask the knowledge base repository what is really stored.
 * The last test needs no database and checks the two free helper functions.
 */
#include "agenttools/agent_tool.hpp"

#include <gtest/gtest.h>

#include "safety/write_boundary.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/knowledge_base_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

using storage::agent::ExpertAgentTemplate;

// The real store, with creation failing on demand.
class FailingCreateStore final : public storage::agent::ExpertAgentTemplateStore {
 public:
  explicit FailingCreateStore(std::shared_ptr<storage::agent::ExpertAgentTemplateStore> inner) : inner_(inner) {}
  // Read at each Create, so setting it later also affects a store that has already been handed to
  // the tool.
  bool fail_create = false;
  Status Create(const Context& ctx, ExpertAgentTemplate* t) override {
    // Returns before the inner store is reached, so nothing of the template is written. The tool
    // puts its own text in front: "创建 Agent 失败: disk full".
    if (fail_create) return Fail("disk full");
    return inner_->Create(ctx, t);
  }
  Status Delete(const Context& ctx, const std::string& name) override { return inner_->Delete(ctx, name); }
  Result<std::vector<ExpertAgentTemplate>> FindByCapability(const Context& ctx, const std::string& c) override {
    return inner_->FindByCapability(ctx, c);
  }
  Result<std::optional<ExpertAgentTemplate>> GetByID(const Context& ctx, const std::string& id) override {
    return inner_->GetByID(ctx, id);
  }
  Result<std::optional<ExpertAgentTemplate>> GetByName(const Context& ctx, const std::string& name) override {
    return inner_->GetByName(ctx, name);
  }
  Result<std::vector<ExpertAgentTemplate>> List(const Context& ctx) override { return inner_->List(ctx); }
  Status Update(const Context& ctx, ExpertAgentTemplate* t) override { return inner_->Update(ctx, t); }

 private:
  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> inner_;
};

class AgentTool : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // Kept under its concrete type so that a test can flip fail_create; deps_ below holds the same
    // object through the interface.
    store_ = std::make_shared<FailingCreateStore>(storage::NewExpertAgentTemplateRepository(db_));
    kbs_ = std::make_shared<storage::KnowledgeBaseRepository>(db_);
    // The session registry, message repository and logger stay empty, so each action here has to
    // work without them.
    deps_ = {.agent_store = store_, .kb_store = kbs_};
  }
  // The handler is built per call, which is why clearing deps_.agent_store in a test shows in the
  // very next call.
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context::Background()) {
    return makeAgentTool(deps_)(ctx, args);
  }
  // For calls that must succeed. The error text is read only when the expectation fails, and the
  // caller then gets a null Json instead of an abort.
  Json Ok(const SortedJson& args) {
    auto out = Call(args);
    EXPECT_TRUE(out) << args.dump() << ": " << out.error().message();
    return out ? *out : Json();
  }
  bool KBExists(const std::string& id) {
    // The result has two layers: the lookup may fail, or succeed with no row. Both read as false
    // here.
    auto kb = kbs_->GetKB(Context(), id);
    return kb && *kb;
  }

  std::shared_ptr<FailingCreateStore> store_;
  std::shared_ptr<storage::KnowledgeBaseRepository> kbs_;
  AgentMgmtDeps deps_;
};

TEST_F(AgentTool, CreateInfoListAndRefusals) {
  // Without an action the tool answers as for "list", here with an empty store.
  EXPECT_EQ(Ok(SortedJson::object())["total"], 0);
  EXPECT_EQ(Call({{"action", "remove"}}).error().message(),
            "unknown action: remove (supported: create|update|delete|info|list)");
  // The same lite context is refused for create but passes for info and list further down.
  const Context lite = safety::WithWorkerLevel(Context::Background(), "lite");
  auto refused = Call({{"action", "create"}, {"name", "w"}, {"system_prompt", "p"}}, lite);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("level=lite"), std::string::npos);

  const Json created = Ok({{"action", "create"}, {"name", "writer"}, {"system_prompt", "你是写手"},
                           {"tools", {"file", "web_search"}}});
  // No display_name was given, so the name stands in for it.
  EXPECT_EQ(created["display_name"], "writer");
  EXPECT_EQ(created["state"], "IDLE");
  EXPECT_EQ(created["message"], "Agent 'writer' 已创建。下次对话中说'交给 writer'即可使用");
  EXPECT_EQ(Call({{"action", "create"}, {"name", "writer"}, {"system_prompt", "x"}}).error().message(),
            "Agent writer 已存在");
  EXPECT_EQ(Call({{"action", "create"}, {"name", "x"}}).error().message(), "system_prompt required");

  auto info = Call({{"action", "info"}, {"name", "writer"}}, lite);
  ASSERT_TRUE(info);
  // With no message repository and no knowledge base the fields are still present, as "" and 0.
  EXPECT_EQ((*info)["recent_summary"], "");
  EXPECT_EQ((*info)["kb_doc_count"], 0);
  EXPECT_EQ((*info)["agent"]["tools"], Json::array({"file", "web_search"}));
  const Json listed = *Call({{"action", "list"}}, lite);
  ASSERT_EQ(listed["total"], 1);
  EXPECT_FALSE(listed["agents"][0].contains("system_prompt"));
  EXPECT_FALSE(listed["agents"][0].contains("id"));
  EXPECT_EQ(Call({{"action", "info"}, {"name", "ghost"}}).error().message(), "Agent ghost 不存在");

  // A template that cannot be stored takes its new knowledge base with it.
  store_->fail_create = true;
  auto failed = Call({{"action", "create"}, {"name", "r"}, {"system_prompt", "p"}, {"kb_name", "资料"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "创建 Agent 失败: disk full");
  auto kb = kbs_->GetKBByName(Context(), "资料");
  // The lookup itself must succeed first; only then does an empty optional prove that the base is
  // gone.
  ASSERT_TRUE(kb);
  EXPECT_FALSE(kb->has_value());

  deps_.agent_store = nullptr;
  // The name is missing too, yet the absent store is what gets reported: it is tested first.
  EXPECT_EQ(Call({{"action", "info"}}).error().message(), "agent_info disabled: AgentStore not configured");
}

TEST_F(AgentTool, UpdatesAndStates) {
  Ok({{"action", "create"}, {"name", "w"}, {"system_prompt", "旧"}});
  // An update without fields is a success with its own message, not an error.
  EXPECT_EQ(Ok({{"action", "update"}, {"name", "w"}})["message"], "无变更（未传入任何可更新字段）");
  // This prompt is joined to the old one after a blank line, while "新" below replaces the whole
  // text. The tools arrive as one text instead of a list; that yields an empty whitelist and still
  // counts as the second change.
  const Json appended = Ok({{"action", "update"}, {"name", "w"}, {"system_prompt", "请追加一条"}, {"tools", "a,b"}});
  EXPECT_EQ(appended["changes"], Json::array({"system_prompt→追加了: 请追加一条", "tools→[]"}));
  EXPECT_EQ(appended["message"], "Agent 'w' 已更新 2 项");
  Json info = Ok({{"action", "info"}, {"name", "w"}})["agent"];
  EXPECT_EQ(info["system_prompt"], "旧\n\n请追加一条");
  Ok({{"action", "update"}, {"name", "w"}, {"system_prompt", "新"}});
  EXPECT_EQ(Ok({{"action", "info"}, {"name", "w"}})["agent"]["system_prompt"], "新");

  // The steps build on each other: IDLE to STOPPED, a refused jump to ACTIVE that leaves STOPPED
  // in place, then IDLE, PAUSED, and PAUSED again, which is allowed. The one refusal therefore
  // starts from STOPPED.
  for (const auto& [state, ok] : std::vector<std::pair<std::string, bool>>{
           {"STOPPED", true}, {"ACTIVE", false}, {"IDLE", true}, {"PAUSED", true}, {"PAUSED", true}}) {
    auto out = Call({{"action", "update"}, {"name", "w"}, {"state", state}});
    EXPECT_EQ(static_cast<bool>(out), ok) << state;
    if (!ok) {
      EXPECT_EQ(out.error().message(), "非法状态转换: STOPPED → " + state);
    }
  }
  EXPECT_EQ(Ok({{"action", "info"}, {"name", "w"}})["agent"]["state"], "PAUSED");
}

TEST_F(AgentTool, DeleteWithAndWithoutItsKnowledgeBase) {
  // Put in through the store directly, so that is_system can be set.
  ExpertAgentTemplate sys{.name = "sys_dev_expert", .system_prompt = "p", .state = "IDLE", .is_system = true};
  ASSERT_TRUE(store_->Create(Context(), &sys));
  EXPECT_EQ(Call({{"action", "delete"}, {"name", "sys_dev_expert"}}).error().message(),
            "Agent sys_dev_expert 是系统内置专家，不可删除");

  // Each pair is the clean_kb value and whether the base should go. Only the boolean false keeps
  // it here; the text "false" does not.
  for (const auto& [clean, cleaned] : std::vector<std::pair<SortedJson, bool>>{{false, false}, {"false", true}}) {
    const std::string kb_id =
        Ok({{"action", "create"}, {"name", "w"}, {"system_prompt", "p"}, {"kb_name", "资料"}})["kb_id"];
    ASSERT_TRUE(KBExists(kb_id));
    const Json out = Ok({{"action", "delete"}, {"name", "w"}, {"clean_kb", clean}});
    EXPECT_EQ(out["kb_cleaned"], cleaned) << clean.dump();
    EXPECT_EQ(KBExists(kb_id), !cleaned) << clean.dump();
    EXPECT_EQ(out["message"], cleaned ? "Agent 'w' 已删除，关联知识库已清理" : "Agent 'w' 已删除");
    if (!cleaned) {
      // The base that was kept is removed by hand, so the second round again starts without one
      // named "资料".
      ASSERT_TRUE(kbs_->DeleteKB(Context(), kb_id));
    }
  }
}

TEST(SummarizeRecentMessages, KeepsUserAndAssistantLinesCutAtTwoHundredBytes) {
  std::vector<ports::MessageEntry> tools_only(10, ports::MessageEntry{.role = "tool", .content = "r"});
  EXPECT_EQ(summarizeRecentMessages(tools_only), "");
  std::vector<ports::MessageEntry> mixed = tools_only;
  mixed[1] = {.role = "user", .content = "问"};
  mixed[3] = {.role = "assistant", .content = "答"};
  mixed[5] = {.role = "system", .content = "s"};
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "长";
  // Each "长" takes 3 bytes, so the text has 300. The cut at 200 falls inside the 67th character,
  // since 66 of them fill 198 bytes, and "..." follows.
  mixed[7] = {.role = "user", .content = long_text};
  mixed[9] = {.role = "assistant", .content = "好"};
  // The header says 10 although only four lines are kept; the tool and system messages are
  // dropped.
  EXPECT_EQ(summarizeRecentMessages(mixed),
            "最近10条对话:\n[user] 问\n[assistant] 答\n[user] " + long_text.substr(0, 200) + "...\n[assistant] 好");
  // One number among the texts fails the whole list.
  EXPECT_FALSE(toStringSlice(SortedJson{"a", 1}));
  EXPECT_EQ(*toStringSlice(SortedJson{"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tovarin::agenttools
