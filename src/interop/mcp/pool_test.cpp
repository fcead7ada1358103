/*
 * Checks the client pool and the tools discovered through it, with no outside service. The pool
 * tests launch a fake stdio server and follow one name, "fs", through adding, listing, calling,
 * replacing, removing and closing. The discovery tests put a scripted source in place of the pool,
 * register its tools in a ToolRegistry and call them there. The last of them runs on a fake clock,
 * so a sixty-second limit is tested without waiting for it.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/logging/plain.hpp"
#include "interop/mcp/pool.hpp"

namespace tovarin::interop::mcp {
namespace {

// Configs made with the same name are equal until a test edits one, so a second Add of "fs" is a
// replacement and not a new server.
MCPClientConfig FakeServer(const std::string& name) {
  MCPClientConfig cfg;
  cfg.name = name;
  cfg.transport = kTransportStdio;
  cfg.command = TOVARIN_FAKE_MCP_STDIO;
  cfg.timeout = std::chrono::seconds(30);
  return cfg;
}

std::string PoolText(const ToolCallResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// An empty err marks a row that must parse. Eight characters are dropped, the length of
// "ext:mcp/", and the rest is split at its first slash: "fs/dir/list" gives server "fs" and tool
// "dir/list", so a tool name may hold slashes but a server name may not.
TEST(ParsePrefixedToolName, Table) {
  struct Case {
    std::string name, server, tool, err;
  };
  const std::vector<Case> cases = {
      {"ext:mcp/fs/read_file", "fs", "read_file", ""},
      {"ext:mcp/fs/dir/list", "fs", "dir/list", ""},
      {"abcdefghfs/t", "fs", "t", ""},  // the prefix is not compared
      {"ext:mcp/fs", "", "", "invalid prefixed tool name (no separator): ext:mcp/fs"},
      {"ext:mcp//x", "", "", "invalid prefixed tool name: ext:mcp//x"},
      {"ext:mcp/fs/", "", "", "invalid prefixed tool name: ext:mcp/fs/"},
      {"ext:mcp/", "", "", "invalid prefixed tool name: ext:mcp/"},
  };
  for (const auto& c : cases) {
    auto got = parsePrefixedToolName(c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, c.server);
    EXPECT_EQ(got->second, c.tool);
  }
}

TEST(MCPClientPool, ListsAndRoutesUnderPrefixedNames) {
  auto pool = NewMCPClientPool();
  EXPECT_EQ(pool->Add(MCPClientConfig{}).error().message(), "config.Name cannot be empty");
  ASSERT_TRUE(pool->Add(FakeServer("fs")));
  EXPECT_EQ(pool->List(), std::vector<std::string>{"fs"});

  auto tools = pool->ListTools(Context());
  ASSERT_TRUE(tools);
  ASSERT_FALSE(tools->empty());
  // The server calls its tool "echo"; the pool puts "ext:mcp/" and the server name before it, and
  // "[fs] " before the description.
  EXPECT_EQ(tools->front().name, "ext:mcp/fs/echo");
  EXPECT_EQ(tools->front().description, "[fs] fake echo");
  EXPECT_EQ(Dump(tools->front().input_schema), R"({"type":"object"})");

  auto echo = pool->CallToolByPrefixedName(Context(), "ext:mcp/fs/echo", {{"text", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(PoolText(*echo), "Echo: hi");

  auto unknown = pool->CallTool(Context(), "nope", "echo", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "server nope not found");
  EXPECT_EQ(pool->Remove("nope").error().message(), "server nope not found");

  // Holding the client keeps the object alive after the pool has let go of it, so its state can
  // still be asked below.
  auto client = pool->Get("fs");
  ASSERT_TRUE(client);
  ASSERT_TRUE(pool->CloseAll());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(pool->List().empty());
}

TEST(MCPClientPool, ReplacingAServerClosesTheOldClientOnlyOnSuccess) {
  auto pool = NewMCPClientPool();
  ASSERT_TRUE(pool->Add(FakeServer("fs")));
  // Kept as the reference for both replacements: the pointer must stay the same after the failed
  // one and differ after the good one.
  auto first = pool->Get("fs");

  MCPClientConfig broken = FakeServer("fs");
  broken.command = "/nonexistent/mcp-server";
  auto failed = pool->Add(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(HasPrefix(failed.error().message(), "connect MCP server fs failed: ")) << failed.error().message();
  // The new client has to connect before the old one is given up, so a bad config leaves the
  // working connection in place.
  EXPECT_EQ(pool->Get("fs"), first);
  EXPECT_TRUE(first->IsConnected());

  ASSERT_TRUE(pool->Add(FakeServer("fs")));
  EXPECT_NE(pool->Get("fs"), first);
  EXPECT_FALSE(first->IsConnected());
  EXPECT_TRUE(pool->Get("fs")->IsConnected());

  ASSERT_TRUE(pool->Remove("fs"));
  EXPECT_EQ(pool->Get("fs"), nullptr);
}

// A source whose list is fixed and whose calls wait for their context.
class ScriptedSource : public DiscoveredToolSource {
 public:
  std::vector<ToolDef> tools;
  std::promise<Context> entered;
  bool block = false;
  ToolCallResult answer;

  // With block set, the context is handed to the test through the promise and the call then sleeps
  // until that context ends. A promise takes one value, so a source can serve one blocking call.
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string&, const std::map<std::string, Json>&) override {
    if (!block) return answer;
    entered.set_value(ctx);
    ctx.Wait();
    return Fail(ctx.Err());
  }
  Result<std::vector<ToolDef>> ListTools(const Context&) override { return tools; }
  std::string Name() const override { return "scripted"; }
};

TEST(DiscoveredTools, RegisterCountsSkipsEmptyNamesAndUnregisters) {
  ToolRegistry registry;
  {
    // The inner scope ends this capture before the second one below begins, so each sees just its
    // own lines.
    logging::ScopedPlainCapture lines;
    // A pool without servers is a valid source: zero tools is a success and is still logged.
    auto n = RegisterDiscoveredTools(&registry, NewMCPClientPool()->AsDiscoveredToolSource());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{"[dynamic_registry] registered 0 tools from source mcp"});
  }
  EXPECT_EQ(RegisterDiscoveredTools(nullptr, std::make_shared<ScriptedSource>()).error().message(),
            "registry cannot be nil");
  EXPECT_EQ(RegisterDiscoveredTools(&registry, nullptr).error().message(), "source cannot be nil");

  auto source = std::make_shared<ScriptedSource>();
  ToolDef a;
  a.name = "ext:mcp/s/a";
  a.input_schema = SortedJson{{"type", "object"}};
  // The second definition has no name, so two listed tools give a count of 1.
  source->tools = {a, ToolDef{}};
  // A server's failed call is a result, not an error.
  source->answer = ToolCallResult{{ContentBlock{"text", "boom"}}, true};
  logging::ScopedPlainCapture lines;
  auto n = RegisterDiscoveredTools(&registry, source);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(lines.Lines().back(), "[dynamic_registry] registered 1 tools from source scripted");
  auto value = registry.CallTool(Context(), "ext:mcp/s/a", SortedJson::object());
  ASSERT_TRUE(value) << value.error().message();
  // The call itself succeeds and "boom" arrives inside the value with isError set, so the
  // registry's caller has to look at that flag.
  EXPECT_EQ(Dump(*value), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");

  ASSERT_TRUE(UnregisterDiscoveredTools(&registry, source));
  EXPECT_FALSE(registry.Has("ext:mcp/s/a"));
  // Unlike registering, unregistering from a null registry is a success with nothing to do.
  EXPECT_TRUE(UnregisterDiscoveredTools(nullptr, source));
}

TEST(DiscoveredTools, ForwardedCallOutlivesItsCallerAndEndsAtSixtySeconds) {
  auto clock = std::make_shared<FakeClock>();
  auto [stop_ctx, stop] = WithCancel(Context());
  CancelGuard release(stop);
  const OwnWaits waits{clock, stop_ctx};
  auto source = std::make_shared<ScriptedSource>();
  ToolDef t;
  t.name = "ext:mcp/s/slow";
  source->tools = {t};
  source->block = true;
  ToolRegistry registry;
  ASSERT_TRUE(RegisterDiscoveredTools(&registry, source, waits));

  auto [caller, cancel_caller] = WithCancel(Context());
  cancel_caller();  // the caller has already gone
  // The call blocks inside the source, so it runs on its own thread while this one moves the
  // clock.
  auto call = std::async(std::launch::async, [&, caller = caller] {
    return registry.CallTool(caller, "ext:mcp/s/slow", SortedJson::object());
  });
  // Waits until the call is inside the source. Its context then already carries the deadline, so
  // the clock moves below count from a known start: 59 s leaves it open, and 59 + 1 = 60 s ends
  // it.
  const Context seen = source->entered.get_future().get();
  EXPECT_FALSE(seen.Done());
  clock->Advance(std::chrono::seconds(59));
  EXPECT_FALSE(seen.Done());
  clock->Advance(std::chrono::seconds(1));
  auto r = call.get();
  ASSERT_FALSE(r);
  // The error must be the deadline's own and not a cancellation, which would mean that the
  // caller's context had leaked through.
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded())) << r.error().message();
}

}  // namespace
}  // namespace tovarin::interop::mcp
