// The shell update's installer download: fetching a 64 MiB installer from a
// loopback https server, hashing it and writing it to disk as it arrives
// (TLS included, as a real update server speaks it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "common/text.hpp"
#include "fixtures/tls_front.hpp"
#include "net/testing.hpp"
#include "shell/testing_webview.hpp"
#include "shell/updater/apply.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInstallerBytes = size_t{64} << 20;
constexpr size_t kChunk = size_t{64} << 10;

// The client speaks https to the TLS front, which is given the port of the plain loopback server
// where the handler produces the body. The timing therefore covers both hops as well as the
// download itself.
void BM_DownloadInstaller64MiBOverHttps(benchmark::State& state) {
  const std::string chunk(kChunk, 'i');
  // Must be the digest of exactly the bytes the handler sends: 1,024 chunks of 64 KiB, all 'i'.
  // Changing the fill character in one place means changing it in both.
  const std::string hex = tovarin::SHA256Hex(std::string(kInstallerBytes, 'i'));

  auto engine = std::make_shared<tovarin::net::Engine>();
  engine->GET("/1.4.2/tovarin-setup.exe", [&chunk](tovarin::net::Request& c) {
    auto& w = c.Writer();
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(kInstallerBytes));
    (void)w.Flush();
    for (size_t sent = 0; sent < kInstallerBytes; sent += kChunk) {
      // Ends the handler early once the body can no longer be delivered.
      if (!w.Write(chunk)) return;
    }
  });
  tovarin::net::testing::LoopbackServer server(engine);
  if (!server.Start()) {
    state.SkipWithError("cannot serve the installer");
    return;
  }
  // Needs the server's port, so it comes after a successful Start.
  tovarin::fixtures::TlsFront tls(server.Port());
  const fs::path root = fs::temp_directory_path() / ("tovarin-installer-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  tovarin::shell::updater::ApplyDeps deps;
  deps.temp_root = root;
  // Hands the front's own certificate file to the downloader as an extra CA.
  deps.extra_ca_file = tls.CertFile();
  tovarin::shell::testing::FakeWebview app;
  const std::string url = tls.URL() + "/1.4.2/tovarin-setup.exe";
  for (auto _ : state) {
    tovarin::shell::updater::ProgressReporter reporter(app, nullptr);
    auto got = tovarin::shell::updater::download_installer(reporter, url, hex, deps);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
  }
  // Three complete iterations count as 192 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInstallerBytes));
  fs::remove_all(root);
}
BENCHMARK(BM_DownloadInstaller64MiBOverHttps)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
