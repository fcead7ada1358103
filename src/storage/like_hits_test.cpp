#include "storage/like_hits.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/db.hpp"

namespace tovarin::storage {
namespace {

// like_hits counts exactly what one LIKE per (term, column) pair counts, on
// texts made to hit LIKE's corners: letters in both cases, the wildcards,
// NUL, CJK, four-byte characters, invalid bytes, U+FFFD, U+FFFE and U+FFFF
// (which LIKE reads as the same character), long ASCII runs, all of them
// as column and as term.
TEST(LikeHits, CountsWhatLikeCountsPairByPair) {
  auto db = NewDB(":memory:");
  ASSERT_TRUE(db);
  const std::vector<std::string> pieces = {"a",
                                           "B",
                                           "b",
                                           "%",
                                           "_",
                                           std::string(1, '\0'),
                                           "é",
                                           "É",
                                           "数",
                                           "据",
                                           "\x80",
                                           "\xC3",
                                           " ",
                                           "\xEF\xBF\xBF",
                                           "\xEF\xBF\xBD",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "z",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xEF\xBF\xBE",
                                           "abcdefghij"};
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  auto text = [&](size_t max_len) {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    for (size_t i = 0; i < n; ++i) s += pieces[piece(rng)];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::string> columns = {text(10), text(4)};
    std::vector<std::string> terms = {text(3), text(2), text(3)};
    for (auto& t : terms) {
      if (t.empty()) t = "a";
    }
    int64_t want = 0;
    for (const auto& c : columns) {
      for (const auto& t : terms) {
        want += (*db)->QueryInt(Context(), "SELECT LOWER(COALESCE(?, '')) LIKE ?", {Blob{c}, "%" + t + "%"}).value();
      }
    }
    // Blob binds keep NUL and bad bytes as they are; LOWER and LIKE read
    // them as text.
    std::vector<std::string_view> cv(columns.begin(), columns.end()), tv(terms.begin(), terms.end());
    ASSERT_EQ(LikeHits(cv, tv), want) << "round " << round;
    // And the same through SQL, terms bound as text.
    auto got = (*db)->QueryInt(Context(), "SELECT like_hits(2, CAST(? AS TEXT), CAST(? AS TEXT), ?, ?, ?)",
                               {Blob{columns[0]}, Blob{columns[1]}, terms[0], terms[1], terms[2]});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, want) << "round " << round;
  }
  // NULL columns count as empty texts.
  EXPECT_EQ((*db)->QueryInt(Context(), "SELECT like_hits(2, NULL, 'ab', '%', 'b')").value(), 3);
}

}  // namespace
}  // namespace tovarin::storage
