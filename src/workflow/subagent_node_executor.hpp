// Runs a DAG node as a sub-agent: the node and its dependencies' results
// become a SubagentSpec, the sub-agent executor runs it, and its outcome
// becomes a NodeResult with a status, a failure text and metadata. A node
// that announced files but whose run wrote nothing is not reported as a
// plain success. With a bridge (the run's, from the call context) the
// sub-agent's text and tool calls stream out as node events.
//
//   auto nodes = NewSubagentNodeExecutor(subagent_executor);
//   nodes->SetDefaultTools(tool_defs);
//   nodes->SetToolSelector(selector);
//   engine->ExecuteDAGWithBridge(ctx, plan_nodes, cfg, nodes, on_sse);
//
// One executor serves every node of every run at once: it keeps nothing
// per call, and the setters may run while calls read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/side_effects.hpp"
#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/records.hpp"
#include "fc/tool/selector.hpp"
#include "workflow/dag.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::workflow {

inline constexpr Duration subagentDefaultTimeout = std::chrono::minutes(30);
inline constexpr int64_t subagentDefaultMaxTurns = 0;

class SubagentNodeExecutor final : public StreamableNodeExecutor, public BridgeSetter {
 public:
  explicit SubagentNodeExecutor(std::shared_ptr<agent::SubagentExecutor> runner) : runner_(std::move(runner)) {}

  void SetBridge(std::shared_ptr<StreamBridge> bridge) override;
  void SetDefaultTools(std::vector<fc::FCToolDef> tools);
  void SetToolSelector(std::shared_ptr<fc::tool::ToolSelector> selector);
  // Start and end times of the runs (null: the system clock).
  void SetClock(std::shared_ptr<Clock> clock);

  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>& upstream) override;
  Result<std::optional<NodeResult>> ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                         const std::vector<NodeResult>& upstream,
                                                         const NodeEventEmit& emit) override;

  NodeResult runOnce(const Context& ctx, const DAGNode& node, const std::vector<NodeResult>& upstream);
  agent::SubagentSpec buildSpec(const Context& ctx, const DAGNode& node, const std::vector<NodeResult>& upstream);
  std::vector<fc::FCToolDef> selectToolsForTask(const std::string& task);

 private:
  NodeResult placeholder();
  std::shared_ptr<Clock> clock() const;

  std::shared_ptr<agent::SubagentExecutor> runner_;
  BridgeSlot bridge_;
  mutable std::mutex mu_;  // the two settings below and the clock
  std::vector<fc::FCToolDef> defaultTools_;
  std::shared_ptr<fc::tool::ToolSelector> toolSelector_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<SubagentNodeExecutor> NewSubagentNodeExecutor(std::shared_ptr<agent::SubagentExecutor> runner);

// ---- helpers ---------------------------------------------------------------------------

// The upstream block of the run request's context ("" for none).
std::string buildUpstreamContext(const std::vector<NodeResult>& upstream);
// A metadata value as text: absent or null ("", false); a text as it is;
// any other value as its JSON text.
std::pair<std::string, bool> stringifyMetadata(const Json* value);
// Tools declared in metadata: none for an absent value; otherwise the
// value read as a list of tool definitions.
Result<std::vector<fc::FCToolDef>> parseFCToolDefs(const Json* value);
// Why a run ended partly failed, for the node's error.
std::string partialFailureMessage(const agent::SubagentResult* result);
// Declared file names: a list's texts, or a text split at line breaks and
// , ; 、 ， ；, each trimmed, empty ones dropped.
std::vector<std::string> parseDeclaredArtifacts(const Json* value);
// (true, note) when files were declared and the run made no write call.
std::pair<bool, std::string> shouldDegradeForDeclaredArtifacts(const std::vector<std::string>& declared,
                                                               const agent::ToolCallStats& stats);
// An elapsed time rounded to the second (halves away from zero) as
// FormatDuration writes it: "0s", "45s", "1m5s", "1h0m5s".
std::string roundedElapsedText(Duration elapsed);

}  // namespace tovarin::workflow
