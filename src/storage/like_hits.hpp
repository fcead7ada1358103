// like_hits(n, column1 .. columnN, terms): the number of (term,
// column) pairs for which LOWER(COALESCE(column, '')) LIKE '%' || term || '%'
// holds, with exactly SQLite's LIKE rules (ASCII letters match either case,
// "%" and "_" in a term are wildcards, no escape character, texts end at a
// NUL byte), computed in one pass per column instead of one LIKE per pair.
// The terms come packed in one argument (PackLikeTerms), so that the
// compiled terms are checked by one lookup per row, not one comparison per
// term.
// Registered on every connection of the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tovarin::storage {

// Adds the function to a connection.
int RegisterLikeHits(sqlite3* db);

// The terms as the one argument like_hits takes: each as its length in
// bytes, ':', then its bytes.
std::string PackLikeTerms(const std::vector<std::string_view>& terms);

// The same count over texts, for tests.
int64_t LikeHits(const std::vector<std::string_view>& columns, const std::vector<std::string_view>& terms);

}  // namespace tovarin::storage
