// The stores of agent tasks, task instructions, expert templates, goals, kanban, content cards and channels.
#pragma once

namespace tovarin::app {

struct WorkStores {};

}  // namespace tovarin::app
