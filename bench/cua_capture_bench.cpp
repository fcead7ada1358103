// One "som" capture of a 1920x1080 screen through the desktop session: the
// driver reads the screen, encodes it as PNG, lists the windows, and the
// session decodes the reply. Xvfb is started on a free display.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/env.hpp"
#include "desktop/session.hpp"
#include "desktop/testing.hpp"

namespace {

using namespace tovarin;

void BM_SomCapture1080p(benchmark::State& state) {
  auto xvfb = desktop::testing::Xvfb::Start(1920, 1080);
  if (!xvfb) {
    state.SkipWithError(xvfb.error().message().c_str());
    return;
  }
  ScopedEnv display("DISPLAY", (*xvfb)->display);
  ScopedEnv path("PATH", std::filesystem::path(TOVARIN_CUA_DRIVER).parent_path().string() + ":" + Getenv("PATH"));
  desktop::cuaSession session{logging::Logger()};
  if (auto st = session.Start(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  const Context bg;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto cr = session.Capture(bg, "som");
    if (!cr || cr->Width != 1920) {
      state.SkipWithError(cr ? "wrong screen size" : cr.error().message().c_str());
      break;
    }
    bytes = static_cast<int64_t>(cr->Screenshot.size());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  session.Stop();
}
BENCHMARK(BM_SomCapture1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
