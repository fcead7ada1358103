// Small helpers the chat handler's stream paths share: the one encoder of
// event frames and the fixed frames, padding that pushes each event frame
// through buffering proxies, a content hash, the removal of one model
// family's private markup from answers, and the text form of the memory
// snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "net/sse.hpp"
#include "storage/memory_snapshot.hpp"

namespace tovarin::chat::handler {

// The fixed frames of a chat stream.
inline constexpr std::string_view kHeartbeatFrame = "data: {\"type\":\"heartbeat\"}\n\n";
inline constexpr std::string_view kDoneMarker = "data: [DONE]\n\n";

// One event frame's bytes: "data: " + the payload as one JSON line + "\n\n".
// Keys are sorted at every level whatever order the payload was built in;
// <, >, &, U+2028 and U+2029 are escaped; invalid UTF-8 becomes U+FFFD.
std::string encodeSSEFrame(const SortedJson& payload);
std::string encodeSSEFrame(const Json& payload);
// Writes one event frame in one write. It neither flushes nor locks: the
// caller holds the turn's stream lock. A gone client is not reported here.
void writeSSE(net::SseWriter& writer, const SortedJson& payload);
void writeSSE(net::SseWriter& writer, const Json& payload);

// ": " + 2048 full stops + "\n\n": a comment frame clients ignore.
inline constexpr size_t kSSEPaddingBytes = 2052;
const std::string& sseCommentPadding();

// Writes the padding frame with one write (the SSE writer sends every write
// at once, so the flush is the write itself).
void writeSSEPadding(net::SseWriter& writer);

// After every frame of a chat stream: the padding. Without a writer, or a
// writer that cannot flush, nothing is written; such calls are counted and
// the 1st and every 100th leave a line in the plain log.
void flushWithPadding(net::SseWriter* writer, bool can_flush = true);
// The number of flushWithPadding calls that found no writer or flusher.
int64_t flushNilWriterCount();

}  // namespace tovarin::chat::handler

namespace tovarin::chat::handler::testing {
void ResetFlushNilWriterCount();
}  // namespace tovarin::chat::handler::testing

namespace tovarin::chat::handler {

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256Hash(std::string_view text);

// Removes LongCat tool-call blocks (across lines) and then single LongCat
// tag pairs whose inner text holds no "<".
std::string stripLongcatTags(std::string_view text);

// "key=<Key> | value=<Summary>\n" per item, joined.
std::string formatMemorySnapshotItems(const std::vector<storage::MemorySnapshotItem>& items);

}  // namespace tovarin::chat::handler
