// The tool runners of the main chat agent: a chain that asks its runners in
// turn, and the runner of "spawn_worker", which enforces the per-turn
// dispatch rule (one dispatch per level, a second one only at another level,
// nothing after a delivered result) and turns a background dispatch into
// the loop's suspension marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::fc::handler {

// Asks each runner in order; the first that takes the call (success true)
// answers. When none takes it, the caller gets the text and error of the
// last runner that answered with a message (a refusal or a failure of the
// tool executor), so that the model learns why; with no message at all, an
// empty text. The flag is then false.
class ChainToolRunner : public ToolRunner, public ToolDetailLister {
 public:
  explicit ChainToolRunner(std::vector<std::shared_ptr<ToolRunner>> runners) : runners_(std::move(runners)) {}

  ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  // The lists of every runner that has one, in runner order.
  std::vector<ToolInfo> ListToolDetails() override;

 private:
  std::vector<std::shared_ptr<ToolRunner>> runners_;
};

// What a synchronous worker run gave back: the status it reports and the
// whole result in its JSON form.
struct SpawnWorkerValue {
  std::string status;  // "error" and "partial" matter here
  Json json;
};

// The delegation side of "spawn_worker": the tool and the per-turn dispatch
// record the chat turn keeps in the call context. Every record operation
// does nothing, or answers false, when the context holds no record. Levels
// are normalised by the record ("expert" and "specialist" are one level).
class SpawnWorkerPort {
 public:
  virtual ~SpawnWorkerPort() = default;

  virtual FCToolDef ToolDef() = 0;
  // Runs a worker synchronously; nullopt when it produced no result.
  virtual Result<std::optional<SpawnWorkerValue>> Execute(const Context& ctx, const SortedJson& args) = 0;
  // Hands the job to the background dispatcher under task_id.
  virtual Status ExecuteAsync(const Context& ctx, const SortedJson& args, const std::string& task_id) = 0;

  virtual bool SpawnWorkerCalled(const Context& ctx) = 0;
  // A dispatch already happened, nothing was retried or delivered yet, and
  // level differs from the last one.
  virtual bool SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level) = 0;
  virtual void MarkSpawnWorkerCalled(const Context& ctx, const std::string& level) = 0;
  virtual void MarkSpawnWorkerFailed(const Context& ctx, const std::string& level) = 0;
  virtual void MarkSpawnWorkerDelivered(const Context& ctx) = 0;
  // Records that the turn used its one second dispatch.
  virtual void MarkSpawnWorkerRetried(const Context& ctx) = 0;
};

class SpawnWorkerToolRunner : public ToolRunner, public ToolDetailLister {
 public:
  explicit SpawnWorkerToolRunner(std::shared_ptr<SpawnWorkerPort> tool) : tool_(std::move(tool)) {}

  // Takes every "spawn_worker" call (success true, also when it failed);
  // leaves every other name, and every call when no tool is set, to the
  // next runner.
  ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  // "spawn_worker" alone; nothing when no tool is set.
  std::vector<ToolInfo> ListToolDetails() override;

  // "async-<n>-<unix nanoseconds>", n counting from 1.
  std::string generateTaskID();

 private:
  ToolExecResult executeAsync(const Context& ctx, const SortedJson& args, const std::string& level);

  std::shared_ptr<SpawnWorkerPort> tool_;
  std::atomic<uint64_t> task_id_seed_{0};
};

}  // namespace tovarin::fc::handler
