// Reading tool calls out of answer text: every answer of a model without
// native calls goes through the parser and every answer shown to the user
// through the cleaner. An ordinary 128 KiB answer against answers built to
// make a scanner re-read the text: thousands of openers without closers.
#include <benchmark/benchmark.h>

#include <string>

#include "fc/text_tool_calls.hpp"

namespace tovarin::fc {
namespace {

constexpr size_t kSize = 128 * 1024;

std::string Fill(std::string_view piece) {
  std::string out;
  while (out.size() < kSize) out += piece;
  out.resize(kSize);
  return out;
}

// Prose, code with parentheses and braces, JSON snippets and a few calls.
std::string Ordinary() {
  return Fill(
      "Here is how the pieces fit together (in short). 我们先读取配置文件，然后调用接口。\n"
      "```go\nfunc handle(w http.ResponseWriter, r *http.Request) {\n  if err := parse(r.Body, &req); err != nil {\n"
      "    http.Error(w, fmt.Sprintf(\"bad request: %v\", err), 400)\n    return\n  }\n  render(w, map[string]any{"
      "\"ok\": true})\n}\n```\n"
      "The response looks like {\"name\": \"config\", \"items\": [1, 2, 3], \"nested\": {\"a\": \"b (c)\"}}.\n"
      "Use obj.method(arg) or compute_total(items=3, label=\"sum\") as needed; see [docs] and [1].\n");
}

const std::string& Input(int which) {
  static const std::string inputs[] = {
      Ordinary(),
      Fill(R"(search_web(query="abc (x )"),  // "(" with an open quote, many times
      Fill(R"({"name": "web_search", "arguments": {"q": )"),
      Fill("[TOOL_CALL] "),
      Fill("<function=write_file>\n<parameter= >\n"),
      Fill("[TOOL_CALL]<tool_name>x_tool</tool_name><arguments>\n<tool_name>\n"),
      Fill(R"([web_search]{"q": "{", )"),
  };
  return inputs[which];
}

const char* const kLabels[] = {
    "ordinary",           "unclosed_paren_quote",  "unclosed_name_object",   "tool_call_no_closer",
    "function_no_closer", "tool_call_xml_no_args", "bracket_unclosed_object"};

void BM_ParsePlainTextToolCalls(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  state.SetLabel(kLabels[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(ParsePlainTextToolCalls(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlainTextToolCalls)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_StripPlainTextToolCalls(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  state.SetLabel(kLabels[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(StripPlainTextToolCalls(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripPlainTextToolCalls)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::fc
