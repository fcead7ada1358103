// Splits reasoning written inline between "<think>" and "</think>" out of a
// streamed answer's text. Piece boundaries may fall anywhere, also inside a
// tag, so a small state carries over from one piece to the next: whether a
// block is open, and the bytes at the end of the last piece that may begin
// a tag. The tags match exactly and case-sensitively.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::llm {

// One per stream, owned by its reader, starting zeroed.
struct thinkState {
  bool inThink = false;
  // Held back because it may begin a tag (at most 7 bytes).
  std::string tagBuf;
};

struct ThinkSplit {
  std::string reasoning;
  std::string clean;
};

// Consumes one piece: its reasoning and clean text, in input order, tags
// removed. A null state is a fresh one for this call only.
ThinkSplit splitThinkContent(std::string_view content, thinkState* st);

// Releases what the state still holds back, as reasoning inside an open
// block and as clean text outside one. Stream readers call it once at the
// end, so an answer ending in "<" or in the start of a tag keeps those bytes.
ThinkSplit flushThinkState(thinkState* st);

// The position from which the rest of s is an incomplete beginning of tag
// (only the text after the last "<" is considered), or -1.
int lastPartialTagIndex(std::string_view s, std::string_view tag);

}  // namespace tovarin::llm
