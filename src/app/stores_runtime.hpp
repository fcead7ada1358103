// The stores of schedules, notifications, supervisor heartbeats, skills, evolution counters, workflow versions, DAG
// checkpoints and persona files.
#pragma once

namespace tovarin::app {

struct RuntimeStores {};

}  // namespace tovarin::app
