// Moving large files through the real server: a 1 GiB multipart upload into
// the file store and its download, with the process's peak resident memory
// (uploads and downloads stream, so it should stay far below the file's
// size); and the file tool's content search over 10,000 files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/test_util.hpp"
#include "foundation/edition/edition.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "tools/file_lite_handler.hpp"
#include "tools/file_search.hpp"

namespace tovarin {
namespace {

// A whole multiple of the 1 MiB chunk used for sending (1,024 of them), so the upload loop ends
// exactly on this size.
constexpr int64_t kFileBytes = int64_t{1} << 30;

// The value is a high-water mark that never falls. It covers the whole process: server, client and
// whatever ran earlier.
int64_t PeakRssMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB.
  return ru.ru_maxrss / 1024;
}

// Returns a connected socket that the caller must close, or -1. A -1 needs no check of its own in
// the upload, because the first send on it fails.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop drops what was accepted and offers the rest.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE could end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the whole answer; returns its head and counts the body bytes.
std::string ReadAnswer(int fd, int64_t* body_bytes) {
  std::string head;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  size_t head_end = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero means the server closed the connection, which marks the end of the answer. Both
    // requests therefore send "Connection: close".
    if (n <= 0) break;
    if (head_end == std::string::npos) {
      head.append(buf.data(), static_cast<size_t>(n));
      // Searches all the text gathered so far, since the blank line may be split between two
      // reads.
      head_end = head.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // Bytes after the blank line already belong to the body: 1,000 bytes read with the blank
        // line at 200 leave 796.
        total = static_cast<int64_t>(head.size() - head_end - 4);
        head.resize(head_end + 4 + static_cast<size_t>(total));
      }
    } else {
      total += n;
      // Later reads are kept only while head is under 4 KiB. That leaves the start of a short JSON
      // answer for the caller to search, while a gigabyte body is counted but not stored.
      if (head.size() < (4 << 10)) head.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, 4096)));
    }
  }
  *body_bytes = total;
  return head;
}

// Server and client share this process, so the client must not hold the file either, or the peak
// memory would say nothing about streaming.
void BM_UploadDownload1GiB(benchmark::State& state) {
  testutil::TempDir dir{"tovarin-transfer-bench"};
  auto store = persistence::NewDiskFileStore(dir.path().string());
  auto handler = tools::NewFileLiteHandler(store, 0, edition::GetFeatures(), logging::Logger());
  net::testing::LoopbackServer server;
  auto g = server.engine->Group("/api/v1/files");
  g.POST("/upload", net::BodyLimitAnsweredByHandler(-1), [handler](net::Request& c) { handler->Upload(c); });
  g.GET("/:id", [handler](net::Request& c) { handler->Serve(c); });
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  // This one buffer is sent 1,024 times in place of a 1 GiB string.
  const std::string chunk(1 << 20, 'u');
  const std::string prefix =
      "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the closing boundary and not to the file, so the stored file
  // has exactly kFileBytes bytes.
  const std::string suffix = "\r\n--BB--\r\n";
  const int64_t rss_before = PeakRssMiB();
  double upload_s = 0, download_s = 0;
  for (auto _ : state) {
    const int fd = Connect(server.Port());
    const auto t0 = std::chrono::steady_clock::now();
    // Content-Length has to match the bytes sent: 113 for the prefix, 10 for the suffix and the
    // file give 1,073,741,947.
    std::string head = "POST /api/v1/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: multipart/form-data; boundary=BB\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(static_cast<int64_t>(prefix.size() + suffix.size()) + kFileBytes) + "\r\n\r\n";
    bool ok = SendAll(fd, head) && SendAll(fd, prefix);
    // The first failed send clears ok, which ends the loop and skips the suffix.
    for (int64_t sent = 0; ok && sent < kFileBytes; sent += static_cast<int64_t>(chunk.size())) ok = SendAll(fd, chunk);
    ok = ok && SendAll(fd, suffix);
    int64_t got = 0;
    const std::string answer = ReadAnswer(fd, &got);
    ::close(fd);
    // Taken after the answer has been read to its end, so the upload time includes the server's
    // work on the file. The download time starts here and includes its own connect.
    const auto t1 = std::chrono::steady_clock::now();
    const size_t at = answer.find("\"id\":\"");
    if (!ok || at == std::string::npos) {
      state.SkipWithError(("upload failed: " + answer.substr(0, 300)).c_str());
      return;
    }
    // Skips the six characters of the matched key and opening quote, then takes the next 36 as the
    // id.
    const std::string id = answer.substr(at + 6, 36);
    const int dfd = Connect(server.Port());
    (void)SendAll(dfd, "GET /api/v1/files/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    int64_t body = 0;
    (void)ReadAnswer(dfd, &body);
    ::close(dfd);
    const auto t2 = std::chrono::steady_clock::now();
    // Only body bytes are compared; the response head is left out of the count.
    if (body != kFileBytes) state.SkipWithError("short download");
    upload_s = std::chrono::duration<double>(t1 - t0).count();
    download_s = std::chrono::duration<double>(t2 - t1).count();
    (void)store->Delete(Context::Background(), id);
  }
  // The file is 1,024 MiB, so an upload of 2 s reports 512.
  state.counters["upload_MiB_per_s"] = 1024.0 / upload_s;
  state.counters["download_MiB_per_s"] = 1024.0 / download_s;
  state.counters["peak_rss_MiB_before"] = static_cast<double>(rss_before);
  state.counters["peak_rss_MiB_after"] = static_cast<double>(PeakRssMiB());
}
// Real time is used because much of the work happens outside the benchmark's own thread, whose CPU
// time would miss it.
BENCHMARK(BM_UploadDownload1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Search10kFiles(benchmark::State& state) {
  testutil::TempDir dir{"tovarin-search-bench"};
  const std::string root = dir.path().string();
  // 100 folders of 100 files give the 10,000 that the check and the item count below rely on.
  for (int d = 0; d < 100; ++d) {
    std::filesystem::create_directories(root + "/d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      std::ofstream(root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt")
          << "line one\nsome text here\nanother line " << d * 100 + f << "\n";
    }
  }
  // Declared after dir, so its scope ends before the folder is removed.
  ScopedEnv env(persistence::kFileRootEnv, root);
  auto search = tools::makeSearchFiles();
  // No file holds this text, so no match can end the search early.
  const SortedJson args{{"pattern", "needle-not-there"}};
  for (auto _ : state) {
    auto r = search(Context::Background(), args);
    // Guards the timing: a search that skipped files would look faster than it is.
    if (!r || (*r)["files_searched"] != 10000) state.SkipWithError("search did not cover the files");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Search10kFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin
