// Router phase 9's control tools: registered over phase 7's registries and
// stores, so the approval endpoint's answer reaches a waiting
// request_approval call, and the record kept for the later phases.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/approval_wiring.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"
#include "storage/workflow_version_store.hpp"

namespace tovarin::app {
namespace {

// Runs the phase against a test database and a chat tool registry, then checks what it leaves
// behind: the dependency record in rc_, the registered tools and the captured log lines. SetUp
// fills rc_ by hand with what earlier phases would supply, so a test puts its own extras into rc_
// first and calls routerPhaseSubagents afterwards. The approval registry is shared by the
// request_approval tool and the endpoint mounted on engine_, which is what lets a POST release a
// tool call waiting on another thread.
class SubagentsPhaseTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    runner_.logger = logging::NewCaptureLogger(cap_);
    approval_repo_ = storage::NewApprovalRepository(db_, logging::Logger());
    // The table has to exist before BuildApprovals is told table_ready = true.
    ASSERT_TRUE(approval_repo_->AutoMigrate(Context()));
    rc_.r = &runner_;
    // Copied from runner_, so the capture logger must already be installed there or cap_ would
    // miss the phase's messages.
    rc_.logger = runner_.logger;
    rc_.db = db_;
    rc_.approvalRepo = approval_repo_;
    rc_.approvals = BuildApprovals({.repository = approval_repo_, .table_ready = true, .log = rc_.logger});
    rc_.clarifications = chat::NewClarificationRegistry();
    rc_.agentActivityRepo = storage::NewAgentActivityRepository(db_);
    rc_.dagEventRepo = storage::NewDagRunEventRepository(db_);
    // The phase registers its tools only when this registry is set; the tests also call through it
    // directly.
    rc_.tools.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
    auto chat = engine_.Group("/api/v1/chat");
    MountApprovalRoutes(chat, rc_.approvals.handler);
  }

  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::ApprovalRepository> approval_repo_;
  // rc_ holds a raw pointer to runner_, so runner_ is declared first and destroyed after it.
  LiteRunner runner_;
  routerCtx rc_;
  net::Engine engine_;
};

TEST_F(SubagentsPhaseTest, RegistersTheControlToolsOverThePhaseSevenExchanges) {
  runner_.routerPhaseSubagents(rc_);
  ASSERT_TRUE(rc_.fcToolDeps);
  const agenttools::FCToolDeps& deps = *rc_.fcToolDeps;
  EXPECT_EQ(deps.tenant_id, "lite-admin");
  EXPECT_EQ(deps.approval_registry, rc_.approvals.registry);
  EXPECT_EQ(deps.clarification_registry, rc_.clarifications);
  EXPECT_EQ(deps.approval_trace, approval_repo_);
  EXPECT_EQ(deps.task_decompose_ref, rc_.taskDecomposeRef);
  // Two null pointers would also pass the comparison above; this rules that out.
  EXPECT_TRUE(deps.task_decompose_ref);
  EXPECT_TRUE(deps.side_effect_verifier);
  EXPECT_EQ(deps.subagent_executor, rc_.subagentExec);

  auto toolsets = rc_.tools.chat_registry->ToolsetMap();
  EXPECT_EQ(toolsets["request_approval"], "productivity");
  EXPECT_EQ(toolsets["ask_clarification"], "session");
  EXPECT_EQ(toolsets["agent"], "supervisor");
  // The tool is present exactly when the phase got a sub-agent executor, so either outcome of the
  // wiring passes.
  EXPECT_EQ(rc_.tools.chat_registry->Has("spawn_subagent"), rc_.subagentExec != nullptr);
  if (rc_.subagentExec) {
    EXPECT_EQ(toolsets["spawn_subagent"], "supervisor");
  }
  EXPECT_TRUE(cap_->Contains("TP-CLASSIFIER-KILL + TP-REQUEST-APPROVAL + TP-GAP-01: FC 工具已注册"));

  // The turn's slot and sink: the endpoint's answer reaches the tool.
  std::mutex mu;
  std::string approval_id;
  std::condition_variable cv;
  // The conversation id set here comes back at the end as the stored approval's session_id.
  const Context http = llmctx::WithAgentConversationID(Context::Background(), "conv-1");
  // The sink runs during the tool call and captures the locals by reference, so they must outlive
  // it. They are declared before fut, whose destructor waits for the call even when an assertion
  // returns early.
  const Context ctx = fc::approval::WithApprovalSlot(
      http, "req-1", http, [&](const std::string&, const SortedJson& payload) {
        if (payload.value("type", "") == "approval_required") {
          std::lock_guard lock(mu);
          approval_id = payload["approval_id"];
          cv.notify_all();
        }
        return Status{};
      });
  auto reg = rc_.tools.chat_registry;
  // The call blocks until an answer arrives, so it needs its own thread while this one plays the
  // user.
  auto fut = std::async(std::launch::async,
                        [reg, ctx] { return reg->CallTool(ctx, "request_approval", {{"operation", "删除旧日志"}}); });
  {
    std::unique_lock lock(mu);
    // The predicate covers an event that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !approval_id.empty(); }));
  }
  while (!rc_.approvals.registry->Resolve(approval_id)) std::this_thread::yield();
  // Sent only once Resolve finds the id in the registry, as seeing the event alone does not prove
  // that the waiting entry can be answered.
  auto answer = net::testing::Serve(
      engine_, {.method = "POST",
                .target = "/api/v1/chat/approval",
                .header = {{"Content-Type", "application/json"}},
                .body = Dump(SortedJson{{"approval_id", approval_id}, {"approved", true}, {"message", "去吧"}})});
  EXPECT_EQ(answer.status, 200);
  auto out = fut.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["approved"], true);
  auto stored = approval_repo_->GetByID(Context(), approval_id);
  // First the query must succeed, then the row must exist.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, "approved");
  EXPECT_EQ((*stored)->session_id, "conv-1");
}

// Phase 1's workflow evolution and its three stores reach the
// decomposition run through the kept record; what phase 1 lacks stays empty.
TEST_F(SubagentsPhaseTest, TheDecompositionRunGetsPhaseOnesWorkflowEvolution) {
  rc_.wfEvolution = evolution::NewWorkflowEvolution(evolution::DefaultWorkflowEvolutionConfig(), logging::Logger());
  rc_.wfVersionStore = storage::NewWorkflowVersionStore(db_, logging::Logger());
  rc_.wfOverrideStore = storage::NewWorkflowCategoryOverrideStore(db_, logging::Logger());
  // The phase copies the pointers into its record, so they must be set before this call.
  runner_.routerPhaseSubagents(rc_);
  ASSERT_TRUE(rc_.fcToolDeps);
  EXPECT_EQ(rc_.fcToolDeps->workflow_evolution, rc_.wfEvolution);
  EXPECT_EQ(rc_.fcToolDeps->version_store, rc_.wfVersionStore);
  EXPECT_EQ(rc_.fcToolDeps->category_override_store, rc_.wfOverrideStore);
  // Left unset above, so it must arrive as null and not stop the phase.
  EXPECT_EQ(rc_.fcToolDeps->trace_store, nullptr);
  auto out = rc_.tools.chat_registry->CallTool(Context(), "evolution_report", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE((*out)["components"]["workflow_evo"], "not_initialized");
}

// The evolution report joins the chat registry over what exists; phase 1
// built no workflow evolution here.
TEST_F(SubagentsPhaseTest, TheEvolutionReportSeesTheWiredComponents) {
  rc_.watchdog = evolution::NewWatchdog(nullptr);
  rc_.lessonEngine = std::make_shared<evolution::MemoryLessonEngine>();
  runner_.routerPhaseSubagents(rc_);
  EXPECT_EQ(rc_.tools.chat_registry->ToolsetMap()["evolution_report"], "skill");
  EXPECT_TRUE(cap_->Contains("TP-EVO-REPORT: evolution_report 工具已注册"));
  auto out = rc_.tools.chat_registry->CallTool(Context(), "evolution_report", {});
  ASSERT_TRUE(out) << out.error().message();
  const Json& components = (*out)["components"];
  EXPECT_EQ(components["watchdog"], "ready");
  EXPECT_EQ(components["lessons"], "ready");
  // Neither the engine nor the workflow evolution was set in rc_, so the report names them as
  // missing instead of failing.
  EXPECT_EQ(components["engine"], "not_initialized");
  EXPECT_EQ(components["workflow_evo"], "not_initialized");
  EXPECT_EQ((*out)["lessons"]["total"], 0);
}

}  // namespace
}  // namespace tovarin::app
