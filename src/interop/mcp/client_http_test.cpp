/*
 * Runs MCPClient against a scripted FakeService and checks what it sends and how replies and
 * failures come back. Answer builds the JSON-RPC reply to a request, and EventStream places that
 * reply behind messages the client has to skip. Each test installs a handler for POST /mcp,
 * connects, then calls tools; the handlers tell the initialized notification from requests by its
 * missing id. Values a test changes while its server is running are atomics.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "interop/mcp/client.hpp"

namespace tovarin::interop::mcp {
namespace {

using fixtures::Captured;
using fixtures::Reply;

// Answers the three methods the client sends, in plain JSON; the tool
// "echo" answers "Echo: <text>".
Json Answer(const Json& req) {
  const std::string method = req.value("method", "");
  Json result;
  if (method == "initialize") {
    result = Json{{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                  {"serverInfo", Json{{"name", "fake-http"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = Json{{"tools", Json::array({Json{{"name", "echo"}, {"description", "d"}}})}};
  } else {
    // Reached for any method but the two above; a call without `text` is answered with `Echo: `.
    const std::string text = req["params"]["arguments"].value("text", "");
    result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "Echo: " + text}}})}, {"isError", false}};
  }
  // The request's id goes back unchanged, which the event-stream reader needs to recognise the
  // answer.
  return Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
}

// A server that answers in event streams: a notification first, then a
// reply to another id, then the answer.
std::string EventStream(const Json& req) {
  // A comment and a blank line form an event without data, which must not be parsed as an empty
  // reply.
  std::string out = ": keep-alive\n\n";
  out += "event: message\ndata: " + Dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}}) + "\n\n";
  // Skipped because 999 differs from the request's id; the ids drawn in these tests stay below it.
  out += "data: " + Dump(Json{{"jsonrpc", "2.0"}, {"id", 999}, {"result", Json::object()}}) + "\n\n";
  out += "event: message\ndata: " + Dump(Answer(req)) + "\n\n";
  return out;
}

MCPClientConfig HTTPConfig(const std::string& url, TransportType transport = kTransportStreamableHTTP) {
  MCPClientConfig cfg;
  // The timeout is left at 0, so the client's constructor puts in 300 s.
  cfg.name = "web";
  cfg.transport = std::move(transport);
  cfg.url = url;
  return cfg;
}

TEST(MCPClientHTTP, PlainJSONServerWithHeadersAndSession) {
  fixtures::FakeService fake;
  fake.OnFunc("POST", "/mcp", [](const Captured& c) {
    if (!c.json || !c.json->contains("id")) return Reply{.status = 202};
    Reply r = fixtures::JsonReply(200, Answer(*c.json));
    r.body += "\ntrailing bytes";  // ignored after the object
    if ((*c.json)["method"] == "initialize") r.header.Set("Mcp-Session-Id", "sess-1");
    return r;
  });
  MCPClientConfig cfg = HTTPConfig(fake.URL() + "/mcp");
  cfg.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json; charset=utf-8"}};
  MCPClient c(cfg);
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_EQ(c.ServerInfo().name, "fake-http");
  auto tools = c.DiscoverTools(Context());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->at(0).name, "echo");
  auto r = c.CallTool(Context(), "echo", {{"text", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content.at(0).text, "Echo: hi");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);  // initialize, the notification, tools/list, tools/call
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json; charset=utf-8");  // configured wins
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer t");
  // The session id arrives with the reply to this very request, so it can appear from the second
  // one on.
  EXPECT_FALSE(reqs[0].header.Has("Mcp-Session-Id"));
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header.Get("Mcp-Session-Id"), "sess-1") << i;
  // Neither an `id` nor a `params` key may be present; the handlers rely on the missing id.
  EXPECT_EQ(Dump(*reqs[1].json), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(MCPClientHTTP, StatusFailures) {
  fixtures::FakeService fake;
  std::atomic<int> call_status{500};
  fake.OnFunc("POST", "/mcp", [&](const Captured& c) {
    if (!c.json || !c.json->contains("id")) return Reply{.status = 204};
    if ((*c.json)["method"] != "tools/call") return fixtures::JsonReply(200, Answer(*c.json));
    return fixtures::TextReply(call_status.load(), "server exploded");
  });
  MCPClient c(HTTPConfig(fake.URL() + "/mcp", kTransportSSE));
  ASSERT_TRUE(c.Connect(Context()));
  auto r = c.CallTool(Context(), "echo", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tools/call failed: http status 500: server exploded");
  // Within the 2xx range, yet still a failure: only a notification may be answered with 202.
  call_status = 202;
  r = c.CallTool(Context(), "echo", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tools/call failed: http status 202: server exploded");

  // Nothing is expected to listen on port 1, so opening the request fails. Only the two wrapping
  // prefixes are compared, as the rest comes from the network layer.
  MCPClient refused(HTTPConfig("http://127.0.0.1:1/mcp"));
  auto st = refused.Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("initialize handshake failed: http request failed: "))
      << st.error().message();
}

TEST(MCPClientHTTP, EventStreamAnswersCutAnywhere) {
  fixtures::FakeService fake;
  std::atomic<size_t> chunk{1};
  std::atomic<int> cut_at{-1};  // >= 0: the stream ends after that many bytes of the tools/call answer
  fake.OnFunc("POST", "/mcp", [&](const Captured& c) {
    if (!c.json || !c.json->contains("id")) return Reply{.status = 202};
    std::string stream = EventStream(*c.json);
    // Only the tool call is cut, so the handshake still gets its whole stream.
    if ((*c.json)["method"] == "tools/call" && cut_at.load() >= 0) stream.resize(static_cast<size_t>(cut_at.load()));
    return fixtures::SseReply(stream, {chunk.load()});
  });
  MCPClient c(HTTPConfig(fake.URL() + "/mcp"));
  ASSERT_TRUE(c.Connect(Context()));
  auto whole = c.CallTool(Context(), "echo", {{"text", "sse"}});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->content.at(0).text, "Echo: sse");

  // The same answer ended early at every byte: a failure until the answer's
  // blank line has arrived, never a wrong reply.
  Json probe = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", "sse"}}}}}};
  chunk = 7;
  // The handshake took id 1 and the call above id 2, so the next call has id 3 and each pass uses
  // one more. The probe must carry the same id for its length to match: going from 9 to 10 adds a
  // byte to the stream.
  for (int id = 3;; ++id) {
    probe["id"] = id;
    const std::string full = EventStream(probe);
    // Id 3 cuts at byte 0, id 13 at byte 10.
    const int at = id - 3;
    // Reached one pass after the uncut stream has been tried.
    if (static_cast<size_t>(at) > full.size()) break;
    cut_at = at;
    auto r = c.CallTool(Context(), "echo", {{"text", "sse"}});
    if (static_cast<size_t>(at) == full.size()) {
      ASSERT_TRUE(r) << at << ": " << r.error().message();
      EXPECT_EQ(r->content.at(0).text, "Echo: sse");
    } else {
      // This covers the cut just before the final newline, where the JSON is complete but the
      // blank line ending the event is missing.
      ASSERT_FALSE(r) << "cut at " << at;
      EXPECT_TRUE(r.error().message().starts_with("tools/call failed: parse http response failed: "))
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tovarin::interop::mcp
