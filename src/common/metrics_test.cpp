/*
 * Takes one local registry through registering, updating and reading back, so the totals do not
 * depend on what else uses the process-wide one.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

TEST(Metrics, RegisteredOnceWithPrefixAndLabels) {
  MetricsRegistry reg;
  CounterFamily& calls = reg.NewCounter("llm_calls_total", "Model calls.", {"provider", "status"});
  // With or without the prefix the name leads to the same entry, and another help text does not
  // make a new family.
  EXPECT_EQ(&reg.NewCounter("tovarin_llm_calls_total", "again", {"provider", "status"}), &calls);
  calls.With({"p1", "ok"}).Inc();
  calls.With({"p1", "ok"}).Add(2);
  calls.With({"p1", "ok"}).Add(-5);  // counters never go down
  calls.With({"p2", "error"}).Inc();
  GaugeFamily& conns = reg.NewGauge("ws_connections", "Open connections.");
  conns.Get().Inc();
  conns.Get().Inc();
  conns.Get().Dec();

  double v = 0;
  ASSERT_TRUE(reg.Value("llm_calls_total", {"p1", "ok"}, v));
  EXPECT_EQ(v, 3);
  ASSERT_TRUE(reg.Value("tovarin_ws_connections", {}, v));
  EXPECT_EQ(v, 1);
  // Asking for a label combination that was never used reports false instead of 0.
  EXPECT_FALSE(reg.Value("llm_calls_total", {"p3", "ok"}, v));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"tovarin_llm_calls_total", "tovarin_ws_connections"}));

  // A clash in kind or labels does not replace the first family.
  GaugeFamily& clash = reg.NewGauge("llm_calls_total", "clash");
  // This gauge works but is not listed, so the lookup below still reads the counter's 3.
  clash.Get().Set(100);
  ASSERT_TRUE(reg.Value("llm_calls_total", {"p1", "ok"}, v));
  EXPECT_EQ(v, 3);

  std::string text = reg.Text();
  EXPECT_NE(text.find("# TYPE tovarin_llm_calls_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tovarin_llm_calls_total{provider=\"p2\",status=\"error\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tovarin_ws_connections 1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovarin
