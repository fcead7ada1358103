// The background extraction of memories from finished turns. A small pool
// of workers takes tasks off a bounded first-in-first-out queue and asks a
// model what a turn says about the user: explicit preferences become L2
// memories, and the turn's sidecar (topic, entities, actions) is written
// onto the conversation's L3 memories. A sidecar task annotates one stored
// memory from its summary instead.
//
// Submit never waits: a full queue refuses the task. Each task makes up to
// four attempts (waits of 0.5 s, 1 s and 2 s between them), each with its
// own 30 s limit on the model call. Stop closes the queue and lets the
// workers drain it; given a deadline, it cancels them once the deadline
// passes, which ends the model call in hand and every wait at once.
//
//   auto q = NewExtractionQueue(repo, llm_client, log, utility_model_fn);
//   q->Start(3);
//   chat->SetExtractionQueue(q);
//   ...
//   q->Stop(clock->SteadyNow() + 3s);  // before the database closes
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"
#include "memory/types.hpp"

namespace tovarin::memory {

// One task: the chat handler's record, so the queue takes it as it is.
using ExtractionTask = chat::handler::ExtractionTask;
// "sidecar" selects the sidecar task; any other kind the preference task.
using TaskKind = std::string;
inline constexpr std::string_view TaskKindSidecar = "sidecar";

inline constexpr int64_t extractionDefaultQueueSize = 64;
inline constexpr int64_t extractionDefaultMaxRetries = 3;
inline constexpr std::chrono::seconds extractionDefaultTimeout{30};
inline constexpr int extractionDefaultWorkers = 2;
inline constexpr std::chrono::milliseconds extractionRetryBaseDelay{500};

class ExtractionQueue : public chat::handler::ExtractionQueue {
 public:
  // Starts the pool once (workers <= 0: 2); later calls do nothing.
  virtual void Start(int workers) = 0;
  // Closes the queue and waits until the workers have finished every task
  // in it. Acts once; a queue never started stays open and keeps its tasks.
  virtual void Stop() = 0;
  // Queues {Kind "sidecar", MemoryID, Content}.
  virtual Status SubmitSidecar(const std::string& memory_id, const std::string& content) = 0;
};

// One preference as the model returns it.
struct ExtractedPreference {
  static constexpr std::string_view kRecordName = "ExtractedPreference";
  std::string key;
  std::string value;
  double confidence = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Key", "key", r.key);
    v("Value", "value", r.value);
    v("Confidence", "confidence", r.confidence);
  }
};

// The structured sidecar of a conversation.
struct ExtractedSidecar {
  static constexpr std::string_view kRecordName = "ExtractedSidecar";
  std::string topic;
  std::vector<std::string> entities;
  std::vector<std::string> actions;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Topic", "topic", r.topic);
    v("Entities", "entities", r.entities);
    v("Actions", "actions", r.actions);
  }
};

// Settings for tests; the defaults are the product's.
struct ExtractionQueueOptions {
  // Back-off waits, attempt deadlines, request-id stamps and Stop's deadline.
  std::shared_ptr<Clock> clock;
  std::chrono::nanoseconds timeout = extractionDefaultTimeout;
};

class extractionQueueImpl final : public ExtractionQueue {
 public:
  extractionQueueImpl(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<ports::LLMClient> llm,
                      logging::Logger log, std::function<std::string(const Context&)> modelFn,
                      ExtractionQueueOptions opts);
  ~extractionQueueImpl() override;

  void Start(int workers) override;
  void Stop() override;
  // Stop bounded by a deadline on the queue's clock: until then the workers
  // drain the queue; then they are cancelled, and every task still queued
  // fails its attempts at once, without a model call. Returns when every
  // worker has left.
  void Stop(SteadyTime deadline);
  // Fails with "extraction queue is full (size=64)" when there is no room and
  // with "extraction queue is stopped" after Stop; succeeds without queuing
  // anything when the queue has no storage or no model client.
  Status Submit(ExtractionTask task) override;
  Status SubmitSidecar(const std::string& memory_id, const std::string& content) override;

  // ---- one task, open for tests ----
  void processTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task);
  // One preference attempt: the preferences and the sidecar (if any).
  struct PreferenceAnswer {
    std::vector<ExtractedPreference> preferences;
    std::optional<ExtractedSidecar> sidecar;
  };
  Result<PreferenceAnswer> extractPreferences(const Context& ctx, const ExtractionTask& task);
  Result<ExtractedSidecar> extractSidecar(const Context& ctx, const ExtractionTask& task);

 private:
  void worker(const Context& ctx, int worker);
  void workerLeft();
  void processPreferenceTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task);
  void processSidecarTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task);
  // The attempt's context: its deadline, the route, the conversation and a
  // fresh request id. The release function ends the deadline's timer.
  std::pair<Context, CancelFunc> attemptContext(const Context& ctx, const std::string& conversation_id);
  std::string requestID(const std::string& conversation_id);
  // The messages of a runner's retry and final failure lines.
  struct RetryLines {
    std::string_view retry;
    std::string_view failed;
  };
  // Runs attempt(0), attempt(1), ... until one succeeds, at most
  // maxRetries_ + 1 times, waiting between them; logs each retry with the
  // task's key field and, after the last failure, the final line.
  void withRetry(const Context& ctx, int worker, const RetryLines& lines, std::string_view key_name,
                 const std::string& key, const std::function<Status(int64_t)>& attempt);
  // The wait before attempt n (n >= 1): 0.5 s, 1 s, 2 s.
  static std::chrono::nanoseconds retryDelay(int64_t attempt);
  void waitDrained() const;
  Result<std::string> complete(const Context& ctx, const std::string& conversation_id, const std::string& system,
                               const std::string& prompt);

  Channel<ExtractionTask> tasks_;
  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<ports::LLMClient> llm_;
  logging::Logger log_;
  std::function<std::string(const Context&)> modelFn_;
  int64_t maxRetries_ = extractionDefaultMaxRetries;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<Clock> clock_;
  std::once_flag stopOnce_;
  std::mutex mu_;  // guards started_
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  // The workers' own group: stopped here, not with the process group, so
  // queued tasks still reach the open database.
  std::unique_ptr<TaskGroup> group_;
  // Ends when the last worker has left.
  Context drained_;
  CancelFunc markDrained_;
  std::atomic<int> running_{0};
};

std::shared_ptr<extractionQueueImpl> NewExtractionQueue(std::shared_ptr<MemoryStorage> storage,
                                                        std::shared_ptr<ports::LLMClient> llm, logging::Logger log,
                                                        std::function<std::string(const Context&)> modelFn,
                                                        ExtractionQueueOptions opts = {});

// ---- prompts and answer cleaning ----

std::string buildExtractionPrompt(const ExtractionTask& task);
std::string buildSidecarPrompt(const std::string& summary);
// Towards a JSON array: the fenced block's content, cut from the first "["
// to the last "]", with missing closers appended.
std::string sanitizeLLMJSONResponse(std::string_view raw);
// Appends the "}" and then the "]" that the text lacks.
std::string completeBrackets(std::string_view text);
// Towards a JSON object: cut from the first "{" to the last "}", closed.
std::string sanitizeMergedJSON(std::string_view raw);
// As sanitizeMergedJSON, dropping only the lower-case "json" fence tag.
std::string sanitizeSidecarJSON(std::string_view raw);

}  // namespace tovarin::memory
