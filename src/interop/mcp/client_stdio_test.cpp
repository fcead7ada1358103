/*
 * Drives the stdio transport of the MCP client against a helper program whose path comes from
 * TOVARIN_FAKE_MCP_STDIO. A typical case builds a config with FakeConfig, connects, and then calls
 * one of the fake's tools by name to provoke a certain reply: a silent one, an oversized one, a
 * malformed one. Connect has to succeed before a tool call can be judged, so it is asserted first.
 * Where the exact wire text matters, the fake is started with a log file and the test reads back
 * the lines it received. The command check is also tested directly, without a client.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/env.hpp"
#include "common/record.hpp"
#include "interop/mcp/client.hpp"

namespace tovarin::interop::mcp {
namespace {

// The arguments go to the child's command line; the wire test passes {"--log", path} to have the
// fake record what it reads.
MCPClientConfig FakeConfig(std::vector<std::string> args = {}) {
  MCPClientConfig cfg;
  cfg.name = "fake";
  cfg.transport = kTransportStdio;
  cfg.command = TOVARIN_FAKE_MCP_STDIO;
  cfg.args = std::move(args);
  return cfg;
}

// The process id in the name keeps test processes running at the same time off each other's files.
// Only a path is made, so the caller creates and removes the file.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))).string();
}

// Folds the outcomes into one string, so that a mismatch prints the error text: a failed call
// gives "error: " plus its message, and a result without content gives "". The is_error flag is
// not looked at.
std::string FirstText(const Result<ToolCallResult>& r) {
  if (!r) return "error: " + r.error().message();
  return r->content.empty() ? "" : r->content[0].text;
}

// Rows compare the whole message, so its wording is fixed too. The limits are tried on both sides:
// 64 arguments pass and 65 fail, 4096 bytes pass and 4097 fail. "Node" passes, so the runtime name
// ignores case, while "node.exe" is a different name. "npx;calc" reports its characters and not
// the whitelist, which fixes the order of those two checks.
TEST(ValidateStdioCommand, Table) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;  // "" : accepted
  };
  const std::vector<Case> cases = {
      {"node", {}, ""},
      {"Node", {}, ""},
      {"uvx", {}, ""},
      {"node.exe", {}, "mcp: stdio command \"node.exe\" is not an allowed runtime (whitelist: node/npx/python/uvx/...)"},
      {"bash", {}, "mcp: stdio command \"bash\" is not an allowed runtime (whitelist: node/npx/python/uvx/...)"},
      {"C:\\Tools\\srv.exe", {}, ""},
      {"\\\\host\\share\\srv.exe", {}, ""},
      {"/opt/srv", {}, ""},
      {"tools\\srv.exe", {}, "mcp: stdio command must be an absolute path or a bare runtime name: \"tools\\\\srv.exe\""},
      {"./srv", {}, "mcp: stdio command must be an absolute path or a bare runtime name: \"./srv\""},
      {"npx;calc", {}, "mcp: stdio command contains forbidden characters: \"npx;calc\""},
      {"/opt/a&b", {}, "mcp: stdio command contains forbidden characters: \"/opt/a&b\""},
      {"", {}, "mcp: stdio command is empty"},
      {"node", std::vector<std::string>(64, "a"), ""},
      {"node", std::vector<std::string>(65, "a"), "mcp: stdio args count 65 exceeds limit 64"},
      {"node", {std::string(4096, 'a')}, ""},
      {"node", {"x", std::string(4097, 'a')}, "mcp: stdio args[1] length 4097 exceeds limit 4096"},
      {"node", {"ok", "a>b"}, "mcp: stdio args[1] contains forbidden characters"},
      {"node", {"line\nfeed"}, "mcp: stdio args[0] contains forbidden characters"},
  };
  for (const auto& c : cases) {
    MCPClientConfig cfg;
    cfg.command = c.command;
    cfg.args = c.args;
    auto st = validateStdioCommand(cfg);
    // Success is mapped to "" so that accepted and refused rows share one comparison. The command
    // is printed to find the row that failed.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.command;
  }
}

TEST(MCPClientStdio, RefusedCommandStartsNothingAndUnknownTransportFails) {
  MCPClientConfig cfg = FakeConfig();
  cfg.command = "bash";
  MCPClient bad(cfg);
  auto st = bad.Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mcp: stdio command \"bash\" is not an allowed runtime (whitelist: node/npx/python/uvx/...)");
  EXPECT_FALSE(bad.IsConnected());

  // The command is still "bash" here, yet the error names the transport: an unknown transport is
  // refused without getting as far as the stdio command check.
  cfg.transport = "websocket";
  MCPClient ws(cfg);
  st = ws.Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported transport: websocket");
}

// Runs one whole session first and checks the results, then checks the same session as the server
// saw it.
TEST(MCPClientStdio, HandshakeDiscoveryCallsAndWireShape) {
  const std::string log = TempPath("mcp_fake_log_");
  // A file left under the same name could disturb the line count below.
  std::filesystem::remove(log);
  MCPClient c(FakeConfig({"--log", log}));
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(c.ServerInfo().name, "fake-stdio");
  // Connect does the handshake only; the tool list stays empty until DiscoverTools fills it.
  EXPECT_TRUE(c.Tools().empty());
  auto tools = c.DiscoverTools(Context());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].toolset, "");
  EXPECT_FALSE((*tools)[0].tags.has_value());
  EXPECT_EQ(c.Tools().size(), tools->size());

  EXPECT_EQ(FirstText(c.CallTool(Context(), "echo", {{"text", "hi"}})), "Echo: hi");
  // Two kinds of failure are kept apart. An unknown tool gives a result with is_error set, so the
  // Result itself succeeds; a JSON-RPC error makes the Result fail, with code and message in the
  // text.
  auto unknown = c.CallTool(Context(), "nope", {});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_error);
  auto rpc = c.CallTool(Context(), "fail", {});
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().message(), "tools/call failed: rpc error -32000: tool broke");
  // The session ends before the log is read, so the file is complete when it is parsed.
  c.Close();

  // What the server read: ids 1, 2, 3 ...; the notification has neither id
  // nor params; tools/list has no params; tools/call writes args as null.
  std::ifstream in(log);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(*ParseJson(line));
  // Six lines: initialize, the initialized notification, tools/list, and the three calls to echo,
  // nope and fail.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["method"], "initialize");
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(Dump(lines[0]["params"]),
            R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"tovarin-mcp-client","version":"2.0"}})");
  EXPECT_EQ(Dump(lines[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Dump(lines[2]), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(Dump(lines[3]),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","args":null,"arguments":{"text":"hi"}}})");
  // The notification uses up no id: initialize has 1, tools/list 2 and the calls 3, 4 and 5, so
  // the sixth line carries 5.
  EXPECT_EQ(lines[5]["id"], 5);
  std::filesystem::remove(log);
}

// The fake's "env" tool returns the child's environment as JSON. Both variables are set in this
// process, so finding neither there shows that the parent's environment is not handed on whole.
TEST(MCPClientStdio, ChildGetsHeadersAsVariablesAndNoBackendSecret) {
  ScopedEnv secret("TOVARIN_MASTER_KEY", "very-secret");
  ScopedEnv model_key("DASHSCOPE_API_KEY", "sk-model");
  MCPClientConfig cfg = FakeConfig();
  // For a stdio server the headers become environment variables, and a configured PATH is the one
  // the child sees.
  cfg.headers = {{"A", "b"}, {"PATH", "/usr/bin:/bin"}};
  MCPClient c(cfg);
  ASSERT_TRUE(c.Connect(Context()));
  auto r = c.CallTool(Context(), "env", {});
  ASSERT_TRUE(r) << r.error().message();
  auto env = ParseJson(r->content.at(0).text);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["A"], "b");
  EXPECT_EQ((*env)["PATH"], "/usr/bin:/bin");
  EXPECT_FALSE(env->contains("TOVARIN_MASTER_KEY"));
  EXPECT_FALSE(env->contains("DASHSCOPE_API_KEY"));

  // The file-reading tool, for callers that check what a server can reach.
  const std::string path = TempPath("mcp_fake_file_");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(path) << "content";
  EXPECT_EQ(FirstText(c.CallTool(Context(), "read_file", {{"path", path}})), "content");
  std::filesystem::remove(path);
  // With the file gone the same call still gets a reply; the failure is the tool's own and shows
  // in is_error.
  auto missing = c.CallTool(Context(), "read_file", {{"path", path}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_error);
}

TEST(MCPClientStdio, LauncherDecidesTheProcess) {
  MCPClientConfig cfg = FakeConfig();
  cfg.command = "node";  // validated as written, then replaced by the launcher
  LaunchCommand seen;
  // The launcher gets the command as configured and returns the one to start. The copy in seen
  // keeps the original for the check below, while the returned copy gets another program and one
  // more variable.
  cfg.launcher = [&seen](const LaunchCommand& in) -> Result<LaunchCommand> {
    seen = in;
    LaunchCommand out = in;
    out.program = TOVARIN_FAKE_MCP_STDIO;
    out.env.push_back("LAUNCHED=yes");
    return out;
  };
  MCPClient c(cfg);
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_EQ(seen.program, "node");
  auto env = ParseJson(c.CallTool(Context(), "env", {})->content.at(0).text);
  EXPECT_EQ((*env)["LAUNCHED"], "yes");

  // The launcher is still set and would replace this program too, so the refusal shows that the
  // configured command is checked before the launcher can change it.
  cfg.command = "bash";
  MCPClient refused(cfg);
  EXPECT_FALSE(refused.Connect(Context()));
}

// Two threads share one client. Their texts, a0 to a49 and b0 to b49, never coincide, so a reply
// given to the wrong caller fails the comparison.
TEST(MCPClientStdio, ConcurrentCallsEachGetTheirOwnReply) {
  MCPClient c(FakeConfig());
  ASSERT_TRUE(c.Connect(Context()));
  auto worker = [&c](const std::string& tag) {
    for (int i = 0; i < 50; ++i) {
      const std::string text = tag + std::to_string(i);
      if (FirstText(c.CallTool(Context(), "echo", {{"text", text}})) != "Echo: " + text) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, worker, "a");
  auto b = std::async(std::launch::async, worker, "b");
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(MCPClientStdio, ServerMessagesAndOtherRepliesAreSkipped) {
  MCPClient c(FakeConfig());
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_EQ(FirstText(c.CallTool(Context(), "chatter", {})), "yours");
  // A second call shows that nothing sent around the first reply is left over to be taken for the
  // next one.
  EXPECT_EQ(FirstText(c.CallTool(Context(), "echo", {{"text", "next"}})), "Echo: next");
}

// The order of the steps matters: the queued call is cancelled and collected while the silent one
// may still be waiting, and only then is the silent one cancelled.
TEST(MCPClientStdio, SilentServerEndsWithTheContextAndItsLateLineIsDropped) {
  MCPClient c(FakeConfig());
  ASSERT_TRUE(c.Connect(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  auto pending = std::async(std::launch::async, [&c, ctx] { return c.CallTool(ctx, "silent", {}); });
  // The exchange holds the lock until its context ends; a second caller
  // whose context ends while queued leaves too.
  auto [queued_ctx, cancel_queued] = WithCancel(Context());
  auto queued = std::async(std::launch::async, [&c, qc = queued_ctx] { return c.CallTool(qc, "echo", {{"text", "q"}}); });
  cancel_queued();
  auto q = queued.get();
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The prefix is added around the cause, and IsError still finds the cancellation beneath it.
  EXPECT_EQ(r.error().message(), "tools/call failed: context canceled");
  EXPECT_TRUE(IsError(r.error(), ErrCanceled()));
  // Either thread may get the lock first, so the echo may also have finished before its cancel.
  // Only if it failed must the reason be the cancellation.
  if (!q) {
    EXPECT_TRUE(IsError(q.error(), ErrCanceled()));
  }
  // The fake writes the late answer right before this one: it is not ours.
  EXPECT_EQ(FirstText(c.CallTool(Context(), "echo", {{"text", "after"}})), "Echo: after");
}

// Tries the limit on both sides: 1048576 (1024 * 1024) passes and one more fails.
TEST(MCPClientStdio, ReplyLineLimit) {
  MCPClient c(FakeConfig());
  ASSERT_TRUE(c.Connect(Context()));
  auto fits = c.CallTool(Context(), "big", {{"size", 1048576}});
  ASSERT_TRUE(fits) << fits.error().message();
  // The text may fall short of the requested size by up to 575 bytes, which leaves room for the
  // JSON around it.
  EXPECT_GT(fits->content.at(0).text.size(), 1048000u);
  auto too_long = c.CallTool(Context(), "big", {{"size", 1048577}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "tools/call failed: read from stdout failed: bufio.Scanner: token too long");
  // The reader has stopped: every later exchange fails the same way.
  EXPECT_FALSE(c.CallTool(Context(), "echo", {{"text", "x"}}));
}

TEST(MCPClientStdio, BadLinesAndAnEndedChild) {
  MCPClient c(FakeConfig());
  ASSERT_TRUE(c.Connect(Context()));
  auto empty = c.CallTool(Context(), "empty_line", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tools/call failed: empty response from stdout");
  auto garbage = c.CallTool(Context(), "garbage", {});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("tools/call failed: parse response failed: "));
  EXPECT_TRUE(garbage.error().message().ends_with("(line: this is not json)"));
  // An empty or unparsable line costs only the call that met it; the reader goes on, unlike after
  // a line that is too long.
  EXPECT_EQ(FirstText(c.CallTool(Context(), "echo", {{"text", "still"}})), "Echo: still");

  auto gone = c.CallTool(Context(), "exit", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "tools/call failed: read from stdout failed: EOF");
  EXPECT_TRUE(c.IsConnected());  // a child that ended does not clear the flag
  auto after = c.CallTool(Context(), "echo", {{"text", "x"}});
  ASSERT_FALSE(after);
  // Only the prefix is compared, so the test does not depend on which step of the exchange notices
  // the ended child.
  EXPECT_TRUE(after.error().message().starts_with("tools/call failed: ")) << after.error().message();
}

TEST(MCPClientStdio, CloseDuringAPendingReadAndCallAfterClose) {
  const std::string log = TempPath("mcp_fake_close_log_");
  std::filesystem::remove(log);
  MCPClient c(FakeConfig({"--log", log}));
  ASSERT_TRUE(c.Connect(Context()));
  // This context never ends by itself, so it is Close that has to release the waiting call.
  auto pending = std::async(std::launch::async, [&c] { return c.CallTool(Context(), "silent", {}); });
  // The server's log tells when the request has reached it.
  auto reached = [&log] {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("\"silent\"") != std::string::npos;
  };
  // Polls for at most 10 seconds, so a request that never arrives fails the assertion below and
  // does not loop forever.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !reached() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(reached());
  EXPECT_TRUE(c.Close());
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tools/call failed: ")) << r.error().message();
  auto after = c.CallTool(Context(), "echo", {});
  ASSERT_FALSE(after);
  // After Close a call is refused before any exchange, hence the message without "tools/call
  // failed: ".
  EXPECT_EQ(after.error().message(), "client not connected");
  EXPECT_EQ(c.DiscoverTools(Context()).error().message(), "client not connected");
  // Closing a second time succeeds as well.
  EXPECT_TRUE(c.Close());
  std::filesystem::remove(log);
}

// An absolute path passes the command check, so the error comes from starting the process. The
// system's own reason after the path is left open.
TEST(MCPClientStdio, MissingProgramFailsToStart) {
  MCPClientConfig cfg = FakeConfig();
  cfg.command = "/nonexistent/mcp-server";
  MCPClient missing(cfg);
  auto st = missing.Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("start process failed: fork/exec /nonexistent/mcp-server: "))
      << st.error().message();
}

}  // namespace
}  // namespace tovarin::interop::mcp
