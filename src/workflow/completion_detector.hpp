// Decides whether work that ended without errors should go on by itself: the
// output was cut off, the context window is nearly full, to-do items are
// open, or no sign of completion shows. It counts what it grants and refuses
// more than MaxAutoContinue. It has no lock: callers serialise (the engine
// calls it under its write lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarin::workflow {

// Anything that can tell of open to-do items.
class TodoTracker {
 public:
  virtual ~TodoTracker() = default;
  virtual bool HasPending() const = 0;
  virtual std::vector<std::string> PendingItems() const = 0;
};

class CompletionDetector {
 public:
  int64_t MaxAutoContinue = 0;

  // (continue, reason). todo may be null.
  std::pair<bool, std::string> NeedsContinue(std::string_view finish_reason, std::string_view content,
                                             const TodoTracker* todo, bool context_pressure);
  void Reset() { autoContinues_ = 0; }
  int64_t AutoContinueCount() const { return autoContinues_; }

 private:
  int64_t autoContinues_ = 0;
};

// Whether the content holds "[GOAL_MET" or one of the fixed completion
// phrases (exact, case-sensitive).
bool hasCompletionSignal(std::string_view content);

}  // namespace tovarin::workflow
