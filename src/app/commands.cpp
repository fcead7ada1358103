#include "app/commands.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "app/health.hpp"
#include "app/runner.hpp"
#include "app/server_command.hpp"

namespace tovarin::app {

namespace {

constexpr const char* kRootName = "tovarin";

// An error reaches the user twice on standard error, as scripts around the
// program expect: the report with the chosen command's usage (or the hint
// when no command could be chosen), then the bare text once more.
int ReportError(const std::string& text, const CLI::App* chosen) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  if (chosen != nullptr) {
    std::fputs(chosen->help().c_str(), stderr);
  } else {
    std::fprintf(stderr, "Run '%s --help' for usage.\n", kRootName);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The sub-command the arguments name, when the first argument that is not
// a flag names one.
CLI::App* Chosen(CLI::App& root, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) continue;
    for (auto* sub : root.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == arg) return sub;
    }
    return nullptr;
  }
  return nullptr;
}

void RunLiteWorker() {
  std::puts("个人版无需独立 Temporal Worker。");
  std::puts("DAG 在 server 进程内基于纯内存引擎执行。");
  std::puts("如需启动 HTTP 服务，请使用: tovarin server");
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App cli{"Tovarin AI Agent Platform", kRootName};
  cli.require_subcommand(0, 1);

  auto* all = cli.add_subcommand("all", "启动 Tovarin 个人版 all-in-one 单进程（HTTP + MCP + WS）");
  AllOptions all_opts;
  all->add_option("-p,--port", all_opts.port, "HTTP 监听端口")->default_val(kDefaultPort);
  all->add_option("-c,--config", all_opts.config_path, "配置文件路径（默认自动查找）");

  // Hidden from the listing: the supported start is `all`.
  auto* server = cli.add_subcommand("server", "启动 Tovarin 个人版 HTTP 服务器");
  server->group("");
  ServerOptions server_opts;
  server->add_option("-p,--port", server_opts.port, "HTTP 监听端口")->default_val(kDefaultPort);
  server->add_option("-c,--config", server_opts.config_path, "配置文件路径（默认自动查找）");
  server->add_flag("--i-know-server-is-deprecated", server_opts.i_know_deprecated,
                   "确认知悉 server 子命令已废弃（临时逃生门）");

  auto* version = cli.add_subcommand("version", "Print the version number of Tovarin");
  auto* worker = cli.add_subcommand("worker", "启动 Worker 进程（个人版无需独立 Worker）");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* chosen = Chosen(cli, argc, argv);
    std::fputs((chosen ? chosen : &cli)->help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return ReportError(e.what(), Chosen(cli, argc, argv));
  }

  if (version->parsed()) {
    std::printf("Tovarin v%s\n", std::string(kAppVersion).c_str());
    return 0;
  }
  if (worker->parsed()) {
    RunLiteWorker();
    return 0;
  }
  if (server->parsed()) {
    std::fprintf(stderr, "Command \"server\" is deprecated, 请用 `all` 命令替代\n");
    if (auto st = RunLiteServer(server_opts); !st) return ReportError(st.error().message(), server);
    return 0;
  }
  if (all->parsed()) {
    if (auto st = RunAll(all_opts); !st) return ReportError(st.error().message(), all);
    return 0;
  }
  // No sub-command: the help text.
  std::fputs(cli.help().c_str(), stdout);
  return 0;
}

}  // namespace tovarin::app
