// Splits a scan over a few threads of the process: the long reads of the
// stores (a tenant's vectors, a user's memories) run in shares side by side.
#pragma once

#include <cstddef>
#include <latch>
#include <string>
#include <utility>

#include "common/task_group.hpp"

namespace tovarin::storage {

// Runs fn(part, from, to) over `parts` even shares of [0, n): part 0 on the
// calling thread, the others on tasks of the process (or on the calling
// thread, one after the other, when no task can be started). Returns when
// every share is done.
template <class Fn>
void ForParts(const std::string& name, size_t n, size_t parts, const Fn& fn) {
  auto share = [&](size_t part) { return std::pair{n * part / parts, n * (part + 1) / parts}; };
  if (parts <= 1) {
    fn(size_t{0}, size_t{0}, n);
    return;
  }
  std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
  for (size_t part = 1; part < parts; ++part) {
    auto run = [&fn, &done, part, range = share(part)](const Context&) {
      struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
      } at_end{done};
      fn(part, range.first, range.second);
    };
    if (!ProcessTasks().Go(name, run)) run(Context());
  }
  const auto [from, to] = share(0);
  fn(size_t{0}, from, to);
  done.wait();
}

}  // namespace tovarin::storage
