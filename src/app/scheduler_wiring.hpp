// Start-up of the scheduled tasks: the engine over its stores, the settling
// of runs the previous process left unfinished, the load of the stored tasks
// and the eight scheduler routes; later, the execution callback over the chat
// service's task entry.
#pragma once

#include <memory>

#include "chat/handler/chat_lite_handler.hpp"
#include "scheduler/engine.hpp"

namespace tovarin::app {

struct routerCtx;

// Router phase 4, after the notification service was built: builds the
// engine (run slots from scheduler::SetMaxConcurrency, which phase 1 sets
// from TOVARIN_SCHEDULER_MAX_CONCURRENCY), hands it the ready stores and the
// notification service, loads the stored tasks with a catch-up limit of 10
// (expired one-shot tasks wait for the execution callback), mounts the
// routes on /api/v4 behind the access token and keeps the engine in
// rc.liteEngine. Nothing without an engine or an access-token step.
void WireScheduler(routerCtx& rc);

// The execution callback of router phase 12: runs the task's description as
// a chat task and gives back its answer. Install it with
// rc.liteEngine->SetExecuteCallback(SchedulerExecuteCallback(rc.chatHandler)).
scheduler::ExecutionCallback SchedulerExecuteCallback(std::shared_ptr<chat::handler::ChatLiteHandler> chat);

}  // namespace tovarin::app
