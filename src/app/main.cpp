// tovarin-shell: the backend program.
#include <unistd.h>

#include <cstdio>

#include "app/commands.hpp"
#include "foundation/logging/logging.hpp"

int main(int argc, char** argv) {
  int code = tovarin::app::Main(argc, argv);
  // Background threads may still be running: leave without static
  // destructors, as the runner has already stopped everything that matters.
  // The log file is written in batches: what it still holds goes out first.
  tovarin::logging::Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
