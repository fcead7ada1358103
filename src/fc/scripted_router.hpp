// A model-call router for tests that plays scripts instead of calling a
// service: plain answers, streams of pieces (reasoning, content, done pieces
// with calls and usage, error pieces) with waits between them, and model
// listings. Every call is recorded with the attribution its context carried.
//
// Streams follow the rules of llm/router.hpp: one producer task per stream,
// the only sender, closing the channel on every way out. A producer either
// honours the call's context (a wait ends with an error piece and the close)
// or, scripted as stubborn, ignores it and stops only when its sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "llm/router.hpp"

namespace tovarin::fc::testing {

// Opened once by the test; a producer waiting on it goes on.
class Gate {
 public:
  Gate();
  void Open();
  // Until opened (true) or ctx ends (false).
  bool Wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// One step of a stream: send a piece, or wait for a gate.
struct StreamStep {
  std::optional<llm::StreamChunk> chunk;
  std::shared_ptr<Gate> gate;
};

StreamStep Piece(std::string content);
StreamStep ReasoningPiece(std::string reasoning);
StreamStep DonePiece(std::vector<llm::ToolCall> calls, std::optional<llm::TokenUsageInfo> usage = std::nullopt);
// The last piece of a failed stream: error and done set.
StreamStep ErrorPiece(Error err);
StreamStep WaitFor(std::shared_ptr<Gate> gate);

struct StreamScript {
  std::vector<StreamStep> steps;
  size_t capacity = 16;
  bool honour_cancel = true;  // false: a stubborn producer
};

class ScriptedRouter final : public llm::ModelRouter {
 public:
  // One recorded Chat or ChatStream call.
  struct Call {
    llm::ChatRequest request;
    std::string route;
    std::string bill_source;
    std::string request_id;
    bool stream = false;
  };

  ScriptedRouter();
  ~ScriptedRouter() override;

  // Answers of Chat, one per call in order; the last one repeats.
  void AddChat(Result<llm::ChatResponse> answer);
  // Streams of ChatStream, one per call in order; the last one repeats.
  void AddStream(StreamScript script);
  // The next ChatStream call fails at once with err.
  void AddStreamError(Error err);
  // What ListModels answers (an empty list until set).
  void SetModels(Result<std::vector<llm::ModelInfo>> models);

  std::vector<Call> Calls() const;
  int ListModelsCalls() const;
  // Waits until every producer task has returned; true when they all have.
  bool WaitProducers(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  Status AddModel(const Context& ctx, const llm::ModelDef& def) override;
  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) override;
  Result<llm::StreamReceiver> ChatStream(const Context& ctx, const llm::ChatRequest& req) override;
  Status DeleteModel(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context& ctx) override;
  Result<std::vector<llm::ModelInfo>> ListModels(const Context& ctx) override;
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override;
  Status UpdateModel(const Context& ctx, const std::string& name, const llm::ModelDef& def) override;

 private:
  void Record(const Context& ctx, const llm::ChatRequest& req, bool stream);

  mutable std::mutex mu_;
  std::deque<Result<llm::ChatResponse>> chats_;
  std::deque<Result<StreamScript>> streams_;
  Result<std::vector<llm::ModelInfo>> models_;
  std::vector<Call> calls_;
  int list_calls_ = 0;
  TaskGroup producers_;
};

}  // namespace tovarin::fc::testing
