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
    // And the same through SQL, the packed terms bound as text.
    auto got = (*db)->QueryInt(Context(), "SELECT like_hits(2, CAST(? AS TEXT), CAST(? AS TEXT), ?)",
                               {Blob{columns[0]}, Blob{columns[1]}, PackLikeTerms(tv)});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, want) << "round " << round;
  }
  // Long texts of valid characters only (read in two halves side by side),
  // with terms across the middle.
  const std::vector<std::string> valid = {"a", "B", "b", "é", "数", "据", " ", "abcdefghij", "z", "\xF0\x9F\x98\x80"};
  std::uniform_int_distribution<size_t> valid_piece(0, valid.size() - 1);
  auto valid_text = [&](size_t min_len, size_t max_len) {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(min_len, max_len)(rng);
    for (size_t i = 0; i < n; ++i) s += valid[valid_piece(rng)];
    return s;
  };
  for (int round = 0; round < 1000; ++round) {
    const std::string column = valid_text(10, 60);
    std::vector<std::string> terms = {valid_text(1, 2), valid_text(1, 4), valid_text(2, 5)};
    if (round % 2) terms.push_back(column.substr(column.size() / 2 - 3, 9));
    int64_t want = 0;
    for (const auto& t : terms) {
      want += (*db)->QueryInt(Context(), "SELECT LOWER(?) LIKE ?", {column, "%" + t + "%"}).value();
    }
    std::vector<std::string_view> tv(terms.begin(), terms.end());
    ASSERT_EQ(LikeHits({column}, tv), want) << "round " << round;
  }
  // NULL columns count as empty texts.
  EXPECT_EQ((*db)->QueryInt(Context(), "SELECT like_hits(2, NULL, 'ab', '1:%1:b')").value(), 3);
}

// The compiled terms are kept for the run of a statement only while their
// argument cannot change: terms taken from a column are compiled per row.
TEST(LikeHits, TermsFromAColumnAreReadPerRow) {
  auto db = NewDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE t (i INTEGER PRIMARY KEY, text TEXT, terms TEXT)"));
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO t (text, terms) VALUES (?, ?), (?, ?), (?, ?)",
                          {"tea and cake", PackLikeTerms({"tea", "cake"}), "tea and cake", PackLikeTerms({"milk"}),
                           "tea and cake", PackLikeTerms({"a_d", "TEA", "x"})}));
  auto rows = (*db)->Query(Context(), "SELECT like_hits(1, text, terms) AS n FROM t ORDER BY i");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<int64_t> got;
  for (const auto& r : *rows) got.push_back(r.Int("n"));
  EXPECT_EQ(got, (std::vector<int64_t>{2, 0, 2}));
}

// Terms not packed as PackLikeTerms packs them, and a wrong column count,
// are errors, not counts.
TEST(LikeHits, MalformedCallsAreErrors) {
  auto db = NewDB(":memory:");
  ASSERT_TRUE(db);
  for (const char* sql : {"SELECT like_hits(1, 'ab', 'ab')", "SELECT like_hits(1, 'ab', '5:ab')",
                          "SELECT like_hits(1, 'ab', ':ab')", "SELECT like_hits(2, 'ab', '2:ab')",
                          "SELECT like_hits(1)"}) {
    EXPECT_FALSE((*db)->QueryInt(Context(), sql)) << sql;
  }
  EXPECT_EQ((*db)->QueryInt(Context(), "SELECT like_hits(1, 'ab', '')").value(), 0);
}

}  // namespace
}  // namespace tovarin::storage
