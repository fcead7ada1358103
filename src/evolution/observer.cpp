/*
 * Buffers observations under a lock and, separately, ranks the actions found in a batch of them.
 * Report either folds an observation into a matching entry or appends it, and Collect hands over
 * the entries. Mine works on the vector passed in and keeps nothing between calls.
 */
#include "evolution/observer.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace tovarin::evolution {

Result<std::vector<Observation>> SimpleObserver::Collect(const Context&) {
  std::unique_lock lk(mu_);
  std::vector<Observation> out(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
  // Moving the elements out does not remove them from the deque, so it still has to be cleared.
  buffer_.clear();
  return out;
}

Status SimpleObserver::Report(const Context&, Observation obs) {
  if (obs.timestamp.IsZero()) obs.timestamp = clock_->Now();
  std::unique_lock lk(mu_);
  for (auto& entry : buffer_) {
    if (entry.user_id != obs.user_id || entry.action != obs.action) continue;
    // A report older than the entry gives a negative difference and merges too: entry at 60 s,
    // report at 0 s, -60 < 30, and the entry's time becomes 0 s.
    if (obs.timestamp.Sub(entry.timestamp) >= kObserverMergeWindow) continue;
    entry.timestamp = obs.timestamp;
    if (obs.context.is_object()) {
      if (!entry.context.is_object()) entry.context = SortedJson::object();
      // Works on top-level keys: a nested value is replaced whole, and keys absent from the report
      // stay.
      for (auto& [k, v] : obs.context.items()) entry.context[k] = v;
    }
    return Ok();
  }
  if (buffer_.size() >= capacity_) buffer_.pop_front();
  buffer_.push_back(std::move(obs));
  return Ok();
}

size_t SimpleObserver::Len() const {
  std::shared_lock lk(mu_);
  return buffer_.size();
}

std::shared_ptr<SimpleObserver> NewSimpleObserver(std::shared_ptr<Clock> clock) {
  return std::make_shared<SimpleObserver>(std::move(clock));
}

Result<std::vector<Pattern>> FrequencyPatternMiner::Mine(const Context&, const std::vector<Observation>& observations) {
  struct Group {
    int64_t count = 0;
    std::set<std::string> users;
    // Points into the caller's vector, which outlives this call.
    const Observation* first = nullptr;
  };
  // Ordered by action, so that equal confidences come out by action text.
  std::map<std::string, Group> groups;
  int64_t total = 0;
  for (const auto& o : observations) {
    auto& g = groups[o.action];
    ++g.count;
    if (!o.user_id.empty()) g.users.insert(o.user_id);
    if (!g.first) g.first = &o;
    ++total;
  }
  std::vector<Pattern> out;
  if (total == 0) return out;
  for (const auto& [action, g] : groups) {
    const auto users = static_cast<int64_t>(g.users.size());
    if (g.count < min_frequency_ || users < min_user_count_) continue;
    Pattern p;
    p.type = "action";
    p.pattern = action;
    p.count = g.count;
    p.user_count = users;
    // The total also covers groups dropped above, so the shares need not add up to 1.
    p.confidence = static_cast<double>(g.count) / static_cast<double>(total);
    p.cross_user = users > 1;
    p.metadata = SortedJson::object();
    p.metadata["source_context"] = g.first->context;
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Pattern& a, const Pattern& b) { return a.confidence > b.confidence; });
  return out;
}

std::shared_ptr<FrequencyPatternMiner> NewFrequencyPatternMiner(int64_t min_frequency, int64_t min_user_count) {
  return std::make_shared<FrequencyPatternMiner>(min_frequency, min_user_count);
}

}  // namespace tovarin::evolution
