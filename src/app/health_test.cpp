/*
 * Serves the health handlers through a test engine and calls the diagnostics builder directly,
 * then compares key order as well as values. A field inserted at the wrong place therefore fails
 * here even if its value is right. Readings that differ between machines are checked only against
 * a lower bound. The version strings are written out as literals, so they must change together
 * with the build's version.
 */
#include "app/health.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

// An array keeps the iteration order, so one comparison catches a missing, extra or misplaced key.
Json KeysOf(const Json& obj) {
  Json keys = Json::array();
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Health, AnswersTheVersionsAndTheToolCountsAsATable) {
  struct Case {
    const char* name;
    ToolCounter mcp, fc;
    // Empty: no tools object.
    std::string tools;
  };
  auto n = [](int64_t v) { return ToolCounter([v] { return v; }); };
  // The last rows separate the two flags: 0 and 0 are synced but not ok, while 40 against 41 is
  // ok, since 40 > 0, but not synced.
  const Case cases[] = {
      {"no counters", nullptr, nullptr, ""},
      {"one counter only", n(3), nullptr, ""},
      {"both empty", n(0), n(0), R"({"fc_registry":{"count":0},"mcp_server":{"count":0,"ok":false},"synced":true})"},
      {"in step", n(41), n(41), R"({"fc_registry":{"count":41},"mcp_server":{"count":41,"ok":true},"synced":true})"},
      {"apart", n(40), n(41), R"({"fc_registry":{"count":41},"mcp_server":{"count":40,"ok":true},"synced":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case lets the same path be registered again with other counters.
    net::Engine engine;
    engine.GET("/api/v1/health", HealthHandlerWithTools(c.mcp, c.fc));
    auto a = net::testing::Get(engine, "/api/v1/health");
    ASSERT_EQ(a.status, 200);
    Json body = Json::parse(a.body);
    // The envelope's own keys are not alphabetical; that order applies to the data object inside
    // it.
    EXPECT_EQ(KeysOf(body), Json::parse(R"(["data","request_id","code"])"));
    EXPECT_EQ(body["code"], 0);
    const Json& data = body["data"];
    EXPECT_EQ(data["status"], "ok");
    EXPECT_EQ(data["version"], "5.6.64");
    EXPECT_EQ(data["vidadi_version"], "1.0");
    if (std::string(c.tools).empty()) {
      EXPECT_EQ(KeysOf(data), Json::parse(R"(["status","version","vidadi_version"])"));
    } else {
      EXPECT_EQ(KeysOf(data), Json::parse(R"(["status","tools","version","vidadi_version"])"));
      // Comparing the dumped text covers nested key order and values together.
      EXPECT_EQ(data["tools"].dump(), c.tools);
    }
  }
}

TEST(Health, CallsEachCounterOncePerAnswer) {
  int mcp_calls = 0, fc_calls = 0;
  net::Engine engine;
  engine.GET("/h", HealthHandlerWithTools([&] { return int64_t(++mcp_calls); }, [&] { return int64_t(++fc_calls); }));
  (void)net::testing::Get(engine, "/h");
  (void)net::testing::Get(engine, "/h");
  // Two requests must give exactly 2: a count of 1 would mean the first value was cached, and 4
  // would mean two reads per answer.
  EXPECT_EQ(mcp_calls, 2);
  EXPECT_EQ(fc_calls, 2);
}

TEST(Diagnostics, ReportsAlphabeticallyWithTheGateTotalsAlwaysPresent) {
  config::Config cfg;
  cfg.database.driver = "sqlite";
  cfg.log.level = "debug";
  cfg.server.port = 19824;
  // The first round leaves gate_stats empty. The second supplies a map without "events" and
  // "reject", so both must come from the report's defaults.
  for (const bool with_gate : {false, true}) {
    SCOPED_TRACE(with_gate ? "gate counters" : "no gate");
    DiagnosticsSources src{.cfg = &cfg, .hub = nullptr, .mcp_server = false};
    if (with_gate) src.gate_stats = [] { return std::map<std::string, int64_t>{{"rule:too_vague", 2}, {"pass", 5}}; };
    const Json r = DiagnosticsReport(src);
    EXPECT_EQ(KeysOf(r), Json::parse(R"(["components","config","gate_stats","runtime","timestamp","version"])"));
    EXPECT_EQ(r["components"].dump(), R"({"mcp_server":false,"ws_hub":false})");
    EXPECT_EQ(r["config"].dump(), R"({"db_driver":"sqlite","log_level":"debug","server_port":19824})");
    EXPECT_EQ(r["gate_stats"].dump(), with_gate ? R"({"events":0,"pass":5,"reject":0,"rule:too_vague":2})"
                                                : R"({"events":0,"pass":0,"reject":0})");
    const Json& rt = r["runtime"];
    EXPECT_EQ(KeysOf(rt),
              Json::parse(R"(["cpu_nums","gc_count","mem_alloc_mb","mem_sys_mb","mem_total_mb","threads"])"));
    EXPECT_GE(rt["cpu_nums"].get<int64_t>(), 1);
    EXPECT_GE(rt["threads"].get<int64_t>(), 1);
    // A failed memory reading would report 0, so these bounds prove that it worked. The processor
    // and thread counts above fall back to 1 and pass even then.
    EXPECT_GT(rt["mem_total_mb"].get<int64_t>(), 0);
    EXPECT_GT(rt["mem_sys_mb"].get<int64_t>(), 0);
    EXPECT_EQ(KeysOf(r["version"]), Json::parse(R"(["compiler","mcp","tovarin","vidadi"])"));
    EXPECT_EQ(r["version"]["tovarin"], "5.6.64");
    EXPECT_EQ(r["version"]["mcp"], "2.0");
    EXPECT_EQ(r["version"]["vidadi"], "1.0");
    // Local time with its offset (the tests run in Asia/Shanghai).
    const std::string ts = r["timestamp"];
    EXPECT_TRUE(ts.ends_with("+08:00")) << ts;
  }
}

}  // namespace
}  // namespace tovarin::app
