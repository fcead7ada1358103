/*
 * Checks the stream helpers against exact bytes: the fixed frames, the JSON frame encoder, the
 * hash, the snapshot text and the tag removal. Those cases call a function and compare what it
 * returns. The two flush cases also depend on a counter that outlives a single test, so each
 * resets it before calling flushWithPadding and then expects an exact count. The last case goes
 * through an engine and an SSE response, because the chunks received show which calls wrote to the
 * stream.
 */
#include "chat/handler/sse_helpers.hpp"

#include <gtest/gtest.h>

#include "foundation/logging/plain.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

TEST(EncodeSSEFrame, FixedFramesAndOneEscapedSortedLine) {
  EXPECT_EQ(kHeartbeatFrame, "data: {\"type\":\"heartbeat\"}\n\n");
  EXPECT_EQ(kHeartbeatFrame.size(), 28u);
  EXPECT_EQ(kDoneMarker, "data: [DONE]\n\n");
  EXPECT_EQ(kDoneMarker.size(), 14u);
  EXPECT_EQ(sseCommentPadding(), ": " + std::string(2048, '.') + "\n\n");

  // Built out of order, nested, with "<", a line feed, U+2028 and a bad byte.
  Json payload = Json::object();
  payload["type"] = "chunk";
  payload["provider"] = "p";
  payload["meta"] = Json{{"z", 1}, {"a", Json::array({Json{{"y", true}, {"b", false}}})}};
  payload["content"] = std::string("a<b>&c\nd\u2028e\xff");
  const std::string frame = encodeSSEFrame(payload);
  EXPECT_EQ(frame,
            "data: {\"content\":\"a\\u003cb\\u003e\\u0026c\\nd\\u2028e\xef\xbf\xbd\","
            "\"meta\":{\"a\":[{\"b\":false,\"y\":true}],\"z\":1},\"provider\":\"p\",\"type\":\"chunk\"}\n\n");
  // The first raw line feed is the start of the closing pair, so the one inside content was
  // escaped. A raw one would break the payload over two lines of the stream.
  EXPECT_EQ(frame.find('\n'), frame.size() - 2);
  EXPECT_EQ(encodeSSEFrame(ToSorted(payload)), frame);
}

TEST(Sha256Hash, StandardDigestsInLowerCaseHex) {
  EXPECT_EQ(sha256Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hash("你好").size(), 64u);
}

TEST(FormatMemorySnapshotItems, OneLinePerItemInOrder) {
  EXPECT_EQ(formatMemorySnapshotItems({}), "");
  EXPECT_EQ(formatMemorySnapshotItems({{.key = "name", .summary = "Tom"}}), "key=name | value=Tom\n");
  EXPECT_EQ(formatMemorySnapshotItems({{.key = "L2", .summary = "a"}, {.key = "L3", .summary = "b | c"}}),
            "key=L2 | value=a\nkey=L3 | value=b | c\n");
}

TEST(StripLongcatTags, RemovesBlocksAndSimplePairsOnly) {
  // The first case keeps both spaces around the block, hence the double space. The second needs
  // the shortest match: running on to the last closing tag would give xz. The upper-case tag name
  // is left alone.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"before <longcat_tool_call>{\"a\":\n1}\nmore</longcat_tool_call> after", "before  after"},
      {"x<longcat_tool_call>a</longcat_tool_call>y<longcat_tool_call>b</longcat_tool_call>z", "xyz"},
      {"say <longcat_arg_value>plain</longcat_arg_value> done", "say  done"},
      {"keep <longcat_arg>a<b</longcat_arg> it", "keep <longcat_arg>a<b</longcat_arg> it"},
      {"no markup at all", "no markup at all"},
      {"<longcat_Upper>x</longcat_Upper>", "<longcat_Upper>x</longcat_Upper>"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripLongcatTags(c.in), c.want) << c.in;
}

TEST(FlushWithPadding, NilWriterIsCountedAndLoggedAtFirstAndEveryHundredth) {
  testing::ResetFlushNilWriterCount();
  logging::ScopedPlainCapture capture;
  // Calls 1, 100 and 200 log, which gives three lines. The first has i = 0, so can_flush is true
  // and only the writer counts as missing.
  for (int i = 0; i < 200; ++i) flushWithPadding(nullptr, i % 2 == 0);
  EXPECT_EQ(flushNilWriterCount(), 200);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("w_nil=true flusher_nil=false, total=1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("total=100)"), std::string::npos);
  EXPECT_NE(lines[2].find("total=200)"), std::string::npos);
  EXPECT_NE(lines[0].find("[WARN] flushWithPadding: nil SSE writer/flusher short-circuited"), std::string::npos);
}

TEST(FlushWithPadding, WritesOnePaddingFrameAfterTheFrame) {
  testing::ResetFlushNilWriterCount();
  net::Engine e;
  e.GET("/s", [](net::Request& c) {
    auto w = c.StartSSE();
    (void)w->DataText("x");
    flushWithPadding(w.get());
    // A writer that cannot flush writes nothing.
    flushWithPadding(w.get(), false);
  });
  auto a = net::testing::Get(e, "/s");
  // A third chunk would mean that the call with can_flush false had written something.
  ASSERT_EQ(a.chunks.size(), 2u);
  EXPECT_EQ(a.chunks[0], "data: x\n\n");
  EXPECT_EQ(a.chunks[1].size(), kSSEPaddingBytes);
  EXPECT_EQ(a.chunks[1], ": " + std::string(2048, '.') + "\n\n");
  EXPECT_EQ(flushNilWriterCount(), 1);
}

}  // namespace
}  // namespace tovarin::chat::handler
