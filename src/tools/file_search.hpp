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
#include "tools/file_tool.hpp"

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

// A file passed over for its size.
struct SkippedFile {
  static constexpr std::string_view kRecordName = "SkippedFile";
  std::string file;
  std::string reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("File", "file", r.file);
    v("Reason", "reason", r.reason);
  }
};

// The search action's answer. matches is null when nothing matched.
struct FileSearchResult {
  static constexpr std::string_view kRecordName = "FileSearchResult";
  std::optional<std::vector<FileSearchMatch>> matches;
  int64_t total_matches = 0;
  int64_t files_searched = 0;  // files actually scanned
  int64_t files_skipped = 0;   // files over the size limit
  std::vector<SkippedFile> skipped_files;  // the first 10 of them
  int64_t time_ms = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Matches", "matches", r.matches);
    v("TotalMatches", "total_matches", r.total_matches);
    v("FilesSearched", "files_searched", r.files_searched);
    v("FilesSkipped", "files_skipped", r.files_skipped);
    v("SkippedFiles", "skipped_files,omitempty", r.skipped_files);
    v("TimeMs", "time_ms", r.time_ms);
  }
};

// Folders a search never enters, wherever they are.
bool isSearchSkippedDir(std::string_view name);

inline constexpr int64_t kSearchDefaultResults = 50;
inline constexpr int64_t kSearchMaxResults = 200;
inline constexpr int64_t kSearchDefaultFileSize = 1 << 20;
inline constexpr int64_t kSearchMaxFileSize = 10 << 20;
inline constexpr size_t kSearchListedSkips = 10;

// The file tool's "search" action: a line search under a sandbox folder,
// literal (letter case ignored) or RE2 ("mode" "regex"), walking folders in
// name order and stopping once max_results matches are held. A file whose
// real path lies outside the sandbox root (reached through a link) is passed
// over like an unreadable one.
FileToolHandler makeSearchFiles();

// The file tool's "create_directory" action: makes the folder and its
// parents with the permission in "mode" (default 0755).
FileToolHandler makeCreateDirectory();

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
