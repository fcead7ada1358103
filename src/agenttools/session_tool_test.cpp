/*
 * Runs the session tool against real repositories on the fixture's database. Tests change deps_ or
 * account_ and then use Call, which builds a new handler from the current deps_, so a change takes
 * effect at the next call. Conversations are stored under a chosen account, which lets the tests
 * check that one account's rows stay out of another's list and history.
 */
#include "agenttools/session_tool.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "foundation/middleware/identity.hpp"
#include "safety/write_boundary.hpp"
#include "storage/message_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

class SessionTool : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    sessions_ = std::make_shared<storage::SessionRepository>(db_);
    messages_ = std::make_shared<storage::MessageRepository>(db_);
    // The function reads account_ through the fixture, so assigning that member acts as a change
    // of the signed-in account. The manager has no channels registered.
    deps_ = {.session_repo = sessions_,
             .message_repo = messages_,
             .user_id = "lite-admin",
             .tenant_id = "default",
             .channel_mgr = std::make_shared<ws::ChannelAdapterManager>(),
             .account_id_fn = [this] { return account_; }};
  }
  // A conversation of the user under an account ("" for none).
  std::string AddSession(const std::string& account, const std::string& title) {
    // The context and the record must name the same account, as the tests rely on the row being
    // found under that account alone.
    const Context ctx = middleware::WithIdentity(Context(), "lite-admin", "default", "user", "", account);
    storage::Session s{.id = NewUUID(), .tenant_id = "default", .user_id = "lite-admin", .account_id = account, .title = title};
    auto st = sessions_->Create(ctx, &s);
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context::Background()) {
    return makeSessionTool(deps_)(ctx, args);
  }

  std::string account_ = "acct-1";
  std::shared_ptr<storage::SessionRepository> sessions_;
  std::shared_ptr<storage::MessageRepository> messages_;
  SessionToolDeps deps_;
};

TEST_F(SessionTool, ListFilterAndLimits) {
  // 105 rows exceed the store's cap, so the 100 rows expected for a limit of 500 show the cap and
  // not a shortage of rows.
  for (int i = 0; i < 105; ++i) AddSession("acct-1", "会话" + std::to_string(i));
  AddSession("acct-2", "别人的");
  EXPECT_EQ(*Call({{"action", "list"}, {"filter", "archived"}}), Json::array());
  EXPECT_EQ(Call({{"filter", "Archived"}})->size(), 20u);  // no action: list
  // The string "5" counts as no number: had it been converted, 5 rows would come back instead of
  // 20.
  for (const SortedJson& limit : {SortedJson(0), SortedJson(-1), SortedJson("5")}) {
    EXPECT_EQ(Call({{"action", "list"}, {"limit", limit}})->size(), 20u) << limit.dump();
  }
  EXPECT_EQ(Call({{"action", "list"}, {"limit", 500}})->size(), 100u);
  // A fraction is cut, not rounded: 3.9 gives 3.
  EXPECT_EQ(Call({{"action", "list"}, {"limit", 3.9}})->size(), 3u);
  const Json first = (*Call({{"action", "list"}, {"limit", 1}}))[0];
  EXPECT_EQ(first["status"], "active");
  EXPECT_TRUE(first["created_at"].get<std::string>().find('T') != std::string::npos);

  // A change of the signed-in account changes what is listed.
  account_ = "acct-2";
  auto other = Call({{"action", "list"}});
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0]["title"], "别人的");
}

TEST_F(SessionTool, HistoryOfOneConversation) {
  const std::string mine = AddSession("acct-1", "mine");
  const std::string theirs = AddSession("acct-2", "theirs");
  // Contents run from "0" to "209". A limit of 1000 is cut to 200, which leaves the newest 200 in
  // ascending order: "10" first and "209" last.
  for (int i = 0; i < 210; ++i) ASSERT_TRUE(messages_->Save(Context(), "default", mine, "user", std::to_string(i)));

  auto recent = Call({{"action", "history"}, {"conversation_id", mine}, {"limit", 1000}});
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 200u);
  EXPECT_EQ((*recent)[0]["content"], "10");
  EXPECT_EQ((*recent)[199]["content"], "209");
  EXPECT_EQ(Call({{"action", "history"}, {"session_id", mine}})->size(), 50u);

  // A conversation of another account reads exactly like one that doesn't exist.
  EXPECT_EQ(Call({{"action", "history"}, {"session_id", theirs}}).error().message(),
            "session " + theirs + " not found");
  EXPECT_EQ(Call({{"action", "history"}}).error().message(), "session_id required");
  deps_.message_repo = nullptr;
  EXPECT_EQ(*Call({{"action", "history"}, {"sid", mine}}), Json("消息历史不可用"));
  deps_.session_repo = nullptr;
  EXPECT_EQ(*Call({{"action", "list"}}), Json("会话存储不可用"));
}

TEST_F(SessionTool, SendRefusalsAndTheRootsEmptyManager) {
  EXPECT_EQ(Call({{"action", "send"}, {"channel", "dingtalk"}, {"to", "g1"}}).error().message(),
            "channel, target, message are all required");
  // The arguments are complete here, so the call gets as far as the manager, which knows no such
  // channel.
  EXPECT_EQ(Call({{"action", "send"}, {"ch", "dingtalk"}, {"to", "g1"}, {"text", "hi"}}).error().message(),
            "send message failed: channel dingtalk not registered");
  // The level blocks the writing action, while a list on the same context still works.
  const Context lite = safety::WithWorkerLevel(Context::Background(), "lite");
  auto refused = Call({{"action", "send"}, {"ch", "dingtalk"}, {"to", "g1"}, {"text", "hi"}}, lite);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("level=lite 禁止写类 action: tool=session action=send"), std::string::npos);
  EXPECT_TRUE(Call({{"action", "list"}}, lite));
  EXPECT_EQ(Call({{"action", "LIST"}}).error().message(), "unknown action: LIST (supported: list|history|send)");
  deps_.channel_mgr = nullptr;
  EXPECT_EQ(*Call({{"action", "send"}, {"ch", "x"}, {"to", "y"}, {"msg", "z"}}), Json("企业版功能，当前版本不支持"));
}

}  // namespace
}  // namespace tovarin::agenttools
