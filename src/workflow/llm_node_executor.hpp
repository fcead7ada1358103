// Runs a DAG node as a conversation with a model: one request when it has
// no tools, else a function-calling loop of at most five model rounds in
// which the model calls tools through a tool runner. Each form has a
// blocking and a streamed variant; the streamed one passes the answer
// text, the reasoning and the tool calls on as node events. Every outcome,
// failures included, becomes a NodeResult: no call returns an error.
//
//   auto exec = NewLLMNodeExecutor(router, NewTierModelResolver(), {WithToolRunner(runner, tool_defs)});
//
// Also here: the model choice shared by the subsystem's model calls
// (ModelResolver) and the output-token limit of a model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/detectors.hpp"
#include "fc/ports.hpp"
#include "llm/router.hpp"
#include "workflow/dag.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::workflow {

inline constexpr int64_t maxLLMNodeFCRounds = 5;
inline constexpr int64_t DefaultMaxOutputTokens = 16384;
inline constexpr std::string_view kDAGNodeRoute = "dag_node";

// The purpose of a model call.
using ModelCapability = std::string;
inline constexpr std::string_view kCapabilityExecute = "execute";
inline constexpr std::string_view kCapabilityDecompose = "decompose";

class ModelResolver {
 public:
  virtual ~ModelResolver() = default;
  virtual std::string Resolve(const Context& ctx, const std::string& userSpecified,
                              const ModelCapability& capability) = 0;
};

// The user's choice, else the session model of the "pro" level for the
// user's model and pricing tier found in the call context.
class tierModelResolver final : public ModelResolver {
 public:
  std::string Resolve(const Context& ctx, const std::string& userSpecified, const ModelCapability& capability) override;
};

std::shared_ptr<ModelResolver> NewTierModelResolver();

// The output-token limit of the model: its listed limit (gateway models:
// the gateway's table), 16384 when nothing better is known.
int64_t ResolveMaxOutputTokens(const Context& ctx, const std::shared_ptr<llm::ModelRouter>& router,
                               const std::string& model);

class LLMNodeExecutor;
using LLMNodeExecutorOption = std::function<void(LLMNodeExecutor&)>;

class LLMNodeExecutor final : public StreamableNodeExecutor, public BridgeSetter {
 public:
  LLMNodeExecutor(std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<ModelResolver> resolver)
      : router_(std::move(router)), resolver_(std::move(resolver)) {}

  void SetBridge(std::shared_ptr<StreamBridge> bridge) override;

  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>& upstream) override;
  Result<std::optional<NodeResult>> ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                         const std::vector<NodeResult>& upstream,
                                                         const NodeEventEmit& emit) override;

  // The model of a node request.
  std::string resolveModel(const Context& ctx);

 private:
  friend LLMNodeExecutorOption WithToolRunner(std::shared_ptr<fc::ToolRunner> runner, std::vector<llm::ToolDef> tools);
  friend LLMNodeExecutorOption WithLoopDetector(std::shared_ptr<fc::LoopDetector> detector);
  friend LLMNodeExecutorOption WithSandboxBlockDetector(std::shared_ptr<fc::SandboxBlockDetector> detector);

  struct Call;  // what one node call keeps
  bool hasTools() const { return toolRunner_ && !toolDefs_.empty(); }
  Result<std::optional<NodeResult>> streamed(const Context& ctx, const DAGNode& node,
                                             const std::vector<NodeResult>& upstream, const NodeEventEmit& emit,
                                             const Time& start);
  NodeResult executeSingleRound(const Context& ctx, Call& call);
  NodeResult executeWithFCLoop(const Context& ctx, Call& call);
  NodeResult executeSingleRoundStreaming(const Context& ctx, Call& call, const NodeEventEmit& emit);
  NodeResult executeWithFCLoopStreaming(const Context& ctx, Call& call, const NodeEventEmit& emit);
  llm::ChatRequest request(const Context& ctx, const Call& call, bool with_tools);
  bool checkLoop(const std::vector<fc::ToolCallRec>& calls);
  bool recordSandbox(const std::string& tool, const fc::ToolResultMeta& meta);

  std::shared_ptr<llm::ModelRouter> router_;
  std::shared_ptr<ModelResolver> resolver_;
  std::shared_ptr<fc::ToolRunner> toolRunner_;
  std::vector<llm::ToolDef> toolDefs_;
  BridgeSlot bridge_;
  // Concurrent nodes share the detectors; each is used under its own lock.
  std::shared_ptr<fc::LoopDetector> loopDetector_;
  std::mutex loopMu_;
  std::shared_ptr<fc::SandboxBlockDetector> sandboxBlockDetector_;
  std::mutex sandboxMu_;
};

std::shared_ptr<LLMNodeExecutor> NewLLMNodeExecutor(std::shared_ptr<llm::ModelRouter> router,
                                                    std::shared_ptr<ModelResolver> resolver,
                                                    const std::vector<LLMNodeExecutorOption>& options = {});

// Sets the tool runner and the tools together, only for a runner and a
// non-empty list.
LLMNodeExecutorOption WithToolRunner(std::shared_ptr<fc::ToolRunner> runner, std::vector<llm::ToolDef> tools);
// The repeated-call and sandbox checks of the blocking loop (nothing in
// the product sets them).
LLMNodeExecutorOption WithLoopDetector(std::shared_ptr<fc::LoopDetector> detector);
LLMNodeExecutorOption WithSandboxBlockDetector(std::shared_ptr<fc::SandboxBlockDetector> detector);

// ---- prompts ---------------------------------------------------------------------------

std::string buildNodeSystemPrompt(const DAGNode& node);
std::string buildNodeUserPrompt(const DAGNode& node, const std::vector<NodeResult>& upstream);
// A call's argument text as a map: anything but a JSON object is empty.
SortedJson parseToolCallArgs(std::string_view text);

}  // namespace tovarin::workflow
