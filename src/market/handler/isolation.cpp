/*
 * Wraps the start of a catalogue connector in a bubblewrap command line and checks the address of
 * one reached by URL. ConfineCatalogueConnector branches on the transport: a stdio configuration
 * gets a launcher from the factory, and an HTTP one gets a URL check now plus an address check for
 * later connections. The launcher merely captures its settings; isolate does the work when the
 * server is started, so sandbox errors surface at that point and not while the configuration is
 * prepared.
 */
#include "market/handler/isolation.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/context.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "platform/files.hpp"

namespace tovarin::market::handler {

namespace {

namespace fs = std::filesystem;
using interop::mcp::LaunchCommand;

// Resolves links as far as the path exists, so it also works for folders not yet created. If that
// fails it falls back to the plain absolute path, and an empty string means that not even that
// could be formed.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::string();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal().string();
}

// One folder name per connector: letters, digits, ".", "_" and "-" only.
std::string folderName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  // "." and ".." consist of allowed characters but would name the parent folders instead of a
  // folder of their own.
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

Error unavailable(const Error& cause) { return Wrap(cause, "连接器隔离不可用"); }

Result<LaunchCommand> isolate(const std::string& connector, const tools::BubblewrapConfig& cfg,
                              const LaunchCommand& launch) {
  auto provider = tools::NewBubblewrapProvider(Context::Background(), cfg);
  if (!provider) return Fail(unavailable(provider.error()));
  std::string root = canonical(persistence::ResolveSandboxRoot());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") return Fail(unavailable(Errorf("沙箱根无效: {}", root)));
  // Both sides are in canonical form, so a link or a relative path to the same folder still
  // compares equal. A folder that could not be resolved is skipped.
  for (const std::string& hidden : {canonical("data"), canonical(persistence::sandboxHomeDir())}) {
    if (!hidden.empty() && root == hidden) return Fail(unavailable(Errorf("沙箱根是后端数据目录: {}", root)));
  }
  const std::string home = root + "/.connectors/" + folderName(connector);
  if (auto made = platform::MkdirAll(home, 0700); !made) return Fail(unavailable(made.error()));

  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> args = (*provider)->buildBwrapArgs(root, home, argv);
  // The server fetches its package and reaches its service: the network is
  // shared, with what name resolution and certificate checks read.
  std::erase(args, std::string("--unshare-net"));
  // Has to be looked up after the erase above, which shifts the elements and would invalidate the
  // iterator.
  auto remount = std::find(args.begin(), args.end(), std::string("--remount-ro"));
  std::vector<std::string> net_files;
  // The "try" form of the bind lets bubblewrap skip a path that does not exist on this system.
  for (const char* file : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf",
                           "/etc/ssl", "/etc/ca-certificates"}) {
    net_files.insert(net_files.end(), {"--ro-bind-try", file, file});
  }
  // bubblewrap applies its options in order, so these mounts go before the read-only remount;
  // afterwards their mount points could no longer be created.
  args.insert(remount, net_files.begin(), net_files.end());

  std::vector<std::string> env;
  // Drops the inherited HOME and TMPDIR so that the sandbox's own values, added below, are the
  // only ones.
  for (const std::string& e : launch.env) {
    if (HasPrefix(e, "HOME=") || HasPrefix(e, "TMPDIR=")) continue;
    env.push_back(e);
  }
  env.push_back("HOME=" + home);
  env.push_back("TMPDIR=/tmp");
  return LaunchCommand{(*provider)->bwrapPath(), std::move(args), std::move(env)};
}

bool hasScheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

// The launcher owns copies of the name and settings, so it can be kept and called after this
// function's caller is gone.
interop::mcp::StdioLauncher NewIsolatedLauncher(std::string connector_name, tools::BubblewrapConfig cfg) {
  return [name = std::move(connector_name), cfg = std::move(cfg)](const LaunchCommand& launch) {
    return isolate(name, cfg, launch);
  };
}

ConnectorLauncherFactory IsolatedLauncherFactory(tools::BubblewrapConfig cfg) {
  return [cfg = std::move(cfg)](const std::string& name) { return NewIsolatedLauncher(name, cfg); };
}

Status ConfineCatalogueConnector(interop::mcp::MCPClientConfig& cfg, const ConnectorLauncherFactory& launchers,
                                 const security::SSRFGuard& guard) {
  if (cfg.transport == interop::mcp::kTransportStdio) {
    // Without a factory the connector is refused instead of being started directly.
    if (!launchers) return Fail("连接器隔离不可用: 未配置隔离启动方式");
    cfg.launcher = launchers(cfg.name);
    return Ok();
  }
  if (cfg.transport == interop::mcp::kTransportSSE || cfg.transport == interop::mcp::kTransportStreamableHTTP) {
    if (!hasScheme(cfg.url, "http://") && !hasScheme(cfg.url, "https://")) {
      return Fail(Errorf("连接器地址只允许 http 或 https: {}", cfg.url));
    }
    TOVARIN_TRY(guard.ValidateURL(cfg.url));
    // The host name may resolve to another address by the time of a connection, so the address
    // actually used is checked as well.
    cfg.check_address = [](std::string_view ip, int port) { return security::CheckConnectAddress(ip, port); };
  }
  return Ok();
}

}  // namespace tovarin::market::handler
