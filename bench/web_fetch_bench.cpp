// Turning a fetched page into text: web_fetch reads up to 10 MiB, so the
// conversion of a 1 MiB and a 10 MiB page bounds how long a fetch spends
// after the download.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/html_markdown.hpp"

namespace {

// A news-like page: navigation, headings, paragraphs with links and
// emphasis, lists, code and scripts, repeated up to the size.
std::string Page(size_t bytes) {
  const std::string block =
      "<section><h2>Section heading</h2><nav><a href=\"/a\">Home</a><a href=\"/b\">News</a></nav>"
      "<p>Some <b>bold</b> and <em>emphasised</em> words with a <a href=\"https://example.test/x\">link</a>, "
      "followed by ordinary running text that makes up most of a real article body.</p>"
      "<ul><li>first point</li><li>second point</li></ul><pre><code>int x = 1;</code></pre>"
      "<script>var tracking = {a: 1, b: 2};</script><div>divided <br> text</div></section>\n";
  std::string html = "<html><head><title>Benchmark page</title></head><body>";
  while (html.size() < bytes) html += block;
  return html + "</body></html>";
}

void BM_HtmlToMarkdown(benchmark::State& state) {
  const std::string html = Page(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tovarin::tools::htmlToMarkdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToMarkdown)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
