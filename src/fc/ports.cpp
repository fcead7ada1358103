/*
 * Carries the trajectory recorder and the instruction fetcher through a Context under file-private
 * keys, each with a function that stores and one that reads back, and finds a runner's optional
 * tool listing.
 */
#include "fc/ports.hpp"

namespace tovarin::fc {
namespace {

// Private keys: only these functions put or read the two values.
const ContextKey<std::shared_ptr<storage::TrajectoryRecorder>>& TrajectoryRecorderKey() {
  static const ContextKey<std::shared_ptr<storage::TrajectoryRecorder>> key("trajectoryRecorderKey");
  return key;
}

const ContextKey<std::shared_ptr<InstructionFetcher>>& InstructionFetcherKey() {
  static const ContextKey<std::shared_ptr<InstructionFetcher>> key("instructionFetcherKey");
  return key;
}

}  // namespace

// Null for a null runner too. The result points into the runner and must not outlive it.
ToolDetailLister* AsToolDetailLister(ToolRunner* runner) { return dynamic_cast<ToolDetailLister*>(runner); }

Context WithTrajectoryRecorder(const Context& ctx, std::shared_ptr<storage::TrajectoryRecorder> recorder) {
  return ctx.WithValue(TrajectoryRecorderKey(), std::move(recorder));
}

std::shared_ptr<storage::TrajectoryRecorder> TrajectoryRecorderFromContext(const Context& ctx) {
  const auto* recorder = ctx.Value(TrajectoryRecorderKey());
  // A context without the value and one holding a null recorder look the same to the caller, who
  // otherwise shares ownership.
  return recorder ? *recorder : nullptr;
}

Context WithInstructionFetcher(const Context& ctx, std::shared_ptr<InstructionFetcher> fetcher) {
  return ctx.WithValue(InstructionFetcherKey(), std::move(fetcher));
}

std::shared_ptr<InstructionFetcher> InstructionFetcherFromContext(const Context& ctx) {
  const auto* fetcher = ctx.Value(InstructionFetcherKey());
  return fetcher ? *fetcher : nullptr;
}

}  // namespace tovarin::fc
