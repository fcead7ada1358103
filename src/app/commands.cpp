#include "app/commands.hpp"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "app/health.hpp"
#include "app/runner.hpp"

namespace tovarin::app {

int Main(int argc, char** argv) {
  CLI::App cli{"Tovarin AI Agent Platform", "tovarin-shell"};
  cli.require_subcommand(1);
  auto* version = cli.add_subcommand("version", "Print the version number of Tovarin");
  auto* all = cli.add_subcommand("all", "启动 Tovarin 个人版 all-in-one 单进程（HTTP + MCP + WS）");
  AllOptions all_opts;
  all->add_option("-p,--port", all_opts.port, "HTTP 监听端口")->default_val(kDefaultPort);
  all->add_option("-c,--config", all_opts.config_path, "配置文件路径（默认自动查找）");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (version->parsed()) {
    std::printf("Tovarin v%s\n", std::string(kAppVersion).c_str());
    return 0;
  }
  return RunAll(all_opts);
}

}  // namespace tovarin::app
