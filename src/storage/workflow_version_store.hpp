// Workflow evolution's records: blueprint versions and the category-wide
// node overrides taken from an applied version (workflow_blueprint_versions,
// workflow_category_overrides), and the traces of finished DAG runs
// (workflow_execution_traces).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::storage {

class WorkflowVersionStoreImpl final : public evolution::WorkflowVersionStore, public evolution::CategoryOverrideStore {
 public:
  WorkflowVersionStoreImpl(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // In one transaction: the blueprint's active version is archived and the
  // given one activated. An id that is not a version of that blueprint fails
  // with "activate version: record not found" and changes nothing.
  Status ActivateVersion(const Context& ctx, const std::string& blueprint_name, const std::string& version_id) override;
  // No row matched is no error.
  Status ArchiveVersion(const Context& ctx, const std::string& blueprint_name, const std::string& version_id) override;
  Result<std::optional<evolution::BlueprintVersion>> GetVersion(const Context& ctx,
                                                                const std::string& version_id) override;
  // Newest first.
  Result<std::vector<evolution::BlueprintVersion>> GetVersions(const Context& ctx,
                                                               const std::string& blueprint_name) override;
  Status IncrementExecutionCount(const Context& ctx, const std::string& version_id) override;
  // Per blueprint, newest first: its newest version label, count and time.
  Result<std::vector<evolution::BlueprintSummary>> ListBlueprints(const Context& ctx) override;
  // Inserts (never updates); an empty id becomes "bpv-" and 8 hex digits, in
  // the caller's record. Returns the stored row.
  Result<evolution::BlueprintVersion> SaveVersion(const Context& ctx, evolution::BlueprintVersion* version) override;

  Result<std::map<std::string, evolution::CategoryOverride>> GetCategoryOverrides(const Context& ctx) override;
  // Insert or overwrite by category; an empty category is refused.
  Status UpsertCategoryOverride(const Context& ctx, const evolution::CategoryOverride* override_) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

class ExecutionTraceStoreImpl final : public evolution::ExecutionTraceStore {
 public:
  ExecutionTraceStoreImpl(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Newest first; limit <= 0 is 20.
  Result<std::vector<evolution::ExecutionTrace>> GetRecentTraces(const Context& ctx, const std::string& blueprint_name,
                                                                 int64_t limit) override;
  // An empty id becomes "wft-" and 8 hex digits, in the caller's record.
  Status SaveTrace(const Context& ctx, evolution::ExecutionTrace* trace) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

// The version store (NewWorkflowVersionStore) and the override store
// (NewWorkflowCategoryOverrideStore) are alike.
std::shared_ptr<WorkflowVersionStoreImpl> NewWorkflowVersionStore(DBPtr db, logging::Logger logger);
std::shared_ptr<WorkflowVersionStoreImpl> NewWorkflowCategoryOverrideStore(DBPtr db, logging::Logger logger);
std::shared_ptr<ExecutionTraceStoreImpl> NewExecutionTraceStore(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
