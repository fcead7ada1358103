// The scratch database, the real repositories and a captured log shared by
// the control-tool tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agenttools/fc_tools.hpp"
#include "agenttools/fc_tools_testing.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/side_records.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools::testing {

// Extends the scratch-database fixture so that a test passes deps_ to the tools and then reads
// back what they left behind. The fixture and deps_ share the same two repositories, so Events and
// Activities list rows written through the tools.
class ToolsFixture : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    activities_ = storage::NewAgentActivityRepository(db_);
    events_ = storage::NewDagRunEventRepository(db_);
    deps_.tenant_id = "lite-admin";
    deps_.activity_repo = activities_;
    deps_.dag_event_repo = events_;
    deps_.logger = logging::NewCaptureLogger(capture_);
  }

  // A chat turn's call context: the slot with the sink and a request
  // context that carries the conversation id.
  Context TurnCtx(const Context& request = Context::Background(), const std::string& conv = "conv-1") {
    // The id goes on the request context as well as on the call context, because toolCtxFromDeps
    // answers the slot's request context and drops the values of the call context.
    Context http = llmctx::WithAgentConversationID(request, conv);
    // The callback points at sink_, so this context must not be used once the fixture is gone.
    return fc::approval::WithApprovalSlot(llmctx::WithAgentConversationID(Context::Background(), conv), "req-1", http,
                                          sink_.Callback());
  }

  std::vector<ports::DagRunEvent> Events(const std::string& conv = "conv-1") {
    auto rows = events_->ListByConversation(Context(), conv, 0, 0);
    // A failed read is recorded without ending the test, and an empty list is returned in its
    // place.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ports::DagRunEvent>{};
  }
  std::vector<ports::AgentActivity> Activities(const std::string& conv = "conv-1") {
    auto rows = activities_->ListByConversation(Context(), conv, 0, 0);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ports::AgentActivity>{};
  }

  std::shared_ptr<logging::LogCapture> capture_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::AgentActivityRepository> activities_;
  std::shared_ptr<storage::DagRunEventRepository> events_;
  RecordingSink sink_;
  FCToolDeps deps_;
};

}  // namespace tovarin::agenttools::testing
