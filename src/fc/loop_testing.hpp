// Test doubles for function-calling runs: a model that plays a script of
// answers round by round (recording what it was sent), a tool runner with
// scripted results, and an in-memory trajectory recorder. Shared by the
// loop's tests and its benchmark.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"
#include "llm/chat/chat.hpp"
#include "storage/side_records.hpp"

namespace tovarin::fc::testing {

// One scripted model answer.
struct ModelStep {
  std::string content;
  std::vector<FCToolCall> calls;
  int64_t prompt_tokens = 10;
  int64_t completion_tokens = 5;
  int64_t cache_read_tokens = 0;
  std::string finish_reason;
  Error err;             // the call fails with it
  bool timeout = false;  // the call fails with its context's error (run it under a 0 s per-call limit)
  std::vector<std::pair<std::string, std::string>> pieces;  // streamed (chunk type, text) before answering
};

// A native call.
FCToolCall Call(std::string id, std::string name, std::string arguments = "{}");

// Answers each model call with the next step (the last repeats), streamed
// or not, and keeps what every call was sent.
class ScriptedModel final : public FCToolCaller, public FCStreamCaller {
 public:
  explicit ScriptedModel(std::vector<ModelStep> steps) : steps_(std::move(steps)) {}
  struct Sent {
    std::vector<FCMessage> messages;
    std::vector<std::string> tools;
    bool streamed_with_callback = false;
  };
  FCCallOutput ChatWithTools(const Context& ctx, const std::string& model, const std::vector<FCMessage>& messages,
                             const std::vector<FCToolDef>& tools) override;
  FCCallOutput ChatWithToolsStream(const Context& ctx, const std::string& model, const std::vector<FCMessage>& messages,
                                   const std::vector<FCToolDef>& tools, const FCLoopOnChunk& on_chunk) override;
  const std::vector<Sent>& sent() const { return sent_; }
  // Keep only what is needed (benchmarks): the messages are not copied.
  bool keep_messages = true;

 private:
  FCCallOutput Answer(const Context& ctx, const std::vector<FCMessage>& messages, const std::vector<FCToolDef>& tools,
                      const FCLoopOnChunk* on_chunk);
  std::vector<ModelStep> steps_;
  size_t next_ = 0;
  std::vector<Sent> sent_;
};

// Runs tools by name; a tool without a script answers "ok:<name>".
class ScriptedTools final : public ToolRunner {
 public:
  using Fn = std::function<ToolExecResult(const SortedJson& args)>;
  void Set(const std::string& name, Fn fn) { fns_[name] = std::move(fn); }
  ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  // (name, arguments) of every run, in order.
  std::vector<std::pair<std::string, SortedJson>> runs;

 private:
  std::map<std::string, Fn> fns_;
};

class MemoryRecorder final : public storage::TrajectoryRecorder {
 public:
  Status Append(const Context& ctx, storage::TrajectoryEvent* event) override;
  std::vector<storage::TrajectoryEvent> Events() const;

 private:
  mutable std::mutex mu_;
  std::vector<storage::TrajectoryEvent> events_;
};

// Arguments must be a JSON object holding every required key of the schema;
// the correction reads "fix: <missing,...>|<type errors,...>".
class RequiredKeysValidator final : public llm::chat::OutputValidator {
 public:
  std::string CorrectionPrompt(const std::vector<std::string>& missing,
                               const std::vector<std::string>& type_errors) override;
  llm::chat::ValidationOutcome Validate(const std::string& json_text, const llm::chat::OutputSchema* schema) override;
  int calls = 0;
};

// Sleeps return at once, moving the clock by the slept span.
class StepClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnix(1700000000).Add(advanced_); }
  SteadyTime SteadyNow() override { return SteadyTime{} + std::chrono::duration_cast<SteadyTime::duration>(advanced_); }
  bool Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) return true;
    advanced_ += d;
    return false;
  }

 private:
  Duration advanced_{0};
};

}  // namespace tovarin::fc::testing
