// One-shot timers on the injectable clock: the pool's idle timers and the
// screencast's idle countdown. With a FakeClock they fire on the thread that
// advances it (so a test knows when they have run); with any other clock one
// task of the given group waits for the earliest and runs it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/task_group.hpp"
#include "common/time.hpp"

namespace tovarin::browser {

class Timers : public std::enable_shared_from_this<Timers> {
 public:
  static std::shared_ptr<Timers> New(std::shared_ptr<Clock> clock, TaskGroup& tasks);
  ~Timers();

  // Calls fn once, d from now (no lock held); returns its id.
  uint64_t Arm(Duration d, std::function<void()> fn);
  // Moves a pending timer to d from now; false when it has fired or was stopped.
  bool Reset(uint64_t id, Duration d);
  // Stops a pending timer; false when it has fired or was stopped.
  bool Stop(uint64_t id);
  // Stops every timer; later Arm calls do nothing.
  void Close();

 private:
  Timers(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  struct entry {
    SteadyTime at;
    std::function<void()> fn;
    uint64_t fake_id = 0;
  };
  void loop(const Context& ctx);
  void fire(uint64_t id);
  uint64_t armFakeLocked(uint64_t id, Duration d);

  std::shared_ptr<Clock> clock_;
  FakeClock* fake_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, entry> timers_;
  uint64_t next_ = 1;
  bool closed_ = false;
};

}  // namespace tovarin::browser
