/*
 * Implements two mutex-guarded maps and the hashing behind their keys. Each map is paired with a
 * list of its keys, and every map entry holds the iterator of its own list node, so both
 * containers must change together under the lock. The stable-prefix cache hands out shared
 * pointers to constant entries, while the session cache copies result records on the way in and
 * out. Changing what is hashed, or its order, changes the keys, and entries stored under the old
 * ones are no longer found.
 */
#include "chat/handler/prompt_caches.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {

namespace {

// The replace handler substitutes invalid UTF-8 in a prompt or name, where the default handler
// would throw.
std::string compactJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------- stable prefix

StablePrefixCache::StablePrefixCache(int max_size) : max_size_(max_size) {}

std::shared_ptr<const CachedBlocks> StablePrefixCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  // splice moves the node without invalidating its iterator, so the slot's pos stays correct.
  lru_keys_.splice(lru_keys_.end(), lru_keys_, it->second.pos);
  return it->second.entry;
}

void StablePrefixCache::Set(const std::string& key, std::shared_ptr<const CachedBlocks> entry) {
  if (key.empty() || !entry) return;
  std::lock_guard lock(mu_);
  // The old slot is removed first because emplace does not overwrite an existing key.
  if (auto it = cache_.find(key); it != cache_.end()) {
    lru_keys_.erase(it->second.pos);
    cache_.erase(it);
  }
  lru_keys_.push_back(key);
  cache_.emplace(key, Slot{std::move(entry), std::prev(lru_keys_.end())});
  // A size of zero or less counts as 0, so even the entry just added is evicted. With size 2 and
  // keys A, B, storing C drops A.
  while (cache_.size() > static_cast<size_t>(std::max(max_size_, 0))) {
    // The map entry goes first, since front() refers to a string that pop_front destroys.
    cache_.erase(lru_keys_.front());
    lru_keys_.pop_front();
  }
}

void StablePrefixCache::InvalidateByUser(const std::string& user_id) {
  if (user_id.empty()) return;
  std::lock_guard lock(mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    // The entry cannot be null here, because Set refuses null ones.
    if (it->second.entry->UserID == user_id) {
      lru_keys_.erase(it->second.pos);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t StablePrefixCache::Size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void StablePrefixCache::Clear() {
  std::lock_guard lock(mu_);
  cache_.clear();
  lru_keys_.clear();
}

std::vector<std::string> StablePrefixCache::Keys() const {
  std::lock_guard lock(mu_);
  return {lru_keys_.begin(), lru_keys_.end()};
}

std::string computeStablePrefixKey(const std::string& model, const std::string& account,
                                   const std::string& persona_hash, std::vector<std::string> tools) {
  std::sort(tools.begin(), tools.end());
  Json j;
  j["model"] = model;
  j["account"] = account;
  j["persona"] = persona_hash;
  j["tools"] = tools;
  return SHA256Hex(compactJSON(j));
}

std::string computePersonaHash(std::string_view persona_prompt) {
  return persona_prompt.empty() ? std::string() : SHA256Hex(persona_prompt);
}

std::string computeStableContentHash(const fc::FCMessage& block1, const fc::FCMessage& block2,
                                     const std::optional<fc::FCMessage>& block3) {
  Json j;
  j["B1"] = block1.content;
  j["B2"] = block2.content;
  // The member is left out rather than left empty, so a missing guide and an empty guide give
  // different hashes.
  if (block3) j["B3"] = block3->content;
  return SHA256Hex(compactJSON(j));
}

// ---------------------------------------------------------------- related sessions

SessionSearchResults copySessionSearchResults(const SessionSearchResults& results) {
  SessionSearchResults out;
  out.reserve(results.size());
  // Null records are kept, so positions in the copy match those in the source.
  for (const auto& r : results) out.push_back(r ? std::make_shared<SessionSearchResult>(*r) : nullptr);
  return out;
}

SessionSearchCache::SessionSearchCache(std::shared_ptr<Clock> clock, size_t max_size)
    : clock_(clock ? std::move(clock) : SystemClock()), max_size_(max_size) {}

// An empty key means "do not cache": Get then reports a miss and Set returns without storing.
std::string SessionSearchCache::key(const std::string& user_id, const std::string& message) {
  if (user_id.empty() || message.empty()) return {};
  std::string topic = normalizeTopic(message);
  if (topic.empty()) return {};
  return topic + "|" + user_id;
}

std::optional<SessionSearchResults> SessionSearchCache::Get(const std::string& user_id, const std::string& message) {
  std::string k = key(user_id, message);
  if (k.empty()) return std::nullopt;
  SteadyTime now = clock_->SteadyNow();
  std::lock_guard lock(mu_);
  auto it = cache_.find(k);
  if (it == cache_.end()) return std::nullopt;
  // An entry is still fresh at the exact moment of expire_at and stale only after it.
  if (now > it->second.expire_at) {
    lru_keys_.erase(it->second.pos);
    cache_.erase(it);
    return std::nullopt;
  }
  // Unlike StablePrefixCache::Get, a hit does not move the key, so eviction follows the order of
  // stores, not of reads.
  return copySessionSearchResults(it->second.results);
}

void SessionSearchCache::Set(const std::string& user_id, const std::string& message,
                             const SessionSearchResults& results) {
  std::string k = key(user_id, message);
  if (k.empty()) return;
  // Copied before the lock is taken, which keeps the locked section short.
  SessionSearchResults copy = copySessionSearchResults(results);
  SteadyTime now = clock_->SteadyNow();
  std::lock_guard lock(mu_);
  // An expired entry that no Get has removed also counts as held and gets the hour. After a Get
  // that dropped it, the next Set starts again at 5 minutes.
  if (auto it = cache_.find(k); it != cache_.end()) {
    lru_keys_.splice(lru_keys_.end(), lru_keys_, it->second.pos);
    it->second.results = std::move(copy);
    it->second.expire_at = now + kRestoredFreshFor;
    return;
  }
  lru_keys_.push_back(k);
  cache_.emplace(k, Entry{std::move(copy), now + kFreshFor, std::prev(lru_keys_.end())});
  // One eviction is enough, because a call adds at most one key.
  if (lru_keys_.size() > max_size_) {
    cache_.erase(lru_keys_.front());
    lru_keys_.pop_front();
  }
}

size_t SessionSearchCache::Size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::optional<SessionSearchResults> SessionSearchCacheGet(SessionSearchCache* c, const std::string& user_id,
                                                          const std::string& message) {
  return c ? c->Get(user_id, message) : std::nullopt;
}

void SessionSearchCacheSet(SessionSearchCache* c, const std::string& user_id, const std::string& message,
                           const SessionSearchResults& results) {
  if (c) c->Set(user_id, message, results);
}

// ---------------------------------------------------------------- topic

std::string normalizeTopic(std::string_view message) {
  static const std::array<std::string_view, 23> kStopWords = {
      "的", "了", "是", "在", "我", "你", "他", "她", "它", "吗", "呢", "吧",
      "啊", "哦", "嗯", "呀", "一个", "一下", "这个", "那个", "请", "帮", "给"};
  std::string head = CutRunes(message, 100);
  std::vector<std::string> words;
  std::string word;
  // Stop words are dropped only when they stand alone between separators; inside an unspaced
  // phrase such as "我的计划" they remain.
  auto flush = [&] {
    if (!word.empty() &&
        std::find(kStopWords.begin(), kStopWords.end(), std::string_view(word)) == kStopWords.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (size_t i = 0; i < head.size();) {
    size_t start = i;
    // DecodeRune advances i past the character, so [start, i) covers exactly its bytes.
    char32_t r = DecodeRune(head, i);
    switch (r) {
      case U' ': case U'\n': case U'\r': case U'.': case U',': case U'!': case U'?':
      case U'。': case U'！': case U'，': case U'？':
        flush();
        break;
      default:
        word.append(head, start, i - start);
    }
  }
  // The last word has no separator after it and would otherwise be lost.
  flush();
  if (words.empty()) return {};
  // Cut before sorting, so the first five words in message order count. "trip, plan!" and "plan
  // trip" both become "plan|trip"; case is not folded and repeated words stay.
  if (words.size() > 5) words.resize(5);
  std::sort(words.begin(), words.end());
  return SHA256Hex(Join(words, "|")).substr(0, 16);
}

}  // namespace tovarin::chat::handler
