#include "app/commands.hpp"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

namespace tovarin::app {

int Main(int argc, char** argv) {
  CLI::App cli{"Tovarin backend", "tovarin-shell"};
  cli.require_subcommand(1);
  auto* version = cli.add_subcommand("version", "Print the version");
  auto* all = cli.add_subcommand("all", "Run the backend server");
  int port = 0;
  std::string config_path;
  all->add_option("-p,--port", port, "Listen port (0: server.port from the configuration)");
  all->add_option("-c,--config", config_path, "Configuration file");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (version->parsed()) {
    std::printf("Tovarin v%s\n", TOVARIN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "all: not wired yet\n");
  return 1;
}

}  // namespace tovarin::app
