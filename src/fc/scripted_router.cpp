/*
 * Plays back scripted model answers for tests and records each chat request together with the
 * routing data of its context. Plain answers are returned directly, while a stream script runs on
 * a producer task that feeds a channel, the caller holding the receiving end. Gates inside a
 * script let a test hold a stream at a chosen step until it calls Open. One mutex guards the
 * scripts, the model list and the recorded calls; it is not held while a producer plays its steps.
 */
#include "fc/scripted_router.hpp"

#include <utility>

#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::fc::testing {

// Shared by the gate and its waiters, and guarded by mu. Once open is set it stays set, so later
// waits return at once.
struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

Gate::Gate() : s_(std::make_shared<State>()) {}

void Gate::Open() {
  {
    std::lock_guard lk(s_->mu);
    s_->open = true;
  }
  s_->cv.notify_all();
}

bool Gate::Wait(const Context& ctx) const {
  // A copy of the pointer goes into the callback, so the state lives as long as either needs it.
  auto s = s_;
  // The callback takes and releases the mutex before notifying, so a cancellation cannot slip
  // between the waiter's check and its sleep and be missed. It is registered before this function
  // takes the lock, and so cannot block on a lock its own thread holds.
  DoneRegistration reg = ctx.OnDone([s] {
    { std::lock_guard lk(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->open || ctx.Done(); });
  // An open gate wins even if the context has ended too; false means that the context ended first.
  return s->open;
}

StreamStep Piece(std::string content) {
  return StreamStep{.chunk = llm::StreamChunk{.content = std::move(content), .provider = "scripted"}};
}

StreamStep ReasoningPiece(std::string reasoning) {
  return StreamStep{.chunk = llm::StreamChunk{.reasoning = std::move(reasoning), .provider = "scripted"}};
}

StreamStep DonePiece(std::vector<llm::ToolCall> calls, std::optional<llm::TokenUsageInfo> usage) {
  return StreamStep{.chunk = llm::StreamChunk{
                        .done = true, .provider = "scripted", .tool_calls = std::move(calls), .token_usage = usage}};
}

// Sets done as well, so the error is also the last chunk a reader should expect.
StreamStep ErrorPiece(Error err) {
  return StreamStep{.chunk = llm::StreamChunk{.done = true, .provider = "scripted", .error = std::move(err)}};
}

StreamStep WaitFor(std::shared_ptr<Gate> gate) { return StreamStep{.gate = std::move(gate)}; }

ScriptedRouter::ScriptedRouter() : models_(std::vector<llm::ModelInfo>{}), producers_("scripted-router") {}

// Producers get up to five seconds to end; the outcome is dropped because a destructor cannot
// report it.
ScriptedRouter::~ScriptedRouter() { (void)producers_.Stop(std::chrono::seconds(5)); }

void ScriptedRouter::AddChat(Result<llm::ChatResponse> answer) {
  std::lock_guard lk(mu_);
  chats_.push_back(std::move(answer));
}

void ScriptedRouter::AddStream(StreamScript script) {
  std::lock_guard lk(mu_);
  streams_.push_back(std::move(script));
}

void ScriptedRouter::AddStreamError(Error err) {
  std::lock_guard lk(mu_);
  // A failure takes its place in the same queue as the scripts, so it comes up in turn.
  streams_.push_back(Fail(std::move(err)));
}

void ScriptedRouter::SetModels(Result<std::vector<llm::ModelInfo>> models) {
  std::lock_guard lk(mu_);
  models_ = std::move(models);
}

std::vector<ScriptedRouter::Call> ScriptedRouter::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int ScriptedRouter::ListModelsCalls() const {
  std::lock_guard lk(mu_);
  return list_calls_;
}

bool ScriptedRouter::WaitProducers(std::chrono::milliseconds timeout) const {
  return producers_.Wait(std::chrono::steady_clock::now() + timeout);
}

// Takes mu_ itself, so callers must not hold it yet.
void ScriptedRouter::Record(const Context& ctx, const llm::ChatRequest& req, bool stream) {
  std::lock_guard lk(mu_);
  calls_.push_back(Call{.request = req,
                        .route = llmctx::FromCtx(ctx),
                        .bill_source = llmctx::BillSourceFromCtx(ctx),
                        .request_id = llmctx::RequestIDFromCtx(ctx),
                        .stream = stream});
}

Result<llm::ChatResponse> ScriptedRouter::Chat(const Context& ctx, const llm::ChatRequest& req) {
  Record(ctx, req, false);
  std::lock_guard lk(mu_);
  if (chats_.empty()) return Fail("scripted router: no answer scripted");
  Result<llm::ChatResponse> answer = chats_.front();
  // The last answer stays and repeats: with A and B queued, three calls get A, B, B. Streams
  // follow the same rule.
  if (chats_.size() > 1) chats_.pop_front();
  return answer;
}

Result<llm::StreamReceiver> ScriptedRouter::ChatStream(const Context& ctx, const llm::ChatRequest& req) {
  Record(ctx, req, true);
  Result<StreamScript> script = Fail("scripted router: no stream scripted");
  {
    std::lock_guard lk(mu_);
    if (!streams_.empty()) {
      script = streams_.front();
      if (streams_.size() > 1) streams_.pop_front();
    }
  }
  if (!script) return Fail(script.error());
  auto ch = MakeChannel<llm::StreamChunk>(script->capacity);
  // Captures copies of the channel, context and script, because the producer goes on after this
  // call has returned.
  auto run = [ch, call_ctx = ctx, s = *script](const Context& group_ctx) {
    // Closes the channel on every way out of the producer, so a reader is not left waiting for
    // more chunks.
    struct Closer {
      llm::StreamChannel ch;
      ~Closer() { ch->Close(); }
    } closer{ch};
    // A stubborn producer only stops for the test's own end.
    const Context& wait_ctx = s.honour_cancel ? call_ctx : group_ctx;
    for (const auto& step : s.steps) {
      if (step.gate) {
        if (!step.gate->Wait(wait_ctx)) {
          if (s.honour_cancel && call_ctx.Done()) {
            // Tells the reader why the stream ended, but only tries once, since a cancelled reader
            // may no longer take chunks.
            ch->TrySend(llm::StreamChunk{.done = true, .provider = "scripted", .error = call_ctx.Err()});
          }
          return;
        }
        continue;
      }
      // A step without a gate must carry a chunk. The stubborn producer sends without the call's
      // context, so cancelling the call does not interrupt it.
      bool sent = s.honour_cancel ? ch->Send(call_ctx, *step.chunk) : ch->Send(*step.chunk);
      if (!sent) return;
    }
  };
  // If the producer cannot start, the caller gets the error instead of a receiver that nothing
  // would feed.
  if (auto st = producers_.Go("scripted-stream", run); !st) return Fail(st.error());
  return llm::StreamReceiver(ch);
}

Result<std::vector<llm::ModelInfo>> ScriptedRouter::ListModels(const Context&) {
  std::lock_guard lk(mu_);
  // Counts calls that return a scripted failure as well.
  ++list_calls_;
  return models_;
}

// Changes to models are refused with an error, so a test that reaches them unexpectedly can
// notice.
Status ScriptedRouter::AddModel(const Context&, const llm::ModelDef&) { return Fail("scripted router: not scripted"); }
Status ScriptedRouter::DeleteModel(const Context&, const std::string&) { return Fail("scripted router: not scripted"); }
Result<std::map<std::string, llm::ProviderStatus>> ScriptedRouter::GetProviderStatus(const Context&) {
  return std::map<std::string, llm::ProviderStatus>{};
}
Status ScriptedRouter::SetModelAvailability(const Context&, const std::string&, bool) {
  return Fail("scripted router: not scripted");
}
Status ScriptedRouter::UpdateModel(const Context&, const std::string&, const llm::ModelDef&) {
  return Fail("scripted router: not scripted");
}

}  // namespace tovarin::fc::testing
