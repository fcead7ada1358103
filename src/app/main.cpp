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

// glibc gives threads arenas of their own, up to eight per core, and an arena
// keeps what it once held: after a burst of large requests on many
// connection threads the resident set stays high for good. Bound the arenas
// before any thread starts. TOVARIN_MALLOC_ARENA_MAX sets the bound (default
// 2); 0 leaves glibc's own.
void BoundMallocArenas() {
  long arenas = 2;
  if (const char* v = std::getenv("TOVARIN_MALLOC_ARENA_MAX"); v != nullptr && *v != '\0') {
    auto n = tovarin::ParseInt(v);
    if (n && *n >= 0) arenas = static_cast<long>(std::min<int64_t>(*n, 1024));
  }
  if (arenas > 0) mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

}  // namespace

int main(int argc, char** argv) {
  BoundMallocArenas();
  int code = tovarin::app::Main(argc, argv);
  // Background threads may still be running: leave without static
  // destructors, as the runner has already stopped everything that matters.
  // The log file is written in batches: what it still holds goes out first.
  tovarin::logging::Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
