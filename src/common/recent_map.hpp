// A map from text keys that keeps at most a fixed number of entries: using
// an entry makes it the most recent, and a new entry beyond the capacity
// pushes out the least recently used one. For per-conversation or
// per-session state of a long-running process, where a forgotten entry
// only costs a fresh start.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace tovarin {

template <class V>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry of key (a default value when new), now the most recent.
  V& Use(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    order_.emplace_front(key, V{});
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

  bool Contains(const std::string& key) const { return index_.contains(key); }
  size_t size() const { return order_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, V>>;
  size_t capacity_;
  Entries order_;  // most recent first
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

}  // namespace tovarin
