/*
 * Carries a DAG run's events to a server-sent-event callback through two bounded queues, one for
 * run events and one for live node output. Senders append under mu_ and return, while one pump
 * task takes events out and does the encoding and the callback with the lock released. The queues
 * and the state flags share mu_, and cv_ signals both new work and the end. Start is meant to come
 * first, then the sends, then Close, which dispatches the backlog itself when no pump was started.
 * The remaining functions turn progress events into their client form and find the bridge that
 * belongs to a call.
 */
#include "workflow/stream_bridge.hpp"

#include <chrono>
#include <utility>

#include "common/record.hpp"
#include "common/start_safe.hpp"
#include "common/time.hpp"

namespace tovarin::workflow {

using logging::F;

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The encoder's output as the peers' encoder writes it: HTML-safe, numbers
// in their shortest form. Never fails for a record; kept as a result so a
// value the library refuses is dropped instead of thrown.
template <class R>
Result<std::string> Encode(const R& record) {
  try {
    return Dump(ToJson(record), DumpOptions{.escape_html = true, .go_numbers = true});
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// WithStreamBridge and StreamBridgeFromContext both go through this one static key, so what one
// stores the other finds.
const ContextKey<std::shared_ptr<StreamBridge>>& BridgeKey() {
  static const ContextKey<std::shared_ptr<StreamBridge>> key("workflow.stream_bridge");
  return key;
}

}  // namespace

// Leaves dag_id empty, and bridgeEmitFor does not fill it either, so a sender that wants the run's
// id in the event sets it itself.
NodeStreamEvent nodeStreamEventOf(std::string_view type, const DAGNode& node) {
  NodeStreamEvent ev;
  ev.type = std::string(type);
  ev.node_id = node.id;
  ev.node_name = node.name;
  return ev;
}

// ---- the bridge ---------------------------------------------------------------------------

StreamBridge::StreamBridge(SSECallback onSSE, logging::Logger log, TaskGroup* tasks)
    : onSSE_(std::move(onSSE)), log_(std::move(log)), tasks_(tasks != nullptr ? tasks : &ProcessTasks()) {}

// The bridge has to be owned by a shared_ptr: Start and pump call shared_from_this, which throws
// std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<StreamBridge> NewStreamBridge(SSECallback onSSE, logging::Logger log, TaskGroup* tasks) {
  return std::make_shared<StreamBridge>(std::move(onSSE), std::move(log), tasks);
}

void StreamBridge::Start(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  // The task holds its own pointer, so the bridge stays alive while the pump runs even if the
  // caller lets go of it.
  auto self = shared_from_this();
  Status st = tasks_->Go("workflow.stream_bridge.pump",
                         [self, ctx](const Context& task_ctx) { self->pump(ctx, task_ctx); });
  if (!st) {
    // No thread for the pump (the group is stopping): Close drains on the
    // caller's thread instead.
    std::lock_guard lk(mu_);
    started_ = false;
  }
}

void StreamBridge::pump(const Context& start_ctx, const Context& task_ctx) {
  // The wait below tests the contexts, whose state mu_ does not guard. Taking mu_ before notifying
  // keeps the signal from falling between that test and the moment the pump goes to sleep, where
  // it would be lost.
  auto wake = [self = shared_from_this()] {
    std::lock_guard lk(self->mu_);
    self->cv_.notify_all();
  };
  DoneRegistration on_start_end = start_ctx.OnDone(wake);
  DoneRegistration on_group_end = task_ctx.OnDone(wake);
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return !eventCh_.empty() || !nodeEventCh_.empty() || closed_ || start_ctx.Done() || task_ctx.Done();
    });
    // An end signal wins over queued events; whatever is still waiting is left to drain.
    if (closed_ || start_ctx.Done() || task_ctx.Done()) break;
    // Both queues ready: take them in turn, so neither starves the other;
    // each keeps its own order.
    const bool take_node = !nodeEventCh_.empty() && (eventCh_.empty() || preferNode_);
    // With E1, E2 and N1, N2 queued and preferNode_ at its initial false, the order is E1, N1, E2,
    // N2. When just one queue has events it is served regardless of the flag.
    preferNode_ = !take_node;
    if (take_node) {
      NodeStreamEvent ev = std::move(nodeEventCh_.front());
      nodeEventCh_.pop_front();
      // The callback may be slow, so it runs unlocked and senders can keep queueing meanwhile.
      lk.unlock();
      dispatchNodeEvent(ev);
    } else {
      DAGEvent ev = std::move(eventCh_.front());
      eventCh_.pop_front();
      lk.unlock();
      dispatch(std::move(ev));
    }
  }
  // done_ may be set only after the last dispatch, because Close returns as soon as it sees it.
  drain();
  markDone();
}

// Empties the node queue before touching run events, unlike the pump's alternation, so node output
// still queued reaches the client ahead of a queued dag_end. The lock is retaken for each event,
// and the loop ends only when both queues are found empty under it.
void StreamBridge::drain() {
  for (;;) {
    std::optional<NodeStreamEvent> node_ev;
    std::optional<DAGEvent> ev;
    {
      std::lock_guard lk(mu_);
      if (!nodeEventCh_.empty()) {
        node_ev = std::move(nodeEventCh_.front());
        nodeEventCh_.pop_front();
      } else if (!eventCh_.empty()) {
        ev = std::move(eventCh_.front());
        eventCh_.pop_front();
      } else {
        return;
      }
    }
    if (node_ev) dispatchNodeEvent(*node_ev);
    if (ev) dispatch(std::move(*ev));
  }
}

void StreamBridge::markDone() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  // Several Close callers may be waiting, and all of them have to wake.
  cv_.notify_all();
}

void StreamBridge::Send(const DAGEvent& event) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A full queue refuses the newcomer and keeps the older events: with 128 waiting, the next one
    // falls through to the warning, which is logged after the lock is released.
    if (eventCh_.size() < streamBridgeEventChSize) {
      eventCh_.push_back(event);
      cv_.notify_all();
      return;
    }
  }
  log_.Warn("StreamBridge: 事件 channel 满，丢弃事件",
            {F("type", event.type), F("dag_id", event.dag_id), F("node_id", event.node_id)});
}

void StreamBridge::SendNodeEvent(const NodeStreamEvent& event) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (nodeEventCh_.size() < streamBridgeNodeEventChSize) {
      nodeEventCh_.push_back(event);
      cv_.notify_all();
      return;
    }
  }
  log_.Warn("StreamBridge: 节点事件 channel 满，丢弃事件",
            {F("type", event.type), F("dag_id", event.dag_id), F("node_id", event.node_id)});
}

// Must not be called from inside the callback: it would wait for done_, which is set only after
// that callback has returned.
void StreamBridge::Close() {
  bool drain_here = false;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // draining_ lets a single caller drain; a second Close arriving meanwhile goes on to the wait,
    // so the callback is never run from two drains at once.
    if (!started_ && !draining_ && !done_) {
      draining_ = true;
      drain_here = true;
    }
  }
  cv_.notify_all();
  if (drain_here) {
    drain();
    markDone();
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

size_t StreamBridge::Queued() const {
  std::lock_guard lk(mu_);
  return eventCh_.size() + nodeEventCh_.size();
}

void StreamBridge::dispatch(DAGEvent event) {
  if (!onSSE_) return;
  // An unstamped event gets the time of dispatch, not of Send, so time spent in the queue is
  // included.
  if (event.timestamp == 0) event.timestamp = NowMillis();
  auto data = Encode(event);
  if (!data) {
    log_.Warn("StreamBridge: 事件序列化失败",
              {F("type", event.type), F("dag_id", event.dag_id), F("error", data.error().message())});
    return;
  }
  if (Status st = invokeSSE(event.type, *data); !st) {
    log_.Warn("StreamBridge: SSE 回调失败",
              {F("type", event.type), F("dag_id", event.dag_id), F("error", st.error().message())});
  }
}

void StreamBridge::dispatchNodeEvent(const NodeStreamEvent& event) {
  if (!onSSE_) return;
  auto data = Encode(event);
  if (!data) {
    log_.Warn("StreamBridge: 节点事件序列化失败", {F("type", event.type), F("dag_id", event.dag_id),
                                                   F("node_id", event.node_id), F("error", data.error().message())});
    return;
  }
  // Run events go out under their own type, node events all under one name, so the client reads a
  // node event's type from the JSON.
  if (Status st = invokeSSE(std::string(kNodeEventName), *data); !st) {
    log_.Warn("StreamBridge: 节点事件 SSE 回调失败", {F("type", event.type), F("dag_id", event.dag_id),
                                                      F("node_id", event.node_id), F("error", st.error().message())});
  }
}

Status StreamBridge::invokeSSE(const std::string& event, const std::string& data) {
  Status out;
  const logging::Logger& log = log_;
  // If the callback throws, the assignment to out never happens and the handler logs the failure
  // in its place.
  Recover(
      "workflow.stream_bridge.onSSE",
      [&log, &event](const std::string&, const std::string& failure, const std::string& stack) {
        log.Error("StreamBridge: SSE 回调恐慌已隔离（该事件丢弃，事件泵继续运行）",
                  {F("event", event), F("panic", failure), F("stack", stack)});
      },
      [&] { out = onSSE_(event, data); });
  return out;
}

// ---- progress events to client events -------------------------------------------------------

std::pair<DAGEvent, bool> adaptProgressToDAGEvent(const ProgressEvent* event) {
  // The bool tells the caller whether the event is usable; a null event or a type without a client
  // form gives false and an empty event.
  if (event == nullptr) return {DAGEvent{}, false};
  DAGEvent out;
  out.dag_id = event->execution_id;
  out.node_id = event->node_id;
  const std::map<std::string, Json>* meta = event->metadata ? &*event->metadata : nullptr;
  auto entry = [meta](const char* key) -> const Json* {
    if (meta == nullptr) return nullptr;
    auto it = meta->find(key);
    return it == meta->end() ? nullptr : &it->second;
  };
  if (const Json* name = entry("name"); name != nullptr && name->is_string()) out.node_name = name->get<std::string>();
  out.progress = event->progress;
  out.timestamp = event->timestamp.UnixMilli();
  const std::string& t = event->type;
  if (t == kEventStarted) {
    out.type = std::string(kDAGEventStart);
  } else if (t == kEventCompleted) {
    out.type = std::string(kDAGEventEnd);
  } else if (t == kEventFailed || t == kEventCancelled) {
    // Success, failure and cancellation all end as dag_end, so the error text is what sets the
    // last two apart from success.
    out.type = std::string(kDAGEventEnd);
    out.error = event->message;
  } else if (t == kEventNodeStart) {
    out.type = std::string(kDAGEventNodeStart);
  } else if (t == kEventNodeDone) {
    out.type = std::string(kDAGEventNodeEnd);
    if (const Json* output = entry("output")) out.result = *output;
  } else if (t == kEventNodeFailed) {
    out.type = std::string(kDAGEventNodeError);
    const Json* output = entry("output");
    // The node's own output is preferred as the error when it is a non-empty string. Output "exit
    // 1" with message "node failed" gives "exit 1"; an output of "" or 7 gives "node failed".
    if (output != nullptr && output->is_string() && !output->get<std::string>().empty()) {
      out.error = output->get<std::string>();
    } else {
      out.error = event->message;
    }
  } else if (t == kEventNodeRetrying) {
    out.type = std::string(kDAGEventNodeRetrying);
    out.error = event->message;
    // An attempt that is not an integer, such as the string "2", leaves retries at 0.
    if (const Json* attempt = entry("attempt"); attempt != nullptr && attempt->is_number_integer()) {
      out.retries = attempt->get<int64_t>();
    }
  } else if (t == kEventApprovalRequired) {
    out.type = std::string(kDAGEventApprovalRequired);
    out.error = event->message;
  } else if (t == kEventApprovalResolved) {
    out.type = std::string(kDAGEventApprovalResolved);
  } else {
    return {DAGEvent{}, false};
  }
  return {std::move(out), true};
}

// ---- one bridge per run ---------------------------------------------------------------------

Context WithStreamBridge(const Context& ctx, std::shared_ptr<StreamBridge> bridge) {
  return ctx.WithValue(BridgeKey(), std::move(bridge));
}

std::shared_ptr<StreamBridge> StreamBridgeFromContext(const Context& ctx) {
  const auto* p = ctx.Value(BridgeKey());
  return p != nullptr ? *p : nullptr;
}

void BridgeSlot::Set(std::shared_ptr<StreamBridge> bridge) {
  std::lock_guard lk(mu_);
  bridge_ = std::move(bridge);
}

std::shared_ptr<StreamBridge> BridgeSlot::For(const Context& ctx) const {
  // The context is asked first, so a bridge set on a shared executor cannot take events from a run
  // that brought its own.
  if (auto own = StreamBridgeFromContext(ctx)) return own;
  std::lock_guard lk(mu_);
  return bridge_;
}

NodeEventEmit bridgeEmitFor(const BridgeSlot& slot, const Context& ctx, const DAGNode& node) {
  // The slot is held by reference and must outlive the returned function; the context, id and name
  // are copies, so the node itself need not.
  return [&slot, ctx, id = node.id, name = node.name](const NodeStreamEvent& event) -> Status {
    NodeStreamEvent ev = event;
    if (ev.node_id.empty()) ev.node_id = id;
    if (ev.node_name.empty()) ev.node_name = name;
    if (auto bridge = slot.For(ctx)) bridge->SendNodeEvent(ev);
    // The event has already been handed over by now; the error only tells the producer to stop. A
    // missing bridge or a dropped event is not reported here.
    if (Error err = ctx.Err(); !err.ok()) return Fail(err);
    return Ok();
  };
}

}  // namespace tovarin::workflow
