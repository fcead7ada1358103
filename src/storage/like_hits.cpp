#include "storage/like_hits.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>


namespace tovarin::storage {

namespace {

// How SQLite reads one character of a text (lenient with bad bytes: a
// lead byte takes every continuation byte after it; overlong forms,
// surrogates and U+FFFE/U+FFFF read as U+FFFD).
constexpr unsigned char kTrans1[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

uint32_t ReadChar(std::string_view s, size_t& i) {
  uint32_t c = static_cast<unsigned char>(s[i++]);
  if (c >= 0xc0) {
    c = kTrans1[c - 0xc0];
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
      c = (c << 6) + (0x3f & static_cast<unsigned char>(s[i++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters as SQLite reads them, ASCII letters in lower case.
std::vector<uint32_t> Chars(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = ReadChar(s, i);
    if (c < 0x80) c = static_cast<unsigned char>(FoldASCII(static_cast<char>(c)));
    out.push_back(c);
  }
  return out;
}

// A text whose bytes SQLite reads as the characters they encode, so that
// byte equality is character equality: valid UTF-8 without U+FFFE and
// U+FFFF (which SQLite reads as U+FFFD). One pass, ASCII runs eight bytes
// at a time.
bool Plain(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  const auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    uint64_t word;
    while (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) i += 8;
    if (i >= n) break;
    const unsigned c0 = p[i];
    if (c0 < 0x80) {
      ++i;
    } else if (c0 >= 0xC2 && c0 <= 0xDF) {
      if (i + 2 > n || !cont(i + 1)) return false;
      i += 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      if (i + 3 > n) return false;
      const unsigned c1 = p[i + 1], c2 = p[i + 2];
      const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;  // no overlong, no surrogates
      if (c1 < lo || c1 > hi || !cont(i + 2)) return false;
      if (c0 == 0xEF && c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)) return false;
      i += 3;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      if (i + 4 > n) return false;
      const unsigned c1 = p[i + 1];
      const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (c1 < lo || c1 > hi || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view UpToNul(std::string_view s) {
  const size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

constexpr uint32_t kAny = 0xFFFFFFFF;  // "_" in a segment

// '%' + term + '%' as segments between the '%' signs; a NUL in the term
// ends the pattern there, leaving it without its closing '%'.
struct Pattern {
  std::vector<std::vector<uint32_t>> segments;
  bool anchored_end = false;
};

Pattern Compile(std::string_view term) {
  Pattern p;
  const std::string_view t = UpToNul(term);
  p.anchored_end = t.size() < term.size() && !t.empty() && t.back() != '%';
  std::vector<uint32_t> seg;
  for (uint32_t c : Chars(t)) {
    if (c == '%') {
      if (!seg.empty()) p.segments.push_back(std::move(seg));
      seg.clear();
    } else {
      seg.push_back(c == '_' ? kAny : c);
    }
  }
  if (!seg.empty()) p.segments.push_back(std::move(seg));
  return p;
}

bool SegmentAt(const std::vector<uint32_t>& text, size_t at, const std::vector<uint32_t>& seg) {
  for (size_t k = 0; k < seg.size(); ++k) {
    if (seg[k] != kAny && seg[k] != text[at + k]) return false;
  }
  return true;
}

bool Matches(const Pattern& p, const std::vector<uint32_t>& text) {
  size_t pos = 0;
  for (size_t s = 0; s < p.segments.size(); ++s) {
    const auto& seg = p.segments[s];
    if (pos + seg.size() > text.size()) return false;
    if (p.anchored_end && s + 1 == p.segments.size()) return SegmentAt(text, text.size() - seg.size(), seg);
    bool found = false;
    for (size_t at = pos; at + seg.size() <= text.size(); ++at) {
      if (SegmentAt(text, at, seg)) {
        pos = at + seg.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The terms of one statement, compiled once: plain terms without
// wildcards go into one automaton that finds all of them in a single pass
// over a column's bytes; the others are matched character by character.
class Matcher {
 public:
  explicit Matcher(const std::vector<std::string_view>& terms) {
    for (auto t : terms) terms_.emplace_back(t);
    std::vector<std::string> fast;
    for (const auto& t : terms_) {
      const bool simple = !t.empty() && Plain(t) && t.find_first_of(std::string_view("%_\0", 3)) == std::string::npos;
      std::string folded(t);
      for (char& c : folded) c = FoldASCII(c);
      if (simple && fast.size() < 64) {
        fast.push_back(folded);
      } else {
        slow_.push_back(Compile(t));
      }
    }
    fast_patterns_.reserve(fast.size());
    for (const auto& f : fast) {
      fast_patterns_.push_back(Compile(f));
      longest_ = std::max(longest_, f.size());
    }
    Build(fast);
  }

  int64_t Count(std::string_view column) const {
    column = UpToNul(column);
    int64_t hits = 0;
    std::vector<uint32_t> chars;
    bool decoded = false;
    auto text_chars = [&]() -> const std::vector<uint32_t>& {
      if (!decoded) chars = Chars(column);
      decoded = true;
      return chars;
    };
    if (!fast_patterns_.empty()) {
      if (Plain(column)) {
        hits += std::popcount(Scan(column));
      } else {
        for (const auto& p : fast_patterns_) hits += Matches(p, text_chars()) ? 1 : 0;
      }
    }
    for (const auto& p : slow_) hits += Matches(p, text_chars()) ? 1 : 0;
    return hits;
  }

 private:
  // Texts from this many bytes on are walked as two halves side by side.
  static constexpr size_t kTwoWalks = 32;

  // The terms of the automaton found in the bytes. Each row of the table
  // starts with its state's terms (two words), then the next row's start
  // per class: one load per byte on the dependent path. A long text is
  // walked as two halves at once, so that the two chains of loads overlap:
  // the first half reaches past the middle by the longest term less one
  // byte, so every occurrence lies whole in one of them.
  uint64_t Scan(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    uint64_t found = 0, found_b = 0;
    uint32_t row = 0, row_b = 0;
    auto step = [&](uint32_t& r, uint64_t& f, unsigned char c) {
      r = table_[r + 2 + class_of_[c]];
      f |= table_[r] | (uint64_t{table_[r + 1]} << 32);
    };
    if (n < kTwoWalks) {
      for (size_t k = 0; k < n; ++k) step(row, found, p[k]);
      return found;
    }
    const size_t mid = n / 2;
    const size_t a_end = std::min(n, mid + longest_ - 1);
    const size_t b_len = n - mid;
    const size_t both = std::min(a_end, b_len);
    for (size_t k = 0; k < both; ++k) {
      step(row, found, p[k]);
      step(row_b, found_b, p[mid + k]);
    }
    for (size_t k = both; k < a_end; ++k) step(row, found, p[k]);
    for (size_t k = both; k < b_len; ++k) step(row_b, found_b, p[mid + k]);
    return found | found_b;
  }

  // A complete automaton over byte classes (every state has a move for each
  // class): each byte of the terms has a class of its own, an upper-case
  // ASCII letter the class of its lower case, every other byte class 0.
  // The table stays small enough to sit in the processor's nearest cache.
  void Build(const std::vector<std::string>& words) {
    class_of_.fill(0);
    size_t classes = 1;
    for (const auto& w : words) {
      for (char ch : w) {
        auto& k = class_of_[static_cast<unsigned char>(ch)];
        if (k == 0) k = static_cast<uint32_t>(classes++);
      }
    }
    for (int c = 'A'; c <= 'Z'; ++c) class_of_[static_cast<size_t>(c)] = class_of_[static_cast<size_t>(c - 'A' + 'a')];
    const size_t k = classes;
    std::vector<std::vector<int32_t>> go(1, std::vector<int32_t>(k, -1));
    out_.assign(1, 0);
    for (size_t w = 0; w < words.size(); ++w) {
      int32_t s = 0;
      for (char ch : words[w]) {
        const uint32_t c = class_of_[static_cast<unsigned char>(ch)];
        if (go[static_cast<size_t>(s)][c] < 0) {
          go[static_cast<size_t>(s)][c] = static_cast<int32_t>(go.size());
          go.emplace_back(k, -1);
          out_.push_back(0);
        }
        s = go[static_cast<size_t>(s)][c];
      }
      out_[static_cast<size_t>(s)] |= uint64_t{1} << w;
    }
    std::vector<int32_t> fail(go.size(), 0);
    std::deque<int32_t> queue;
    for (size_t c = 0; c < k; ++c) {
      int32_t& next = go[0][c];
      if (next < 0) {
        next = 0;
      } else {
        fail[static_cast<size_t>(next)] = 0;
        queue.push_back(next);
      }
    }
    while (!queue.empty()) {
      const int32_t s = queue.front();
      queue.pop_front();
      out_[static_cast<size_t>(s)] |= out_[static_cast<size_t>(fail[static_cast<size_t>(s)])];
      for (size_t c = 0; c < k; ++c) {
        int32_t& next = go[static_cast<size_t>(s)][c];
        const int32_t via_fail = go[static_cast<size_t>(fail[static_cast<size_t>(s)])][c];
        if (next < 0) {
          next = via_fail;
        } else {
          fail[static_cast<size_t>(next)] = via_fail;
          queue.push_back(next);
        }
      }
    }
    const size_t width = k + 2;
    table_.resize(go.size() * width);
    for (size_t s = 0; s < go.size(); ++s) {
      uint32_t* row = &table_[s * width];
      row[0] = static_cast<uint32_t>(out_[s]);
      row[1] = static_cast<uint32_t>(out_[s] >> 32);
      for (size_t c = 0; c < k; ++c) row[2 + c] = static_cast<uint32_t>(static_cast<size_t>(go[s][c]) * width);
    }
  }

  std::vector<std::string> terms_;
  std::vector<Pattern> fast_patterns_;  // the automaton's terms, for texts it cannot read bytewise
  std::vector<Pattern> slow_;
  size_t longest_ = 1;  // bytes of the longest term of the automaton
  std::array<uint32_t, 256> class_of_{};
  std::vector<uint64_t> out_;    // the terms found on reaching each state
  std::vector<uint32_t> table_;  // per state: its terms, then the next row per class
};

std::string_view ValueText(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// The terms as PackLikeTerms wrote them; false for any other text.
bool UnpackTerms(std::string_view packed, std::vector<std::string_view>& terms) {
  while (!packed.empty()) {
    const size_t colon = packed.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
    size_t len = 0;
    for (char c : packed.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    packed.remove_prefix(colon + 1);
    if (len > packed.size()) return false;
    terms.push_back(packed.substr(0, len));
    packed.remove_prefix(len);
  }
  return true;
}

int64_t CountAll(const Matcher& m, int columns, sqlite3_value** argv) {
  int64_t hits = 0;
  for (int i = 1; i <= columns; ++i) hits += m.Count(ValueText(argv[i]));
  return hits;
}

void LikeHitsFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) {
    sqlite3_result_error(ctx, "like_hits: column count or terms missing", -1);
    return;
  }
  const int64_t n = sqlite3_value_int64(argv[0]);
  if (n < 0 || n != argc - 2) {
    sqlite3_result_error(ctx, "like_hits: bad column count", -1);
    return;
  }
  const int columns = static_cast<int>(n);
  const int terms_arg = argc - 1;
  // The compiled terms ride on the terms argument. SQLite keeps them only
  // while that argument cannot change (a constant or a bound parameter for
  // the run of the statement), so what it returns was compiled from this
  // very text: one lookup per row, no comparison of the terms.
  if (const auto* kept = static_cast<const Matcher*>(sqlite3_get_auxdata(ctx, terms_arg))) {
    sqlite3_result_int64(ctx, CountAll(*kept, columns, argv));
    return;
  }
  const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[terms_arg]));
  const std::string_view packed(p ? p : "", p ? static_cast<size_t>(sqlite3_value_bytes(argv[terms_arg])) : 0);
  std::vector<std::string_view> terms;
  if (!UnpackTerms(packed, terms)) {
    sqlite3_result_error(ctx, "like_hits: terms not packed by PackLikeTerms", -1);
    return;
  }
  auto* matcher = new Matcher(terms);
  // The count comes before handing the matcher over: SQLite may free it at
  // once (an argument that changes from row to row).
  const int64_t hits = terms.empty() ? 0 : CountAll(*matcher, columns, argv);
  sqlite3_set_auxdata(ctx, terms_arg, matcher, [](void* m) { delete static_cast<Matcher*>(m); });
  sqlite3_result_int64(ctx, hits);
}

}  // namespace

int RegisterLikeHits(sqlite3* db) {
  return sqlite3_create_function_v2(db, "like_hits", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &LikeHitsFunc,
                                    nullptr, nullptr, nullptr);
}

std::string PackLikeTerms(const std::vector<std::string_view>& terms) {
  std::string out;
  for (auto t : terms) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  }
  return out;
}

int64_t LikeHits(const std::vector<std::string_view>& columns, const std::vector<std::string_view>& terms) {
  Matcher m(terms);
  int64_t hits = 0;
  for (auto c : columns) hits += m.Count(c);
  return hits;
}

}  // namespace tovarin::storage
