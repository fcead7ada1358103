#include "agent/context_keys.hpp"

#include <gtest/gtest.h>

#include "agent/spawn_guard_port.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/ports/agent_context.hpp"
#include "llm/agent/model_resolve.hpp"
#include "safety/write_boundary.hpp"

namespace tovarin::agent {
namespace {

// A value of another type cannot even be stored under a key: the key's type
// is the value's type, so the readers' type check holds at compile time.
template <class K, class V>
concept Storable = requires(const Context& c, const K& k, V v) { c.WithValue(k, v); };
static_assert(Storable<ContextKey<std::string>, std::string>);
static_assert(!Storable<ContextKey<std::string>, int>);
static_assert(!Storable<ContextKey<std::string>, std::vector<std::string>>);

TEST(ContextKeys, ReadersAreTypedAndShareTheLowerAreasKeys) {
  const Context none;
  // A key of the same name that is not the shared key object.
  const ContextKey<std::string> plainConversationKey("tovarin_conversation_id");
  struct Case {
    const char* name;
    Context ctx;
    std::string conversation;
    ApprovalMode mode;
  };
  const Case cases[] = {
      {"nothing", none, "", "ask"},
      {"a plain-text key of the same name", none.WithValue(plainConversationKey, std::string("c1")), "", "ask"},
      {"empty mode leaves the context as it was", WithApprovalMode(none, ""), "", "ask"},
      {"set", WithApprovalMode(WithConversationID(none, "c1"), "auto"), "c1", "auto"},
      {"an empty id is not stored", WithConversationID(WithConversationID(none, "c1"), ""), "c1", "ask"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationIDFromContext(c.ctx), c.conversation) << c.name;
    EXPECT_EQ(ApprovalModeFromContext(c.ctx), c.mode) << c.name;
  }

  // One key object per name: the lower areas read what this layer writes.
  Context ctx = WithConversationID(none, "conv");
  ctx = ContextWithWorkerLevel(ctx, "lite");
  ctx = WithUserModel(ctx, "my-model");
  ctx = WithWorkerSessionID(ctx, "worker:conv:lite");
  ctx = WithArtifactSourceTask(ctx, "task-1");
  ctx = WithApprovalMode(ctx, "readonly");
  ctx = ContextWithPeakTier(ctx, "peak");
  EXPECT_EQ(llmctx::ConversationIDFromContext(ctx), "conv");
  EXPECT_EQ(ctx.Text(ports::kConversationIDKey), "conv");
  EXPECT_EQ(safety::WorkerLevelFromContext(ctx), "lite");
  EXPECT_EQ(llm::agent::UserModelFromContext(ctx), "my-model");
  EXPECT_EQ(ctx.Text(ports::kWorkerSessionIDKey), "worker:conv:lite");
  EXPECT_EQ(ctx.Text(ports::kArtifactSourceTaskKey), "task-1");
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(ctx), "readonly");
  EXPECT_EQ(llm::agent::PeakTierFromContext(ctx), "peak");
  // And the other way round.
  EXPECT_EQ(ConversationIDFromContext(llmctx::WithAgentConversationID(none, "from-llm")), "from-llm");

  // Keys of this layer alone; the unwritten ones read as absent.
  ctx = WithParentWorkerTaskID(WithTaskGoal(WithTaskID(none, "t1"), "goal"), "");
  EXPECT_EQ(TaskIDFromContext(ctx), "t1");
  EXPECT_EQ(TaskGoalFromContext(ctx), "goal");
  EXPECT_EQ(ParentWorkerTaskIDFromContext(ctx), "");
  EXPECT_EQ(ModelOverrideFromContext(ctx), "");
  EXPECT_TRUE(ToolsWhitelistFromContext(ctx).empty());
  EXPECT_EQ(TaskProgressRepoFromContext(ctx), nullptr);
  EXPECT_EQ(PeakResolverFromContext(ctx), nullptr);
}

TEST(SpawnWorkerGuard, OneCallPlusOneRetryAtAnotherLevel) {
  // Each case: the calls of one turn as the spawn runner makes them, with
  // the outcome of each accepted call; the expected acceptance per call.
  enum Outcome { kOk, kFailed, kPartial };
  struct Call {
    std::string level;
    Outcome outcome = kOk;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"same level in other letters", {{"lite"}, {" LITE "}}, {true, false}},
      {"another level, once", {{"lite"}, {"pro"}}, {true, true}},
      {"a third call at any level", {{"lite"}, {"pro"}, {"expert"}}, {true, true, false}},
      {"expert and specialist are one level", {{"expert"}, {"specialist"}}, {true, false}},
      {"pro then lite", {{"pro"}, {"lite"}}, {true, true}},
      {"an empty level is lite", {{""}, {"lite"}}, {true, false}},
      {"after a partial result nothing more", {{"lite", kPartial}, {"pro"}}, {true, false}},
      {"a failed dispatch, then another level", {{"pro", kFailed}, {"lite"}}, {true, true}},
      {"a failed dispatch, then the same level", {{"pro", kFailed}, {"pro"}}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = InitSpawnWorkerGuard(Context());
    std::vector<bool> accepted;
    for (const auto& call : c.calls) {
      bool ok = true;
      if (SpawnWorkerCalled(ctx)) {
        ok = SpawnWorkerRetryAllowed(ctx, call.level);
        if (ok) MarkSpawnWorkerRetried(ctx);
      }
      accepted.push_back(ok);
      if (!ok) continue;
      MarkSpawnWorkerCalled(ctx, call.level);
      if (call.outcome == kFailed) MarkSpawnWorkerFailed(ctx, call.level);
      if (call.outcome == kPartial) MarkSpawnWorkerDelivered(ctx);
    }
    EXPECT_EQ(accepted, c.accepted);
  }

  // The record keeps the turn's history.
  Context ctx = InitSpawnWorkerGuard(Context());
  MarkSpawnWorkerFailed(ctx, "Pro");
  MarkSpawnWorkerFailed(ctx, "lite");
  auto g = SpawnWorkerGuardFromContext(ctx);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->failed);
  EXPECT_EQ(g->firstLevel, "pro");
  MarkSpawnWorkerCalled(ctx, " Expert");
  EXPECT_EQ(g->firstLevel, "pro");
  EXPECT_EQ(g->lastLevel, "specialist");
  EXPECT_FALSE(g->retried);

  // No record: nothing was called, no retry, every mark is a no-op.
  const Context bare;
  MarkSpawnWorkerCalled(bare, "lite");
  EXPECT_FALSE(SpawnWorkerCalled(bare));
  EXPECT_FALSE(SpawnWorkerRetryAllowed(bare, "pro"));
}

// The spawn runner of the main assistant over the guard of this layer: a
// worker whose synchronous run reports the given status.
class StatusWorker : public SpawnWorkerGuardPort {
 public:
  std::string status = "success";
  fc::FCToolDef ToolDef() override {
    fc::FCToolDef d;
    d.function.name = "spawn_worker";
    return d;
  }
  Result<std::optional<fc::handler::SpawnWorkerValue>> Execute(const Context&, const SortedJson&) override {
    return std::optional<fc::handler::SpawnWorkerValue>(
        fc::handler::SpawnWorkerValue{status, Json{{"status", status}}});
  }
  Status ExecuteAsync(const Context&, const SortedJson&, const std::string&) override { return Ok(); }
};

TEST(SpawnWorkerGuard, TheSpawnRunnerAppliesIt) {
  auto worker = std::make_shared<StatusWorker>();
  fc::handler::SpawnWorkerToolRunner runner(worker);
  const auto call = [&](const Context& ctx, const std::string& level) {
    return runner.Execute(ctx, "spawn_worker", SortedJson{{"task", "t"}, {"level", level}});
  };
  Context turn = InitSpawnWorkerGuard(Context());
  EXPECT_TRUE(call(turn, "lite").err.ok());
  auto again = call(turn, "lite");
  EXPECT_EQ(again.err.message(), "spawn_worker: 本轮已派发过，不可再派同一档位");
  // A partial lite result leaves no retry.
  turn = InitSpawnWorkerGuard(Context());
  worker->status = "partial";
  EXPECT_TRUE(call(turn, "lite").err.ok());
  EXPECT_FALSE(call(turn, "pro").err.ok());
  EXPECT_TRUE(SpawnWorkerGuardFromContext(turn)->delivered);
  // An error result is recorded as the turn's failure.
  turn = InitSpawnWorkerGuard(Context());
  worker->status = "error";
  (void)call(turn, "lite");
  EXPECT_TRUE(SpawnWorkerGuardFromContext(turn)->failed);
}

TEST(SpawnWorkerGuard, NormalisesLevels) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "lite"},       {"  ", "lite"},   {"LITE", "lite"},       {" pro\t", "pro"},
      {"Expert", "specialist"}, {"specialist", "specialist"}, {" Other ", "other"}, {"\u3000pro\u3000", "pro"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeGuardLevel(in), want) << in;
}

}  // namespace
}  // namespace tovarin::agent
