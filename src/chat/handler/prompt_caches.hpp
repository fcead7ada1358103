// The two in-memory caches of the chat system prompt.
//
// StablePrefixCache keeps blocks 1 to 3 (tools, persona, model guide) under a
// key of model, account, persona text and core tool list, so the opening
// system messages stay byte-identical from turn to turn and the model
// service's prompt cache keeps matching them. SessionSearchCache keeps the
// related-conversation results of a message's topic for a few minutes, so
// messages on the same topic do not repeat the embedding search.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "common/time.hpp"
#include "fc/records.hpp"

namespace tovarin::chat::handler {

// The stored opening blocks of one key.
struct CachedBlocks {
  fc::FCMessage Block1;                 // tool-use block
  fc::FCMessage Block2;                 // persona block
  std::optional<fc::FCMessage> Block3;  // model guide; absent without one
  std::string ContentHash;              // computeStableContentHash of the blocks
  std::string UserID;                   // owner, for InvalidateByUser
};

// Least-recently-used map of CachedBlocks. Entries never change after Set,
// so readers keep them without the lock.
class StablePrefixCache {
 public:
  explicit StablePrefixCache(int max_size);

  // The entry, now most recently used; null when absent.
  std::shared_ptr<const CachedBlocks> Get(const std::string& key);
  // Stores the entry as most recently used (replacing one under the same
  // key) and evicts the least recently used beyond the size. An empty key or
  // a null entry does nothing.
  void Set(const std::string& key, std::shared_ptr<const CachedBlocks> entry);
  void InvalidateByUser(const std::string& user_id);
  size_t Size() const;
  void Clear();
  int MaxSize() const { return max_size_; }
  // The keys, least recently used first.
  std::vector<std::string> Keys() const;

 private:
  using Order = std::list<std::string>;
  struct Slot {
    std::shared_ptr<const CachedBlocks> entry;
    Order::iterator pos;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> cache_;
  Order lru_keys_;
  int max_size_;
};

// The record hashed into a stable-prefix key.
struct keyInput {
  std::string Model;
  std::string Account;
  std::string PersonaHash;
  std::vector<std::string> Tools;
};

// SHA-256 (lower-case hex) of {"model","account","persona","tools"} as
// compact JSON, the tool names sorted in a copy.
std::string computeStablePrefixKey(const std::string& model, const std::string& account,
                                   const std::string& persona_hash, std::vector<std::string> tools);
// SHA-256 of the persona prompt; "" for an empty prompt.
std::string computePersonaHash(std::string_view persona_prompt);
// SHA-256 of {"B1":…,"B2":…} or, with a third block, {"B1":…,"B2":…,"B3":…}.
std::string computeStableContentHash(const fc::FCMessage& block1, const fc::FCMessage& block2,
                                     const std::optional<fc::FCMessage>& block3);

// Related-conversation results per (topic of the message, user).
class SessionSearchCache {
 public:
  static constexpr size_t kMaxKeys = 128;
  static constexpr Duration kFreshFor = std::chrono::minutes(5);
  static constexpr Duration kRestoredFreshFor = std::chrono::hours(1);

  // Lifetimes run on the clock's steady time (the system clock when null).
  explicit SessionSearchCache(std::shared_ptr<Clock> clock = nullptr, size_t max_size = kMaxKeys);

  // A fresh copy of the stored results while the entry is fresh; a stale
  // entry is dropped. Misses for an empty user, message or topic.
  std::optional<SessionSearchResults> Get(const std::string& user_id, const std::string& message);
  // Stores a copy: fresh 5 minutes, or 1 hour when the key was still held.
  void Set(const std::string& user_id, const std::string& message, const SessionSearchResults& results);
  size_t Size() const;

 private:
  struct Entry {
    SessionSearchResults results;
    SteadyTime expire_at;
    std::list<std::string>::iterator pos;
  };
  static std::string key(const std::string& user_id, const std::string& message);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> lru_keys_;  // by last store, oldest first
  size_t max_size_;
};

// The methods of a missing related-session cache: lookups miss, stores do
// nothing, the size is 0.
std::optional<SessionSearchResults> SessionSearchCacheGet(SessionSearchCache* c, const std::string& user_id,
                                                          const std::string& message);
void SessionSearchCacheSet(SessionSearchCache* c, const std::string& user_id, const std::string& message,
                           const SessionSearchResults& results);

// Copies each result record (a missing one stays missing); the sessions
// inside are shared, read only.
SessionSearchResults copySessionSearchResults(const SessionSearchResults& results);

// The topic fingerprint of a message: its first 100 characters split at
// spaces, line breaks and . , ! ? (and their full-width forms 。！，？), stop
// words dropped, the first five words left sorted and joined with "|", the
// first 16 hex digits of that text's SHA-256; "" when no word remains.
std::string normalizeTopic(std::string_view message);

}  // namespace tovarin::chat::handler
