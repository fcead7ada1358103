#include "tools/file_search.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/text.hpp"
#include "platform/files.hpp"

namespace tovarin::tools {
namespace {

constexpr size_t kSniffBytes = 512;

struct GlobToken {
  enum Kind { kStar, kAny, kLiteral, kClass } kind = kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// One character of a class: not "-" or "]", and something must follow it.
bool ClassChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  const size_t before = i;
  out = DecodeRune(p, i);
  if (out == 0xFFFD && i - before == 1) return false;  // invalid UTF-8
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
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!ClassChar(p, i, lo)) return std::nullopt;
        char32_t hi = lo;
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
    t.rune = DecodeRune(p, i);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool TokenMatches(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::kAny: return r != U'\\';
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
  for (size_t i = 0; i < name.size();) s.push_back(DecodeRune(name, i));
  const size_t n = s.size();
  // next[j]: tokens after the current one match s[j..].
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t k = tokens.size(); k-- > 0;) {
    const GlobToken& t = tokens[k];
    if (t.kind == GlobToken::kStar) {
      cur[n] = next[n];
      for (size_t j = n; j-- > 0;) cur[j] = next[j] || (s[j] != U'\\' && cur[j + 1]);
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j) cur[j] = TokenMatches(t, s[j]) && next[j + 1];
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace

bool matchGlob(std::string_view name, std::string_view pattern) {
  if (pattern.empty() || pattern == "*") return true;
  const auto tokens = ParseGlob(pattern);
  if (!tokens) return false;
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return GlobMatches(*tokens, last) || GlobMatches(*tokens, name);
}

bool isBinaryFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kSniffBytes];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  return n > 0 && std::find(buf, buf + n, '\0') != buf + n;
}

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
      if (pending.size() >= kSearchMaxLineBytes) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      lines.push_back(std::move(pending));
      pending.clear();
      start = nl + 1;
    }
    if (pending.size() < kSearchMaxLineBytes) pending.append(chunk.substr(start));
    if (pending.size() >= kSearchMaxLineBytes) {
      read_status = Fail("bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  TOVARIN_TRY(read_status);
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
