/*
 * Looks for one tag at a time, the opening one in clean text and the closing one in reasoning, and
 * switches mode at each tag found. A tail that may begin the wanted tag waits in the state and
 * goes before the next piece, so calls must follow stream order, with the flush last.
 */
#include "llm/think.hpp"

namespace tovarin::llm {

namespace {
constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
}  // namespace

int lastPartialTagIndex(std::string_view s, std::string_view tag) {
  const size_t pos = s.rfind('<');
  if (pos == std::string_view::npos) return -1;
  const std::string_view suffix = s.substr(pos);
  if (suffix.size() > tag.size()) return -1;
  // A complete tag is a prefix of itself, so it has to be ruled out here.
  if (suffix.find('>') != std::string_view::npos) return -1;
  if (!tag.starts_with(suffix)) return -1;
  return static_cast<int>(pos);
}

ThinkSplit splitThinkContent(std::string_view content, thinkState* st) {
  thinkState local;
  if (st == nullptr) st = &local;
  std::string work = std::move(st->tagBuf);
  st->tagBuf.clear();
  work.append(content);
  ThinkSplit out;
  std::string_view rest = work;
  while (!rest.empty()) {
    const std::string_view tag = st->inThink ? kCloseTag : kOpenTag;
    // Bound before the mode flips, so text ahead of a tag goes to the mode it was written in.
    std::string& sink = st->inThink ? out.reasoning : out.clean;
    const size_t i = rest.find(tag);
    if (i != std::string_view::npos) {
      sink.append(rest.substr(0, i));
      st->inThink = !st->inThink;
      rest.remove_prefix(i + tag.size());
      continue;
    }
    const int p = lastPartialTagIndex(rest, tag);
    if (p >= 0) {
      sink.append(rest.substr(0, static_cast<size_t>(p)));
      st->tagBuf.assign(rest.substr(static_cast<size_t>(p)));
    } else {
      sink.append(rest);
    }
    break;
  }
  return out;
}

ThinkSplit flushThinkState(thinkState* st) {
  ThinkSplit out;
  if (st == nullptr || st->tagBuf.empty()) return out;
  (st->inThink ? out.reasoning : out.clean) = std::move(st->tagBuf);
  st->tagBuf.clear();
  return out;
}

}  // namespace tovarin::llm
