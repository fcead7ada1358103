/*
 * Asks a language model to pull preferences and sidecars (topic, entities, actions) out of
 * conversations and summaries, and stores the answers in the background. Submit puts a task on a
 * bounded queue; a worker takes it and, by its kind, either saves L2 preferences and merges a
 * sidecar into the session, or updates the sidecar of one memory. Both paths go through withRetry,
 * complete and a cleaner that cuts the JSON out of the model's text. Stop closes the queue, lets
 * the workers drain it until the deadline, then cancels them and waits for the last one to leave.
 */
#include "memory/extraction.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::memory {

namespace {

using logging::F;

constexpr std::string_view kExtractionRoute = "extraction";
constexpr std::string_view kExtractionSource = "system:extraction";
// Low, so that the same conversation tends to give the same answer.
constexpr double kExtractionTemperature = 0.1;
constexpr double kPreferenceImportance = 0.6;

// Although both system prompts forbid explanations and fences, the cleaners below still expect
// them.
constexpr std::string_view kPreferenceSystem =
    "你是一个对话分析器。从对话中同时提取：(1) 用户的明确偏好 (key-value)；(2) 对话的结构化 sidecar（话题/实体/动作）。"
    "必须只返回一个 JSON 对象，不要包含任何解释文本或 markdown 代码块。";
constexpr std::string_view kSidecarSystem =
    "你是一个对话摘要结构化提取器。从给定的对话摘要中提取话题、实体和动作。"
    "必须只返回 JSON 对象，不要包含任何解释文本或 markdown 代码块。";

// The merged answer: the preference list and the sidecar (null for none).
struct mergedAnswer {
  static constexpr std::string_view kRecordName = "mergedAnswer";
  std::vector<ExtractedPreference> preferences;
  std::optional<ExtractedSidecar> sidecar;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // These JSON names are the ones the sample object in buildExtractionPrompt asks for; the two
    // must change together.
    v("Preferences", "preferences", r.preferences);
    v("Sidecar", "sidecar", r.sidecar);
  }
};

Error modelEmpty() { return Error::New("model empty: extraction queue not configured"); }

// Steps 1 and 2 of the cleaners: trimmed, and the first fenced block's
// content when there is a fence (its "json" tag dropped, and "JSON" too
// when upper is true).
std::string unfence(std::string_view raw, bool upper) {
  std::string s = TrimSpace(raw);
  if (s.empty()) return s;
  const size_t fence = s.find("```");
  if (fence == std::string::npos) return s;
  // A view into s, so s must stay unchanged until the return. For "Sure: ```json [1] ``` done" it
  // goes from "json [1] ``` done" to "[1]".
  std::string_view rest = std::string_view(s).substr(fence + 3);
  if (rest.starts_with("json") || (upper && rest.starts_with("JSON"))) rest.remove_prefix(4);
  const size_t start = rest.find_first_not_of(" \t\r\n");
  // With nothing but blanks after the fence there is no start position, and the result is empty.
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  // Without a closing fence all the rest is kept, which saves an answer that broke off midway.
  if (const size_t end = rest.find("```"); end != std::string_view::npos) rest = rest.substr(0, end);
  return TrimSpace(rest);
}

// Cut from the first open to the last close (when one is left after it);
// without an open, the text as it is. Whether anything was cut.
bool cutBetween(std::string& s, char open, char close) {
  // "x [1] y" becomes "[1]". The front goes first, so the search for the last close sees just what
  // follows the open: "] [1" becomes "[1", which the caller can then complete.
  const size_t first = s.find(open);
  if (first == std::string::npos) return false;
  s.erase(0, first);
  if (const size_t last = s.rfind(close); last != std::string::npos) s.erase(last + 1);
  return true;
}

int64_t count(std::string_view s, char c) {
  int64_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// Adds the closing braces an answer lacks: {"sidecar":{"topic":"x"} opens two and closes one, so
// one is appended. A surplus of closing braces is left as it is.
std::string closeBraces(std::string s) {
  const int64_t missing = count(s, '{') - count(s, '}');
  if (missing > 0) s.append(static_cast<size_t>(missing), '}');
  return s;
}

std::string toObject(std::string_view raw, bool upper) {
  std::string s = unfence(raw, upper);
  // Empty text, or text without a brace, is returned as it is and left for the JSON parser to
  // refuse.
  if (s.empty() || !cutBetween(s, '{', '}')) return s;
  return closeBraces(std::move(s));
}

}  // namespace

// ---- prompts and cleaning ------------------------------------------------------------

std::string buildExtractionPrompt(const ExtractionTask& task) {
  std::string p =
      "请从以下对话中同时提取两部分信息：\n"
      "\n"
      "【第一部分】用户明确偏好（key-value 形式）：\n"
      "- 只提取用户明确表达的偏好（如\"我喜欢深色主题\"→ key=theme, value=dark）\n"
      "- 不要猜测或推断用户未明确表达的偏好\n"
      "- 偏好键用英文（如 theme/lang/response_style/tone/output_format）\n"
      "- 偏好值用原文语言\n"
      "\n"
      "【第二部分】对话结构化 sidecar：\n"
      "- topic: 1个话题标签（≤30字符）\n"
      "- entities: 关键实体（人名/项目/技术/文件，≤10个）\n"
      "- actions: 动作+决策结论（动词短语，含\"决定/采用/放弃/确认\"等，≤5个）\n"
      "\n"
      "对话内容：\n";
  // Messages are numbered from 1, so the first appears as "[1] text".
  for (size_t i = 0; i < task.messages.size(); ++i) p += fmt::format("[{}] {}\n", i + 1, task.messages[i]);
  // The empty forms named here match mergedAnswer: [] gives no preferences, and null leaves the
  // sidecar unset, which skips the merge-back.
  p +=
      "\n"
      "如果某部分无信息，返回对应空值（preferences 为空数组 []，sidecar 为 null）。\n"
      "\n"
      "只返回一个 JSON 对象，格式如下：\n"
      "{\"preferences\":[{\"key\":\"theme\",\"value\":\"dark\",\"confidence\":0.9}],\"sidecar\":{\"topic\":\"...\","
      "\"entities\":[\"...\"],\"actions\":[\"...\"]}}\n"
      "\n"
      "不要包含其他文本或 markdown 代码块。";
  return p;
}

std::string buildSidecarPrompt(const std::string& summary) {
  return "从以下对话摘要中提取：\n"
         "1. topic: 1个话题标签（≤30字符）\n"
         "2. entities: 关键实体（人名/项目/技术/文件，≤10个）\n"
         "3. actions: 动作+决策结论（动词短语，含\"决定/采用/放弃/确认\"等，≤5个）\n"
         "\n"
         "摘要：" +
         summary +
         "\n"
         "\n"
         "输出JSON：{\"topic\":\"...\",\"entities\":[\"...\"],\"actions\":[\"...\"]}";
}

std::string completeBrackets(std::string_view text) {
  const int64_t square = count(text, '[') - count(text, ']');
  const int64_t curly = count(text, '{') - count(text, '}');
  std::string out(text);
  // Returns early when neither kind is short. A negative difference means surplus closers, and
  // none are removed.
  if (square <= 0 && curly <= 0) return out;
  // Braces go before square brackets because the expected text is an array of objects: [{"key":"a"
  // becomes [{"key":"a"}].
  if (curly > 0) out.append(static_cast<size_t>(curly), '}');
  if (square > 0) out.append(static_cast<size_t>(square), ']');
  return out;
}

std::string sanitizeLLMJSONResponse(std::string_view raw) {
  std::string s = unfence(raw, true);
  if (s.empty() || !cutBetween(s, '[', ']')) return s;
  return completeBrackets(s);
}

std::string sanitizeMergedJSON(std::string_view raw) { return toObject(raw, true); }

// A "JSON" tag in capitals is not dropped with the fence here, but the cut at the first "{"
// removes it all the same.
std::string sanitizeSidecarJSON(std::string_view raw) { return toObject(raw, false); }

// ---- the queue ------------------------------------------------------------------------

extractionQueueImpl::extractionQueueImpl(std::shared_ptr<MemoryStorage> storage,
                                         std::shared_ptr<ports::LLMClient> llm, logging::Logger log,
                                         std::function<std::string(const Context&)> modelFn,
                                         ExtractionQueueOptions opts)
    : tasks_(static_cast<size_t>(extractionDefaultQueueSize)),
      storage_(std::move(storage)),
      llm_(std::move(llm)),
      log_(std::move(log)),
      modelFn_(std::move(modelFn)),
      timeout_(opts.timeout),
      clock_(opts.clock ? std::move(opts.clock) : SystemClock()),
      group_(std::make_unique<TaskGroup>("memory-extraction")) {
  // A context serves as a one-time signal: it is done once the last worker has left, and Stop
  // waits on it.
  std::tie(drained_, markDrained_) = WithCancel(Context::Background());
}

extractionQueueImpl::~extractionQueueImpl() {
  // A queue dropped without Stop still takes its workers with it.
  stopped_ = true;
  // Closing the queue ends the wait of idle workers, and the cancel cuts short the busy ones. The
  // group is then stopped before the members go, because the workers hold a bare this.
  tasks_.Close();
  group_->Cancel();
  (void)group_->Stop(std::chrono::seconds(10));
}

std::shared_ptr<extractionQueueImpl> NewExtractionQueue(std::shared_ptr<MemoryStorage> storage,
                                                        std::shared_ptr<ports::LLMClient> llm, logging::Logger log,
                                                        std::function<std::string(const Context&)> modelFn,
                                                        ExtractionQueueOptions opts) {
  return std::make_shared<extractionQueueImpl>(std::move(storage), std::move(llm), std::move(log),
                                               std::move(modelFn), std::move(opts));
}

Status extractionQueueImpl::Submit(ExtractionTask task) {
  // Without a store or a model the task is dropped and reported as success, so callers need not
  // know whether extraction is set up.
  if (!storage_ || !llm_) return Ok();
  if (stopped_) return Fail("extraction queue is stopped");
  // Does not wait for room: a full queue is an error the caller sees at once.
  if (tasks_.TrySend(std::move(task))) return Ok();
  // Stop may close the queue after the stopped_ check above; asking again tells that case apart
  // from a full queue.
  if (tasks_.Closed()) return Fail("extraction queue is stopped");
  return Fail(fmt::format("extraction queue is full (size={})", extractionDefaultQueueSize));
}

// Leaves conversation_id empty, so such a task is logged by its memory_id and its request ids read
// "memex--" and the time.
Status extractionQueueImpl::SubmitSidecar(const std::string& memory_id, const std::string& content) {
  ExtractionTask task;
  task.kind = std::string(TaskKindSidecar);
  task.memory_id = memory_id;
  task.content = content;
  return Submit(std::move(task));
}

void extractionQueueImpl::Start(int workers) {
  {
    // The lock covers just the flag. A second Start returns here and adds no workers.
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  if (workers <= 0) workers = extractionDefaultWorkers;
  // Set in full before the first launch. Counting up one by one would let a worker that leaves
  // early bring the count to zero and signal the drain while others are still being started.
  running_ = workers;
  for (int i = 0; i < workers; ++i) {
    auto st = group_->Go(fmt::format("memory-extraction-{}", i), [this, i](const Context& ctx) {
      worker(ctx, i);
    });
    if (!st) {
      log_.Error("ExtractionQueue worker start failed", {F("worker", i), logging::Err(st.error())});
      // The failed worker is already in the count; unless it is taken off, the count cannot reach
      // zero and Stop would wait for good.
      workerLeft();
    }
  }
  log_.Info("ExtractionQueue worker pool started", {F("workers", workers)});
}

void extractionQueueImpl::waitDrained() const {
  // Waits without limit, in slices of an hour, until the context is done.
  while (!drained_.WaitFor(std::chrono::hours(1))) {
  }
}

// Must run once for each worker counted in Start, whether it ran or failed to launch; the last one
// ends drained_.
void extractionQueueImpl::workerLeft() {
  if (--running_ == 0) markDrained_();
}

// The largest time stands for no deadline, so the queue is drained to its end.
void extractionQueueImpl::Stop() { Stop(SteadyTime::max()); }

void extractionQueueImpl::Stop(SteadyTime deadline) {
  // The first call does the work under its own deadline. A call made meanwhile blocks until that
  // is finished, and its own deadline has no effect.
  std::call_once(stopOnce_, [&] {
    bool started = false;
    {
      std::lock_guard lock(mu_);
      started = started_;
    }
    // With no workers nothing would end drained_, and the waits below would not return.
    if (!started) return;
    stopped_ = true;
    tasks_.Close();
    // Drain until the deadline; past it, cancel what runs and what waits.
    const SteadyTime now = clock_->SteadyNow();
    // Three cases: no deadline waits for the full drain, a future one waits until then or until
    // the drain is done, and one already past goes straight to the cancel.
    if (deadline == SteadyTime::max()) {
      waitDrained();
    } else if (deadline > now) {
      clock_->Sleep(drained_, deadline - now);
    }
    // After the cancel the workers still take each waiting task, but complete fails at once and
    // the retry delays are cut short, so the second wait is brief.
    if (!drained_.Done()) group_->Cancel();
    waitDrained();
    (void)group_->Stop(std::chrono::seconds(5));
    log_.Info("ExtractionQueue worker pool stopped");
  });
}

void extractionQueueImpl::worker(const Context& ctx, int worker) {
  // Receive gives nothing once the queue is closed and empty, so tasks queued before the close are
  // still handled.
  while (auto task = tasks_.Receive()) {
    try {
      // An exception costs one task, not the worker. If it escaped the loop, workerLeft would be
      // skipped and Stop would hang.
      processTaskWithRetry(ctx, worker, *task);
    } catch (const std::exception& e) {
      log_.Error("ExtractionQueue task crashed", {F("worker", worker), F("conversation_id", task->conversation_id),
                                                  F("memory_id", task->memory_id), F("error", e.what())});
    } catch (...) {
      log_.Error("ExtractionQueue task crashed", {F("worker", worker), F("conversation_id", task->conversation_id),
                                                  F("memory_id", task->memory_id)});
    }
  }
  workerLeft();
}

// The time in nanoseconds tells apart the requests of one conversation, including its retries.
std::string extractionQueueImpl::requestID(const std::string& conversation_id) {
  return fmt::format("memex-{}-{}", conversation_id, clock_->Now().UnixNano());
}

void extractionQueueImpl::processTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task) {
  const Context dispatch = llmctx::WithRequestID(llmctx::WithConversationID(ctx, task.conversation_id),
                                                 requestID(task.conversation_id));
  // Checked before the retries, since waiting would not help a queue without a model; the task is
  // dropped with a warning.
  if (!modelFn_ || modelFn_(dispatch).empty()) {
    log_.Warn("ExtractionQueue model empty, skip task",
              {F("worker", worker), F("conversation_id", task.conversation_id), F("kind", task.kind)});
    return;
  }
  if (task.kind == TaskKindSidecar) return processSidecarTaskWithRetry(dispatch, worker, task);
  // A task of whatever other kind is treated as a preference task.
  processPreferenceTaskWithRetry(dispatch, worker, task);
}

// Gives each attempt its own time limit and request id, the latter replacing the one set at
// dispatch. The caller must call the returned release on every path.
std::pair<Context, CancelFunc> extractionQueueImpl::attemptContext(const Context& ctx,
                                                                   const std::string& conversation_id) {
  auto [limited, release] = WithClockTimeout(ctx, clock_, timeout_);
  Context out = llmctx::WithRoute(limited, std::string(kExtractionRoute));
  out = llmctx::WithConversationID(out, conversation_id);
  out = llmctx::WithRequestID(out, requestID(conversation_id));
  return {out, release};
}

// Doubles each time: attempts 1, 2 and 3 wait 1, 2 and 4 times the base delay. The attempt must be
// at least 1, as a shift by a negative count is undefined; withRetry calls this for retries alone.
std::chrono::nanoseconds extractionQueueImpl::retryDelay(int64_t attempt) {
  return extractionRetryBaseDelay * (int64_t{1} << (attempt - 1));
}

Result<std::string> extractionQueueImpl::complete(const Context& ctx, const std::string& conversation_id,
                                                  const std::string& system, const std::string& prompt) {
  // A cancelled worker fails its attempts without asking the model.
  if (ctx.Done()) return Fail(Wrap(ctx.Err(), "LLM call failed"));
  auto [actx, release] = attemptContext(ctx, conversation_id);
  // Looked up anew for each attempt, so a changed model setting applies from the next retry.
  const std::string model = modelFn_ ? modelFn_(actx) : std::string();
  if (model.empty()) {
    release();
    return Fail(modelEmpty());
  }
  ports::LLMRequest req;
  req.model = model;
  // messages is optional, so it needs an empty list before anything can be appended.
  req.messages = std::vector<ports::LLMMessage>{};
  req.messages->push_back(ports::LLMMessage{.role = "system", .content = system});
  req.messages->push_back(ports::LLMMessage{.role = "user", .content = prompt});
  req.temperature = kExtractionTemperature;
  req.source = std::string(kExtractionSource);
  auto resp = llm_->Complete(actx, req);
  release();
  if (!resp) return Fail(Wrap(resp.error(), "LLM call failed"));
  return std::move(resp->content);
}

// ---- the preference task --------------------------------------------------------------

Result<extractionQueueImpl::PreferenceAnswer> extractionQueueImpl::extractPreferences(const Context& ctx,
                                                                                      const ExtractionTask& task) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string content,
                           complete(ctx, task.conversation_id, std::string(kPreferenceSystem),
                                    buildExtractionPrompt(task)));
  // First reading: a bare array of preferences.
  const std::string array = sanitizeLLMJSONResponse(content);
  // The cut from "[" to "]" also hits a merged object. {"preferences":[...],"sidecar":null} yields
  // its list and is accepted here. With a filled sidecar the cut runs on to the last "]" of that
  // part, which is not a valid array, so parsing fails and the second reading takes over.
  if (TrimSpace(array).starts_with("[")) {
    std::vector<ExtractedPreference> prefs;
    if (FromJsonText(array, prefs)) return PreferenceAnswer{.preferences = std::move(prefs)};
  }
  // Second reading: the merged object.
  const std::string object = sanitizeMergedJSON(content);
  mergedAnswer merged;
  // The error carries the cleaned text rather than the raw answer, so the log shows what the
  // parser was given.
  if (auto st = FromJsonText(object, merged); !st) {
    return Fail(Error::WithCauses(
        fmt::format("parse merged LLM response failed: {} (content: {})", st.error().message(), object),
        {st.error()}));
  }
  return PreferenceAnswer{.preferences = std::move(merged.preferences), .sidecar = std::move(merged.sidecar)};
}

// Runs attempt until it succeeds, at most maxRetries_ + 1 times: a value of 2 means one first try
// and two retries. The final failure goes to the log alone, as the submitter has long since
// returned.
void extractionQueueImpl::withRetry(const Context& ctx, int worker, const RetryLines& lines, std::string_view key_name,
                                    const std::string& key, const std::function<Status(int64_t)>& attempt) {
  Error last;
  for (int64_t n = 0; n <= maxRetries_; ++n) {
    if (n > 0) {
      const auto delay = retryDelay(n);
      log_.Debug(lines.retry, {F("worker", worker), F(key_name, key), F("attempt", n), F("delay", delay),
                               F("last_error", last)});
      clock_->Sleep(ctx, delay);  // a cancelled worker does not wait
    }
    auto st = attempt(n);
    if (st) return;
    last = st.error();
  }
  log_.Error(lines.failed,
             {F("worker", worker), F(key_name, key), F("max_retries", maxRetries_), F("last_error", last)});
}

void extractionQueueImpl::processPreferenceTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task) {
  static const RetryLines lines{.retry = "ExtractionQueue retry", .failed = "ExtractionQueue task failed after retries"};
  withRetry(ctx, worker, lines, "conversation_id", task.conversation_id, [&](int64_t attempt) -> Status {
    // A failed model call or unreadable answer returns from the lambda here and so fails the
    // attempt, before anything is stored.
    TOVARIN_ASSIGN_OR_RETURN(const auto answer, extractPreferences(ctx, task));
    // Storage calls carry no deadline, tenant or account of the call.
    int64_t stored = 0;
    for (const auto& pref : answer.preferences) {
      // An incomplete pair is skipped but still counted as extracted: three pairs with one empty
      // value log extracted 3 and stored 2.
      if (pref.key.empty() || pref.value.empty()) continue;
      Memory m;
      m.user_id = task.user_id;
      m.tenant_id = task.tenant_id;
      m.layer = std::string(kMemoryLayerL2);
      // The content holds the key alone; GetPreferences takes the pair from the metadata, so both
      // entries must be there as text.
      m.content = pref.key;
      m.metadata = {{"key", pref.key},
                    {"value", pref.value},
                    {"source", "llm_extracted"},
                    {"session_id", task.conversation_id},
                    {"confidence", pref.confidence}};
      m.importance = kPreferenceImportance;
      // A failed save is logged and passed over. Failing the attempt would ask the model again and
      // send the pairs already stored through Save once more.
      if (auto saved = storage_->Save(ctx, &m); !saved) {
        log_.Warn("ExtractionQueue store preference failed",
                  {F("key", pref.key), F("conversation_id", task.conversation_id), logging::Err(saved.error())});
        continue;
      }
      ++stored;
    }
    // The sidecar is merged by session, so it needs a conversation id. An answer read as a bare
    // array has no sidecar and skips this.
    if (answer.sidecar && !task.conversation_id.empty()) {
      const auto& sc = *answer.sidecar;
      if (auto st = storage_->UpdateSidecarBySession(ctx, task.user_id, task.conversation_id, sc.topic, sc.entities,
                                                     sc.actions);
          !st) {
        log_.Warn("ExtractionQueue sidecar merge-back failed",
                  {F("conversation_id", task.conversation_id), logging::Err(st.error())});
      }
    }
    log_.Info("ExtractionQueue task completed",
              {F("worker", worker), F("conversation_id", task.conversation_id), F("user_id", task.user_id),
               F("extracted", static_cast<int64_t>(answer.preferences.size())), F("stored", stored),
               F("attempt", attempt)});
    // Reached even when some saves or the merge-back failed, so those do not cause a retry.
    return Ok();
  });
}

// ---- the sidecar task -----------------------------------------------------------------

Result<ExtractedSidecar> extractionQueueImpl::extractSidecar(const Context& ctx, const ExtractionTask& task) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string content, complete(ctx, task.conversation_id, std::string(kSidecarSystem),
                                                               buildSidecarPrompt(task.content)));
  // Nothing but an object is expected here, so there is no first reading as an array.
  const std::string object = sanitizeSidecarJSON(content);
  ExtractedSidecar sc;
  if (auto st = FromJsonText(object, sc); !st) {
    return Fail(Error::WithCauses(
        fmt::format("parse LLM response as JSON object failed: {} (content: {})", st.error().message(), object),
        {st.error()}));
  }
  return sc;
}

void extractionQueueImpl::processSidecarTaskWithRetry(const Context& ctx, int worker, const ExtractionTask& task) {
  static const RetryLines lines{.retry = "ExtractionQueue sidecar retry",
                                .failed = "ExtractionQueue sidecar task failed after retries"};
  // Another try could not fill in a missing id or text, so this is decided before withRetry.
  if (task.memory_id.empty() || task.content.empty()) {
    log_.Warn("ExtractionQueue sidecar task: empty memory_id or content, skip",
              {F("worker", worker), F("memory_id", task.memory_id)});
    return;
  }
  withRetry(ctx, worker, lines, "memory_id", task.memory_id, [&](int64_t attempt) -> Status {
    TOVARIN_ASSIGN_OR_RETURN(const auto sc, extractSidecar(ctx, task));
    // A failed update fails the attempt: the next one asks the model again.
    if (auto st = storage_->UpdateSidecar(ctx, task.memory_id, sc.topic, sc.entities, sc.actions); !st) {
      log_.Warn("ExtractionQueue sidecar UpdateSidecar failed",
                {F("memory_id", task.memory_id), logging::Err(st.error())});
      return st;
    }
    log_.Info("ExtractionQueue sidecar task completed",
              {F("worker", worker), F("memory_id", task.memory_id), F("topic", sc.topic),
               F("entities", static_cast<int64_t>(sc.entities.size())),
               F("actions", static_cast<int64_t>(sc.actions.size())), F("attempt", attempt)});
    return Ok();
  });
}

}  // namespace tovarin::memory
