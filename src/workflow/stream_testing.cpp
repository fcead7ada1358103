/*
 * Each call takes its number under the mutex, may wait or throw by that number, and is recorded
 * last, so a call that is held or that throws is missing from Frames.
 */
#include "workflow/stream_testing.hpp"

#include <chrono>
#include <stdexcept>

namespace tovarin::workflow::testing {

SSECallback Recorder::Callback() {
  return [this](const std::string& event, const std::string& data) -> Status {
    int n;
    {
      std::unique_lock lk(mu_);
      n = ++calls_;
      if (hold_from_ > 0 && n >= hold_from_) {
        ++held_;
        cv_.notify_all();
        // The wait gives up the mutex, so AwaitHeld and Release can get in. released_ is not
        // reset, so calls after Release pass without stopping.
        cv_.wait(lk, [&] { return released_; });
        --held_;
      }
    }
    if (n == throw_on_) throw std::runtime_error("callback broke");
    auto parsed = ParseJson(data);
    std::lock_guard lk(mu_);
    // Data that is not valid JSON is kept with a null json.
    frames_.push_back(Frame{event, data, parsed ? *parsed : Json()});
    return Ok();
  };
}

void Recorder::ThrowOn(int n) {
  std::lock_guard lk(mu_);
  throw_on_ = n;
}

void Recorder::HoldFrom(int n) {
  std::lock_guard lk(mu_);
  hold_from_ = n;
}

bool Recorder::AwaitHeld() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ > 0; });
}

void Recorder::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<Frame> Recorder::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::vector<Json> Recorder::NodeEvents() const {
  std::vector<Json> out;
  for (const auto& f : Frames()) {
    if (f.event == kNodeEventName) out.push_back(f.json);
  }
  return out;
}

}  // namespace tovarin::workflow::testing
