// An ordered start and its reverse stop, from one list. Each component is
// started when it is added and, once started, stopped in the reverse order:
// what starts first (configuration, the database) stops last, after
// everything that uses it.
//
//   Lifecycle life(report);
//   TOVARIN_TRY(life.Add("database", open_db, [db](SteadyTime) { return db->Close(); }));
//   TOVARIN_TRY(life.Add("tasks", nullptr, [&](SteadyTime d) { return tasks.Stop(d); }));
//   ...
//   life.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(9));
//
// A start that fails adds nothing; whatever started before it is stopped by
// Stop or, failing that, by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin {

class Lifecycle {
 public:
  using StartFunc = std::function<Status()>;
  // Gets the deadline of the whole stop; a step with a bound of its own
  // takes the earlier of the two. Steps past the deadline still run (the
  // database must still close), they just get no time to wait.
  using StopFunc = std::function<Status(SteadyTime deadline)>;
  // Hears about each stop that failed or overran; the stop goes on.
  using StopReport = std::function<void(const std::string& component, const Error& err)>;

  explicit Lifecycle(StopReport report = nullptr);
  // Stops what is still started, with a deadline of a few seconds.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Runs start (absent: nothing to start) and, when it succeeds, puts stop
  // (absent: nothing to stop) on the list. The start's failure comes back
  // unchanged and adds nothing. A start or stop that throws counts as
  // failed with the exception's text.
  Status Add(std::string name, StartFunc start, StopFunc stop);

  // Stops the started components, last added first. Every failure is
  // reported; the first one is returned. Later calls find nothing to stop.
  Status Stop(SteadyTime deadline);
  Status Stop(std::chrono::nanoseconds grace);

  // Names of the started components, in start order.
  std::vector<std::string> Started() const;

 private:
  struct Step {
    std::string name;
    StopFunc stop;
  };
  StopReport report_;
  mutable std::mutex mu_;
  std::vector<Step> steps_;
};

}  // namespace tovarin
