// The first two stages of skill evolution: the observer buffers what users
// did in memory, merging quick repeats, and the miner turns actions seen
// often enough into patterns ranked by their share of all observations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::evolution {

struct Observation {
  static constexpr std::string_view kRecordName = "Observation";
  std::string user_id;
  std::string action;
  SortedJson context;  // an object, or null when the observation has none
  Time timestamp;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("UserID", "user_id", r.user_id);
    v("Action", "action", r.action);
    v("Context", "context", r.context);
    v("Timestamp", "timestamp", r.timestamp);
  }
};

struct Pattern {
  static constexpr std::string_view kRecordName = "Pattern";
  std::string type;
  std::string pattern;
  int64_t count = 0;
  int64_t user_count = 0;
  double confidence = 0;
  bool cross_user = false;
  std::vector<std::string> examples;
  SortedJson metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Pattern", "pattern", r.pattern);
    v("Count", "count", r.count);
    v("UserCount", "user_count", r.user_count);
    v("Confidence", "confidence", r.confidence);
    v("CrossUser", "cross_user", r.cross_user);
    v("Examples", "examples", r.examples);
    v("Metadata", "metadata", r.metadata);
  }
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Takes every buffered observation, oldest first, and empties the buffer.
  virtual Result<std::vector<Observation>> Collect(const Context& ctx) = 0;
  virtual Status Report(const Context& ctx, Observation obs) = 0;
};

class PatternMiner {
 public:
  virtual ~PatternMiner() = default;
  virtual Result<std::vector<Pattern>> Mine(const Context& ctx, const std::vector<Observation>& observations) = 0;
};

// Repeats of one action by one user less than this apart are one entry.
inline constexpr Duration kObserverMergeWindow = std::chrono::seconds(30);
inline constexpr size_t kObserverCapacity = 1000;

class SimpleObserver final : public Observer {
 public:
  explicit SimpleObserver(std::shared_ptr<Clock> clock = SystemClock()) : clock_(std::move(clock)) {}

  Result<std::vector<Observation>> Collect(const Context& ctx) override;
  // A zero timestamp becomes now. The oldest entry of the same user and
  // action less than the merge window older than the report (or newer than
  // it) takes the report's timestamp and context keys; otherwise the report
  // is appended, the oldest entry dropped when the buffer is full.
  Status Report(const Context& ctx, Observation obs) override;

  size_t Len() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::deque<Observation> buffer_;
  size_t capacity_ = kObserverCapacity;
};

std::shared_ptr<SimpleObserver> NewSimpleObserver(std::shared_ptr<Clock> clock = SystemClock());

class FrequencyPatternMiner final : public PatternMiner {
 public:
  FrequencyPatternMiner(int64_t min_frequency, int64_t min_user_count)
      : min_frequency_(min_frequency), min_user_count_(min_user_count) {}

  // One "action" pattern per action seen at least min_frequency times by at
  // least min_user_count distinct non-empty users; confidence is its share
  // of all observations. Highest confidence first, ties by action text.
  Result<std::vector<Pattern>> Mine(const Context& ctx, const std::vector<Observation>& observations) override;

 private:
  int64_t min_frequency_;
  int64_t min_user_count_;
};

std::shared_ptr<FrequencyPatternMiner> NewFrequencyPatternMiner(int64_t min_frequency, int64_t min_user_count);

}  // namespace tovarin::evolution
