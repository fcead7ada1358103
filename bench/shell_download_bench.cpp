// The backend self-update's download: throughput of fetching, hashing and
// writing an artefact served on loopback, and the growth of the process's
// peak memory while it runs (the artefact is never held whole: it should
// stay near one chunk, not grow with the artefact).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "net/testing.hpp"
#include "shell/backend_update.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kArtefactBytes = size_t{256} << 20;
constexpr size_t kChunk = size_t{64} << 10;

long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_DownloadBackendAsset256MiB(benchmark::State& state) {
  // The artefact is generated chunk by chunk as it is served, so the
  // server holds no copy of it either.
  const std::string chunk(kChunk, 'x');
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (size_t sent = 0; sent < kArtefactBytes; sent += kChunk) EVP_DigestUpdate(md, chunk.data(), chunk.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);

  auto engine = std::make_shared<tovarin::net::Engine>();
  engine->GET("/artefact", [&chunk](tovarin::net::Request& c) {
    auto& w = c.Writer();
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Flush();
    for (size_t sent = 0; sent < kArtefactBytes; sent += kChunk) {
      if (!w.Write(chunk)) return;
    }
  });
  tovarin::net::testing::LoopbackServer server(engine);
  if (!server.Start()) {
    state.SkipWithError("cannot serve the artefact");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("tovarin-dl-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const tovarin::shell::updater::PlatformAsset asset{server.URL("/artefact"), hex, kArtefactBytes};
  const long before = PeakRssKiB();
  for (auto _ : state) {
    auto got = tovarin::shell::download_backend_asset(dir, asset);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtefactBytes));
  state.counters["peak_rss_growth_mib"] = static_cast<double>(PeakRssKiB() - before) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadBackendAsset256MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
