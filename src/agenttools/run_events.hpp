// Sub-agents and decomposition runs are followed twice over: live, through
// frames in the event stream of the turn that started them, and afterwards
// through stored run events and activity rows that the conversation's side
// panel loads. Storing is side work: every failure is a logged warning on a
// detached 5 s context and never changes the caller's result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agenttools/fc_tools.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::agenttools {

// The limit of every side write.
inline constexpr Duration kSideWriteTimeout = std::chrono::seconds(5);
// Stored tool arguments and results keep at most this many bytes.
inline constexpr size_t kToolEventTextBytes = 1024;

// Stores the step row, then sends {"type":"dag_step","status":…, extra…}
// (an extra key replaces the one before) as "dag_step".
void emitDAGStep(const FCToolDeps& deps, const Context& ctx, const std::string& status, const SortedJson& extra);
// Stores the node row, then sends the node event frame as "dag_node_event".
void emitDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                      const std::string& node_name, const std::string& sub_type, const std::string& content);
// The sink of a decomposition run's engine bridge: with a sink, the wrapped
// frame is sent (the sink's error is handed back) and nothing stored;
// without one, the node stream event is stored.
Status emitDAGEngineEvent(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                          const std::string& event_type, std::string_view data);
void persistDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                         const std::string& event_type, std::string_view data);

void recordDAGStepEvent(const FCToolDeps& deps, const Context& ctx, const std::string& status,
                        const SortedJson& extra);
void recordDAGNodeEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                        const std::string& node_name, const std::string& sub_type, const std::string& content);
void recordDAGNodeToolEvent(const FCToolDeps& deps, const Context& ctx, const std::string& node_id,
                            const std::string& node_name, const std::string& event_type, const std::string& tool_name,
                            const std::string& params, const std::string& result);

// The conversation of a stored event: the slot's web-request context, then
// ctx itself, then the record's session id.
std::string dagEventConvID(const FCToolDeps& deps, const Context& ctx);

// Activity rows; only for a context that carries a conversation id.
void recordSubagentActivity(const FCToolDeps& deps, const Context& ctx, const std::string& step_id,
                            const std::string& role, const std::string& task, const std::string& status,
                            const std::string& session_id, const std::string& summary, const std::string& err_msg,
                            const Time& start_time);
void recordDecomposeActivity(const FCToolDeps& deps, const Context& ctx, const std::string& task_id,
                             const std::string& goal, int64_t succeeded, int64_t failed, const std::string& summary,
                             const std::string& err_msg, const Time& start_time);

// The event sink of the emitters: the record's fixed one, else the slot's.
SSEEventCallback emitterSink(const FCToolDeps& deps, const Context& ctx);

}  // namespace tovarin::agenttools
