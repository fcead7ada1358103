/*
 * Nests chunk callbacks inside one another, so a streamed piece runs through the wrappers in list
 * order until one drops it or the innermost callback gets it.
 */
#include "fc/stream_processors.hpp"

#include <utility>

#include "common/text.hpp"

namespace tovarin::fc {

StreamProcessor ComposeStreamProcessors(std::vector<StreamProcessor> processors) {
  return [processors = std::move(processors)](FCLoopOnChunk next) {
    // Wrapping runs from last to first: {A, B} gives A(B(next)), so A is called before B.
    for (auto it = processors.rbegin(); it != processors.rend(); ++it) {
      if (*it) next = (*it)(std::move(next));
    }
    return next;
  };
}

FCLoopOnChunk ApplyStreamProcessors(FCLoopOnChunk on_chunk, const std::vector<StreamProcessor>& processors) {
  if (!on_chunk || processors.empty()) return on_chunk;
  return ComposeStreamProcessors(processors)(std::move(on_chunk));
}

FCLoopOnChunk EmptyGuardProcessor(FCLoopOnChunk next) {
  return [next = std::move(next)](const std::string& chunk_type, const std::string& content) {
    // The trimmed copy only decides; content that passes goes on with its white space intact.
    if (TrimSpace(content).empty()) return;
    if (next) next(chunk_type, content);
  };
}

}  // namespace tovarin::fc
