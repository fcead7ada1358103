// Context values of delegated work that several subsystems read: the level of
// the worker running a call, the conversation a background task belongs to,
// and the task (or DAG node) a produced file is credited to. Set by the
// delegation and workflow code, read by the write boundaries, the tool
// executor's artifact reporting and the root's artifact notifier. Each key
// is declared once, here, below all of them, so that every reader sees the
// value every writer put.
#pragma once

#include <string>

#include "common/context.hpp"

namespace tovarin::ports {

// The worker level ("lite", "expert", "pro", ...).
inline const ContextKey<std::string> kWorkerLevelKey{"tovarin_worker_level"};
// The conversation a worker or background task acts for.
inline const ContextKey<std::string> kConversationIDKey{"tovarin_conversation_id"};
// The task id or DAG node name that files written by a call are credited to.
inline const ContextKey<std::string> kArtifactSourceTaskKey{"tovarin_artifact_source_task"};
// The worker session a call runs in: "worker:" + conversation id + ":" +
// level; absent outside worker runs.
inline const ContextKey<std::string> kWorkerSessionIDKey{"tovarin_worker_session_id"};

}  // namespace tovarin::ports
