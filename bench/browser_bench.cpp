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

// Returns false once the benchmark has been marked as skipped, and the caller must then return.
// The caller owns env, so the settings last for its whole run and not just for this function.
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
    // Start's result is dropped, so this is the check that a real browser is running. Without it
    // the loop would time the fallback.
    if (s->IsFallback()) {
      state.SkipWithError("the browser did not start");
      return;
    }
    if (!s->Navigate(Context(), pages.URL() + "/", std::chrono::seconds(30))) {
      state.SkipWithError("navigation failed");
      return;
    }
    // Shutting the browser down is kept out of the measured time. Each iteration makes a new
    // session, so each one pays for a full launch.
    state.PauseTiming();
    (void)s->Stop();
    state.ResumeTiming();
  }
}
// Real time is used because the work happens in the browser's own process, which this thread's CPU
// time would not show. The count is fixed at 5, as an iteration costs a whole browser launch.
BENCHMARK(BM_BrowserStartToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BrowserScreenshot1080p(benchmark::State& state) {
  ScopedEnv env;
  if (!Prepare(state, env)) return;
  fixtures::FakeService pages;
  pages.On("GET", "/", fixtures::TextReply(200, kPage, "text/html"));
  auto s = std::dynamic_pointer_cast<browser::cdpSession>(browser::NewBrowserSession());
  (void)s->Start(Context());
  // The session is started and the page loaded once, before the loop, so the iterations time the
  // screenshot alone.
  if (s->IsFallback() || !s->Navigate(Context(), pages.URL() + "/", std::chrono::seconds(30))) {
    state.SkipWithError("the browser did not start");
    return;
  }
  // Takes the values registered below: 90, and 100 for the PNG case.
  const int quality = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    auto img = s->Screenshot(Context(), quality);
    if (!img) {
      state.SkipWithError(img.error().message().c_str());
      break;
    }
    // Holds the size of the latest image only; it stays 0 when the first screenshot fails.
    bytes = static_cast<int64_t>(img->size());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)s->Stop();
}
BENCHMARK(BM_BrowserScreenshot1080p)->Arg(90)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

#include <stb_image_write.h>

#include "browser/som.hpp"

namespace {

// Output callback for the JPEG writer, which hands over the file in pieces. ctx is the std::string
// given to the writer, and each piece must be appended, since assigning would keep only the last
// one.
void AppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// RenderSOM of a 1920x1080 JPEG screenshot with 200 numbered elements: one
// decode, 200 outlines with labels and one PNG encode.
void BM_RenderSOM1080p200(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Three bytes per pixel, row after row: x = 2, y = 1 starts at (1920 + 2) * 3 = 5766.
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Red grows to the right and green downwards, each reaching at most 254 (1919 * 255 / 1920).
      // The x ^ y pattern in blue adds fine detail, so the decoder and encoder do not get a flat
      // image that compresses to almost nothing.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
    }
  }
  std::string jpeg;
  // The JPEG is encoded once here, outside the timed loop.
  stbi_write_jpg_to_func(&AppendBytes, &jpeg, w, h, 3, rgb.data(), 90);
  std::vector<tovarin::browser::InteractiveElement> els;
  const char* tags[] = {"a", "button", "input", "select", "div"};
  for (int i = 0; i < 200; ++i) {
    tovarin::browser::InteractiveElement e;
    e.Ref = i + 1;
    e.Tag = tags[i % 5];
    // Lays the elements out in 10 columns and 20 rows. The last one, i = 199, starts at 40 + 9 *
    // 185 = 1705 and 30 + 19 * 52 = 1018; adding 160 and 32 gives 1865 and 1050, still inside the
    // image.
    e.Bounds = {static_cast<double>(40 + (i % 10) * 185), static_cast<double>(30 + (i / 10) * 52), 160, 32};
    els.push_back(e);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = tovarin::browser::RenderSOM(jpeg, els);
    if (!png) {
      state.SkipWithError(png.error().message().c_str());
      break;
    }
    bytes = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderSOM1080p200)->Unit(benchmark::kMillisecond);

}  // namespace
