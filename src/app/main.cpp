// tovarin-shell: the backend program.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/commands.hpp"
#include "common/text.hpp"
#include "foundation/logging/logging.hpp"

namespace {

// glibc gives threads arenas of their own, up to eight per core, and keeps
// what an arena once held: after a burst of large requests on many
// connection threads the resident set stays high for good. Two settings
// before any thread starts keep it near idle:
// - the arenas are bounded: TOVARIN_MALLOC_ARENA_MAX (default 2; 0 leaves
//   glibc's own);
// - blocks of 1 MiB and more always get pages of their own, given back when
//   freed; glibc would otherwise raise that bar up to 32 MiB after the first
//   large block and keep up to 64 MiB free at the top of every arena.
//   glibc's own MALLOC_MMAP_THRESHOLD_ still wins when set.
void TuneAllocator() {
  long arenas = 2;
  if (const char* v = std::getenv("TOVARIN_MALLOC_ARENA_MAX"); v != nullptr && *v != '\0') {
    auto n = tovarin::ParseInt(v);
    if (n && *n >= 0) arenas = static_cast<long>(std::min<int64_t>(*n, 1024));
  }
  if (arenas > 0) mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  TuneAllocator();
  int code = tovarin::app::Main(argc, argv);
  // Background threads may still be running: leave without static
  // destructors, as the runner has already stopped everything that matters.
  // The log file is written in batches: what it still holds goes out first.
  tovarin::logging::Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
