/*
 * Checks the approval routes end to end: requests go through an engine to a handler that shares
 * its registry and store with a guard, while a tool call waits in the guard on another thread. A
 * typical case starts such a call, posts an answer, takes the decision from the future and then
 * compares reply, decision, stored row and captured log. The future is read before the row because
 * the guard's side writes its result too.
 */
#include "safety/approval/handler.hpp"

#include <climits>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"

namespace tovarin::safety::approval {
namespace {

using fc::mcp::ApprovalRequest;
using net::testing::Serve;

class Endpoints : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = storage::NewApprovalRepository(db_, logging::NewCaptureLogger(log_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    guard_ = NewDefaultApprovalGuard(registry_, repo_, nullptr, logging::NewCaptureLogger(log_));
    handler_ = NewApprovalHandler(registry_, logging::NewCaptureLogger(log_));
    handler_->SetStore(repo_);
    // The guard doubles as the exempter, so a test can ask it what the handler granted.
    handler_->SetSessionExempter(guard_);
    Mount(*engine_, handler_);
  }
  static void Mount(net::Engine& e, std::shared_ptr<ApprovalHandler> h) {
    e.Use([](net::Request& c) {
      c.Set(std::string(middleware::kAccountIDKey), std::string("acc-1"));
      c.Next();
    });
    auto g = e.Group("/api/v1/chat");
    g.POST("/approval", [h](net::Request& c) { h->HandleApproval(c); });
    g.GET("/approval/pending", [h](net::Request& c) { h->ListPending(c); });
    g.DELETE("/approval/session", [h](net::Request& c) { h->ClearSessionApproval(c); });
  }
  net::testing::Answer Post(const std::string& body) const {
    return Serve(*engine_, {.method = "POST", .target = "/api/v1/chat/approval", .body = body});
  }
  // A delete call of session s1 in Confirm on its own thread, and its id;
  // with await, once its answer slot is registered.
  std::pair<std::future<Result<ApprovalDecision>>, std::string> Waiting(bool await = true) {
    const std::string id = "approval-" + std::to_string(++ids_);
    // Fixes the id before the call starts, so the test knows where to post its answer.
    guard_->SetIDSource([id]() -> Result<std::string> { return id; });
    const Context ctx = Context().WithValue(ports::kConversationIDKey, std::string("s1"));
    ApprovalRequest req{.category = "H1_delete", .tool = "file", .operation = "删除 a.txt", .risk = "high"};
    // The closure owns copies of ctx and req, so the pointer given to Confirm stays valid after
    // this function returns. std::launch::async is needed: a deferred call would start only at
    // get(), and the loop below would spin forever.
    auto fut = std::async(std::launch::async, [this, ctx, req] { return guard_->Confirm(ctx, &req); });
    while (await && !registry_->Resolve(id)) std::this_thread::yield();
    // The caller must answer the call or let it time out: a future from std::async waits in its
    // destructor until the call ends.
    return {std::move(fut), id};
  }

  int ids_ = 0;
  std::shared_ptr<logging::LogCapture> log_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::ApprovalRepository> repo_;
  std::shared_ptr<ApprovalRegistry> registry_ = NewApprovalRegistry();
  std::shared_ptr<DefaultApprovalGuard> guard_;
  std::shared_ptr<ApprovalHandler> handler_;
  std::shared_ptr<net::Engine> engine_ = std::make_shared<net::Engine>();
};

TEST_F(Endpoints, AnswersReachTheWaitingCallAndAreStoredOnce) {
  struct Case {
    std::string extra;  // body keys besides the id
    bool approved;
    std::string status;
  };
  // The second body leaves out approved, which then keeps its default false and counts as a
  // rejection. The first one becomes {"approval_id":"approval-1","approved":true,"message":"go"}.
  for (const Case& c : std::vector<Case>{{R"("approved":true,"message":"go")", true, "approved"},
                                         {R"("message":"no")", false, "rejected"}}) {
    auto [fut, id] = Waiting();
    auto a = Post(R"({"approval_id":")" + id + R"(",)" + c.extra + "}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status":"ok"})");
    // Once this returns, waiter and endpoint have both had their turn at storing the answer. Both
    // name the same person, so the checks hold whichever write came first.
    auto d = fut.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->approved, c.approved);
    auto row = repo_->GetByID(Context(), id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->status, c.status);
    EXPECT_EQ((*row)->authorized_by, "user:acc-1");
    // A second answer meets a closed slot.
    EXPECT_EQ(Post(R"({"approval_id":")" + id + R"(","approved":true})").status, 410);
  }
  EXPECT_EQ(log_->Find({"E2: 审批等待终态", "user_rejected"}).size(), 1u);
  // Finding the row already resolved is a normal outcome of the double write and must not be
  // logged as a failure.
  EXPECT_TRUE(log_->Find({"终态回写失败"}).empty());
}

TEST_F(Endpoints, BadBodiesAndUnknownIds) {
  EXPECT_EQ(Post("not json").body, R"({"error":"缺少 approval_id"})");
  EXPECT_EQ(Post(R"({"approved":true})").status, 400);
  // The body has all an exemption needs, but no slot is filed under "nope", so the handler replies
  // 410 before it gets to the exemption step.
  auto made_up =
      Post(R"({"approval_id":"nope","approved":true,"approve_session":true,"session_id":"s9","category":"H1_delete"})");
  EXPECT_EQ(made_up.status, 410);
  EXPECT_EQ(made_up.body, R"({"error":"审批请求不存在或已过期"})");
  EXPECT_FALSE(guard_->IsSessionApproved("s9", "H1_delete"));
}

TEST_F(Endpoints, SessionExemptionFollowsTheStoredApproval) {
  {
    auto [fut, id] = Waiting();  // no session or category in the body: both from the record
    EXPECT_EQ(Post(R"({"approval_id":")" + id + R"(","approved":true,"approve_session":true})").status, 200);
    EXPECT_TRUE(fut.get()->approved);
    EXPECT_TRUE(guard_->IsSessionApproved("s1", "H1_delete"));
    EXPECT_EQ(log_->Find({"E2: 会话级确认豁免已登记"}).size(), 1u);
    auto trace = db_->QueryRow(
        Context(),
        "SELECT category, status, authorized_by, scope_json FROM approval_requests WHERE tool = 'approval_session'");
    ASSERT_TRUE(trace && trace->has_value());
    EXPECT_EQ((*trace)->Text(0), "approve_session");
    EXPECT_EQ((*trace)->Text(1), "approved");
    EXPECT_EQ((*trace)->Text(2), "user:acc-1");
    EXPECT_EQ((*trace)->Text(3), R"({"category":"H1_delete","session_scoped":true,"tool":""})");
  }
  // Drops the first grant; otherwise the checks below that s1 is not exempt would fail.
  guard_->ClearSession("s1");
  {
    auto [fut, id] = Waiting();  // a body naming another session grants nothing
    auto a = Post(R"({"approval_id":")" + id +
                  R"(","approved":true,"approve_session":true,"session_id":"other","category":"H1_delete"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(fut.get()->approved);  // still delivered
    EXPECT_FALSE(guard_->IsSessionApproved("other", "H1_delete"));
    EXPECT_FALSE(guard_->IsSessionApproved("s1", "H1_delete"));
    EXPECT_EQ(log_->Find({"FIX-07 M2", "other"}).size(), 1u);
  }
  {
    auto [fut, id] = Waiting();  // a rejection never exempts
    EXPECT_EQ(Post(R"({"approval_id":")" + id + R"(","approved":false,"approve_session":true})").status, 200);
    EXPECT_FALSE(fut.get()->approved);
    EXPECT_FALSE(guard_->IsSessionApproved("s1", "H1_delete"));
  }
}

TEST_F(Endpoints, PendingListAndSessionClear) {
  auto [fut, id] = Waiting();
  auto list = Serve(*engine_, {.target = "/api/v1/chat/approval/pending?session_id=s1"}).JSON();
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["items"][0]["approval_id"], id);
  EXPECT_EQ(list["items"][0]["status"], "pending");
  EXPECT_FALSE(list["items"][0].contains("resolved_at"));
  EXPECT_EQ(Serve(*engine_, {.target = "/api/v1/chat/approval/pending?session_id=s2"}).JSON()["total"], 0);
  // A body with just the id is a rejection; here it serves to end the waiting call.
  ASSERT_EQ(Post(R"({"approval_id":")" + id + R"("})").status, 200);
  ASSERT_TRUE(fut.get());

  guard_->ApproveSession("s1", "H2_overwrite");
  EXPECT_EQ(Serve(*engine_, {.method = "DELETE", .target = "/api/v1/chat/approval/session"}).body,
            R"({"error":"缺少 session_id"})");
  EXPECT_EQ(Serve(*engine_, {.method = "DELETE", .target = "/api/v1/chat/approval/session?session_id=s1"}).status, 200);
  EXPECT_FALSE(guard_->IsSessionApproved("s1", "H2_overwrite"));

  // This handler gets neither store nor exempter, so the list must come back empty, not as an
  // error.
  auto bare = std::make_shared<net::Engine>();
  Mount(*bare, NewApprovalHandler(registry_, logging::NewCaptureLogger(log_)));
  EXPECT_EQ(Serve(*bare, {.target = "/api/v1/chat/approval/pending"}).body, R"({"items":[],"total":0})");
}

TEST_F(Endpoints, AnswerRacingTheWaitLimitStoresWhatTheCallDid) {
  // Timings this short let the answer land before the slot exists, while it is open or after it
  // has closed. The rounds accept each of these, as long as reply, decision and row agree: 200
  // with approved, or 410 with timeout.
  guard_->SetTimings(Duration::zero(), std::chrono::milliseconds(1));
  for (int i = 0; i < 40; ++i) {
    // No waiting for the slot here: it could be registered and gone again between two looks, and
    // the loop would never end.
    auto [fut, id] = Waiting(false);
    auto a = Post(R"({"approval_id":")" + id + R"(","approved":true})");
    auto d = fut.get();
    ASSERT_TRUE(d);
    auto row = repo_->GetByID(Context(), id);
    ASSERT_TRUE(row && row->has_value());
    SCOPED_TRACE(i);
    EXPECT_EQ((*row)->status, d->approved ? "approved" : "timeout");
    EXPECT_EQ(a.status, d->approved ? 200 : 410);
  }
}

}  // namespace
}  // namespace tovarin::safety::approval
