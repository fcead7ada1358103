#include "app/commands.hpp"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "app/runner.hpp"

namespace tovarin::app {

int Main(int argc, char** argv) {
  CLI::App cli{"Tovarin backend", "tovarin-shell"};
  cli.require_subcommand(1);
  auto* version = cli.add_subcommand("version", "Print the version");
  auto* all = cli.add_subcommand("all", "Run the backend server");
  AllOptions all_opts;
  all->add_option("-p,--port", all_opts.port, "Listen port (0: server.port from the configuration)");
  all->add_option("-c,--config", all_opts.config_path, "Configuration file");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (version->parsed()) {
    std::printf("Tovarin v%s\n", TOVARIN_VERSION);
    return 0;
  }
  return RunAll(all_opts);
}

}  // namespace tovarin::app
