// tovarin_desktop: the desktop program. The install relay is recognised
// before anything else is set up: it runs with no logger, no window and no
// single-instance registration, and never returns.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/updater/install_relay.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto pos = tovarin::shell::updater::find_install_relay_switch(args)) {
    tovarin::shell::updater::run_install_relay(args, *pos);
  }
  std::fputs("tovarin_desktop: this build has no desktop window yet; start the backend with tovarin-shell\n", stderr);
  return 1;
}
