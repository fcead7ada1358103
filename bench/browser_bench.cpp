// A headless browser session's two costs the assistant waits for: from
// Start to the first loaded page (browser launch, DevTools connection, tab,
// navigation), and one screenshot of a 1920x1080 page (JPEG at the handler's
// quality 90, and PNG). Needs Debian's chromium; reports an error without it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "browser/session.hpp"
#include "common/env.hpp"
#include "fixtures/fake_service.hpp"

namespace {

using namespace tovarin;

constexpr const char* kChromium = "/usr/bin/chromium";

const char* kPage = R"(<!doctype html><html><head><title>Bench</title>
<style>body{margin:0;font:16px sans-serif} .c{width:1920px;height:1080px;
background:linear-gradient(135deg,#2a6,#36c 60%,#c63)}</style></head>
<body><div class="c"><h1>Benchmark page</h1><p>Some text to render.</p></div></body></html>)";

bool Prepare(benchmark::State& state, ScopedEnv& env) {
  if (!std::filesystem::exists(kChromium)) {
    state.SkipWithError("chromium is not installed");
    return false;
  }
  env.Set("TOVARIN_BROWSER_PATH", kChromium);
  env.Set("TOVARIN_BROWSER_FORCE_FALLBACK", std::nullopt);
  env.Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
  return true;
}

void BM_BrowserStartToFirstPage(benchmark::State& state) {
  ScopedEnv env;
  if (!Prepare(state, env)) return;
  fixtures::FakeService pages;
  pages.On("GET", "/", fixtures::TextReply(200, kPage, "text/html"));
  for (auto _ : state) {
    auto s = std::dynamic_pointer_cast<browser::cdpSession>(browser::NewBrowserSession());
    (void)s->Start(Context());
    if (s->IsFallback()) {
      state.SkipWithError("the browser did not start");
      return;
    }
    if (!s->Navigate(Context(), pages.URL() + "/", std::chrono::seconds(30))) {
      state.SkipWithError("navigation failed");
      return;
    }
    state.PauseTiming();
    (void)s->Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BrowserStartToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BrowserScreenshot1080p(benchmark::State& state) {
  ScopedEnv env;
  if (!Prepare(state, env)) return;
  fixtures::FakeService pages;
  pages.On("GET", "/", fixtures::TextReply(200, kPage, "text/html"));
  auto s = std::dynamic_pointer_cast<browser::cdpSession>(browser::NewBrowserSession());
  (void)s->Start(Context());
  if (s->IsFallback() || !s->Navigate(Context(), pages.URL() + "/", std::chrono::seconds(30))) {
    state.SkipWithError("the browser did not start");
    return;
  }
  const int quality = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    auto img = s->Screenshot(Context(), quality);
    if (!img) {
      state.SkipWithError(img.error().message().c_str());
      break;
    }
    bytes = static_cast<int64_t>(img->size());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)s->Stop();
}
BENCHMARK(BM_BrowserScreenshot1080p)->Arg(90)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
