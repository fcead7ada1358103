// Deriving a connector's client configuration from a catalogue entry, its
// stored form and the pool key read back.
#include "market/handler/client_config.hpp"

#include <gtest/gtest.h>

namespace tovarin::market::handler {
namespace {

// One row of the table below: the catalogue input, the user's env and the expected configuration.
// The fields after found are compared just when a configuration is expected.
struct DeriveCase {
  std::string what;
  std::string server_config;  // raw JSON text, "" for none
  std::string readme;
  EnvMap env;
  bool found;
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> headers;
};

TEST(ResolveClientConfig, DerivesFromServerConfigOrReadme) {
  // The first block fails to parse and must not stop the scan. The second has blanks after its
  // label, and its "skip" entry has neither a command nor a URL, so "fromReadme" is the one to be
  // used.
  const std::string two_blocks =
      "intro\n```json\n{ not json\n```\ntext\n```json  \n"
      "{\"mcpServers\": {\"skip\": {\"headers\": {}}, \"fromReadme\": {\"command\": \"uvx\", \"args\": [\"pkg\"]}}}\n```\n";
  // In the name column, a key of "mcpServers" appears just where the entry came from the server
  // configuration; a bare object or a README entry gets "Detail".
  const std::vector<DeriveCase> cases = {
      {"mcpServers entry names the config", R"({"mcpServers":{"amap":{"command":"npx","args":["-y","@amap/server"]}}})",
       "", {}, true, "amap", "stdio", "npx", {"-y", "@amap/server"}, "", {}},
      {"type sse with url keeps detail name", R"({"type":"sse","url":"https://x.example/sse"})", "", {}, true,
       "Detail", "sse", "", {}, "https://x.example/sse", {}},
      {"unknown transport taken unchanged", R"({"type":"streamableHttp","url":"https://x.example/mcp"})", "", {}, true,
       "Detail", "streamableHttp", "", {}, "https://x.example/mcp", {}},
      {"entry without command or url falls to README", R"({"mcpServers":{"a":{"headers":{"k":"v"}}}})",
       "```json\n{\"command\": \"node\"}\n```\n", {}, true, "Detail", "stdio", "node", {}, "", {}},
      {"invalid first block, second block's entry", "", two_blocks, {}, true, "Detail", "stdio", "uvx", {"pkg"}, "",
       {}},
      {"top-level command snippet used whole", "", "```json\n{\"command\":\"python3\",\"args\":[\"-m\",\"srv\"]}\n```",
       {}, true, "Detail", "stdio", "python3", {"-m", "srv"}, "", {}},
      {"user env replaces catalogue env, numbers dropped",
       R"({"command":"npx","env":{"TOKEN":"catalogue","PORT":8080,"MODE":"x"}})", "", {{"TOKEN", "mine"}}, true,
       "Detail", "stdio", "npx", {}, "", {{"MODE", "x"}, {"TOKEN", "mine"}}},
      {"number inside args dropped", R"({"command":"npx","args":["a",1,"b"]})", "", {}, true, "Detail", "stdio", "npx",
       {"a", "b"}, "", {}},
      {"list form takes its first object", R"([{"url":"http://h.example/sse"},{"command":"x"}])", "", {}, true,
       "Detail", "sse", "", {}, "http://h.example/sse", {}},
      {"jsonc label is no candidate", "", "```jsonc\n{\"command\":\"npx\"}\n```\n", {}, false, "", "", "", {}, "", {}},
      {"nothing at all", "", "", {}, false, "", "", "", {}, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    modelscope::MCPDetail detail;
    detail.name = "Detail";
    detail.server_config.text = tc.server_config;
    detail.readme = tc.readme;
    auto cfg = resolveClientConfig(detail, tc.env);
    // Stops the test on a mismatch, so the check below can leave out the rows that expect nothing.
    ASSERT_EQ(cfg.has_value(), tc.found);
    if (!cfg) continue;
    EXPECT_EQ(cfg->name, tc.name);
    EXPECT_EQ(cfg->transport, tc.transport);
    EXPECT_EQ(cfg->command, tc.command);
    EXPECT_EQ(cfg->args, tc.args);
    EXPECT_EQ(cfg->url, tc.url);
    EXPECT_EQ(cfg->headers, tc.headers);
    // Derivation does not set a timeout, so it must stay at zero.
    EXPECT_EQ(cfg->timeout.count(), 0);
  }
}

// Both sources are usable here, and the second server has a command where the first has just a
// URL. The result must still be the first entry, which shows that neither a command nor the README
// is preferred over document order.
TEST(ResolveClientConfig, ServerConfigWinsAndOnlyFirstServerIsUsed) {
  modelscope::MCPDetail detail;
  detail.name = "Detail";
  detail.server_config.text = R"({"mcpServers":{"first":{"url":"https://a.example"},"second":{"command":"npx"}}})";
  detail.readme = "```json\n{\"command\":\"other\"}\n```\n";
  auto cfg = resolveClientConfig(detail, {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->name, "first");
  EXPECT_EQ(cfg->url, "https://a.example");
  EXPECT_TRUE(cfg->command.empty());
}

// Covers the round trip with a cipher and the form written without one.
TEST(StoredConfig, HeaderValuesAreSealedAndOpenBack) {
  auto cipher = crypto::NewAPIKeyCrypto("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(cipher);
  MCPClientConfig cfg;
  cfg.name = "srv";
  cfg.transport = "stdio";
  cfg.command = "npx";
  cfg.args = {"-y", "pkg"};
  cfg.headers = {{"API_TOKEN", "sk-very-secret"}};
  auto text = EncodeStoredConfig(cfg, cipher->get());
  ASSERT_TRUE(text) << text.error().message();
  // Searches the whole text, so the value may not turn up under any key.
  EXPECT_EQ(text->find("sk-very-secret"), std::string::npos);
  auto parsed = ParseJson(*text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, _] : parsed->items()) keys.push_back(k);
  // The keys are compared in order, which pins both the stored names and the sequence set by
  // storedConfig::Fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Transport", "Command", "Args", "URL", "Headers", "Timeout"}));
  EXPECT_TRUE((*parsed)["Headers"].contains("API_TOKEN"));
  EXPECT_EQ((*parsed)["Timeout"], 0);

  auto back = DecodeStoredConfig(*text, cipher->get());
  ASSERT_TRUE(back) << back.error().message();
  // Opening with the same cipher must give back the exact value that went in.
  EXPECT_EQ(back->headers.at("API_TOKEN"), "sk-very-secret");
  EXPECT_EQ(back->args, cfg.args);

  // No cipher: the value is not written at all.
  auto plain = EncodeStoredConfig(cfg, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("sk-very-secret"), std::string::npos);
  // The header's name is still there even though its value is not.
  EXPECT_NE(plain->find("API_TOKEN"), std::string::npos);
}

TEST(ConnectorPoolKey, ReadsTheStoredNameElseTheRowName) {
  // The first three rows fall back to the row's name: no configuration, text that is not JSON, and
  // an empty stored name. The last carries a header value that was never really encrypted; the
  // name is read all the same, because the header values are not opened.
  const std::pair<std::string, std::string> cases[] = {
      {"", "row"},
      {"not json {", "row"},
      {R"({"Name":"","Transport":"stdio"})", "row"},
      {R"({"Name":"pooled","Transport":"stdio","Headers":{"K":"sealed"}})", "pooled"},
  };
  for (const auto& [config, want] : cases) {
    SCOPED_TRACE(config);
    modelscope::InstalledConnector row;
    row.name = "row";
    row.config = config;
    EXPECT_EQ(connectorPoolKey(row), want);
  }
}

}  // namespace
}  // namespace tovarin::market::handler
