// One chat stream event through the SSE writer to a loopback client that
// drains the socket: the event frame with the padding that follows every
// frame of a chat stream, against the same frames without padding.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "chat/handler/sse_helpers.hpp"
#include "common/json.hpp"
#include "net/client.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "net/sse.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

// A streaming answer held open by its handler while the benchmark writes to
// it, and a client thread reading everything that arrives.
class SseRig {
 public:
  SseRig() {
    auto engine = std::make_shared<net::Engine>();
    auto release = release_.get_future().share();
    engine->GET("/stream", [this, release](net::Request& c) {
      writer_.set_value(c.StartSSE());
      release.wait();
    });
    server_ = std::make_unique<net::testing::LoopbackServer>(engine);
    (void)server_->Start();
    reader_ = std::thread([this, url = server_->URL("/stream")] {
      net::Client client;
      auto s = client.Open(Context(), {.method = "GET", .url = url});
      if (!s) return;
      std::vector<char> buf(1 << 16);
      while (true) {
        auto n = (*s)->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        drained_ += static_cast<int64_t>(*n);
      }
    });
    writer = writer_.get_future().get();
  }
  ~SseRig() {
    release_.set_value();
    reader_.join();
    server_->Stop();
  }

  std::shared_ptr<net::SseWriter> writer;

 private:
  std::promise<std::shared_ptr<net::SseWriter>> writer_;
  std::promise<void> release_;
  std::unique_ptr<net::testing::LoopbackServer> server_;
  std::thread reader_;
  std::atomic<int64_t> drained_{0};
};

void BM_ChatEventFrame(benchmark::State& state) {
  const bool padded = state.range(0) != 0;
  SseRig rig;
  SortedJson chunk = SortedJson::object();
  chunk["type"] = "chunk";
  chunk["content"] = "你好，这是流式回答中的一小段文字。";
  chunk["provider"] = "openai";
  chunk["done"] = false;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string frame = "data: " + DumpEscaped(chunk) + "\n\n";
    (void)rig.writer->WriteRaw(frame);
    bytes += static_cast<int64_t>(frame.size());
    if (padded) {
      flushWithPadding(rig.writer.get());
      bytes += static_cast<int64_t>(kSSEPaddingBytes);
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatEventFrame)->ArgName("padding")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace tovarin::chat::handler
