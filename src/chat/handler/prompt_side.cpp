// The per-conversation prefix cache of blocks 1 to 3 (while frozen prompts
// are off) and the rebuilt block 4 of a frozen prompt.
#include "chat/handler/prompt_side.hpp"

#include <fmt/format.h>

#include "chat/handler/sse_helpers.hpp"
#include "common/re.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Bits of the refreshBlock4 mask: 1 asks for memory, 2 for related conversations, and 3 for both.
inline constexpr int kRefreshMemory = 1;
inline constexpr int kRefreshRelated = 2;
// Passed to the searcher as its limit. The current conversation is filtered out afterwards, so
// fewer lines than this may remain.
inline constexpr int kRelatedTopK = 3;
inline constexpr size_t kPrefixBlocks = 3;

// Forwards the port's calls to the handler. Each call locks the weak pointer first, which keeps
// the handler alive until the call returns; a strong pointer here would form a cycle with the
// handler and neither would be freed.
class HandlerPromptSide final : public PromptSideServices {
 public:
  explicit HandlerPromptSide(std::weak_ptr<ChatLiteHandler> h) : h_(std::move(h)) {}
  std::vector<fc::FCMessage> applyPrefixCache(const std::string& conversation_id,
                                              std::vector<fc::FCMessage> messages) override {
    auto h = h_.lock();
    // With the handler gone the messages pass through unchanged, so the prompt can still be sent.
    return h ? h->applyPrefixCache(conversation_id, std::move(messages)) : messages;
  }
  std::vector<fc::FCMessage> refreshBlock4(const Context& ctx, const std::string& conversation_id,
                                           const std::string& user_id, const std::string& message,
                                           int mask) override {
    auto h = h_.lock();
    // An empty list is also what the handler returns when there is nothing to refresh, so callers
    // need no extra case.
    return h ? h->refreshBlock4(ctx, conversation_id, user_id, message, mask) : std::vector<fc::FCMessage>{};
  }

 private:
  std::weak_ptr<ChatLiteHandler> h_;
};

// Task ids of background runs say nothing about a conversation's topic and
// would only tie the prompt to one run.
std::string maskTaskIDs(std::string_view text) {
  // Static, so the pattern is compiled once. The second number needs at least ten digits:
  // async-12-1700000000123 is masked, async-12-345 is left as it is.
  static const Regex kTaskID(R"(async-\d+-\d{10,})");
  return kTaskID.ReplaceAllLiteral(text, "async-**-****");
}

}  // namespace

std::shared_ptr<PromptSideServices> NewHandlerPromptSide(const std::shared_ptr<ChatLiteHandler>& h) {
  return std::make_shared<HandlerPromptSide>(h);
}

// Empty ids and hashes are never hits. The lock is taken here, so callers must not already hold
// prefix_cache_mu_.
bool ChatLiteHandler::isPrefixCacheHit(const std::string& conversation_id, const std::string& hash) {
  if (!prefix_cache_enabled_ || conversation_id.empty() || hash.empty()) return false;
  std::lock_guard lock(prefix_cache_mu_);
  auto it = prefix_cache_.find(conversation_id);
  return it != prefix_cache_.end() && it->second == hash;
}

// Keeps one hash per conversation, the newest replacing the last. Refusing empty hashes lets
// GetSystemPromptHash use "" to mean that nothing is stored.
void ChatLiteHandler::setSystemPromptHash(const std::string& conversation_id, const std::string& hash) {
  if (!prefix_cache_enabled_ || conversation_id.empty() || hash.empty()) return;
  std::lock_guard lock(prefix_cache_mu_);
  prefix_cache_[conversation_id] = hash;
}

std::string ChatLiteHandler::GetSystemPromptHash(const std::string& conversation_id) {
  std::lock_guard lock(prefix_cache_mu_);
  auto it = prefix_cache_.find(conversation_id);
  return it == prefix_cache_.end() ? std::string() : it->second;
}

// An empty id means every conversation here, while in the other prefix cache methods it matches
// none.
void ChatLiteHandler::ClearSystemPromptCache(const std::string& conversation_id) {
  std::lock_guard lock(prefix_cache_mu_);
  if (conversation_id.empty()) {
    prefix_cache_.clear();
  } else {
    prefix_cache_.erase(conversation_id);
  }
}

// Returns the messages unchanged on every path. What it does is bookkeeping: it hashes the leading
// marked blocks, compares the hash with the conversation's last one, then logs a hit or stores the
// new hash.
std::vector<fc::FCMessage> ChatLiteHandler::applyPrefixCache(const std::string& conversation_id,
                                                             std::vector<fc::FCMessage> messages) {
  if (!prefix_cache_enabled_ || messages.empty()) return messages;
  std::string prefix;
  size_t taken = 0;
  for (const auto& m : messages) {
    // Unmarked messages neither enter the hash nor count towards the three, so a change in one of
    // them is still a hit.
    if (!m.cache_control) continue;
    prefix += m.content;
    if (++taken == kPrefixBlocks) break;
  }
  // Without a marked block there is nothing to compare, and hashing an empty prefix would make all
  // such prompts look alike.
  if (taken == 0) return messages;
  const std::string hash = sha256Hash(prefix);
  // A hit keeps the blocks: model services remember nothing between
  // requests, so a placeholder in their place would leave the model without
  // its persona, rules and tool guidance from the second request on.
  if (isPrefixCacheHit(conversation_id, hash)) {
    logger_.Info("TP-PREFIX-CACHE: hit", {F("session_id", conversation_id), F("hash", hash), F("cached_blocks", taken)});
    return messages;
  }
  // With an empty conversation id nothing is stored, so such calls log a miss each time.
  setSystemPromptHash(conversation_id, hash);
  logger_.Info("TP-PREFIX-CACHE: miss", {F("session_id", conversation_id), F("hash", hash), F("cached_blocks", taken)});
  return messages;
}

// Builds the two parts separately, each behind its mask bit and its own provider, and joins what
// came back into a single message. An empty result means that there is nothing to put in place of
// the old block 4.
std::vector<fc::FCMessage> ChatLiteHandler::refreshBlock4(const Context& ctx, const std::string& conversation_id,
                                                          const std::string& user_id, const std::string& message,
                                                          int mask) {
  // GetFrozen also marks the conversation as recently used, so a refresh delays its eviction.
  if (!prompt_snapshot_mgr_ || !prompt_snapshot_mgr_->GetFrozen(conversation_id)) return {};

  std::string memory_part;
  if ((mask & kRefreshMemory) != 0 && memory_snapshot_) {
    auto items = memory_snapshot_->GetSnapshot(ctx, user_id);
    // A failed or empty snapshot leaves the part out and does not overwrite what the memory cache
    // holds.
    if (items && !items->empty()) {
      memory_part = "[MEMORY_SNAPSHOT]\n" + formatMemorySnapshotItems(*items);
      if (memory_snapshot_cache_) memory_snapshot_cache_->Set(user_id, *items);
    }
  }

  std::string related_part;
  if ((mask & kRefreshRelated) != 0 && session_searcher_ && !message.empty()) {
    auto results = session_searcher_->Search(ctx, user_id, message, kRelatedTopK);
    if (results && !results->empty()) {
      std::string lines;
      int n = 0;
      for (const auto& r : *results) {
        if (!r) continue;
        // A result without a Session cannot be recognised as this conversation, so it is kept.
        if (r->Session && r->Session->id == conversation_id) continue;
        // The counter moves only for kept lines, which leaves no gaps: if the first of three
        // results is this conversation, the other two are numbered 1 and 2.
        lines += fmt::format("{}={} | sim={:.2f}\n", ++n, maskTaskIDs(r->Summary), r->Similarity);
      }
      if (n > 0) {
        related_part = "[RELATED_SESSIONS]\n" + lines;
        // The whole list is stored, filtered entries included, so a reader of this cache has to
        // drop the current conversation itself. Nothing is stored when no line was kept.
        if (session_search_cache_) session_search_cache_->Set(user_id, message, *results);
      }
    }
  }

  if (memory_part.empty() && related_part.empty()) return {};
  std::string content = memory_part;
  if (!memory_part.empty() && !related_part.empty()) content += "\n\n";
  content += related_part;
  // Whichever part comes first, the content begins with a marker that PromptSnapshotManager looks
  // for, so a later freeze can find this message as block 4.
  return {cachedSystemMessage(std::move(content))};
}

}  // namespace tovarin::chat::handler
