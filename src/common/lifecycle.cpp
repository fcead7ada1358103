/*
 * Keeps one mutex-guarded list of steps, which Add extends after a successful start and Stop takes
 * over whole and walks from the back. Callbacks run outside the lock, so they may call back into
 * the object. Starts and stops pass through the same wrapper, which turns an exception into a
 * failed status.
 */
#include "common/lifecycle.hpp"

#include <exception>
#include <utility>

#include "common/start_safe.hpp"

namespace tovarin {

namespace {

// The runner's whole stop stays under 10 s; a forgotten Stop gets as long.
constexpr auto kDestroyGrace = std::chrono::seconds(9);

// Runs fn and turns an escaping exception into a failed status.
template <class Fn>
Status Guarded(const std::string& what, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return Fail(Errorf("{} failed: {}", what, DescribeException(std::current_exception())));
  }
}

}  // namespace

Lifecycle::Lifecycle(StopReport report) : report_(std::move(report)) {}

Lifecycle::~Lifecycle() { (void)Stop(kDestroyGrace); }

Status Lifecycle::Add(std::string name, StartFunc start, StopFunc stop) {
  if (start) {
    TOVARIN_TRY(Guarded("start " + name, start));
  }
  std::lock_guard lk(mu_);
  steps_.push_back(Step{std::move(name), std::move(stop)});
  return Ok();
}

Status Lifecycle::Stop(std::chrono::nanoseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = SteadyTime::max() - now;
  // A grace that reaches past the clock's largest time point is clamped to it, since adding it to
  // now would overflow.
  return Stop(grace >= room ? SteadyTime::max() : now + std::chrono::duration_cast<SteadyTime::duration>(grace));
}

Status Lifecycle::Stop(SteadyTime deadline) {
  std::vector<Step> steps;
  {
    std::lock_guard lk(mu_);
    // Taking the whole list under the lock keeps a step from being stopped twice: a second Stop
    // finds nothing and returns Ok, even while the first still works.
    steps.swap(steps_);
  }
  Status first = Ok();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->stop) continue;
    Status st = Guarded("stop " + it->name, [&] { return it->stop(deadline); });
    if (st) continue;
    if (report_) {
      try {
        report_(it->name, st.error());
      } catch (...) {
        // Reporting is best effort; the stop goes on.
      }
    }
    if (first) first = st;
  }
  return first;
}

std::vector<std::string> Lifecycle::Started() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(steps_.size());
  for (const auto& s : steps_) out.push_back(s.name);
  return out;
}

}  // namespace tovarin
