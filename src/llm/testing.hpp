// Test helpers of the model layer: a consumer that reads a stream the way
// every caller must (until the close or an error piece) and reports what a
// caller would have taken from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "llm/router.hpp"

namespace tovarin::llm::testing {

struct StreamResult {
  std::string content;    // every piece's content, in order
  std::string reasoning;  // every piece's reasoning, in order
  // The list of the last done piece that carries one.
  std::vector<ToolCall> tool_calls;
  // The last usage seen on any piece, and the last one on a done piece.
  std::optional<TokenUsageInfo> usage;
  std::optional<TokenUsageInfo> done_usage;
  Error error;  // the error piece's error (ok() when none)
  size_t pieces = 0;
  size_t done_pieces = 0;
  // Rule checks: pieces without a provider, an error piece without done,
  // and pieces that still came after the error piece.
  size_t unnamed_pieces = 0;
  bool error_without_done = false;
  size_t pieces_after_error = 0;
  bool closed = false;                 // the channel was closed (false: timed out)
  std::vector<std::string> providers;  // of each piece, in order
};

// Reads until the channel is closed, or until an error piece (after which it
// checks that the channel closes with nothing more). Gives up after timeout.
StreamResult ReadStream(StreamReceiver& rx, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tovarin::llm::testing
