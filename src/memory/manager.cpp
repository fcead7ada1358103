/*
 * Builds memory rows out of messages and tool results, saves them through the storage and answers
 * searches through the retriever. A conversation turn and a tool result each become two rows,
 * saved one after the other: an L1 row, then an L3 row for the conversation or an L4 row for the
 * tool. The second save starts only when the first succeeded. A saved conversation can also start
 * a background task that gives its summary a vector, and the caller does not wait for it.
 * ClearSession later removes a session's L1 rows and leaves the other layers alone.
 */
#include "memory/manager.hpp"

#include "common/text.hpp"

namespace tovarin::memory {

namespace {

// The three weights order what this code writes: the L1 row of a tool result lowest, then
// conversation context, tool patterns and direct adds, and the L3 history highest.
constexpr double kImportanceToolResult = 0.4;
constexpr double kImportanceDefault = 0.5;
constexpr double kImportanceHistory = 0.6;
// Asked of the store per read of ClearSession; it answers at most 100 rows.
constexpr int64_t kClearSessionLimit = 10000;

// A missing key and a value that is not a string both give an empty string. A user_id sent as the
// number 7 thus counts as absent, and get is never asked to convert another type.
std::string TextOf(const std::map<std::string, Json>& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// The answer cut to limit code points, but only when it is longer than
// limit bytes; no ellipsis.
std::string Summarise(const std::string& answer, int64_t limit) {
  // The test counts bytes, the cut counts code points. With a limit of 4, "喜欢绿茶" has 12 bytes and
  // goes to TruncateRunes, yet its four code points all fit. A limit of 0 or less means no cut,
  // and testing it first keeps a negative number from turning into a huge size_t.
  if (limit > 0 && answer.size() > static_cast<size_t>(limit)) {
    return TruncateRunes(answer, static_cast<size_t>(limit), "");
  }
  return answer;
}

}  // namespace

MemoryConfig DefaultMemoryConfig() { return MemoryConfig{}; }

// Background work starts out on the process-wide task group. No embedding client or store is set
// here, and StoreConversation starts no embedding until both are present.
memoryManagerImpl::memoryManagerImpl(std::shared_ptr<MemoryStorage> storage,
                                     std::shared_ptr<HybridRetriever> retriever,
                                     std::shared_ptr<MemoryPromoter> promoter, std::shared_ptr<MemoryDemoter> demoter)
    : storage_(std::move(storage)),
      retriever_(std::move(retriever)),
      promoter_(std::move(promoter)),
      demoter_(std::move(demoter)),
      config_(std::make_shared<MemoryConfig>(DefaultMemoryConfig())),
      tasks_(&ProcessTasks()) {}

std::shared_ptr<memoryManagerImpl> NewMemoryManager(std::shared_ptr<MemoryStorage> storage,
                                                    std::shared_ptr<HybridRetriever> retriever,
                                                    std::shared_ptr<MemoryPromoter> promoter,
                                                    std::shared_ptr<MemoryDemoter> demoter) {
  return std::make_shared<memoryManagerImpl>(std::move(storage), std::move(retriever), std::move(promoter),
                                             std::move(demoter));
}

// A null group selects the process-wide one again. The group is kept by address and not owned, so
// it must outlive its use by this manager. The timeout applies to tasks started afterwards, since
// each task copies it.
void memoryManagerImpl::SetBackgroundTasks(TaskGroup* tasks, std::chrono::nanoseconds embedding_timeout) {
  tasks_ = tasks ? tasks : &ProcessTasks();
  embeddingTimeout_ = embedding_timeout;
}

// Owner and session come out of the metadata, so a caller that leaves user_id out saves a memory
// without an owner. The metadata is also stored whole, including those two keys.
Result<Memory> memoryManagerImpl::Store(const Context& ctx, const MemoryLayer& layer, const std::string& content,
                                        const std::map<std::string, Json>& metadata) {
  Memory m;
  m.user_id = TextOf(metadata, "user_id");
  m.session_id = TextOf(metadata, "session_id");
  m.layer = layer;
  m.content = content;
  m.metadata = metadata;
  m.importance = kImportanceDefault;
  return storage_->Save(ctx, &m);
}

Result<std::vector<MemoryResult>> memoryManagerImpl::Retrieve(const Context& ctx, const MemoryQuery* query) {
  return retriever_->Retrieve(ctx, query);
}

Result<std::vector<MemoryResult>> memoryManagerImpl::Search(const Context& ctx, const std::string& query,
                                                            const std::string& user_id, int64_t top_k,
                                                            const std::string& session_id) {
  // top_k is passed on unchanged; a default for a missing value is up to the caller, as in the
  // HTTP handler. The query lives on this stack frame and is valid for the length of the call.
  MemoryQuery q{.query_text = query, .top_k = top_k, .session_id = session_id, .user_id = user_id};
  return retriever_->Retrieve(ctx, &q);
}

// Saves the full exchange as L1 and a version with a shortened answer as L3. The user's message is
// not shortened in either row.
Status memoryManagerImpl::StoreConversation(const Context& ctx, const std::string& session_id,
                                            const std::string& user_id, const std::string& user_message,
                                            const std::string& assistant_message) {
  Memory context;
  context.user_id = user_id;
  context.session_id = session_id;
  context.layer = std::string(kMemoryLayerL1);
  context.content = "user: " + user_message + "\nassistant: " + assistant_message;
  context.metadata = {{"user_id", user_id}, {"session_id", session_id}, {"type", "conversation"}};
  context.importance = kImportanceDefault;
  if (auto saved = storage_->Save(ctx, &context); !saved) {
    return Fail(Wrap(saved.error(), "memory.StoreConversation: save L1 context failed (session={})", session_id));
  }

  // The same text goes into the row's content, its metadata and the embedding, so the vector
  // describes the answer's summary alone, without the question.
  const std::string summary = Summarise(assistant_message, config_->summary_length);
  Memory history;
  history.user_id = user_id;
  history.session_id = session_id;
  history.layer = std::string(kMemoryLayerL3);
  history.content = "Q: " + user_message + "\nA: " + summary;
  history.metadata = {{"user_id", user_id}, {"session_id", session_id}, {"summary", summary}, {"type", "history"}};
  history.importance = kImportanceHistory;
  // The L1 row is already saved at this point. A caller that repeats the whole call after an error
  // here saves that row a second time.
  auto saved = storage_->Save(ctx, &history);
  if (!saved) {
    return Fail(Wrap(saved.error(), "memory.StoreConversation: save L3 history failed (session={})", session_id));
  }
  // The vector is stored under the id the save returned, so embedding can start only once the row
  // exists. A failure to embed does not change the Ok below.
  if (embClient_ && embStore_ && !saved->id.empty()) embedSummary(saved->id, summary);
  return Ok();
}

// The lambda copies the client, the store, the timeout and both strings instead of capturing this,
// so it does not need the manager to be alive when it runs.
void memoryManagerImpl::embedSummary(const std::string& memory_id, const std::string& summary) {
  // The task takes the group's context, not the caller's: neither the
  // request's deadline nor its end reaches it, and the ordered stop cancels
  // it before the database closes. Its failures are silent by design: the
  // memory just has no vector, and a search embeds it when it needs one.
  (void)tasks_->GoWithCallback(
      "memory-summary-embedding", nullptr,
      [client = embClient_, store = embStore_, timeout = embeddingTimeout_, memory_id, summary](const Context& ctx) {
        // One time limit covers both steps: whatever the embedding call uses up is no longer
        // available for saving the vector.
        auto [limited, cancel] = WithTimeout(ctx, timeout);
        auto vec = client->GenerateEmbedding(limited, summary);
        if (vec) (void)store->SaveEmbedding(limited, memory_id, *vec, client->ModelName());
        // Comes after the save, because cancelling earlier would end the context the save still
        // runs under.
        cancel();
      });
}

// Saves the same result twice in different shapes. For a tool "grep" with the result "ok", the L1
// row reads "tool grep: ok", while the L4 row puts the parameters between the name and the result.
Status memoryManagerImpl::StoreToolResult(const Context& ctx, const std::string& session_id,
                                          const std::string& user_id, const std::string& tool_name,
                                          const std::map<std::string, Json>& params, const std::string& result) {
  Memory context;
  context.user_id = user_id;
  context.session_id = session_id;
  context.layer = std::string(kMemoryLayerL1);
  context.content = "tool " + tool_name + ": " + result;
  context.metadata = {
      {"user_id", user_id}, {"session_id", session_id}, {"tool_name", tool_name}, {"type", "tool_result"}};
  context.importance = kImportanceToolResult;
  if (auto saved = storage_->Save(ctx, &context); !saved) {
    return Fail(Wrap(saved.error(), "memory.StoreToolResult: save L1 context failed (tool={})", tool_name));
  }

  // Starting from an object keeps a call without parameters at {} instead of null. The one value
  // serves both the content text and the metadata.
  Json params_json = Json::object();
  for (const auto& [k, v] : params) params_json[k] = v;
  Memory pattern;
  pattern.user_id = user_id;
  pattern.session_id = session_id;
  pattern.layer = std::string(kMemoryLayerL4);
  pattern.content = tool_name + ":" + GoV(params_json) + ":" + result;
  pattern.metadata = {{"user_id", user_id},
                      {"session_id", session_id},
                      {"tool_name", tool_name},
                      {"params", params_json},
                      {"type", "tool_pattern"}};
  pattern.importance = kImportanceDefault;
  if (auto saved = storage_->Save(ctx, &pattern); !saved) {
    return Fail(Wrap(saved.error(), "memory.StoreToolResult: save L4 pattern failed (tool={})", tool_name));
  }
  return Ok();
}

Status memoryManagerImpl::ClearSession(const Context& ctx, const std::string& session_id) {
  // One read returns at most 100 rows: read again until the session has no
  // L1 memory left, or a round removes nothing (deletes that keep failing
  // must not loop for ever).
  for (;;) {
    // The offset stays 0 because deleted rows drop out of the next read; moving it forward would
    // skip rows. With 250 memories the rounds remove 100, 100 and 50, and a fourth read finds
    // nothing and ends the loop.
    auto rows = storage_->Query(ctx, "", std::string(kMemoryLayerL1), session_id, kClearSessionLimit, 0);
    if (!rows) {
      return Fail(Wrap(rows.error(), "memory.ClearSession: query session memories failed (session={})", session_id));
    }
    if (rows->empty()) return Ok();
    size_t deleted = 0;
    for (const auto& m : *rows) {
      // A failed delete is not reported, only left uncounted. Its row turns up again in the next
      // read and is tried again, as long as each round removes at least one row.
      if (storage_->Delete(ctx, m.id)) ++deleted;
    }
    if (deleted == 0) return Ok();
  }
}

}  // namespace tovarin::memory
