// Whether the stores built at start-up are ready for use. A store whose
// table could not be prepared says so here, under its table's name, with
// the cause; its users ask Ready(name) rather than each testing a pointer,
// a flag or a loader of its own, and the start-up warning names every store
// that failed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::app {

class StoreReadiness {
 public:
  // Records that a store could not be prepared (a second report of the
  // same store keeps the first cause).
  void NotReady(std::string store, Error cause);
  bool Ready(std::string_view store) const;
  // The stores that failed, in the order they failed.
  std::vector<std::string> NotReadyStores() const;
  // The one start-up warning naming every store that failed, with the
  // causes; nothing when every store is ready.
  void WarnAtStart(const logging::Logger& log) const;

 private:
  std::vector<std::pair<std::string, Error>> failed_;
};

}  // namespace tovarin::app
