// The briefing endpoint (GET /api/v1/briefing, always 200) and the two tasks
// that keep "briefing.json" current: a first generation shortly after the
// start when no briefing exists yet, then one on every tick of a long ticker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/briefing.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"

namespace tovarin::app {

class BriefingHandler {
 public:
  BriefingHandler(std::shared_ptr<BriefingGenerator> generator, logging::Logger logger)
      : generator_(std::move(generator)), logger_(std::move(logger)) {}

  // 200 in every case: the stored briefing, or the placeholder.
  void GetBriefing(net::Request& c) const;
  const std::shared_ptr<BriefingGenerator>& generator() const { return generator_; }

 private:
  std::shared_ptr<BriefingGenerator> generator_;
  logging::Logger logger_;
};

std::shared_ptr<BriefingHandler> NewBriefingHandler(std::shared_ptr<BriefingGenerator> generator,
                                                    logging::Logger logger);
// The route's handler; an absent handler answers the placeholder too.
net::Handler BriefingRoute(std::shared_ptr<BriefingHandler> h);

// Ticks every period from its creation. A tick that falls due while the
// caller is busy waits for it; any further ones meanwhile are dropped, so
// the caller's work never overlaps and never queues up.
class BriefingTicker {
 public:
  BriefingTicker(std::shared_ptr<Clock> clock, Duration period);
  // Blocks until the next tick (true) or until ctx ends (false). After Stop
  // no tick comes: it waits for ctx alone.
  bool Next(const Context& ctx);
  void Stop() { stopped_.store(true); }

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  SteadyTime start_;
  int64_t ticks_ = 0;  // the last tick delivered or dropped (caller's thread only)
  std::atomic<bool> stopped_{false};
};

// When the briefing tasks run.
struct BriefingSchedule {
  Duration first_delay = std::chrono::seconds(5);
  Duration interval = std::chrono::hours(6);
  std::shared_ptr<Clock> clock;  // the real clock when null
};

// Starts the first-briefing task and the periodic task on `tasks`, both
// under ctx (their cancellation). Returns the ticker the periodic task
// waits on.
Result<std::shared_ptr<BriefingTicker>> StartBriefingTasks(TaskGroup& tasks, const Context& ctx,
                                                           std::shared_ptr<BriefingGenerator> generator,
                                                           logging::Logger logger, const BriefingSchedule& schedule);

}  // namespace tovarin::app
