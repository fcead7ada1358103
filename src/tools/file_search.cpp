/*
 * Searches text files under a sandbox folder for a pattern and, as a second action, creates
 * folders. The search handler turns its arguments into one SearchWalk, whose matcher hides whether
 * the pattern is literal or a regex, and WalkFolder carries that object down the tree. SearchFile
 * puts a non-folder entry through name, link, type, size and binary checks before searchInFile
 * reads it, then adds the matches to the shared list. Once that list reaches max_results, the done
 * flag ends the recursion at every level. Glob matching keeps no state: a pattern is parsed into
 * tokens, which are then compared with the name.
 */
#include "tools/file_search.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/re.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"
#include "tools/productivity.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {
namespace {

constexpr size_t kSniffBytes = 512;

// One step of a parsed glob. rune is read for kLiteral alone, and negated and ranges for kClass
// alone; the other kinds carry no data.
struct GlobToken {
  enum Kind { kStar, kAny, kLiteral, kClass } kind = kLiteral;
  char32_t rune = 0;
  bool negated = false;
  // Both ends are inclusive. A single character is stored as a range of itself, so "[xa-c]" gives
  // (x,x) and (a,c).
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// One character of a class: not "-" or "]", and something must follow it.
bool ClassChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  const size_t before = i;
  out = DecodeRune(p, i);
  // A genuine U+FFFD in the pattern takes three bytes, so only a one-byte advance marks a broken
  // sequence.
  if (out == 0xFFFD && i - before == 1) return false;  // invalid UTF-8
  // Callers read p[i] straight after success, so a true answer has to guarantee that i is still
  // inside the pattern.
  return i < p.size();
}

// The pattern as tokens; nullopt when it is malformed.
std::optional<std::vector<GlobToken>> ParseGlob(std::string_view p) {
  std::vector<GlobToken> tokens;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      // A run of stars collapses into one token, since "**" matches just what "*" does and each
      // extra token would cost another pass in GlobMatches.
      if (tokens.empty() || tokens.back().kind != GlobToken::kStar) tokens.push_back({GlobToken::kStar});
      continue;
    }
    if (c == '?') {
      ++i;
      tokens.push_back({GlobToken::kAny});
      continue;
    }
    if (c == '[') {
      ++i;
      GlobToken t{GlobToken::kClass};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // "]" closes the class only after at least one range. In "[]a]" it is met first, falls
        // through to ClassChar and makes the whole pattern malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!ClassChar(p, i, lo)) return std::nullopt;
        char32_t hi = lo;
        // "[a-c]" reads lo = a, steps over "-" and reads hi = c. In "[a-]" the second ClassChar
        // meets "]" and the pattern is rejected.
        if (p[i] == '-') {
          ++i;
          if (!ClassChar(p, i, hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(t));
      continue;
    }
    GlobToken t{GlobToken::kLiteral};
    // Anything else stands for itself, including a "]" outside a class and a backslash.
    t.rune = DecodeRune(p, i);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Compares one character with one token. "?" refuses "/", while a class makes no such exception,
// so "[^a]" accepts it. kStar spans a run of characters and is handled by GlobMatches, hence the
// false here.
bool TokenMatches(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::kAny: return r != U'/';
    case GlobToken::kLiteral: return r == t.rune;
    case GlobToken::kClass: {
      const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [r](const auto& range) { return range.first <= r && r <= range.second; });
      return in != t.negated;
    }
    case GlobToken::kStar: break;
  }
  return false;
}

// Whole-string match, by dynamic programming over (token, character).
bool GlobMatches(const std::vector<GlobToken>& tokens, std::string_view name) {
  std::vector<char32_t> s;
  // Decoding first makes "?" and classes count code points, not bytes.
  for (size_t i = 0; i < name.size();) s.push_back(DecodeRune(name, i));
  const size_t n = s.size();
  // next[j]: tokens after the current one match s[j..].
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  // With no tokens left, only the empty rest of the name matches.
  next[n] = 1;
  // Tokens are taken from last to first. For "a*b" on "acb" the row starts as 0001, becomes 0010
  // after "b", 1110 after "*" and 1000 after "a"; entry 0 is set, so the whole name matches. The
  // work is bounded by tokens times characters, with no backtracking.
  for (size_t k = tokens.size(); k-- > 0;) {
    const GlobToken& t = tokens[k];
    if (t.kind == GlobToken::kStar) {
      cur[n] = next[n];
      // The star either matches nothing here (next[j]) or takes s[j] and carries on (cur[j + 1]).
      // The loop has to run downwards because cur[j + 1] must already belong to this row.
      for (size_t j = n; j-- > 0;) cur[j] = next[j] || (s[j] != U'/' && cur[j + 1]);
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j) cur[j] = TokenMatches(t, s[j]) && next[j + 1];
    }
    // The row left in cur is stale, but both branches above write all n + 1 entries before it is
    // used again.
    std::swap(cur, next);
  }
  return next[0] != 0;
}

// ---- the search walk ----

struct SearchWalk {
  std::function<bool(std::string_view)> matcher;
  std::string include;
  std::string exclude;
  int64_t max_results = 0;
  int64_t context_lines = 0;
  int64_t max_file_size = 0;
  std::string real_root;  // the sandbox root with links resolved
  FileSearchResult result;
  std::vector<FileSearchMatch> found;
  // Set when found reaches max_results; WalkFolder tests it before each name.
  bool done = false;
};

// Zero, negative and unconvertible values count as absent: max_results 0 gives the default of 50,
// not an empty search.
int64_t PositiveArg(const SortedJson& args, std::string_view key, int64_t fallback) {
  const SortedJson* v = FindArg(args, key);
  if (v == nullptr) return fallback;
  const auto n = toInt(*v);
  return n && *n > 0 ? *n : fallback;
}

// A file's real path lies inside the sandbox: links planted in the sandbox
// never lead the search to files outside it.
bool InsideRoot(const std::string& path, const std::string& real_root) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  return persistence::isPathWithin(buf, real_root);
}

// Name filters come first because they need no file access. Except for oversized files, an entry
// dropped here leaves no trace in the result.
void SearchFile(SearchWalk& w, const std::string& path, const std::string& rel, const struct stat& lst) {
  if (!matchGlob(rel, w.include)) return;
  if (!w.exclude.empty() && matchGlob(rel, w.exclude)) return;
  struct stat st = lst;
  // lstat describes the link itself, so size and type must be fetched again from its target, and
  // only after the target is known to lie inside the root.
  if (S_ISLNK(lst.st_mode)) {
    if (!InsideRoot(path, w.real_root)) return;
    if (::stat(path.c_str(), &st) != 0) return;
  }
  if (!S_ISREG(st.st_mode)) return;  // sockets, pipes, devices: nothing to read
  const auto size = static_cast<int64_t>(st.st_size);
  if (size > w.max_file_size) {
    ++w.result.files_skipped;
    // The counter keeps rising after the list is full: 12 oversized files give files_skipped 12
    // and 10 listed names.
    if (w.result.skipped_files.size() < kSearchListedSkips) {
      w.result.skipped_files.push_back({rel, fmt::format("size {} > max {}", size, w.max_file_size)});
    }
    return;
  }
  if (isBinaryFile(path)) return;
  // Passes on what is left of the limit: with 48 of 50 matches held, this file may add 2. The
  // value stays positive because the walk stops once done is set.
  auto got = searchInFile(path, rel, w.matcher, w.max_results - static_cast<int64_t>(w.found.size()), w.context_lines);
  // A file that fails to open or holds an overlong line is dropped and is not counted as searched;
  // the search itself goes on.
  if (!got) return;
  for (auto& m : *got) w.found.push_back(std::move(m));
  ++w.result.files_searched;
  if (static_cast<int64_t>(w.found.size()) >= w.max_results) w.done = true;
}

void WalkFolder(SearchWalk& w, const std::string& dir, const std::string& rel) {
  auto names = platform::FolderNames(dir, platform::FolderLink::kRefuse);
  // An unreadable or missing folder counts as empty, so a search in a missing folder answers with
  // no matches instead of an error.
  if (!names) return;
  for (const auto& name : *names) {
    if (w.done) return;
    const std::string path = dir + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    // lstat reports a link to a folder as a link, so it is never entered, which also rules out
    // endless loops. It goes to SearchFile, where it fails the regular-file check.
    if (S_ISDIR(lst.st_mode)) {
      if (!isSearchSkippedDir(name)) WalkFolder(w, path, child_rel);
      continue;
    }
    SearchFile(w, path, child_rel, lst);
  }
}

}  // namespace

bool isSearchSkippedDir(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git", "node_modules", "vendor", "__pycache__", ".venv",
                                                  "bin",  "obj",          ".DS_Store", ".idea"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

FileToolHandler makeSearchFiles() {
  return [](const Context& /*ctx*/, const SortedJson& args) -> Result<Json> {
    const std::string pattern = StringArg(args, "pattern");
    if (pattern.empty()) return Fail("pattern is required");
    const std::string mode = StringArg(args, "mode");
    SearchWalk w;
    w.include = StringArg(args, "include");
    w.exclude = StringArg(args, "exclude");
    w.max_results = PositiveArg(args, "max_results", kSearchDefaultResults);
    w.context_lines = PositiveArg(args, "context_lines", 0);
    w.max_file_size = PositiveArg(args, "max_file_size", kSearchDefaultFileSize);
    std::string path = StringArg(args, "path");
    if (path.empty()) path = ".";
    auto resolved = persistence::resolveSandboxPath(path);
    if (!resolved) return Fail(Wrap(resolved.error(), "invalid path"));
    const auto started = std::chrono::steady_clock::now();

    // Only the exact text "regex" selects the regex engine; any other mode, "Regex" included, is a
    // literal search.
    if (mode == "regex") {
      auto re = Regex::Compile(pattern);
      if (!re) return Fail(Wrap(re.error(), "invalid regex pattern"));
      // RE2 matches no invalid byte, which Go's engine reads as U+FFFD.
      w.matcher = [re = std::move(*re)](std::string_view line) {
        return ValidUTF8(line) ? re.Match(line) : re.Match(ReplaceInvalidBytes(line));
      };
    } else {
      // The needle is lowered once and kept in the closure; each line is lowered as it is tested.
      w.matcher = [needle = ToLower(pattern)](std::string_view line) { return Contains(ToLower(line), needle); };
    }
    // Caps are applied after the defaults, so a request for 500 results becomes 200.
    w.max_results = std::min(w.max_results, kSearchMaxResults);
    w.max_file_size = std::min(w.max_file_size, kSearchMaxFileSize);
    if (w.include.empty()) w.include = "*";
    // SearchFile compares link targets with this root, so it must be filled in before the walk
    // starts.
    w.real_root = persistence::resolveExistingThenSymlink(*resolved, Getenv(persistence::kFileRootEnv)).second;

    // The walk checks only the names of subfolders, so the starting folder needs its own test;
    // searching "docs/bin" finds nothing.
    if (!isSearchSkippedDir(platform::BaseName(*resolved))) WalkFolder(w, *resolved, "");

    // The count is taken before found is moved away. With no match, matches stays unset and is
    // written as null.
    w.result.total_matches = static_cast<int64_t>(w.found.size());
    if (!w.found.empty()) w.result.matches = std::move(w.found);
    w.result.time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return ToJson(w.result);
  };
}

FileToolHandler makeCreateDirectory() {
  return [](const Context& /*ctx*/, const SortedJson& args) -> Result<Json> {
    const std::string path = StringArg(args, "path");
    if (path.empty()) return Fail("path required");
    if (!isPathSafe(path)) {
      return Fail(Errorf("path is not safe: {} (blocks /etc /proc /sys /dev /boot /root, no .. allowed)", path));
    }
    const int64_t mode = PositiveArg(args, "mode", 0755);
    TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, persistence::resolveSandboxPath(path));
    struct stat st {};
    // Recorded before MkdirAll, since afterwards the folder exists in either case and the message
    // could not tell them apart.
    const bool existed = ::stat(resolved.c_str(), &st) == 0;
    if (existed && !S_ISDIR(st.st_mode)) return Fail(Errorf("路径已存在且不是目录，无法创建: {}", resolved));
    // The process umask applies, as to any folder made.
    if (auto made = platform::MkdirAll(resolved, static_cast<mode_t>(mode & 07777)); !made) {
      return Fail(Wrap(made.error(), "failed to create directory"));
    }
    return Json(fmt::format("{}: {} (mode={:o})", existed ? "directory already exists (no-op)" : "directory created",
                            resolved, mode));
  };
}

bool matchGlob(std::string_view name, std::string_view pattern) {
  if (pattern.empty() || pattern == "*") return true;
  const auto tokens = ParseGlob(pattern);
  if (!tokens) return false;
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return GlobMatches(*tokens, last) || GlobMatches(*tokens, name);
}

bool isBinaryFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kSniffBytes];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  return n > 0 && std::find(buf, buf + n, '\0') != buf + n;
}

// The whole file is split into lines before any matching, so the lines after a match are at hand.
// An overlong line therefore fails the call even when earlier lines would have matched.
Result<std::vector<FileSearchMatch>> searchInFile(const std::string& path, const std::string& name,
                                                  const std::function<bool(std::string_view line)>& matches,
                                                  int64_t want, int64_t context_lines) {
  std::vector<FileSearchMatch> out;
  if (want <= 0) return out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(platform::OsError("open", path, errno));

  std::vector<std::string> lines;
  std::string pending;
  std::vector<char> buf(kSearchMaxLineBytes);
  Status read_status = Ok();
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // a pipe with nothing to say
    if (n < 0) {
      read_status = Fail(platform::OsError("read", path, errno));
      break;
    }
    if (n == 0) break;
    size_t start = 0;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      pending.append(chunk.substr(start, nl - start));
      // Leaves the inner loop with pending at the limit; the tail is then not appended, and the
      // check below reports the error.
      if (pending.size() >= kSearchMaxLineBytes) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      lines.push_back(std::move(pending));
      pending.clear();
      start = nl + 1;
    }
    // The unfinished tail waits in pending for the next chunk, so a line split across two reads is
    // joined again.
    if (pending.size() < kSearchMaxLineBytes) pending.append(chunk.substr(start));
    if (pending.size() >= kSearchMaxLineBytes) {
      read_status = Fail("bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  TOVARIN_TRY(read_status);
  // A file ending in "\n" leaves pending empty here and gains no extra blank line.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    lines.push_back(std::move(pending));
  }

  const auto total = static_cast<int64_t>(lines.size());
  for (int64_t i = 0; i < total && static_cast<int64_t>(out.size()) < want; ++i) {
    if (!matches(lines[static_cast<size_t>(i)])) continue;
    FileSearchMatch m;
    m.file = name;
    m.line = i + 1;
    m.content = lines[static_cast<size_t>(i)];
    if (context_lines > 0) {
      // Clamped at the top of the file: a match at index 1 with two context lines starts at 0, not
      // -1. Neighbours are copied whether or not they match themselves.
      for (int64_t k = std::max<int64_t>(0, i - context_lines); k < i; ++k) {
        m.context_before.push_back(lines[static_cast<size_t>(k)]);
      }
      for (int64_t k = i + 1; k < total && k <= i + context_lines; ++k) {
        m.context_after.push_back(lines[static_cast<size_t>(k)]);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tovarin::tools
