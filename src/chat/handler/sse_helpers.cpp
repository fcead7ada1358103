/*
 * Builds server-sent event frames and writes them to an SseWriter, with a few text helpers beside
 * them. Write results are discarded, so callers do not learn here that a write failed. Padding
 * requests without a usable writer are counted in one process-wide atomic, which the count and
 * reset functions share.
 */
#include "chat/handler/sse_helpers.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/re.hpp"
#include "common/text.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::chat::handler {

namespace {

std::atomic<int64_t>& nilWriterCounter() {
  static std::atomic<int64_t> counter{0};
  return counter;
}

const Regex& stripLongcatBlockRe() {
  // (?s) lets the dot cross line breaks, and the lazy .*? stops at the first closing tag, so text
  // between two blocks survives.
  static const Regex re(R"((?s)<longcat_tool_call>.*?</longcat_tool_call>)");
  return re;
}

const Regex& stripLongcatTagRe() {
  static const Regex re(R"(<longcat_[a-z_]+>[^<]*</longcat_[a-z_]+>)");
  return re;
}

}  // namespace

std::string encodeSSEFrame(const SortedJson& payload) {
  std::string out = "data: ";
  out += DumpEscaped(payload);
  out += "\n\n";
  return out;
}

std::string encodeSSEFrame(const Json& payload) { return encodeSSEFrame(ToSorted(payload)); }

void writeSSE(net::SseWriter& writer, const SortedJson& payload) { (void)writer.WriteRaw(encodeSSEFrame(payload)); }

void writeSSE(net::SseWriter& writer, const Json& payload) { (void)writer.WriteRaw(encodeSSEFrame(payload)); }

const std::string& sseCommentPadding() {
  // A line starting with a colon is an SSE comment, which clients ignore.
  static const std::string padding = ": " + std::string(2048, '.') + "\n\n";
  return padding;
}

void writeSSEPadding(net::SseWriter& writer) { (void)writer.WriteRaw(sseCommentPadding()); }

void flushWithPadding(net::SseWriter* writer, bool can_flush) {
  if (writer != nullptr && can_flush) {
    writeSSEPadding(*writer);
    return;
  }
  // fetch_add returns the old value, hence the + 1. Warnings appear at totals 1, 100, 200 and so
  // on, which keeps a repeated fault from flooding the log.
  int64_t total = nilWriterCounter().fetch_add(1) + 1;
  if (total == 1 || total % 100 == 0) {
    logging::PlainLinef(
        "[WARN] flushWithPadding: nil SSE writer/flusher short-circuited (w_nil={} flusher_nil={}, total={}) — "
        "父请求写流已被异步路径复用，请检查 Worker ctx 净化接线",
        writer == nullptr, !can_flush, total);
  }
}

int64_t flushNilWriterCount() { return nilWriterCounter().load(); }

std::string sha256Hash(std::string_view text) { return SHA256Hex(text); }

std::string stripLongcatTags(std::string_view text) {
  // The second pattern cannot match content holding "<", so blocks with nested markup depend on
  // this pass.
  std::string out = stripLongcatBlockRe().ReplaceAllLiteral(text, "");
  return stripLongcatTagRe().ReplaceAllLiteral(out, "");
}

std::string formatMemorySnapshotItems(const std::vector<storage::MemorySnapshotItem>& items) {
  std::string out;
  for (const auto& item : items) out += fmt::format("key={} | value={}\n", item.key, item.summary);
  return out;
}

}  // namespace tovarin::chat::handler

namespace tovarin::chat::handler::testing {
void ResetFlushNilWriterCount() { nilWriterCounter().store(0); }
}  // namespace tovarin::chat::handler::testing
