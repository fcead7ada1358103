#include "net/signals.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace tovarin::net {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::optional<int> WaitForTerminationSignal(const Context& ctx) {
  sigset_t set = TerminationSet();
  // Short waits so that an ended ctx is noticed; signals stay pending
  // between them, none is lost.
  while (!ctx.Done()) {
    timespec ts{0, 50 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (sig < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tovarin::net
