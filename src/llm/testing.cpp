/*
 * Drains a stream piece by piece into one summary: text is joined, the latest usage and tool list
 * replace earlier ones, and broken stream rules are counted. After an error piece it reads on only
 * to count what follows.
 */
#include "llm/testing.hpp"

namespace tovarin::llm::testing {

StreamResult ReadStream(StreamReceiver& rx, std::chrono::milliseconds timeout) {
  StreamResult r;
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  const Context ctx;
  bool seen_error = false;
  for (;;) {
    StreamChunk piece;
    const RecvStatus st = rx.ReceiveUntil(ctx, deadline, piece);
    if (st == RecvStatus::kClosed) {
      r.closed = true;
      return r;
    }
    // Any other status, such as running past the deadline, ends the read with closed still false
    // and keeps what was gathered.
    if (st != RecvStatus::kValue) return r;
    if (seen_error) {
      ++r.pieces_after_error;
      continue;
    }
    ++r.pieces;
    r.providers.push_back(piece.provider);
    if (piece.provider.empty()) ++r.unnamed_pieces;
    r.content += piece.content;
    r.reasoning += piece.reasoning;
    if (piece.token_usage) r.usage = piece.token_usage;
    if (piece.done) {
      ++r.done_pieces;
      if (!piece.tool_calls.empty()) r.tool_calls = piece.tool_calls;
      if (piece.token_usage) r.done_usage = piece.token_usage;
    }
    if (!piece.error.ok()) {
      r.error = piece.error;
      r.error_without_done = !piece.done;
      seen_error = true;
    }
  }
}

}  // namespace tovarin::llm::testing
