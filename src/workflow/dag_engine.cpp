/*
 * Runs graphs of dependent nodes wave by wave and keeps each run's record in memory. An entry
 * method builds the record, registers it in executions_ and active_, and calls runDAG, which marks
 * ready nodes RUNNING, lets a few workers pass them to runNodeTask, waits for the wave and looks
 * again until the run ends. mu_ guards the records, both maps and the collaborators. Since emit,
 * computeProgress, finalizeExecution and saveCheckpointSafely lock mu_ themselves, it must be
 * released before they are called. Cancel, Pause and SubmitApproval only change shared state,
 * which the loop or a waiting node picks up later.
 */
#include "workflow/dag_engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/start_safe.hpp"
#include "common/text.hpp"

namespace tovarin::workflow {

using logging::F;

namespace {

// The run loop and the approval wait find out about Pause, Resume and SubmitApproval by looking at
// the record again, so these intervals bound how late a change is noticed while they sleep.
constexpr auto kPausedPoll = std::chrono::milliseconds(50);
constexpr auto kRunningPoll = std::chrono::milliseconds(5);
constexpr auto kApprovalPoll = std::chrono::milliseconds(50);
constexpr auto kDefaultApprovalTimeout = std::chrono::minutes(5);
// Ceiling for the growing pause between attempts of one node; the fifth pause would otherwise be
// 12.5 seconds.
constexpr auto kMaxRetryPause = std::chrono::seconds(10);

// duration_cast drops the fraction, so 1.9 ms is recorded as 1 and a node faster than a
// millisecond as 0.
int64_t WholeMillis(const Time& from, const Time& to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)).count();
}

// TIMEOUT belongs here, unlike in CountsAsFinished: a dependency that timed out will not change
// any more, so the nodes waiting for it can be given up.
bool IsTerminalNodeStatus(const std::string& s) {
  return s == kNodeStatusSuccess || s == kNodeStatusFailed || s == kNodeStatusSkipped || s == kNodeStatusTimeout ||
         s == kNodeStatusCancelled || s == kNodeStatusPartialFailed;
}

// Statuses that count as finished for the progress figure (TIMEOUT does not).
bool CountsAsFinished(const std::string& s) {
  return s == kNodeStatusSuccess || s == kNodeStatusFailed || s == kNodeStatusSkipped || s == kNodeStatusCancelled ||
         s == kNodeStatusPartialFailed;
}

// A node without an entry yields the empty string, which equals none of the statuses, so such a
// node is neither picked as pending nor counted as finished. The caller holds mu_ when the run is
// shared.
std::string StatusOf(const DAGExecution& e, const std::string& node_id) {
  auto it = e.node_statuses.find(node_id);
  return it == e.node_statuses.end() ? std::string() : it->second;
}

// The pointer leads into e.nodes itself, so writes through it change the run's record. Use it only
// while mu_ is held.
DAGNode* FindNode(DAGExecution& e, const std::string& id) {
  for (auto& n : e.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::map<std::string, Json> TitleMeta(const std::string& name) { return {{"title", name}, {"name", name}}; }

// The title and name stay beside the output, so node events that carry an output can be labelled
// in the same way as the start event.
std::map<std::string, Json> OutputMeta(const std::string& name, Json output) {
  auto m = TitleMeta(name);
  m["output"] = std::move(output);
  return m;
}

// The writer and the reader of the sink must use the same key, so both get it from this function,
// which creates it once on first use.
const ContextKey<std::shared_ptr<const toolEventSink>>& ToolEventKey() {
  static const ContextKey<std::shared_ptr<const toolEventSink>> key("dagToolEventCtxKey");
  return key;
}

}  // namespace

// The run's one-shot stop: fired by Cancel. Its context also ends with the
// run's context and with the task group's, so every wait of the loop wakes.
struct DAGEngineImpl::StopSignal {
  // The loop sleeps on this context and not on the run's, so that Cancel also cuts a pause or a
  // poll short.
  Context ctx;
  CancelFunc fire;
  // Set by Cancel alone. The context ends for other reasons too, such as the run's time limit, so
  // the loop needs this flag to tell a cancelled run from one whose call context ended.
  std::atomic<bool> fired{false};
  DoneRegistration group_reg;
};

// What the node tasks of one run share.
struct DAGEngineImpl::RunState {
  // Used for capability lookups and checkpoint saves, whereas attempts, retry pauses and approval
  // waits run under node_ctx.
  Context ctx;       // the run's call context
  Context node_ctx;  // the run's context, also ended by the orderly stop
  // Shared with the readers of executions_, so everything in it that changes during the run is
  // read and written under mu_.
  std::shared_ptr<DAGExecution> exec;
  std::shared_ptr<NodeExecutor> executor;
  // Null for a run started by Execute; emit then reports to the tracker only.
  ProgressQueue queue;
  // Copied once when the loop starts, so node tasks can read it without mu_.
  DAGConfig config;
};

// One wave's nodes, taken in order by its workers.
struct DAGEngineImpl::WaveNodes {
  std::mutex mu;
  std::vector<ReadyNode> ready;  // not resized once the workers start
  // Index of the next node to hand out, guarded by mu. Once it equals ready.size() the workers
  // leave.
  size_t next = 0;
};

// One wave: its tasks still running and its failure flag.
struct DAGEngineImpl::Wave {
  std::mutex mu;
  std::condition_variable cv;
  // Counts workers, not nodes, and includes the loop's own thread. The wave is over when it
  // reaches 0.
  int64_t running = 0;
  bool failed = false;

  void SetFailed() {
    std::lock_guard lk(mu);
    failed = true;
  }
};

// Starting values for an engine's stored configuration. The 30 seconds limit a single attempt of a
// node, the 30 minutes a whole run. Zero retry attempts still means one call, because runNodeTask
// raises the number to at least 1.
DAGConfig DefaultDAGConfig() {
  DAGConfig c;
  c.max_parallel = 5;
  c.fail_fast = true;
  c.default_timeout = std::chrono::seconds(30);
  c.retry_attempts = 0;
  c.progress_channel_size = kDefaultProgressChannelSize;
  c.enable_checkpoint = false;
  c.strict_validation = true;
  c.execution_timeout = std::chrono::minutes(30);
  c.skip_replanning = false;
  return c;
}

// ---- tool events --------------------------------------------------------------------------

Context withToolEventEmitter(const Context& ctx, dagToolEventEmitter emitter, const std::string& execution_id) {
  // The sink travels in the context, so code deep inside an executor can report tool calls without
  // knowing the engine. runNodeTask attaches a sink to each attempt's context.
  auto sink = std::make_shared<const toolEventSink>(toolEventSink{std::move(emitter), execution_id});
  return ctx.WithValue(ToolEventKey(), std::shared_ptr<const toolEventSink>(sink));
}

// Null when the context carries no sink, for instance outside a node attempt.
std::shared_ptr<const toolEventSink> toolEventSinkFromContext(const Context& ctx) {
  const auto* p = ctx.Value(ToolEventKey());
  return p ? *p : nullptr;
}

void emitNodeToolEvent(const Context& ctx, const std::string& node_id, bool start, const std::string& tool,
                       const std::string& args_head, const std::string& result_head, const std::string& error_text,
                       bool success) {
  // A context without a sink, or a sink without a function, makes the call do nothing, so
  // executors can report tool calls unconditionally.
  auto sink = toolEventSinkFromContext(ctx);
  if (!sink || !sink->em) return;
  sink->em(node_id, start, tool, args_head, result_head, error_text, success);
}

// The limit counts bytes and the marker comes on top: a 600-byte text with limit 512 becomes its
// first 512 bytes plus the marker, while a text of exactly 512 bytes is returned unchanged.
std::string truncateMetaStr(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "...(截断)";
}

void DAGEngineImpl::emitNodeToolEventImpl(const std::shared_ptr<DAGExecution>& execution, const std::string& node_id,
                                          bool start, const std::string& tool, const std::string& args_head,
                                          const std::string& result_head, const std::string& error_text,
                                          bool success) {
  // The emitter built in runNodeTask leads here from inside an executor call. mu_ must be free,
  // because both the progress figure and emit lock it.
  if (!execution) return;
  std::map<std::string, Json> meta{{"tool", tool}, {"success", success}};
  std::string type;
  std::string message;
  if (start) {
    type = std::string(kEventNodeToolStart);
    message = "node tool start: " + tool;
    meta["args_head"] = truncateMetaStr(args_head, 512);
  } else {
    type = std::string(kEventNodeToolDone);
    message = "node tool done: " + tool;
    // The error key appears only when there is an error text, so its presence already tells a
    // reader that the call went wrong.
    if (!error_text.empty()) meta["error"] = error_text;
    meta["result_head"] = truncateMetaStr(result_head, 512);
  }
  // Tool events go to the tracker only, never to the run's own queue.
  emit(nullptr, type, execution->id, node_id, 0, std::move(message), computeProgress(*execution), std::move(meta));
}

// ---- construction, collaborators ---------------------------------------------------------

DAGEngineImpl::DAGEngineImpl(DAGConfig config, std::shared_ptr<Clock> clock, TaskGroup* tasks, logging::Logger log)
    : config_(std::move(config)), clock_(std::move(clock)), tasks_(tasks), log_(std::move(log)) {
  // A missing clock is replaced here, so the rest of the engine uses clock_ without testing it.
  if (!clock_) clock_ = SystemClock();
}

std::shared_ptr<DAGEngineImpl> NewDAGEngine(logging::Logger log) {
  return std::make_shared<DAGEngineImpl>(DefaultDAGConfig(), SystemClock(), &ProcessTasks(), std::move(log));
}

std::shared_ptr<DAGEngineImpl> ProvideLiteDAGEngine(logging::Logger log) { return NewDAGEngine(std::move(log)); }

// Lets the caller choose the clock and the task group. With a null group the loop's thread runs
// every wave alone and ExecuteStream reports an error.
std::shared_ptr<DAGEngineImpl> NewDAGEngineWith(std::shared_ptr<Clock> clock, TaskGroup* tasks, logging::Logger log) {
  return std::make_shared<DAGEngineImpl>(DefaultDAGConfig(), std::move(clock), tasks, std::move(log));
}

void DAGEngineImpl::SetCheckpointManager(std::shared_ptr<CheckpointManager> mgr) {
  std::unique_lock lk(mu_);
  // This turns the flag on in the engine's stored configuration. What saveCheckpointSafely tests
  // is the flag in the run's own configuration, so a run started with a separate DAGConfig must
  // have it set there as well.
  if (mgr) config_.enable_checkpoint = true;
  checkpointMgr_ = std::move(mgr);
}
void DAGEngineImpl::SetExecutionStats(std::shared_ptr<ExecutionStatsManager> stats) {
  std::unique_lock lk(mu_);
  stats_ = std::move(stats);
}
void DAGEngineImpl::SetCompletionDetector(std::shared_ptr<CompletionDetector> detector) {
  std::unique_lock lk(mu_);
  completionDetector_ = std::move(detector);
}
void DAGEngineImpl::SetCapabilityResolver(std::shared_ptr<storage::agent::ExpertAgentTemplateStore> resolver) {
  std::unique_lock lk(mu_);
  capabilityResolver_ = std::move(resolver);
}
void DAGEngineImpl::SetProgressTracker(std::shared_ptr<ProgressTracker> tracker) {
  // emit fetches the tracker anew for each event, so a replacement also takes effect for runs
  // already under way.
  std::unique_lock lk(mu_);
  progressTracker_ = std::move(tracker);
}
std::shared_ptr<CheckpointManager> DAGEngineImpl::GetCheckpointManager() const {
  // The shared pointer is copied under the lock, so the caller's manager stays alive even if
  // another one is set right afterwards.
  std::shared_lock lk(mu_);
  return checkpointMgr_;
}
std::shared_ptr<ExecutionStatsManager> DAGEngineImpl::GetExecutionStats() const {
  std::shared_lock lk(mu_);
  return stats_;
}
std::shared_ptr<CompletionDetector> DAGEngineImpl::GetCompletionDetector() const {
  std::shared_lock lk(mu_);
  return completionDetector_;
}
std::shared_ptr<ProgressTracker> DAGEngineImpl::GetProgressTracker() const {
  std::shared_lock lk(mu_);
  return progressTracker_;
}

// ---- starting runs -----------------------------------------------------------------------

namespace {

// The run's call context: the caller's, limited to the run's time limit
// when it has one.
std::pair<Context, CancelFunc> runContext(const Context& ctx, const DAGConfig& config,
                                          const std::shared_ptr<Clock>& clock) {
  // The limit runs on the engine's clock, the same one the sleeps and time stamps use.
  if (config.execution_timeout > Duration::zero()) return WithClockTimeout(ctx, clock, config.execution_timeout);
  // A function that does nothing stands in for the release, so callers can hand it to a
  // CancelGuard whether or not there is a limit.
  return {ctx, [] {}};
}

std::shared_ptr<DAGEngineImpl::StopSignal> NewStopSignal(const Context& run_ctx, TaskGroup* tasks) {
  auto s = std::make_shared<DAGEngineImpl::StopSignal>();
  auto [c, cancel] = WithCancel(run_ctx);
  s->ctx = c;
  s->fire = cancel;
  // When the task group stops, the context ends but fired stays false. The loop then recognises
  // the stop through orderlyStop and not as a cancellation.
  if (tasks != nullptr) s->group_reg = tasks->context().OnDone(cancel);
  return s;
}

}  // namespace

Result<DAGExecution> DAGEngineImpl::Execute(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                            std::shared_ptr<NodeExecutor> executor) {
  if (!executor) return Fail("nodeExecutor is nil");
  // With strict_validation off, a structural fault is not caught here. A cycle such as a needing b
  // and b needing a then reaches the loop, where neither node becomes ready or can be skipped, and
  // the run ends FAILED as a deadlock.
  if (config.strict_validation) TOVARIN_TRY(workflow::ValidateDAG(ctx, nodes));
  auto [run_ctx, release_limit] = runContext(ctx, config, clock_);
  // Releases the time limit on every way out, including the early return when buildExecution
  // refuses the list.
  CancelGuard release(release_limit);
  TOVARIN_ASSIGN_OR_RETURN(DAGExecution built, buildExecution(nodes, config));
  auto exec = std::make_shared<DAGExecution>(std::move(built));
  exec->started_at = clock_->Now();
  auto stop = NewStopSignal(run_ctx, tasks_);
  CancelGuard release_stop(stop->fire);
  {
    // Registered before the loop starts, so Cancel, Pause and SubmitApproval find the run from its
    // first node on.
    std::unique_lock lk(mu_);
    executions_[exec->id] = exec;
    active_[exec->id] = stop;
  }
  // Blocks on the caller's thread until the run has ended. The null queue means that events go to
  // the tracker only.
  runDAG(run_ctx, exec, executor, stop, nullptr);
  {
    std::unique_lock lk(mu_);
    // Only the stop signal is dropped. The record stays in executions_, so GetExecution and
    // ListExecutions still answer for a finished run.
    active_.erase(exec->id);
  }
  // A run that failed is still returned as a value: the error side of the result is for runs that
  // could not start, and the outcome is in the status. cloneExecution locks mu_ itself, hence the
  // block above that has already released it.
  return *cloneExecution(mu_, exec.get());
}

Result<StreamStart> DAGEngineImpl::ExecuteStream(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                                 std::shared_ptr<NodeExecutor> executor) {
  if (!executor) return Fail("nodeExecutor is nil");
  if (config.strict_validation) TOVARIN_TRY(workflow::ValidateDAG(ctx, nodes));
  TOVARIN_ASSIGN_OR_RETURN(DAGExecution built, buildExecution(nodes, config));
  auto exec = std::make_shared<DAGExecution>(std::move(built));
  exec->started_at = clock_->Now();
  auto stop = NewStopSignal(ctx, tasks_);
  {
    std::unique_lock lk(mu_);
    executions_[exec->id] = exec;
    active_[exec->id] = stop;
  }
  // A size of zero or less means the default size, since the cast to size_t would turn a negative
  // number into a huge one.
  const int64_t cap = config.progress_channel_size > 0 ? config.progress_channel_size : kDefaultProgressChannelSize;
  ProgressQueue queue = MakeChannel<ProgressEventPtr>(static_cast<size_t>(cap));
  // Taken before the task is started, so the caller gets the state in which no node has run yet.
  StreamStart out{queue, *cloneExecution(mu_, exec.get())};

  auto self = shared_from_this();
  const std::string id = exec->id;
  // The body outlives this call, so it captures everything by value; self and exec keep the engine
  // and the record alive until the run ends.
  auto body = [self, ctx, exec, executor, stop, queue, id](const Context&) {
    auto on_panic = [self, exec, queue, id](const std::string&, const std::string& failure, const std::string&) {
      const std::string text = "dag panicked: " + failure;
      {
        std::unique_lock lk(self->mu_);
        // The exception may come after the run was finalized, for example from the last event. A
        // status other than RUNNING is therefore left as it is.
        if (exec->status == kExecutionStatusRunning) {
          exec->status = std::string(kExecutionStatusFailed);
          exec->error_message = text;
          exec->completed_at = self->clock_->Now();
        }
        self->active_.erase(id);
      }
      // The tracker may be what failed: the queue still hears of the end.
      try {
        // emit calls the tracker before the queue, so if the tracker throws, the queue has
        // received nothing yet and the handler below can send the event without doubling it.
        self->emit(queue, kEventFailed, id, "", 0, text, 1.0);
      } catch (...) {
        auto ev = std::make_shared<ProgressEvent>();
        ev->type = std::string(kEventFailed);
        ev->execution_id = id;
        ev->message = text;
        ev->progress = 1.0;
        ev->timestamp = self->clock_->Now();
        (void)queue->TrySend(ev);
      }
      // Whoever reads the queue waits for it to be closed, so it is closed on the failure path as
      // well as on the normal one.
      queue->Close();
    };
    Recover("dag.execute_stream", on_panic, [&] {
      self->runDAG(ctx, exec, executor, stop, queue);
      {
        std::unique_lock lk(self->mu_);
        self->active_.erase(id);
      }
      queue->Close();
    });
    // Reached after a normal end and after a panic, and releases the stop context in both cases.
    stop->fire();
  };
  if (tasks_ == nullptr) return Fail("dag engine has no task group");
  // When the group takes no more tasks, nobody will run the body, so its cleanup is done here: the
  // stop signal is dropped and fired, and the queue closed.
  if (Status st = tasks_->Go("dag.execute_stream", body); !st) {
    {
      std::unique_lock lk(mu_);
      active_.erase(id);
    }
    stop->fire();
    queue->Close();
    return Fail(st.error());
  }
  return out;
}

// ---- the bridged run ---------------------------------------------------------------------

BridgedRun DAGEngineImpl::ExecuteDAGWithBridge(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                               std::shared_ptr<NodeExecutor> executor, SSECallback onSSE) {
  // Without a callback there is nobody to stream to, so the run goes through Execute and needs
  // neither bridge nor adapter.
  if (!onSSE) {
    auto plain = Execute(ctx, nodes, config, std::move(executor));
    if (!plain) return BridgedRun{std::nullopt, plain.error()};
    return BridgedRun{std::move(*plain), std::nullopt};
  }
  if (!executor) return BridgedRun{std::nullopt, Error::New("nodeExecutor is nil")};
  if (config.strict_validation) {
    if (Status st = workflow::ValidateDAG(ctx, nodes); !st) return BridgedRun{std::nullopt, st.error()};
  }

  auto [run_ctx, release_limit] = runContext(ctx, config, clock_);
  CancelGuard release_run(release_limit);

  auto built = buildExecution(nodes, config);
  if (!built) return BridgedRun{std::nullopt, built.error()};
  auto exec = std::make_shared<DAGExecution>(std::move(*built));
  exec->started_at = clock_->Now();
  auto stop = NewStopSignal(run_ctx, tasks_);
  CancelGuard release_stop(stop->fire);
  {
    std::unique_lock lk(mu_);
    executions_[exec->id] = exec;
    active_[exec->id] = stop;
  }

  auto bridge = NewStreamBridge(std::move(onSSE), log_, tasks_);
  auto [bridge_ctx, end_bridge] = WithCancel(run_ctx);
  CancelGuard release_bridge(end_bridge);
  // The bridge's context derives from the run's, so it also ends when the run's time limit
  // expires.
  bridge->Start(bridge_ctx);
  // The nodes of this run send their events to this run's bridge alone.
  const Context nodes_ctx = WithStreamBridge(run_ctx, bridge);

  const int64_t cap = config.progress_channel_size > 0 ? config.progress_channel_size : kDefaultProgressChannelSize;
  ProgressQueue queue = MakeChannel<ProgressEventPtr>(static_cast<size_t>(cap));
  struct AdapterDone {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the adapter's task, which may still be inside notify_all when this function has
  // woken up and returned.
  auto adapter_done = std::make_shared<AdapterDone>();
  auto adapt = [queue, bridge, adapter_done] {
    // Receive waits for the next event and yields nothing once the queue is closed and drained,
    // which ends the adapter. Events that have no client form are left out.
    while (auto ev = queue->Receive()) {
      auto [client, ok] = adaptProgressToDAGEvent(ev->get());
      if (ok) bridge->Send(client);
    }
    {
      // Set under the mutex, so the waiter cannot test the flag, miss the notification and sleep
      // on.
      std::lock_guard lk(adapter_done->mu);
      adapter_done->done = true;
    }
    adapter_done->cv.notify_all();
  };
  const bool adapter_started =
      tasks_ != nullptr && static_cast<bool>(tasks_->Go("dag.bridge_adapter", [adapt](const Context&) { adapt(); }));

  // The nodes get the context that carries the bridge, so concurrent runs do not mix their
  // streams.
  runDAG(nodes_ctx, exec, executor, stop, queue);
  {
    std::unique_lock lk(mu_);
    active_.erase(exec->id);
  }

  // The order matters: closing the queue lets the adapter finish, waiting for it ensures the last
  // events have been passed on, and only then may the bridge be closed. Closing the bridge first
  // would cut off events still in the queue.
  queue->Close();
  if (adapter_started) {
    std::unique_lock lk(adapter_done->mu);
    adapter_done->cv.wait(lk, [&] { return adapter_done->done; });
  } else {
    adapt();  // no thread for it: what the queue kept goes through here
  }
  bridge->Close();

  BridgedRun out{cloneExecution(mu_, exec.get()), std::nullopt};
  // A failed or cancelled run fills both fields, the record and the error. COMPENSATED and
  // REPLANNING are not reported as errors.
  if (out.execution->status == kExecutionStatusFailed || out.execution->status == kExecutionStatusCancelled) {
    out.error = Error::New(out.execution->error_message);
  }
  return out;
}

// ---- the run loop -----------------------------------------------------------------------

void DAGEngineImpl::runDAG(const Context& ctx, const std::shared_ptr<DAGExecution>& execution,
                           const std::shared_ptr<NodeExecutor>& executor, const std::shared_ptr<StopSignal>& stop,
                           const ProgressQueue& queue) {
  const std::string id = execution->id;
  auto run = std::make_shared<RunState>();
  {
    // The record is already registered and can be reached by other threads, so even this first
    // read takes the lock.
    std::shared_lock lk(mu_);
    run->config = execution->config;
  }
  run->ctx = ctx;
  run->exec = execution;
  run->executor = executor;
  run->queue = queue;
  // A separate context for the nodes, so that the group's stop and the end of this function can
  // interrupt them without ending the caller's context.
  auto [node_ctx, end_nodes] = WithCancel(ctx);
  run->node_ctx = node_ctx;
  CancelGuard release_nodes(end_nodes);
  DoneRegistration group_reg;
  if (tasks_ != nullptr) group_reg = tasks_->context().OnDone(end_nodes);
  // Node tasks at once: MaxParallel, at least one.
  const auto max_parallel = static_cast<size_t>(std::max<int64_t>(1, run->config.max_parallel));

  emit(queue, kEventStarted, id, "", 0, "dag started", 0);

  bool ctx_ended = false;
  // Each pass ends the run, sleeps, runs one wave or skips nodes, and then examines the record
  // afresh. Nothing but the failure flag of the wave is carried from one decision to the next, so
  // changes made by other threads are seen on the next pass.
  for (;;) {
    // Tested before the context, because the group's stop can end contexts too and the run would
    // otherwise be recorded as cancelled.
    if (orderlyStop()) return;  // left as a crash leaves it
    // Tested before the cancel flag, so when both hold, the run keeps the context's error as its
    // message.
    if (ctx.Done()) {
      ctx_ended = true;
      break;
    }
    if (stop->fired.load()) break;

    std::string status;
    {
      std::shared_lock lk(mu_);
      status = execution->status;
    }
    // Looked at between waves only, so nodes already running finish their work after a Pause, and
    // the next wave waits for Resume.
    if (status == kExecutionStatusPaused) {
      emit(queue, kEventPaused, id, "", 0, "dag paused", computeProgress(*execution));
      clock_->Sleep(stop->ctx, kPausedPoll);
      continue;
    }

    std::vector<ReadyNode> ready;
    int64_t pending = 0, running = 0, failed = 0;
    {
      // An exclusive lock although this looks like a read: findReadyNodesLocked may write a node's
      // metadata.
      std::unique_lock lk(mu_);
      ready = findReadyNodesLocked(*execution);
      // The counts are needed only when nothing can start, and they are taken under the same lock
      // as the search so that both describe the same state.
      if (ready.empty()) {
        for (const auto& n : execution->nodes) {
          const std::string s = StatusOf(*execution, n.id);
          if (s == kNodeStatusPending || s == kNodeStatusReady) ++pending;
          if (s == kNodeStatusRunning) ++running;
          // TIMEOUT and PARTIAL_FAILED fail the run just like FAILED, although only a FAILED
          // dependency can open a route in findReadyNodesLocked.
          if (s == kNodeStatusFailed || s == kNodeStatusTimeout || s == kNodeStatusPartialFailed) ++failed;
        }
      }
    }

    if (!ready.empty()) {
      {
        std::unique_lock lk(mu_);
        // The whole wave is marked before any worker starts. A node still waiting for a worker is
        // thus already RUNNING, and SubmitApproval accepts decisions for RUNNING nodes only.
        for (const auto& r : ready) execution->node_statuses[r.node.id] = std::string(kNodeStatusRunning);
      }
      auto wave = std::make_shared<Wave>();
      auto self = shared_from_this();
      // At most MaxParallel workers take the wave's nodes in order, one
      // after another; the loop's thread is one of them, as it would only
      // wait for the wave otherwise. A thread costs about as much as the
      // engine's own work on a node: a wave of a hundred nodes starts
      // MaxParallel - 1 threads, and a chain none.
      auto nodes = std::make_shared<WaveNodes>();
      nodes->ready = std::move(ready);
      // With 8 ready nodes and a limit of 5 there are 5 workers: this thread and 4 tasks. A single
      // ready node needs no task at all.
      const size_t workers = std::min(nodes->ready.size(), max_parallel);
      auto work = [self, run, wave, nodes](const Context&) {
        // The destructor signs the worker off on every way out of the lambda, so the loop below
        // cannot wait for a worker that has gone.
        struct Ending {
          std::shared_ptr<Wave> wave;
          ~Ending() {
            {
              std::lock_guard lk(wave->mu);
              --wave->running;
            }
            wave->cv.notify_all();
          }
        } ending{wave};
        for (;;) {
          // Points into the wave's vector instead of copying the node; this holds because the
          // vector keeps its size while workers run.
          const ReadyNode* r = nullptr;
          {
            std::lock_guard lk(nodes->mu);
            if (nodes->next == nodes->ready.size()) return;
            r = &nodes->ready[nodes->next++];
          }
          // Wrapped per node and not per worker: an exception fails that one node, and the worker
          // goes on with the next.
          Recover(
              "dag.node." + r->node.id,
              [&](const std::string&, const std::string& failure, const std::string&) {
                self->nodeTaskPanicked(run, wave, r->node.id, r->node.name, failure);
              },
              [&] { self->runNodeTask(run, wave, *r); });
        }
      };
      {
        std::lock_guard lk(wave->mu);
        // Set before the first task starts, so the count cannot fall to 0 while workers are still
        // being added.
        wave->running = 1;  // the loop's own share
      }
      for (size_t i = 1; i < workers && tasks_ != nullptr; ++i) {
        {
          // Counted before Go, because a fast task may have signed off before Go returns. If the
          // task is refused, the count is taken back.
          std::lock_guard lk(wave->mu);
          ++wave->running;
        }
        // No thread for it (the group is stopping, or none is left): the
        // other workers take its nodes, so the wave still ends.
        if (!tasks_->Go("dag.nodes." + id, work)) {
          std::lock_guard lk(wave->mu);
          --wave->running;
          break;
        }
      }
      // This thread works through the nodes as well, so the wave completes even if no task could
      // be started. When it returns, its own share has been subtracted.
      work(Context());
      {
        std::unique_lock lk(wave->mu);
        wave->cv.wait(lk, [&] { return wave->running == 0; });
      }
      // Tasks interrupted by the orderly stop record nothing, so the run must not be finalized
      // from the statuses they leave behind.
      if (orderlyStop()) return;
      bool wave_failed;
      {
        std::lock_guard lk(wave->mu);
        wave_failed = wave->failed;
      }
      // All workers have ended by now, so the nodes of the failed wave keep their own outcomes and
      // just those that never started become SKIPPED. Without fail_fast the loop goes on, which
      // gives routes from a FAILED node the chance to run.
      if (wave_failed && run->config.fail_fast) {
        {
          std::unique_lock lk(mu_);
          for (const auto& n : execution->nodes) {
            const std::string s = StatusOf(*execution, n.id);
            if (s == kNodeStatusPending || s == kNodeStatusReady) {
              execution->node_statuses[n.id] = std::string(kNodeStatusSkipped);
            }
          }
        }
        // Finalize, then save, then report: the checkpoint holds the final status, and whoever
        // reacts to the event finds the run already ended.
        finalizeExecution(*execution, true);
        saveCheckpointSafely(ctx, execution);
        emit(queue, kEventFailed, id, "", 0, "dag failed (fail-fast)", computeProgress(*execution));
        return;
      }
      continue;
    }

    if (running > 0) {
      clock_->Sleep(stop->ctx, kRunningPoll);
      continue;
    }

    // Nothing is ready, running or pending, so every node has its outcome and a single failed one
    // decides how the run is finalized.
    if (pending == 0) {
      finalizeExecution(*execution, failed > 0);
      saveCheckpointSafely(ctx, execution);
      emit(queue, kEventCompleted, id, "", 0, "dag finished", 1.0);
      return;
    }

    // Pending nodes remain but none can start. Those ruled out by a route are skipped first. If
    // that covers all of them, the next pass finds nothing pending and finalizes; if 2 of 3 were
    // blocked, the third is examined below, where the 2 already count as SKIPPED dependencies.
    bool all_blocked;
    {
      std::unique_lock lk(mu_);
      int64_t pending_nodes = 0, blocked = 0;
      for (const auto& n : execution->nodes) {
        if (StatusOf(*execution, n.id) != kNodeStatusPending) continue;
        ++pending_nodes;
        if (isBlockedByConditionalRoute(*execution, n.id)) {
          execution->node_statuses[n.id] = std::string(kNodeStatusSkipped);
          ++blocked;
        }
      }
      all_blocked = blocked == pending_nodes;
    }
    if (all_blocked) continue;

    int skipped;
    {
      std::unique_lock lk(mu_);
      // Skipping a node can settle others that depend on it, so any success leads to another pass.
      // Only when nothing can be skipped either is the run stuck.
      skipped = skipUnreachablePendingLocked(*execution);
      if (skipped == 0) {
        // The final status is set right here and not by finalizeExecution, because the search for
        // a way on and the verdict must happen under one hold of the lock.
        if (hasCompensation(*execution)) {
          execution->status = std::string(kExecutionStatusCompensated);
          execution->error_message = "compensated: some nodes failed but compensation paths succeeded";
        } else {
          execution->status = std::string(kExecutionStatusFailed);
          execution->error_message = "deadlock detected: pending nodes have unsatisfiable dependencies";
        }
        execution->completed_at = clock_->Now();
      }
    }
    if (skipped > 0) continue;
    saveCheckpointSafely(ctx, execution);
    emit(queue, kEventFailed, id, "", 0, "deadlock", computeProgress(*execution));
    return;
  }

  // Left through the stop signal or the end of the call context.
  {
    std::unique_lock lk(mu_);
    // A run ended by Cancel passes an empty text, which leaves an error message recorded earlier
    // in place.
    cancelRunLocked(*execution, ctx_ended ? ctx.Err().message() : std::string());
  }
  emit(queue, kEventCancelled, id, "", 0, ctx_ended ? "ctx done" : "dag cancelled", 1.0);
}

// Nodes with an outcome keep it; only PENDING, READY and RUNNING ones become CANCELLED. The caller
// holds mu_ exclusively.
void DAGEngineImpl::cancelRunLocked(DAGExecution& execution, const std::string& error_message) {
  for (const auto& n : execution.nodes) {
    const std::string s = StatusOf(execution, n.id);
    if (s == kNodeStatusPending || s == kNodeStatusReady || s == kNodeStatusRunning) {
      execution.node_statuses[n.id] = std::string(kNodeStatusCancelled);
    }
  }
  execution.status = std::string(kExecutionStatusCancelled);
  execution.completed_at = clock_->Now();
  if (!error_message.empty()) execution.error_message = error_message;
}

// A dependency is satisfied when it is SUCCESS, or when it is FAILED and its routes select exactly
// this node, which is how a compensation step gets to run. For b depending on a, a FAILED a with a
// matching route to b makes b ready, while without such a route b stays PENDING. The caller holds
// mu_ exclusively.
std::vector<ReadyNode> DAGEngineImpl::findReadyNodesLocked(DAGExecution& execution) {
  std::vector<ReadyNode> ready;
  for (auto& node : execution.nodes) {
    if (StatusOf(execution, node.id) != kNodeStatusPending) continue;
    std::vector<NodeResult> upstream;
    bool ok = true;
    const auto deps_it = execution.dependencies.find(node.id);
    if (deps_it != execution.dependencies.end()) {
      for (const auto& dep : deps_it->second) {
        const std::string s = StatusOf(execution, dep);
        const auto res_it = execution.node_results.find(dep);
        const NodeResult* res = res_it == execution.node_results.end() ? nullptr : &res_it->second;
        if (s == kNodeStatusSuccess) {
          // Upstream results follow the order of the dependency list. A satisfied dependency
          // without a stored result adds nothing, so the list can be shorter than that of the
          // dependencies.
          if (res != nullptr) upstream.push_back(*res);
          continue;
        }
        if (s == kNodeStatusFailed) {
          const DAGNode* dep_node = FindNode(execution, dep);
          if (dep_node != nullptr && !dep_node->routes.empty() && evaluateRoutes(dep_node, res) == node.id) {
            if (res != nullptr) upstream.push_back(*res);
            continue;
          }
        }
        ok = false;
        break;
      }
    }
    if (!ok || isBlockedByConditionalRoute(execution, node.id)) continue;
    // Written to the run's own node before the copy is made, so the executor and later snapshots
    // both see the mark.
    if (execution.total_tokens_used > contextPressureTokenThreshold) node.metadata["context_pressure"] = true;
    ready.push_back(ReadyNode{node, std::move(upstream)});
  }
  return ready;
}

// Gives up pending nodes whose dependencies have all ended with at least one not successful. If a
// FAILED, b needs a and c needs b, then b is skipped, and c in the same pass if it stands after b
// in the list, otherwise in the next. The caller holds mu_ exclusively and has already found that
// no node is ready.
int DAGEngineImpl::skipUnreachablePendingLocked(DAGExecution& execution) {
  int skipped = 0;
  const Time now = clock_->Now();
  for (const auto& node : execution.nodes) {
    if (StatusOf(execution, node.id) != kNodeStatusPending) continue;
    const auto deps_it = execution.dependencies.find(node.id);
    // Nodes without dependencies have nothing upstream that could have failed, so they are passed
    // over.
    if (deps_it == execution.dependencies.end() || deps_it->second.empty()) continue;
    bool all_terminal = true, any_not_success = false;
    for (const auto& dep : deps_it->second) {
      const std::string s = StatusOf(execution, dep);
      if (!IsTerminalNodeStatus(s)) {
        all_terminal = false;
        break;
      }
      if (s != kNodeStatusSuccess) any_not_success = true;
    }
    if (!all_terminal || !any_not_success) continue;
    execution.node_statuses[node.id] = std::string(kNodeStatusSkipped);
    // A result is stored along with the status, so readers can see why the node did not run. Start
    // and end are the same moment.
    NodeResult r;
    r.node_id = node.id;
    r.status = std::string(kNodeStatusSkipped);
    r.error = "上游节点未成功，本节点未执行";
    r.started_at = now;
    r.completed_at = now;
    execution.node_results[node.id] = std::move(r);
    ++skipped;
  }
  return skipped;
}

// Finds what the run said last, for the completion detector: the finish reason and the text of the
// SUCCESS node that ended latest. Nodes nobody depends on are preferred, since they hold the run's
// outcome; others are considered only if no such node succeeded. On equal end times the first one
// met wins. The caller holds mu_.
std::pair<std::string, std::string> DAGEngineImpl::extractLastNodeSignalLocked(const DAGExecution& execution) {
  auto pick = [&](bool leaves_only) -> const NodeResult* {
    const NodeResult* best = nullptr;
    for (const auto& [node_id, status] : execution.node_statuses) {
      if (status != kNodeStatusSuccess) continue;
      if (leaves_only) {
        auto d = execution.dependents.find(node_id);
        if (d != execution.dependents.end() && !d->second.empty()) continue;
      }
      auto r = execution.node_results.find(node_id);
      if (r == execution.node_results.end()) continue;
      if (best == nullptr || r->second.completed_at > best->completed_at) best = &r->second;
    }
    return best;
  };
  const NodeResult* last = pick(true);
  if (last == nullptr) last = pick(false);
  // With no successful result at all the detector gets an ordinary stop with empty text.
  if (last == nullptr) return {"stop", ""};
  std::string content;
  // String output is passed as it is, null as empty text, and other values in their default text
  // form.
  if (last->output.is_string()) {
    content = last->output.get<std::string>();
  } else if (!last->output.is_null()) {
    content = GoV(last->output);
  }
  std::string reason = "stop";
  if (auto it = last->metadata.find("finish_reason");
      it != last->metadata.end() && it->second.is_string() && !it->second.get<std::string>().empty()) {
    reason = it->second.get<std::string>();
  }
  return {reason, content};
}

void DAGEngineImpl::finalizeExecution(DAGExecution& execution, bool failed) {
  std::unique_lock lk(mu_);
  execution.completed_at = clock_->Now();
  // A failed run is never sent to the detector: it ends as COMPENSATED or FAILED and returns here.
  if (failed) {
    execution.status =
        std::string(hasCompensation(execution) ? kExecutionStatusCompensated : kExecutionStatusFailed);
    return;
  }
  if (completionDetector_ && !execution.config.skip_replanning) {
    auto [reason, content] = extractLastNodeSignalLocked(execution);
    // Called with mu_ held, so a detector must not call back into engine methods that lock it.
    auto [more, why] = completionDetector_->NeedsContinue(reason, content, nullptr, false);
    if (more) {
      execution.status = std::string(kExecutionStatusReplanning);
      execution.continuation_reason = why;
      return;
    }
    // Reached only when no continuation is wanted; a run that goes to REPLANNING leaves the
    // detector's state as it is.
    completionDetector_->Reset();
  }
  execution.status = std::string(kExecutionStatusCompleted);
}

void DAGEngineImpl::emit(const ProgressQueue& queue, std::string_view type, const std::string& execution_id,
                         const std::string& node_id, int64_t step_index, std::string message, double progress,
                         std::optional<std::map<std::string, Json>> metadata) {
  auto ev = std::make_shared<ProgressEvent>();
  ev->type = std::string(type);
  ev->execution_id = execution_id;
  ev->node_id = node_id;
  ev->step_index = step_index;
  ev->message = std::move(message);
  ev->progress = progress;
  ev->timestamp = clock_->Now();
  ev->metadata = std::move(metadata);
  std::shared_ptr<ProgressTracker> tracker;
  {
    // Only the pointer is fetched under the lock. The tracker runs without it, so it may query the
    // engine, and a slow one does not hold up other readers.
    std::shared_lock lk(mu_);
    tracker = progressTracker_;
  }
  // The background context lets the last events reach the tracker even though the run's own
  // context has ended.
  if (tracker) (void)tracker->Emit(Context::Background(), ev);
  // The outcome of TrySend is ignored on purpose: an event the queue does not take is lost, which
  // costs less than nodes waiting for a slow reader.
  if (queue) (void)queue->TrySend(ev);
}

double DAGEngineImpl::computeProgress(const DAGExecution& execution) {
  // Takes mu_ itself. With SUCCESS, SKIPPED, FAILED and RUNNING among four nodes the result is
  // 0.75.
  std::shared_lock lk(mu_);
  // Avoids dividing by zero for a run without nodes.
  if (execution.nodes.empty()) return 0;
  int64_t done = 0;
  for (const auto& n : execution.nodes) {
    if (CountsAsFinished(StatusOf(execution, n.id))) ++done;
  }
  return static_cast<double>(done) / static_cast<double>(execution.nodes.size());
}

void DAGEngineImpl::saveCheckpointSafely(const Context& ctx, const std::shared_ptr<DAGExecution>& execution) {
  std::shared_ptr<CheckpointManager> mgr;
  bool enabled;
  {
    std::shared_lock lk(mu_);
    mgr = checkpointMgr_;
    enabled = execution->config.enable_checkpoint;
  }
  if (!mgr || !enabled) return;
  // The manager works on a private copy and without the lock, so storage can be slow while nodes
  // go on changing the record.
  auto snapshot = cloneExecution(mu_, execution.get());
  auto saved = mgr->SaveDAG(ctx, execution->id, snapshot ? &*snapshot : nullptr);
  // A failed save is logged and nothing more; the run does not depend on its checkpoints.
  if (!saved) {
    log_.Warn("DAG checkpoint save failed", {F("execution_id", execution->id), F("error", saved.error().message())});
  }
}

// ---- one node ---------------------------------------------------------------------------

void DAGEngineImpl::runNodeTask(const std::shared_ptr<RunState>& run, const std::shared_ptr<Wave>& wave,
                                const ReadyNode& ready) {
  const auto& exec = run->exec;
  // A copy of the node, because metadata is added to it below. id and name refer to this copy.
  DAGNode node = ready.node;
  const std::string& id = node.id;
  const std::string& name = node.name;
  emit(run->queue, kEventNodeStart, exec->id, id, 0, "node start: " + name, computeProgress(*exec),
       TitleMeta(name));

  if (node.node_type == kNodeTypeHumanApproval) {
    // Returns once a decision, the deadline or the end of the context has settled the node, with
    // the result already stored in the record. What follows just reads it back and reports it; a
    // CANCELLED node gets no further event.
    handleHumanApproval(run->node_ctx, exec, node, run->queue);
    std::optional<NodeResult> result;
    {
      std::shared_lock lk(mu_);
      if (auto it = exec->node_results.find(id); it != exec->node_results.end()) result = it->second;
    }
    if (result && result->status == kNodeStatusFailed) {
      // A rejection counts as a failure of the wave, so under fail_fast it ends the run.
      wave->SetFailed();
      emit(run->queue, kEventNodeFailed, exec->id, id, 0, "审批 rejected: " + result->error, computeProgress(*exec));
    } else if (result && result->status == kNodeStatusSuccess) {
      emit(run->queue, kEventNodeDone, exec->id, id, 0, "审批 approved: " + name, computeProgress(*exec));
    }
    return;
  }

  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> resolver;
  {
    std::shared_lock lk(mu_);
    resolver = capabilityResolver_;
  }
  if (!node.required_capability.empty() && resolver) {
    auto found = resolver->FindByCapability(run->ctx, node.required_capability);
    // A failed lookup or an empty answer is not an error: the node runs without the additional
    // metadata. Of several matches the first is taken.
    if (found && !found->empty()) {
      std::unique_lock lk(mu_);
      node.metadata["matched_expert"] = found->front().name;
      node.metadata["expert_system_prompt"] = found->front().system_prompt;
      // Copied back into the run's record so that snapshots and checkpoints show which expert was
      // matched, not only the executor.
      if (DAGNode* own = FindNode(*exec, id)) own->metadata = node.metadata;
    }
  }

  const DAGConfig& cfg = run->config;
  // Both settings count calls, the first one included: 3 means three calls in all. The node's own
  // number takes precedence over the run's, and 0 in both gives one call.
  int64_t max_attempts = node.retry_count > 0 ? node.retry_count : cfg.retry_attempts;
  if (max_attempts < 1) max_attempts = 1;
  // The limit applies to each attempt separately. The node's own comes first, then the run's
  // default; zero means that an attempt has none.
  const Duration limit = node.timeout > Duration::zero()          ? node.timeout
                         : cfg.default_timeout > Duration::zero() ? cfg.default_timeout
                                                                  : Duration::zero();
  const Time start = clock_->Now();

  // An executor might keep the emitter beyond its call. The weak pointer keeps it from holding the
  // engine alive, and events arriving after the engine is gone are dropped.
  std::weak_ptr<DAGEngineImpl> weak_self = weak_from_this();
  std::shared_ptr<DAGExecution> exec_ref = exec;
  dagToolEventEmitter emitter = [weak_self, exec_ref](const std::string& node_id, bool is_start,
                                                      const std::string& tool, const std::string& args_head,
                                                      const std::string& result_head, const std::string& error_text,
                                                      bool success) {
    if (auto self = weak_self.lock()) {
      self->emitNodeToolEventImpl(exec_ref, node_id, is_start, tool, args_head, result_head, error_text, success);
    }
  };

  std::vector<CancelFunc> limits;
  // Releases the limits of all attempts on every way out, exceptions included. The vector is
  // declared first because the guard refers to it and must be destroyed before it.
  CancelGuard release_limits([&limits] {
    for (auto& release : limits) release();
  });
  std::optional<NodeResult> result;
  bool succeeded = false;
  bool timed_out = false;
  Error timeout_err;
  Error last_err;
  int64_t attempt_index = 0;
  int64_t attempts_made = 0;
  for (int64_t a = 0; a < max_attempts; ++a) {
    attempt_index = a;
    if (a > 0) {
      // The pause grows with the square of the attempt index: 0.5 s before the second call, then 2
      // s, 4.5 s and 8 s, and 10 s from then on.
      Duration pause = std::chrono::milliseconds(500) * (a * a);
      if (pause > kMaxRetryPause) pause = kMaxRetryPause;
      // When the context ends during the pause there is no further call. The node is then recorded
      // as FAILED with the context's error, not as TIMEOUT, because no attempt hit its limit.
      if (clock_->Sleep(run->node_ctx, pause)) {
        last_err = run->node_ctx.Err();
        break;
      }
      auto meta = TitleMeta(name);
      meta["attempt"] = a;
      meta["max_attempts"] = max_attempts;
      emit(run->queue, kEventNodeRetrying, exec->id, id, 0,
           fmt::format("node retrying ({}/{}): {}", a, max_attempts, name), computeProgress(*exec), std::move(meta));
    }
    Context attempt_ctx = run->node_ctx;
    if (limit > Duration::zero()) {
      auto [c, cancel] = WithClockTimeout(run->node_ctx, clock_, limit);
      attempt_ctx = c;
      limits.push_back(cancel);
    }
    attempt_ctx = withToolEventEmitter(attempt_ctx, emitter, exec->id);
    attempts_made = a + 1;
    // A placeholder, since the variable needs a value before the try block; both the call and the
    // handler replace it.
    Result<std::optional<NodeResult>> r = Fail("no call");
    try {
      r = run->executor->ExecuteNode(attempt_ctx, node, ready.upstream_results);
    } catch (...) {
      // An exception from the executor becomes an ordinary failure, so it is retried like a
      // returned error.
      r = Fail(fmt::format("node {} panic: {}", id, DescribeException(std::current_exception())));
    }
    if (!r) {
      const Error& e = r.error();
      // Only the context's own errors mean the limit or the end of the run;
      // an error that merely wraps them is an ordinary failure.
      if (e.SameAs(ErrDeadlineExceeded()) || e.SameAs(ErrCanceled())) {
        // No retry follows: the node ends as TIMEOUT even if attempts are left.
        timed_out = true;
        timeout_err = e;
        break;
      }
      last_err = e;
      continue;
    }
    // Any returned result ends the attempts, also one whose status says FAILED. Only errors and
    // exceptions are retried.
    succeeded = true;
    result = std::move(*r);
    break;
  }

  const Time end = clock_->Now();
  // The orderly stop only interrupted this node: record nothing, as a
  // crash would not have.
  if (orderlyStop()) return;

  std::shared_ptr<ExecutionStatsManager> stats;
  // Status, result and error message change under one hold of the lock, so no reader sees a
  // finished node without its result. Each branch unlocks before emit and saveCheckpointSafely,
  // which lock mu_ again.
  std::unique_lock lk(mu_);
  stats = stats_;
  if (timed_out) {
    NodeResult r;
    r.node_id = id;
    r.status = std::string(kNodeStatusTimeout);
    r.output = Json{{"status", "timeout"}};
    r.error = timeout_err.message();
    r.started_at = start;
    r.completed_at = end;
    r.duration_ms = WholeMillis(start, end);
    // Counts the attempts before the one that ran out of time: a timeout in the second call gives
    // 1.
    r.retries = attempt_index;
    exec->node_statuses[id] = std::string(kNodeStatusTimeout);
    exec->node_results[id] = r;
    exec->error_message = fmt::format("node {} timed out after {}: {}", id, FormatDuration(limit), r.error);
    lk.unlock();
    wave->SetFailed();
    emit(run->queue, kEventNodeFailed, exec->id, id, 0, "node timeout: " + name, computeProgress(*exec),
         OutputMeta(name, r.error));
    saveCheckpointSafely(run->ctx, exec);
    return;
  }
  if (!succeeded) {
    NodeResult r;
    r.node_id = id;
    r.status = std::string(kNodeStatusFailed);
    r.output = Json{{"status", "failed"}};
    r.error = last_err.message();
    r.started_at = start;
    r.completed_at = end;
    r.duration_ms = WholeMillis(start, end);
    // The number of calls made, the same figure as in the error message: three failed calls give
    // 3.
    r.retries = attempts_made;
    exec->node_statuses[id] = std::string(kNodeStatusFailed);
    exec->node_results[id] = r;
    exec->error_message = fmt::format("node {} failed after {} attempts: {}", id, attempts_made, r.error);
    lk.unlock();
    wave->SetFailed();
    emit(run->queue, kEventNodeFailed, exec->id, id, 0, "node failed: " + r.error, computeProgress(*exec),
         OutputMeta(name, r.error));
    saveCheckpointSafely(run->ctx, exec);
    return;
  }

  // A missing result without an error is a success with no output, and a result without a status
  // is taken as a success as well.
  NodeResult r = result ? std::move(*result) : NodeResult{};
  if (!result) r.status = std::string(kNodeStatusSuccess);
  if (r.status.empty()) r.status = std::string(kNodeStatusSuccess);
  // The engine sets the id and the times itself, whatever the executor filled in. Only a duration
  // other than 0 is kept, so an executor can report its own measurement.
  r.node_id = id;
  r.started_at = start;
  r.completed_at = end;
  if (r.duration_ms == 0) r.duration_ms = WholeMillis(start, end);
  r.retries = attempt_index;
  // The executor returned normally but reports a failure. This is treated as one for the wave and
  // the run, with the output and status it supplied kept in the record.
  if (r.status == kNodeStatusFailed || r.status == kNodeStatusPartialFailed || r.status == kNodeStatusTimeout) {
    exec->node_statuses[id] = r.status;
    exec->node_results[id] = r;
    exec->error_message =
        fmt::format("node {} reported {}: {}", id, r.status, r.error.empty() ? "节点超时（无错误详情）" : r.error);
    lk.unlock();
    wave->SetFailed();
    emit(run->queue, kEventNodeFailed, exec->id, id, 0, fmt::format("node {} ({}): {}", r.status, name, r.error),
         computeProgress(*exec), OutputMeta(name, r.error));
    saveCheckpointSafely(run->ctx, exec);
    return;
  }
  exec->node_statuses[id] = std::string(kNodeStatusSuccess);
  exec->node_results[id] = r;
  // Only successful nodes add to the total, which findReadyNodesLocked compares with the threshold
  // for context pressure.
  exec->total_tokens_used += r.tokens_used;
  // Nodes without a category are not counted in the statistics. Record runs with mu_ held, so it
  // must not call back into the engine.
  if (stats && !node.category.empty()) stats->Record(node.category, r.duration_ms);
  lk.unlock();
  emit(run->queue, kEventNodeDone, exec->id, id, 0, "node done: " + name, computeProgress(*exec),
       OutputMeta(name, r.output));
  saveCheckpointSafely(run->ctx, exec);
}

void DAGEngineImpl::nodeTaskPanicked(const std::shared_ptr<RunState>& run, const std::shared_ptr<Wave>& wave,
                                     const std::string& node_id, const std::string& name,
                                     const std::string& failure) {
  // Handles what escapes from runNodeTask outside the executor call, such as an exception from the
  // tracker. During an orderly stop nothing is recorded, as in runNodeTask.
  if (orderlyStop()) return;
  const auto& exec = run->exec;
  {
    std::unique_lock lk(mu_);
    const Time now = clock_->Now();
    // The start of the node is not known here, so both times are the moment of the failure. The
    // record replaces whatever was stored for the node before the exception.
    NodeResult r;
    r.node_id = node_id;
    r.status = std::string(kNodeStatusFailed);
    r.output = Json{{"status", "failed"}};
    r.error = "node panicked: " + failure;
    r.started_at = now;
    r.completed_at = now;
    exec->node_statuses[node_id] = std::string(kNodeStatusFailed);
    exec->node_results[node_id] = std::move(r);
    exec->error_message = fmt::format("node {} panicked: {}", node_id, failure);
  }
  wave->SetFailed();
  emit(run->queue, kEventNodeFailed, exec->id, node_id, 0, "node panicked: " + name, computeProgress(*exec),
       OutputMeta(name, failure));
  saveCheckpointSafely(run->ctx, exec);
}

// ---- approvals --------------------------------------------------------------------------

void DAGEngineImpl::handleHumanApproval(const Context& ctx, const std::shared_ptr<DAGExecution>& execution,
                                        const DAGNode& node, const ProgressQueue& queue) {
  // A node without settings waits with the defaults.
  const ApprovalConfig cfg = node.approval_config.value_or(ApprovalConfig{});
  // The wait ends in one of three ways: SubmitApproval stores a result for the node, the context
  // ends, or the deadline passes and the configured action decides.
  const Time start = clock_->Now();
  Json options = Json::array();
  for (const auto& o : cfg.options) options.push_back(o);
  emit(queue, kEventApprovalRequired, execution->id, node.id, 0, "审批 required: " + cfg.message,
       computeProgress(*execution), std::map<std::string, Json>{{"message", cfg.message}, {"options", options}});
  // Without a timeout of its own the approval waits five minutes.
  const Time deadline = start.Add(cfg.timeout > Duration::zero() ? cfg.timeout : Duration(kDefaultApprovalTimeout));

  while (clock_->Now().Before(deadline)) {
    if (ctx.Done()) {
      if (orderlyStop()) return;
      std::unique_lock lk(mu_);
      // Writes CANCELLED only if the node is still RUNNING, so a decision that came in just before
      // the context ended is kept.
      if (StatusOf(*execution, node.id) == kNodeStatusRunning) {
        const Time now = clock_->Now();
        NodeResult r;
        r.node_id = node.id;
        r.status = std::string(kNodeStatusCancelled);
        r.error = "ctx cancelled";
        r.started_at = start;
        r.completed_at = now;
        r.duration_ms = WholeMillis(start, now);
        execution->node_statuses[node.id] = std::string(kNodeStatusCancelled);
        execution->node_results[node.id] = std::move(r);
      }
      return;
    }
    std::optional<bool> approved;
    {
      std::shared_lock lk(mu_);
      // The presence of a result is the signal: SubmitApproval stores one, and while the node
      // waits nothing else does.
      if (auto it = execution->node_results.find(node.id); it != execution->node_results.end()) {
        approved = it->second.status == kNodeStatusSuccess;
      }
    }
    if (approved) {
      emit(queue, kEventApprovalResolved, execution->id, node.id, 0, "审批 resolved: " + node.name,
           computeProgress(*execution), std::map<std::string, Json>{{"approved", *approved}});
      return;
    }
    // Sleeping on the context ends the wait early when the run is stopped; the next pass then
    // handles it.
    clock_->Sleep(ctx, kApprovalPoll);
  }

  const std::string action = cfg.timeout_action.empty() ? std::string("reject") : cfg.timeout_action;
  // Only the exact word approve lets the node pass. An empty action means reject, and any other
  // word also fails the node, while its text still goes into the comment.
  const bool approve = action == "approve";
  bool approved_now = approve;
  {
    std::unique_lock lk(mu_);
    // A decision that arrived between the last look and the deadline stands.
    if (auto it = execution->node_results.find(node.id);
        it != execution->node_results.end() || StatusOf(*execution, node.id) != kNodeStatusRunning) {
      // Takes over the outcome already stored, so the event reports the decision that counts and
      // not the timeout's action.
      approved_now = it != execution->node_results.end() && it->second.status == kNodeStatusSuccess;
    } else {
      const Time now = clock_->Now();
      NodeResult r;
      r.node_id = node.id;
      r.status = std::string(approve ? kNodeStatusSuccess : kNodeStatusFailed);
      r.output = Json{{"approved", approve}, {"comment", "timeout auto-" + action}};
      r.error = "审批超时自动" + action;
      r.started_at = start;
      r.completed_at = now;
      r.duration_ms = WholeMillis(start, now);
      execution->node_statuses[node.id] = r.status;
      execution->node_results[node.id] = std::move(r);
    }
  }
  emit(queue, kEventApprovalResolved, execution->id, node.id, 0, "审批 timeout: " + node.name,
       computeProgress(*execution), std::map<std::string, Json>{{"approved", approved_now}, {"timeout", true}});
}

// Only stores the decision; the thread waiting in handleHumanApproval notices it at its next look
// and continues the run.
Status DAGEngineImpl::SubmitApproval(const Context&, const std::string& execution_id, const std::string& node_id,
                                     bool approved, const std::string& comment) {
  std::unique_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  DAGExecution& exec = *it->second;
  if (FindNode(exec, node_id) == nullptr) return Fail(fmt::format("node {} not found", node_id));
  const std::string status = StatusOf(exec, node_id);
  // Also turns away a second decision, because the first one has already moved the node out of
  // RUNNING.
  if (status != kNodeStatusRunning) return Fail(fmt::format("node {} is not running (status={})", node_id, status));
  const Time now = clock_->Now();
  NodeResult r;
  r.node_id = node_id;
  r.status = std::string(approved ? kNodeStatusSuccess : kNodeStatusFailed);
  r.output = Json{{"approved", approved}, {"comment", comment}};
  if (!approved) r.error = "审批被拒绝: " + comment;
  // How long the node waited is not known here, so the start is placed one second back to agree
  // with the fixed duration of 1000 ms.
  r.started_at = now.Add(-std::chrono::seconds(1));
  r.completed_at = now;
  r.duration_ms = 1000;
  exec.node_statuses[node_id] = r.status;
  exec.node_results[node_id] = std::move(r);
  return Ok();
}

// ---- control and queries ----------------------------------------------------------------

Status DAGEngineImpl::Cancel(const Context&, const std::string& execution_id) {
  std::unique_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  DAGExecution& exec = *it->second;
  // COMPENSATED and REPLANNING runs have ended too: nothing is left to stop.
  if (exec.status == kExecutionStatusCompleted || exec.status == kExecutionStatusFailed ||
      exec.status == kExecutionStatusCancelled || exec.status == kExecutionStatusCompensated ||
      exec.status == kExecutionStatusReplanning) {
    return Fail(fmt::format("cannot cancel execution in terminal state {}", exec.status));
  }
  // The exchange makes sure the signal is fired by the first Cancel only. The loop looks at the
  // flag between waves and then marks the unfinished nodes; a run without an entry in active_ just
  // gets its status changed.
  if (auto a = active_.find(execution_id); a != active_.end() && !a->second->fired.exchange(true)) {
    a->second->fire();
  }
  // Set at once, so a query right after this call already shows CANCELLED, before the loop has
  // noticed.
  exec.status = std::string(kExecutionStatusCancelled);
  exec.completed_at = clock_->Now();
  return Ok();
}

Status DAGEngineImpl::Pause(const Context&, const std::string& execution_id) {
  std::unique_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  // Only a RUNNING run can be paused, so pausing twice is an error. The nodes of the current wave
  // run to their end, and the loop holds back the next one.
  if (it->second->status != kExecutionStatusRunning) {
    return Fail(fmt::format("cannot pause execution in state {}", it->second->status));
  }
  it->second->status = std::string(kExecutionStatusPaused);
  return Ok();
}

Status DAGEngineImpl::Resume(const Context&, const std::string& execution_id) {
  std::unique_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  // Mirrors Pause: the loop leaves its paused polling once it reads RUNNING again.
  if (it->second->status != kExecutionStatusPaused) {
    return Fail(fmt::format("cannot resume execution in state {}", it->second->status));
  }
  it->second->status = std::string(kExecutionStatusRunning);
  return Ok();
}

Result<DAGExecution> DAGEngineImpl::GetExecution(const Context&, const std::string& execution_id) {
  std::shared_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  // Uses the copy function that takes no lock, since mu_ is already held here and cloneExecution
  // would lock it a second time.
  return *cloneExecutionOf(it->second.get());
}

void DAGEngineImpl::PutExecutionForTesting(const DAGExecution& execution) {
  std::unique_lock lk(mu_);
  // Stores a copy under its id, replacing a record with the same id. There is no loop or stop
  // signal behind it.
  executions_[execution.id] = std::make_shared<DAGExecution>(execution);
}

Result<std::vector<DAGExecution>> DAGEngineImpl::ListExecutions(const Context&, const std::string& status_filter) {
  // Blanks and case do not matter: " running " finds RUNNING. A blank filter lists every run, and
  // an unknown word yields an empty list.
  const std::string filter = ToUpper(TrimSpace(status_filter));
  std::vector<DAGExecution> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, exec] : executions_) {
      if (!filter.empty() && exec->status != filter) continue;
      out.push_back(*cloneExecutionOf(exec.get()));
    }
  }
  // Newest first. The stable sort keeps runs with the same start time in the order of the map, so
  // repeated calls agree.
  std::stable_sort(out.begin(), out.end(),
                   [](const DAGExecution& a, const DAGExecution& b) { return a.started_at > b.started_at; });
  return out;
}

Result<std::vector<ReadyNode>> DAGEngineImpl::GetReadyNodes(const Context&, const std::string& execution_id) {
  std::vector<DAGNode> nodes;
  std::map<std::string, std::string> statuses;
  std::map<std::string, std::vector<std::string>> deps;
  std::map<std::string, NodeResult> results;
  {
    // The needed parts are copied under the lock and evaluated after it is released, which keeps
    // the lock short for large runs.
    std::shared_lock lk(mu_);
    auto it = executions_.find(execution_id);
    if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
    nodes = it->second->nodes;
    statuses = it->second->node_statuses;
    deps = it->second->dependencies;
    results = it->second->node_results;
  }
  std::vector<ReadyNode> ready;
  for (const auto& n : nodes) {
    auto s = statuses.find(n.id);
    if (s == statuses.end() || s->second != kNodeStatusPending) continue;
    // A node without an entry gets an empty list, added to the local copy only, and so counts as
    // ready.
    const auto& d = deps[n.id];
    // Stricter than the loop's own search: every dependency must be SUCCESS. A node opened by the
    // route of a FAILED dependency is not listed here, and routes are not consulted.
    bool ok = std::all_of(d.begin(), d.end(), [&](const std::string& dep) {
      auto ds = statuses.find(dep);
      return ds != statuses.end() && ds->second == kNodeStatusSuccess;
    });
    if (!ok) continue;
    ReadyNode r{n, {}};
    for (const auto& dep : d) {
      if (auto res = results.find(dep); res != results.end()) r.upstream_results.push_back(res->second);
    }
    ready.push_back(std::move(r));
  }
  return ready;
}

Result<ProgressSummary> DAGEngineImpl::GetProgress(const Context&, const std::string& execution_id) {
  std::shared_lock lk(mu_);
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) return Fail(fmt::format("execution {} not found", execution_id));
  const DAGExecution& e = *it->second;
  ProgressSummary s;
  s.execution_id = execution_id;
  s.total_nodes = static_cast<int64_t>(e.nodes.size());
  s.status = e.status;
  int64_t finished = 0;
  for (const auto& n : e.nodes) {
    const std::string st = StatusOf(e, n.id);
    // The counters do not add up to the total. With two SUCCESS, one SKIPPED and one TIMEOUT node,
    // progress is 0.75, completed 2, skipped 1 and failed 0. A CANCELLED node moves the progress
    // but none of the counters.
    if (CountsAsFinished(st)) ++finished;
    if (st == kNodeStatusSuccess) ++s.completed_nodes;
    if (st == kNodeStatusFailed || st == kNodeStatusPartialFailed) ++s.failed_nodes;
    if (st == kNodeStatusSkipped) ++s.skipped_nodes;
  }
  s.progress = s.total_nodes == 0 ? 0 : static_cast<double>(finished) / static_cast<double>(s.total_nodes);
  return s;
}

Result<DAGConfig> DAGEngineImpl::GetConfig(const Context&) {
  std::shared_lock lk(mu_);
  return config_;
}

Status DAGEngineImpl::UpdateConfig(const Context&, const DAGConfig& config) {
  std::unique_lock lk(mu_);
  // Replaces the whole stored configuration, the checkpoint flag included. Runs under way keep the
  // one they were started with.
  config_ = config;
  return Ok();
}

Result<std::vector<std::string>> DAGEngineImpl::TopologicalSort(const Context& ctx, const NodeList& nodes) {
  // The namespace is needed: without it the name would mean this method, which would call itself
  // without end. The same holds for ValidateDAG below.
  return workflow::TopologicalSort(ctx, nodes);
}

Status DAGEngineImpl::ValidateDAG(const Context& ctx, const NodeList& nodes) {
  return workflow::ValidateDAG(ctx, nodes);
}

}  // namespace tovarin::workflow
