// The repositories built once over the shared database handle at start-up.
// Later wiring (routes, services, background loops) takes its stores from
// here instead of building its own. Each group has its own header and its
// own build step; a group's start-up failures are warnings that degrade only
// its feature, never start-up as a whole.
#pragma once

#include "app/stores_memory.hpp"
#include "app/stores_models.hpp"
#include "app/stores_readiness.hpp"
#include "app/stores_runtime.hpp"
#include "app/stores_work.hpp"
#include "common/context.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

struct Stores {
  WorkStores work;        // agent tasks, instructions, templates, goals, kanban, cards, channels
  MemoryStores memory;    // memories, embeddings, knowledge bases and documents
  RuntimeStores runtime;  // schedules, notifications, heartbeats, skills, evolution, workflows, persona
  ModelStores models;     // the model registry and the usage ledger
  // The stores that could not be prepared (the one place that says so).
  StoreReadiness readiness;
};

// What every build step gets: the run's context, the one database handle,
// the loaded configuration and the logger.
struct StoreDeps {
  Context ctx;
  storage::DBPtr db;
  const config::Config* cfg = nullptr;
  logging::Logger log;
  // Where a step records a store it could not prepare (none: not recorded).
  StoreReadiness* readiness = nullptr;

  void NotReady(std::string store, const Error& cause) const {
    if (readiness) readiness->NotReady(std::move(store), cause);
  }
};

// Run by the router assembly before its first phase, in this order: after
// the migration, the master key, the sandbox root and the persona and
// checkpoint stores of the infrastructure start-up, before any route exists.
// BuildRuntimeStores leaves the persona and checkpoint stores to that start-up.
void BuildWorkStores(const StoreDeps& deps, WorkStores& out);
void BuildMemoryStores(const StoreDeps& deps, MemoryStores& out);
void BuildRuntimeStores(const StoreDeps& deps, RuntimeStores& out);
void BuildModelStores(const StoreDeps& deps, ModelStores& out);

}  // namespace tovarin::app
