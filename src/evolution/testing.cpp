/*
 * Plays back scripted model calls and records published events, with each object's state behind
 * its own mutex so that tests may use it from several threads. A model call is recorded and given
 * its step under the lock, then waits or answers outside it, so one slow call does not hold up the
 * others.
 */
#include "evolution/testing.hpp"

#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::evolution::testing {

void ScriptedLLMClient::Push(Step step) {
  std::lock_guard lk(mu_);
  steps_.push_back(std::move(step));
}

void ScriptedLLMClient::SetDefault(Step step) {
  std::lock_guard lk(mu_);
  default_ = std::move(step);
}

void ScriptedLLMClient::SetResponder(Responder responder) {
  std::lock_guard lk(mu_);
  responder_ = std::move(responder);
}

std::string ScriptedLLMClient::PromptOf(const ports::LLMRequest& req) {
  if (!req.messages || req.messages->empty()) return "";
  return req.messages->back().content;
}

Result<ports::LLMResponse> ScriptedLLMClient::Complete(const Context& ctx, const ports::LLMRequest& req) {
  Step step;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(
        RecordedCall{.request = req, .route = llmctx::FromCtx(ctx), .bill_source = llmctx::BillSourceFromCtx(ctx)});
    std::optional<Step> answered;
    // The responder runs with mu_ held, so it must not call back into this client.
    if (responder_) answered = responder_(req);
    if (answered) {
      step = std::move(*answered);
    } else if (steps_.empty()) {
      step = default_;
    } else {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
  }
  // Comes before any delay or block, so AwaitCalls can return while this call is still in
  // progress.
  cv_.notify_all();
  if (step.block) {
    ctx.Wait();
    return Fail(ctx.Err());
  }
  if (step.delay > Duration::zero() && clock_->Sleep(ctx, step.delay)) return Fail(ctx.Err());
  if (step.error) return Fail(*step.error);
  return ports::LLMResponse{.id = "scripted", .model = req.model, .content = step.content};
}

std::vector<RecordedCall> ScriptedLLMClient::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t ScriptedLLMClient::CallCount() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

bool ScriptedLLMClient::AwaitCalls(size_t n) const {
  std::unique_lock lk(mu_);
  // These ten seconds are real time, not the client's clock, so a fake clock standing still cannot
  // hang the wait.
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
}

Status RecordingPublisher::Publish(const Context&, const std::string& subject, const std::string& data) {
  std::lock_guard lk(mu_);
  // Recorded before the refusal, so Events also lists the publishes that failed.
  events_.push_back(PublishedEvent{.subject = subject, .data = data});
  if (fail_) return Fail("recording publisher: publish refused");
  return Ok();
}

void RecordingPublisher::FailPublishes(bool fail) {
  std::lock_guard lk(mu_);
  fail_ = fail;
}

std::vector<PublishedEvent> RecordingPublisher::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::string> RecordingPublisher::Subjects() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.subject);
  return out;
}

}  // namespace tovarin::evolution::testing
