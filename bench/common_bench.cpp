// JSON encoding and channel hand-off: the two costs on every streamed frame.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/json.hpp"

namespace tovarin {
namespace {

// Times the dumping of a chat-like record to JSON text, alone and in an array of 100, and the
// passing of integers from one or four threads to a consumer through a bounded channel. The
// content field mixes Chinese text with <, > and &, so the escape_html argument has characters to
// act on. JSON input is built before the timed loop, while the channel case makes its channel and
// threads inside it, so their start and join count too.
Json Record(int i) {
  Json j;
  j["id"] = "3f2b8c1e-5a4d-4e8f-9b7a-0c1d2e3f4a5b";
  j["session_id"] = "sess-" + std::to_string(i);
  j["role"] = "assistant";
  j["content"] = "<p>你好, here is the answer & some code: if (a < b) { return a > c; }</p>";
  j["tokens"] = 1234 + i;
  j["score"] = 0.875;
  j["stream"] = true;
  j["tags"] = Json::array({"a", "b", "c"});
  j["created_at"] = "2024-03-05 07:08:09.123+08:00";
  j["meta"] = {{"model", "m-1"}, {"latency_ms", 321}};
  return j;
}

void BM_JsonRecord(benchmark::State& state) {
  Json j = Record(1);
  DumpOptions opts{.escape_html = state.range(0) != 0};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = Dump(j, opts);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonRecord)->ArgName("escape_html")->Arg(0)->Arg(1);

void BM_JsonList100(benchmark::State& state) {
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(Record(i));
  DumpOptions opts{.escape_html = state.range(0) != 0};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = Dump(list, opts);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonList100)->ArgName("escape_html")->Arg(0)->Arg(1);

// Items moved from producers to one consumer through a 16-slot channel.
void BM_ChannelHandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kItems = 100000;
  for (auto _ : state) {
    auto ch = MakeChannel<int>(16);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([ch, producers] {
        for (int i = 0; i < kItems / producers; ++i) ch->Send(i);
      });
    }
    // Joins and closes beside the consumer: senders wait while the channel is full, so joining
    // before receiving could hang, and Close is what ends the Receive loop.
    std::thread closer([&] {
      for (auto& t : threads) t.join();
      ch->Close();
    });
    int64_t sum = 0;
    while (auto v = ch->Receive()) sum += *v;
    closer.join();
    benchmark::DoNotOptimize(sum);
  }
  // Repeats the senders' integer division so that a dropped remainder is not counted: 3 producers
  // would send 33333 each, 99999 in all.
  state.SetItemsProcessed(state.iterations() * (kItems / producers) * producers);
}
BENCHMARK(BM_ChannelHandOff)->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin
