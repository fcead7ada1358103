// The per-file pieces of the file tool's search: glob matching of relative
// names, binary sniffing, and the line scan of one file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovarin::tools {

// One matching line with its surrounding lines.
struct FileSearchMatch {
  static constexpr std::string_view kRecordName = "FileSearchMatch";
  std::string file;  // relative to the searched folder, "/" separators
  int64_t line = 0;  // 1-based
  std::string content;
  std::vector<std::string> context_before;  // oldest first
  std::vector<std::string> context_after;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("File", "file", r.file);
    v("Line", "line", r.line);
    v("Content", "content", r.content);
    v("ContextBefore", "context_before,omitempty", r.context_before);
    v("ContextAfter", "context_after,omitempty", r.context_after);
  }
};

// Lines at or above this length end the scan of a file with an error.
inline constexpr size_t kSearchMaxLineBytes = 1 << 20;

// Scans the file at path line by line ("\n" ends a line, a "\r" before it is
// dropped, a last line without one counts) and answers up to want matches,
// each reported under name with up to context_lines lines on either side.
// Nothing is opened when want is 0 or less. Fails when the file cannot be
// opened or holds a line of 1 MiB or more.
Result<std::vector<FileSearchMatch>> searchInFile(const std::string& path, const std::string& name,
                                                  const std::function<bool(std::string_view line)>& matches,
                                                  int64_t want, int64_t context_lines);

// Whether the file's first 512 bytes hold a zero byte; false when it cannot
// be opened.
bool isBinaryFile(const std::string& path);

// Whether a relative name (with "/" separators) matches a glob pattern: an
// empty pattern or "*" matches everything; otherwise the pattern is tried on
// the last element, then on the whole name. "*" matches any run of
// characters but a backslash (so it crosses "/" in the whole name), "?" one
// such character, "[...]" one character of a set with ranges, "^" negating.
// There is no escape character; a malformed pattern matches nothing.
bool matchGlob(std::string_view name, std::string_view pattern);

}  // namespace tovarin::tools
