/*
 * Takes a plan of nodes from a caller's turn, passes it through the admission gate and runs it on
 * a task of the process group, so the caller is answered while the plan goes on. One shared
 * decomposeRun carries the state: it is filled, registered for cancelling and handed to the task,
 * and its end() later gives everything back. The task raises node limits from stored overrides,
 * blocks in the engine and then leaves by one of three ways: silent on a process stop, failed, or
 * succeeded with a summary. A finished execution is also copied and given to the workflow
 * evolution on a second task.
 */
#include "agenttools/decompose_run.hpp"

#include <atomic>
#include <utility>

#include "agent/context_keys.hpp"
#include "agenttools/dag_summary.hpp"
#include "agenttools/run_events.hpp"
#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;

// Bounds the one store read made before the engine starts. That read hangs on a background
// context, so neither the run's cancel nor the process stop would cut it short.
constexpr Duration kOverrideReadTimeout = std::chrono::seconds(30);

// The cast truncates toward zero, so 1.9 ms gives 1 and a positive duration under a millisecond
// gives 0.
int64_t millisOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Three characters of prefix and the first eight of a UUID make an id of 11 characters, such as
// td_1a2b3c4d.
std::string newDecomposeTaskID() { return "td_" + NewUUID().substr(0, 8); }

// The process's orderly stop has begun: the process group is stopping or
// its context has ended (nothing else ends it).
bool orderlyStopBegun() { return ProcessTasks().Stopped() || ProcessTasks().context().Done(); }

// Copies each node into an object of its own, so the engine's list and run->nodes are separate
// from here on. Changes meant for the engine must be made to run->nodes before this call.
workflow::NodeList toNodeList(const std::vector<workflow::DAGNode>& nodes) {
  workflow::NodeList out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(std::make_shared<workflow::DAGNode>(n));
  return out;
}

Json submittedResult(const std::string& task_id, size_t node_count) {
  return Json{{"task_id", task_id},
              {"status", "submitted"},
              {"async", true},
              {"summary", std::string(kDecomposeSubmittedSummary)},
              {"node_count", static_cast<int64_t>(node_count)}};
}

// What the background task owns for the run's whole life.
struct decomposeRun {
  FCToolDeps deps;  // the one copy the task and its event sink share
  std::shared_ptr<TaskDecomposeRef> ref;
  std::shared_ptr<workflow::DAGEngineImpl> engine;
  std::shared_ptr<workflow::NodeExecutor> node_exec;
  // The category overrides are written into these nodes in place; the summary and the observation
  // read them again after the engine has returned.
  std::vector<workflow::DAGNode> nodes;
  std::string task_id;
  std::string goal;
  std::string conv_id;
  // Stays empty when the caller's context carries no approval slot. Together with cancel_entry it
  // names the registration that end() removes.
  std::string request_id;
  TaskDecomposeRef::CancelEntry cancel_entry = 0;
  Time start_time;
  Context run_ctx;
  CancelFunc cancel_run;
  GateRelease release_gate;

  // Every way out, in this order: the cancel entry, the run context, the
  // gate place.
  void end() {
    // The entry goes first, so that a stop request arriving from now on no longer finds a run that
    // is already ending.
    if (ref) ref->UnregisterDAGCancel(request_id, cancel_entry);
    if (cancel_run) cancel_run();
    if (release_gate) release_gate();
  }
};

// Body of the background task. It blocks until the engine returns and then reports the outcome;
// each return passes through exit_guard, so no branch has to free anything itself.
void runInBackground(const std::shared_ptr<decomposeRun>& run, const Context& group_ctx) {
  // Declared before the other locals and therefore destroyed after them: the stop registration and
  // the sink are gone by the time end() runs. It holds its own shared pointer, so the run is still
  // alive in the destructor.
  struct onExit {
    std::shared_ptr<decomposeRun> run;
    ~onExit() { run->end(); }
  } exit_guard{run};
  // The orderly stop ends the run with the process group.
  DoneRegistration stop_reg = group_ctx.OnDone(run->cancel_run);

  const FCToolDeps& deps = run->deps;
  const Context& ctx = run->run_ctx;
  const workflow::DAGConfig cfg = taskDecomposeDAGConfig(static_cast<int64_t>(run->nodes.size()));
  std::weak_ptr<decomposeRun> weak = run;
  workflow::SSECallback sink = [weak](const std::string& event, const std::string& data) -> Status {
    // The run owns the engine, so a sink holding the run strongly could keep both alive if the
    // engine kept the sink. An event that comes after the run is gone is dropped and answered with
    // an empty Status.
    auto r = weak.lock();
    if (!r) return {};
    return emitDAGEngineEvent(r->deps, r->run_ctx, r->task_id, event, data);
  };
  // Must come before toNodeList copies the nodes; the engine then runs with the raised limits and
  // the later observation reports the same ones.
  applyCategoryOverrides(run->nodes, deps.category_override_store, &deps.logger);

  workflow::BridgedRun done;
  if (run->engine) {
    done = run->engine->ExecuteDAGWithBridge(ctx, toNodeList(run->nodes), cfg, run->node_exec, std::move(sink));
  } else {
    // A null engine is turned into an ordinary error, so the run still gets its failed record and
    // its brief below.
    done.error = Error::New("dag engine is nil");
  }

  // Ended by the orderly stop: nothing is recorded, as after a crash; the
  // next start marks the row "interrupted" with its brief.
  if (orderlyStopBegun()) {
    // This test stands ahead of the error branch because the stop cancels the run's context, and
    // the resulting error would otherwise be recorded as "failed". It also covers a run that
    // finished just as the stop began.
    deps.logger.Info("R2-DEF-K-04: 异步 DAG 随进程停止中断（不回写终态，重启后标记 interrupted）",
                     {F("task_id", run->task_id), F("conv_id", run->conv_id)});
    return;
  }
  // After this line either an error is set or an execution is present, which is what makes the
  // dereference further down valid.
  if (!done.error && !done.execution) done.error = Error::New("dag execution missing");
  if (done.error) {
    const std::string err = done.error->message();
    deps.logger.Warn("R2-DEF-K-04: 异步 DAG 执行失败（终态回写 failed）",
                     {F("task_id", run->task_id), F("conv_id", run->conv_id), F("err", err)});
    // A failed run gets its final record and a brief, but no "done" frame, no activity and no
    // observation. A cancel through the stop-turn hook ends up here as well.
    finishAsyncDAG(deps, run->ref, run->task_id, run->conv_id, "failed", "", err);
    injectDagBrief(deps, ctx, run->task_id, run->goal, Json::array(), "编排链执行失败：" + err, "failed", true);
    return;
  }

  const workflow::DAGExecution& exec = *done.execution;
  // Runs while exec is still at hand and copies what it needs before returning, so its task does
  // not depend on this function's locals.
  observeTaskDecomposeEvolution(deps, ctx, run->engine, &exec, run->nodes, run->goal);
  const dagSummary summary = summarizeDAGExecution(exec, run->nodes);
  emitDAGStep(deps, ctx, "completed", SortedJson{{"task_id", run->task_id}, {"status", "done"}});
  recordDecomposeActivity(deps, ctx, run->task_id, run->goal, summary.succeeded, summary.failed, summary.summary, "",
                          run->start_time);
  injectDagBrief(deps, ctx, run->task_id, run->goal, summary.results, summary.summary, summary.chainStatus, true);
  const std::string result_json = composeDagResultJSON(summary);
  // The final status is "succeeded" once the engine has returned an execution, even if nodes
  // failed. How the nodes fared is told by the chain status and by the result JSON. This record
  // comes last, so whoever waits for it finds the activity and the brief already handled.
  finishAsyncDAG(deps, run->ref, run->task_id, run->conv_id, "succeeded", result_json, "");
}

}  // namespace

// The flag is shared by all copies of the returned function, so copies together free one place.
// The exchange returns the old value, so just the first caller sees false, even with two threads.
// The gate is held by reference and must outlive every copy.
GateRelease dagGateRelease(tools::CountGate& gate) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [&gate, released] {
    if (!released->exchange(true)) gate.Release();
  };
}

Duration taskDecomposeBudget(int64_t node_count) {
  // Zero and negative counts are budgeted as a single node, which gives one wave.
  if (node_count <= 0) node_count = 1;
  // Division rounded up, written without adding to node_count so that the largest int64_t cannot
  // overflow. Six nodes give 6 / 5 = 1 plus 1 for the remainder, so 2 waves and 2 * 2 * 20 = 80
  // minutes.
  const int64_t waves = node_count / dagChainNodesPerWave + (node_count % dagChainNodesPerWave != 0 ? 1 : 0);
  if (waves > dagChainMaxWaves) return dagChainBudgetCeiling;
  // At most 2^20 waves of 40 minutes: far inside the 64-bit range.
  const Duration budget = dagChainWaveBudget * (waves * dagChainBudgetRedundancy);
  if (budget < dagChainBudgetFloor) return dagChainBudgetFloor;
  // Six waves (26 to 30 nodes) come to exactly 240 minutes, the ceiling; seven would be 280 and
  // are cut to it.
  if (budget > dagChainBudgetCeiling) return dagChainBudgetCeiling;
  return budget;
}

workflow::DAGConfig taskDecomposeDAGConfig(int64_t node_count) {
  workflow::DAGConfig c;
  // Equal to dagChainNodesPerWave, on which the budget's wave count rests. Changing one without
  // the other makes the budget assume a different parallelism from the one the engine is given.
  c.max_parallel = 5;
  c.fail_fast = false;
  c.default_timeout = std::chrono::minutes(10);
  c.retry_attempts = 1;
  c.progress_channel_size = 100;
  c.enable_checkpoint = true;
  c.strict_validation = true;
  c.execution_timeout = taskDecomposeBudget(node_count);
  c.skip_replanning = true;
  return c;
}

// The "running" frame goes out before the gate is asked, so a refused run has been announced too
// and needs the "failed" frame under the same task_id to close it.
Result<Json> RunOrchestrationAsync(const Context& ctx, const FCToolDeps& deps,
                                   std::shared_ptr<workflow::DAGEngineImpl> engine,
                                   std::shared_ptr<workflow::NodeExecutor> node_exec,
                                   const std::vector<workflow::DAGNode>& nodes, const std::string& goal,
                                   Time start_time) {
  const std::string task_id = newDecomposeTaskID();
  SortedJson steps = SortedJson::array();
  for (const auto& n : nodes) steps.push_back(SortedJson{{"id", n.id}, {"title", n.name}, {"status", "pending"}});
  emitDAGStep(deps, ctx, "running",
              SortedJson{{"steps", std::move(steps)},
                         {"task_id", task_id},
                         {"status", "running"},
                         {"goal", goal},
                         {"total", static_cast<int64_t>(nodes.size())}});

  tools::CountGate& gate = tools::defaultDagGate();
  if (!gate.TryAcquire()) {
    emitDAGStep(deps, ctx, "failed", SortedJson{{"task_id", task_id}, {"error", "并发上限"}});
    return Fail(Errorf("当前已有 {} 个拆解任务在执行，请稍后再试（并发上限 {}）", gate.Capacity(), gate.Capacity()));
  }
  // From here the place belongs to the release function; the callee must call it on every way out,
  // including its own refusal.
  return executeTaskDecomposeAsync(deps, ctx, std::move(engine), std::move(node_exec), nodes, task_id, goal,
                                   start_time, dagGateRelease(gate));
}

// Builds the run's state and starts its task. The order matters: the cancel entry and the
// submitted record both exist before the task can run.
Result<Json> executeTaskDecomposeAsync(const FCToolDeps& deps, const Context& ctx,
                                       std::shared_ptr<workflow::DAGEngineImpl> engine,
                                       std::shared_ptr<workflow::NodeExecutor> node_exec,
                                       std::vector<workflow::DAGNode> nodes, const std::string& task_id,
                                       const std::string& goal, Time start_time, GateRelease release_gate) {
  auto run = std::make_shared<decomposeRun>();
  run->deps = deps;
  run->ref = deps.task_decompose_ref;
  if (!run->ref) {
    // The run is not yet set up and end() will not be called for it, so the place is given back by
    // hand.
    if (release_gate) release_gate();
    return Fail("task decompose ref is nil");
  }
  run->engine = std::move(engine);
  run->node_exec = std::move(node_exec);
  // Read before the move below, which leaves nodes without its contents; the answer at the end
  // needs the count.
  const size_t node_count = nodes.size();
  run->nodes = std::move(nodes);
  run->task_id = task_id;
  run->goal = goal;
  run->start_time = start_time;
  run->release_gate = std::move(release_gate);

  // The caller's values without its cancellation or deadline: the run
  // outlives the worker or turn that started it.
  auto [run_ctx, cancel_run] = WithCancel(ctx.WithoutCancel());
  // A task id already in the caller's context is kept, and the new one is set only where there is
  // none. It has to happen before run_ctx is stored, since the run keeps its own copy of the
  // handle.
  if (llmctx::TaskIDFromCtx(run_ctx).empty()) run_ctx = llmctx::WithTaskAttribution(run_ctx, task_id, "", "");
  run->run_ctx = run_ctx;
  run->cancel_run = cancel_run;

  if (auto slot = fc::approval::ApprovalSlotFromContext(ctx)) run->request_id = slot->request_id;
  // Registered before the task starts. Done afterwards, a quick run could unregister first and
  // leave its entry behind, and the task could read cancel_entry while it is being written.
  run->cancel_entry = run->ref->RegisterDAGCancel(run->request_id, cancel_run);
  run->conv_id = dagEventConvID(deps, ctx);
  if (auto sink = run->ref->GetDAGTaskSink()) {
    // Recorded on the caller's thread ahead of Go, so the submitted record cannot come after the
    // finished one.
    sink->RecordDAGSubmitted(task_id, run->conv_id, agent::ParentWorkerTaskIDFromContext(ctx));
  }

  Status started =
      ProcessTasks().Go("dag.decompose." + task_id, [run](const Context& group_ctx) { runInBackground(run, group_ctx); });
  if (!started) {
    // Only while the process stops: the row stays "running" and the next
    // start marks it "interrupted", as for a run the stop ended.
    deps.logger.Warn("R2-DEF-K-04: 异步 DAG 后台任务未能启动",
                     {F("task_id", task_id), F("conv_id", run->conv_id), F("err", started.error())});
    // The task body never ran, so its guard does not exist; this call removes the cancel entry,
    // cancels the context and frees the gate place in its stead.
    run->end();
  }
  return submittedResult(task_id, node_count);
}

// The sink is fetched at the moment of finishing, not remembered from the submission. Without a
// holder or a sink the end of the run goes unrecorded and nothing fails.
void finishAsyncDAG(const FCToolDeps& /*deps*/, const std::shared_ptr<TaskDecomposeRef>& ref,
                    const std::string& task_id, const std::string& conv_id, const std::string& status,
                    const std::string& result_json, const std::string& err_msg) {
  if (!ref) return;
  if (auto sink = ref->GetDAGTaskSink()) sink->RecordDAGFinished(task_id, conv_id, status, result_json, err_msg);
}

// ---- workflow-evolution hooks ----------------------------------------------------------

void applyCategoryOverrides(std::vector<workflow::DAGNode>& nodes,
                            const std::shared_ptr<storage::evolution::CategoryOverrideStore>& store,
                            const logging::Logger* logger) {
  if (!store || nodes.empty()) return;
  Result<std::map<std::string, storage::evolution::CategoryOverride>> overrides = [&] {
    // The timed context lives only inside this lambda, so its timer is released before the nodes
    // are touched.
    auto [rctx, cancel] = WithTimeout(Context::Background(), kOverrideReadTimeout);
    CancelGuard release(cancel);
    return store->GetCategoryOverrides(rctx);
  }();
  // A failed read is treated like an empty one: the plan runs with its own limits.
  if (!overrides || overrides->empty()) return;
  for (auto& node : nodes) {
    auto it = overrides->find(node.category);
    if (it == overrides->end()) continue;
    const storage::evolution::CategoryOverride& o = it->second;
    if (o.timeout_ms > 0) {
      const int64_t node_ms = millisOf(node.timeout);
      // A node without a time-out of its own takes the override. Otherwise the larger value wins:
      // with 900000 ms stored, 10 minutes becomes 15, while 20 minutes stays and is logged. Equal
      // values pass without a log line.
      if (node.timeout <= Duration::zero() || node_ms < o.timeout_ms) {
        node.timeout = std::chrono::milliseconds(o.timeout_ms);
        if (logger) {
          logger->Info("TP-WF-EVO: 消费端应用类别覆盖(超时)",
                       {F("category", node.category), F("from_ms", node_ms), F("to_ms", o.timeout_ms)});
        }
      } else if (node_ms > o.timeout_ms && logger) {
        logger->Warn("TP-WF-EVO: 消费端忽略调窄的超时覆盖（只允许上调）",
                     {F("category", node.category), F("node_timeout_ms", node_ms), F("override_ms", o.timeout_ms),
                      F("source_version", o.source_version)});
      }
    }
    // Decided apart from the time-out, so one override can raise the retries of a node whose
    // time-out it leaves alone.
    if (o.retry_count > 0) {
      if (node.retry_count < o.retry_count) {
        const int64_t from = node.retry_count;
        node.retry_count = o.retry_count;
        if (logger) {
          logger->Info("TP-WF-EVO: 消费端应用类别覆盖(重试)",
                       {F("category", node.category), F("from", from), F("to", o.retry_count)});
        }
      } else if (node.retry_count > o.retry_count && logger) {
        logger->Warn("TP-WF-EVO: 消费端忽略调低的重试覆盖（只允许上调）",
                     {F("category", node.category), F("node_retry", node.retry_count),
                      F("override_retry", o.retry_count)});
      }
    }
  }
}

// Turns an execution into plain values that share nothing with it. The trace counts and the result
// list judge statuses differently, so their numbers need not agree.
evolutionObservation buildEvolutionObservation(const Context& ctx, const workflow::DAGExecution& exec,
                                               const std::vector<workflow::DAGNode>& nodes) {
  evolutionObservation o;
  o.trace.execution_id = exec.id;
  o.trace.blueprint_name = "conv:" + llmctx::ConversationIDFromContext(ctx);
  o.trace.version = "current";
  o.trace.num_nodes = static_cast<int64_t>(nodes.size());
  for (const auto& [id, r] : exec.node_results) {
    if (r.status == workflow::kNodeStatusSuccess) {
      ++o.trace.num_success;
    } else if (r.status == workflow::kNodeStatusFailed || r.status == workflow::kNodeStatusTimeout ||
               r.status == workflow::kNodeStatusCancelled) {
      // A status outside these groups counts on neither side. With SUCCESS, SKIPPED and
      // PARTIAL_FAILED the trace reads 1 success and 0 failures for 3 nodes.
      ++o.trace.num_failed;
    }
  }
  if (exec.completed_at && !exec.started_at.IsZero()) {
    // Needs both ends of the run; without them the duration keeps its initial value.
    o.trace.total_duration_ms = millisOf(exec.completed_at->Sub(exec.started_at));
  }
  for (const auto& n : nodes) {
    storage::evolution::EvoNodeSpec spec;
    spec.id = n.id;
    spec.name = n.name;
    spec.category = n.category;
    // The specification carries the value in force: a node without a time-out is listed with the
    // run's default, 10 minutes or 600000 ms under this configuration. Retries follow the same
    // rule.
    spec.timeout_ms = millisOf(n.timeout > Duration::zero() ? n.timeout : exec.config.default_timeout);
    spec.retry_count = n.retry_count > 0 ? n.retry_count : exec.config.retry_attempts;
    o.specs.push_back(std::move(spec));
  }
  for (const auto& [id, r] : exec.node_results) {
    evolution::EvoNodeResult res;
    res.node_id = id;
    // Two outcomes only: whatever is not a success is handed over as failed, a skipped node
    // included.
    res.status = std::string(r.status == workflow::kNodeStatusSuccess ? evolution::kEvoNodeSuccess
                                                                      : evolution::kEvoNodeFailed);
    res.duration_ms = r.duration_ms;
    o.results.push_back(std::move(res));
  }
  return o;
}

void observeTaskDecomposeEvolution(const FCToolDeps& deps, const Context& ctx,
                                   const std::shared_ptr<workflow::DAGEngineImpl>& engine,
                                   const workflow::DAGExecution* exec, const std::vector<workflow::DAGNode>& nodes,
                                   const std::string& /*goal*/) {
  // Each of these is needed for the observation; if one is missing it is skipped with a log line
  // telling which, and the run's outcome is unaffected.
  if (!deps.workflow_evolution || !deps.trace_store || !deps.version_store || exec == nullptr || nodes.empty()) {
    deps.logger.Info("TP-WF-EVO-DEBUG: observe 跳过",
                     {F("evo_nil", deps.workflow_evolution == nullptr), F("trace_nil", deps.trace_store == nullptr),
                      F("ver_nil", deps.version_store == nullptr), F("exec_nil", exec == nullptr),
                      F("nodes", static_cast<int64_t>(nodes.size()))});
    return;
  }
  deps.logger.Info("TP-WF-EVO-DEBUG: observe 入口",
                   {F("nodes", static_cast<int64_t>(nodes.size())), F("dag_engine_nil", engine == nullptr),
                    F("override_store_nil", deps.category_override_store == nullptr)});
  // Copied into shared storage now, because the task may still be running when the caller's
  // execution and nodes are gone.
  auto observed = std::make_shared<evolutionObservation>(buildEvolutionObservation(ctx, *exec, nodes));
  std::shared_ptr<evolution::EvoStatsProvider> stats;
  if (engine) {
    // The provider stays null without an engine or without its statistics manager, and is passed
    // on like that.
    if (auto mgr = engine->GetExecutionStats()) stats = std::make_shared<dagStatsAdapter>(std::move(mgr));
  }
  // The process group's context: the orderly stop ends the observation
  // before the database closes.
  Status st = ProcessTasks().Go(
      "dag.evolution_observe." + exec->id,
      [evo = deps.workflow_evolution, traces = deps.trace_store, versions = deps.version_store, observed,
       stats](const Context& group_ctx) {
        evolution::ObserveAndEvolve(group_ctx, evo, traces, versions, &observed->trace, observed->specs,
                                    observed->results, stats, logging::Logger());
      });
  // A task that cannot start costs the observation alone; the caller goes on to report its run.
  if (!st) deps.logger.Warn("TP-WF-EVO: observe 任务未能启动", {F("execution_id", exec->id), F("err", st.error())});
}

// Without a manager the adapter answers 0 here and false in HasHistory, so it can be asked without
// a check beforehand.
int64_t dagStatsAdapter::EstimateP90(const std::string& category) {
  return mgr_ ? mgr_->EstimateNodeDuration(category) : 0;
}

bool dagStatsAdapter::HasHistory(const std::string& category) { return mgr_ && mgr_->HasHistory(category); }

}  // namespace tovarin::agenttools
