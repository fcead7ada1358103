// Doubles for the streamed-run tests: a server-sent-event callback that
// records what it is handed and can be held (to play a slow client) or made
// to throw on one event.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::workflow::testing {

struct Frame {
  std::string event;
  std::string data;
  Json json;  // data parsed
};

class Recorder {
 public:
  // Records every call; must outlive the bridges it is given to.
  SSECallback Callback();
  // The n-th call (from 1) throws instead of recording.
  void ThrowOn(int n);
  // Calls from the n-th on wait until Release.
  void HoldFrom(int n);
  // Until a call is held (or ~10 s pass).
  bool AwaitHeld();
  void Release();
  std::vector<Frame> Frames() const;
  // The node events (name "dag_node_event") in order, as parsed JSON.
  std::vector<Json> NodeEvents() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  int calls_ = 0;
  int throw_on_ = 0;
  int hold_from_ = 0;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace tovarin::workflow::testing
