// Test doubles of self-evolution: a scripted model client that answers,
// fails or waits per call and records every request with its attribution.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/ports/events.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution::testing {

// One call's behaviour. A delay sleeps on the clock first (ending early with
// the context's error); block waits for the context's end.
struct Step {
  std::string content;
  std::optional<Error> error;
  Duration delay{0};
  bool block = false;

  static Step Answer(std::string content) { return Step{.content = std::move(content)}; }
  static Step Fail(std::string message) { return Step{.error = Error::New(std::move(message))}; }
  static Step Delay(Duration d, std::string content = "yes") { return Step{.content = std::move(content), .delay = d}; }
  static Step Block() { return Step{.block = true}; }
};

struct RecordedCall {
  ports::LLMRequest request;
  std::string route;
  std::string bill_source;
};

class ScriptedLLMClient final : public ports::LLMClient {
 public:
  explicit ScriptedLLMClient(std::shared_ptr<Clock> clock = SystemClock()) : clock_(std::move(clock)) {}

  // Steps are taken in order; once they run out every call gets the default.
  void Push(Step step);
  void SetDefault(Step step);
  // Answers by request (for instance by the kind of prompt); consulted
  // before the queued steps, which apply when it gives nothing.
  using Responder = std::function<std::optional<Step>(const ports::LLMRequest& req)>;
  void SetResponder(Responder responder);
  // The text of the request's last message.
  static std::string PromptOf(const ports::LLMRequest& req);

  Result<ports::LLMResponse> Complete(const Context& ctx, const ports::LLMRequest& req) override;
  int64_t EstimateTokens(std::string_view text) override { return static_cast<int64_t>(text.size() / 4); }
  Result<std::vector<ports::ModelInfo>> ListModels(const Context&) override { return std::vector<ports::ModelInfo>{}; }
  Result<Receiver<ports::LLMChunk>> StreamComplete(const Context&, const ports::LLMRequest&) override {
    return Fail("scripted client: no streams");
  }

  std::vector<RecordedCall> Calls() const;
  size_t CallCount() const;
  // Waits (up to 10 s) until n calls have started; true when they have.
  bool AwaitCalls(size_t n) const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> steps_;
  Step default_ = Step::Answer("");
  Responder responder_;
  std::vector<RecordedCall> calls_;
};

// An event publisher that keeps every published subject and payload in
// order; it can be told to fail every publish.
struct PublishedEvent {
  std::string subject;
  std::string data;
};

class RecordingPublisher final : public ports::EventPublisher {
 public:
  Status Close(const Context&) override { return Ok(); }
  Status Flush(const Context&) override { return Ok(); }
  Status Publish(const Context& ctx, const std::string& subject, const std::string& data) override;
  Status PublishWithReply(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail("recording publisher: no replies");
  }
  Result<std::string> Subscribe(const Context&, const std::string&, ports::MessageHandler) override {
    return Fail("recording publisher: no subscriptions");
  }
  Status Unsubscribe(const Context&, const std::string&) override { return Ok(); }

  void FailPublishes(bool fail);
  std::vector<PublishedEvent> Events() const;
  std::vector<std::string> Subjects() const;

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<PublishedEvent> events_;
};

}  // namespace tovarin::evolution::testing
