/*
 * Runs real servers on loopback ports and drives them with WebSocket clients to check echoing,
 * close codes, size limits, deadlines and shutdown. WsServer supplies an echo handler that also
 * pushes messages from a second thread, so tests read through ReadReply, which skips those pushes.
 * Tests that need other server behaviour register their own handler on an Engine. RawWsClient
 * writes frames by hand over a plain socket and digs the server's close code out of the raw bytes.
 * Handlers report their outcome through promises, and a test waits on the future before it looks
 * at what the handler recorded.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixtures/raw_http.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace tovarin::net {
namespace {

using namespace std::chrono_literals;

struct WsServer {
  explicit WsServer(UpgradeOptions opts = {}) {
    auto e = std::make_shared<Engine>();
    // The handler keeps this, so the object must stay where it was built while the server runs.
    // opts is copied, as the constructor's parameter is gone when a request arrives.
    e->GET("/ws", [this, opts](Request& c) {
      auto ws = Upgrade(c, opts);
      if (!ws) {
        upgrade_errors.push_back(ws.error().message());
        return;
      }
      Serve(*ws);
    });
    server = std::make_unique<Server>(e);
    EXPECT_TRUE(server->Start());
  }
  // Stops the server before the members go. They are destroyed in reverse order of declaration, so
  // read_end and pongs, which handlers use, would otherwise vanish before the server.
  ~WsServer() { (void)server->Shutdown(2s); }

  // Echoes messages (upper-casing text) and records how reading ended.
  void Serve(const std::shared_ptr<WebSocket>& ws) {
    ws->SetPongHandler([this](std::string_view p) { pongs.push_back(std::string(p)); });
    // A writer on another thread while this one reads.
    std::thread pusher([ws] {
      // Write errors are ignored because the client may close before all 50 pushes are out.
      for (int i = 0; i < 50; ++i) (void)ws->WriteText("push " + std::to_string(i));
    });
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m) {
        // A promise takes one value, so a WsServer can see only one upgraded connection through to
        // its end; a second would throw here.
        read_end.set_value(m.error().message());
        break;
      }
      if (m->binary) {
        std::string rev(m->data.rbegin(), m->data.rend());
        (void)ws->WriteBinary(rev);
      } else if (m->data == "ping me") {
        (void)ws->WritePing("hello");
      } else {
        std::string up = m->data;
        // The cast to unsigned char is required: bytes of UTF-8 characters can be negative as
        // char, which std::toupper does not accept.
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        (void)ws->WriteText(up);
      }
    }
    // Joined on the way out of the loop, since destroying a thread that is still joinable
    // terminates the process.
    pusher.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(server->Port()) + "/ws"; }

  std::unique_ptr<Server> server;
  std::vector<std::string> upgrade_errors;
  std::vector<std::string> pongs;
  std::promise<std::string> read_end;
};

// Reads until a message other than the server's pushes arrives.
Result<WsMessage> ReadReply(WebSocket& ws, int* pushes) {
  for (;;) {
    auto m = ws.ReadMessage();
    // Searching backwards from position 0 tests the prefix only: "push 7" is skipped and counted,
    // "AFTER" is returned. Errors and binary messages are returned too, so the loop cannot spin on
    // a dead connection.
    if (!m || m->binary || m->data.rfind("push ", 0) != 0) return m;
    ++*pushes;
  }
}

TEST(WebSocket, ExchangesTextBinaryPingAndClose) {
  WsServer srv;
  auto ws = Dial(Context(), srv.URL());
  ASSERT_TRUE(ws) << ErrText(ws);
  int pushes = 0;
  ASSERT_TRUE((*ws)->WriteText("hello 世界"));
  auto m = ReadReply(**ws, &pushes);
  ASSERT_TRUE(m) << ErrText(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "HELLO 世界");

  std::string bin;
  // 70000 bytes exceed the 65535 a 16-bit length can express, and the pattern runs through all 256
  // byte values, zero included.
  for (int i = 0; i < 70000; ++i) bin.push_back(static_cast<char>(i & 0xff));
  ASSERT_TRUE((*ws)->WriteBinary(bin));
  m = ReadReply(**ws, &pushes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string(bin.rbegin(), bin.rend()));

  // The server pings; our reader answers with a pong on its own.
  ASSERT_TRUE((*ws)->WriteText("ping me"));
  // "ping me" gets no message in reply, so a second text is sent to have something to wait for.
  // The server pings before it answers "after"; once "AFTER" is read, the client has passed the
  // ping, and its pong precedes the close.
  ASSERT_TRUE((*ws)->WriteText("after"));
  m = ReadReply(**ws, &pushes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "AFTER");

  (*ws)->Close(kCloseNormal, "bye");
  auto f = srv.read_end.get_future();
  // Besides bounding the wait, the future orders the threads: the handler filled pongs before it
  // set read_end, so reading pongs below is no race.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(srv.pongs, std::vector<std::string>{"hello"});
}

TEST(WebSocket, OversizedMessageClosesTheConnection) {
  WsServer srv(UpgradeOptions{.read_limit = 1024});
  auto ws = Dial(Context(), srv.URL());
  ASSERT_TRUE(ws);
  // 1024 bytes sit exactly on the limit and must be echoed; the 1025 sent next are the smallest
  // size refused.
  ASSERT_TRUE((*ws)->WriteText(std::string(1024, 'a')));
  int pushes = 0;
  auto m = ReadReply(**ws, &pushes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1024u);
  (void)(*ws)->WriteText(std::string(1025, 'b'));
  auto f = srv.read_end.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: read limit exceeded");
  // The client sees the close with 1009 (after any pushes still queued).
  for (;;) {
    auto r = ReadReply(**ws, &pushes);
    if (r) continue;
    auto ce = AsCloseError(r.error());
    ASSERT_TRUE(ce) << r.error().message();
    EXPECT_EQ(ce->code, kCloseMessageTooBig);
    break;
  }
}

TEST(WebSocket, CloseFromAnotherThreadLeavesReadingToTheReader) {
  auto e = std::make_shared<Engine>();
  std::promise<std::string> reader_end;
  std::promise<std::chrono::steady_clock::duration> close_took;
  e->GET("/ws", [&](Request& c) {
    auto ws = Upgrade(c);
    ASSERT_TRUE(ws);
    std::shared_ptr<WebSocket> conn = *ws;
    std::thread closer([conn, &close_took] {
      auto start = std::chrono::steady_clock::now();
      conn->Close(kCloseNormal, "server bye", 5s);
      close_took.set_value(std::chrono::steady_clock::now() - start);
    });
    auto m = conn->ReadMessage();
    reader_end.set_value(m ? "message" : m.error().message());
    closer.join();
  });
  Server server(e);
  ASSERT_TRUE(server.Start());
  auto ws = Dial(Context(), "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws");
  ASSERT_TRUE(ws) << ErrText(ws);
  auto m = (*ws)->ReadMessage();  // answers the close
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "websocket: close 1000 (normal): server bye");
  // The reader, not the closer, gets the answering close; the closer is
  // done as soon as the reader is.
  EXPECT_EQ(reader_end.get_future().get(), "websocket: close 1000 (normal)");
  // Close was given 5 seconds, so finishing in under 4 shows that the reader released it and not
  // its own time limit.
  EXPECT_LT(close_took.get_future().get(), 4s);
  (void)server.Shutdown(2s);
}

TEST(WebSocket, RefusedUpgrades) {
  WsServer srv(UpgradeOptions{
      .check_origin = [](const Request& c) { return c.GetHeader("Origin") == "http://localhost:5173"; }});
  int status = 0;
  auto bad = Dial(Context(), srv.URL(), {.header = {{"Origin", "http://evil.example"}}}, &status);
  ASSERT_FALSE(bad);
  EXPECT_EQ(status, 403);
  auto good = Dial(Context(), srv.URL(), {.header = {{"Origin", "http://localhost:5173"}}}, &status);
  ASSERT_TRUE(good) << ErrText(good);
  EXPECT_EQ(status, 101);
  (*good)->Close();

  // Plain HTTP on the upgrade route.
  auto conn = fixtures::RawConn::Dial(srv.server->Port());
  ASSERT_TRUE(conn);
  // This request has neither upgrade headers nor an Origin. Getting 400 and not 403 shows that the
  // handshake is judged before check_origin is.
  ASSERT_TRUE(conn->Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(WebSocket, ReadDeadlineAndShutdownEndReads) {
  auto e = std::make_shared<Engine>();
  std::promise<std::string> timed_out;
  std::promise<void> upgraded;
  e->GET("/idle", [&](Request& c) {
    auto ws = Upgrade(c);
    ASSERT_TRUE(ws);
    (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    auto m = (*ws)->ReadMessage();
    timed_out.set_value(m ? "message" : m.error().message());
  });
  e->GET("/held", [&](Request& c) {
    auto ws = Upgrade(c);
    ASSERT_TRUE(ws);
    upgraded.set_value();
    // Reads until an error, which here comes from the shutdown, as the client sends nothing.
    while ((*ws)->ReadMessage()) {
    }
  });
  Server server(e);
  ASSERT_TRUE(server.Start());
  std::string base = "ws://127.0.0.1:" + std::to_string(server.Port());
  auto idle = Dial(Context(), base + "/idle");
  ASSERT_TRUE(idle);
  EXPECT_NE(timed_out.get_future().get().find("i/o timeout"), std::string::npos);

  // A connection held open does not hold up shutdown.
  auto held = Dial(Context(), base + "/held");
  ASSERT_TRUE(held);
  // The client can finish dialling before the handler returns from Upgrade, so this waits until
  // the server side holds the connection.
  upgraded.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Shutdown(10s));
  // Shutdown was allowed 10 seconds; staying under 5 shows it did not wait out the held reader.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE((*held)->ReadMessage());
}

// A client that speaks raw frames, to send what a well-behaved client
// never would.
struct RawWsClient {
  explicit RawWsClient(int port) {
    auto c = fixtures::RawConn::Dial(port);
    EXPECT_TRUE(c);
    conn = std::move(*c);
    EXPECT_TRUE(
        conn.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    // The response head has to be consumed here because CloseCode parses from a frame boundary.
    auto head = conn.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(head) << ErrText(head);
  }
  // One final frame, masked with a zero key (the bytes stay as they are).
  Status SendFrame(uint8_t op, std::string_view payload) {
    std::string f;
    // The top bit marks the final fragment and the low four bits carry the opcode: a close, 0x8,
    // becomes 0x88.
    f.push_back(static_cast<char>(0x80 | op));
    // The top bit says a mask key follows. The payload may have at most 125 bytes, since 126 and
    // 127 in the low bits announce a longer length field.
    f.push_back(static_cast<char>(0x80 | payload.size()));  // short frames only
    f.append(4, '\0');
    f.append(payload);
    return conn.Send(f);
  }
  // The code of the server's close frame, skipping its data frames; 0 when
  // the stream ended without one, -1 for a close with an empty body.
  int CloseCode() {
    auto bytes = conn.ReadUntilClose(10s);
    if (!bytes) return 0;
    std::string_view b = *bytes;
    while (b.size() >= 2) {
      const uint8_t op = b[0] & 0x0f;
      size_t len = static_cast<uint8_t>(b[1]) & 0x7f, head = 2;
      // 126 means the real length is in the next two bytes, high byte first: 0x01 0x2c is 300.
      // Server frames carry no mask key, so the payload follows directly.
      if (len == 126) {
        len = (static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]);
        head = 4;
      }
      // For the bytes 88 02 03 e8, len is 2 and head is 2, which gives (0x03 << 8) | 0xe8 = 1000.
      if (op == 0x8) return len >= 2 ? (static_cast<uint8_t>(b[head]) << 8) | static_cast<uint8_t>(b[head + 1]) : -1;
      // Clamped because removing more than the view holds is undefined; a frame cut off at the end
      // just empties it.
      b.remove_prefix(std::min(b.size(), head + len));
    }
    return 0;
  }
  fixtures::RawConn conn;
};

TEST(WebSocket, InvalidTextAndCloseFramesFailTheConnectionWithTheirCodes) {
  struct Case {
    std::string name;
    uint8_t op;
    std::string payload;
    int close_code;  // the code the server's close frame carries
  };
  // The code goes high byte first: 1000 becomes 03 e8. The braces make a two-character string even
  // for code 0, where both bytes are zero.
  auto close_body = [](int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; };
  std::vector<Case> cases = {
      {"invalid UTF-8 text", 0x1, "ok \xff\xfe", kCloseInvalidPayload},
      {"truncated UTF-8 text", 0x1, "\xe4\xb8", kCloseInvalidPayload},
      {"one-byte close body", 0x8, std::string(1, '\x03'), kCloseProtocolError},
      {"empty close body is echoed empty", 0x8, "", -1},
      {"close reason of invalid UTF-8", 0x8, close_body(1000) + "bye \xff", kCloseInvalidPayload},
      {"close reason cut inside a character", 0x8, close_body(1000) + "\xe4\xb8", kCloseInvalidPayload},
      {"close reason of valid UTF-8 is echoed", 0x8, close_body(1001) + "再见", 1001},
  };
  // Codes a peer may not send, with the edges of the valid ranges: 999, 2999 and 5000 each lie one
  // step outside.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({"close code " + std::to_string(code), 0x8, close_body(code), kCloseProtocolError});
  }
  // Codes a peer may send come back unchanged, so each is its own expected value; 3000 and 4999
  // are the ends of their range.
  for (int code : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) {
    cases.push_back({"close code " + std::to_string(code), 0x8, close_body(code), code});
  }
  for (const auto& tc : cases) {
    // Each case ends its connection and uses up read_end, so it needs a server of its own.
    WsServer srv;
    RawWsClient client(srv.server->Port());
    ASSERT_TRUE(client.SendFrame(tc.op, tc.payload)) << tc.name;
    EXPECT_EQ(client.CloseCode(), tc.close_code) << tc.name;
  }
  // Valid UTF-8 text is served as before.
  WsServer srv;
  RawWsClient client(srv.server->Port());
  ASSERT_TRUE(client.SendFrame(0x1, "h\xc3\xa9llo"));
  // The two bytes of the accented letter stay as they are while the ASCII letters are upper-cased.
  // ReadUntil passes over any pushes that come first.
  auto echoed = client.conn.ReadUntil("H\xc3\xa9LLO");
  EXPECT_TRUE(echoed) << ErrText(echoed);
}

TEST(WebSocket, PeerThatFloodsPingsAndNeverReadsIsCutOff) {
  auto e = std::make_shared<Engine>();
  std::promise<std::shared_ptr<WebSocket>> upgraded;
  std::promise<std::string> reader_end;
  e->GET("/ws", [&](Request& c) {
    auto ws = Upgrade(c);
    ASSERT_TRUE(ws);
    (*ws)->SetDefaultWriteWait(300ms);
    upgraded.set_value(*ws);
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) {
        reader_end.set_value(m.error().message());
        return;
      }
    }
  });
  Server server(e);
  ASSERT_TRUE(server.Start());
  auto client = Dial(Context(), "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws");
  ASSERT_TRUE(client) << ErrText(client);
  auto server_side = upgraded.get_future().get();
  // Pings with the largest body until the server stops taking them: its
  // reader is then stuck answering with pongs nobody reads.
  const std::string body(125, 'p');
  // Buffers in both directions must fill before a ping stalls for 500ms and breaks the loop; the
  // count merely keeps it finite.
  for (int i = 0; i < 1000000; ++i) {
    (*client)->SetWriteDeadline(std::chrono::steady_clock::now() + 500ms);
    if (!(*client)->WritePing(body)) break;
  }
  // Setting a deadline does not wait for the blocked pong.
  auto set =
      std::async(std::launch::async, [&] { server_side->SetWriteDeadline(std::chrono::steady_clock::now() + 30s); });
  // The call runs on its own thread so that blocking shows up as a missed wait.
  EXPECT_EQ(set.wait_for(5s), std::future_status::ready);
  // The pong's own deadline ends the reader, and with it the connection.
  auto end = reader_end.get_future();
  // The deadline just set is 30 seconds away, so ending within 20 shows the pong kept to its 300ms
  // default.
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  EXPECT_NE(end.get().find("timeout"), std::string::npos);
  EXPECT_FALSE(server_side->WriteText("after"));
  (void)server.Shutdown(2s);
}

}  // namespace
}  // namespace tovarin::net
