#include "foundation/response/pagination.hpp"

#include <limits>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace tovarin::response {

namespace {

// The parameter's value when given and a decimal integer.
std::optional<int64_t> intParam(const net::Request& c, std::string_view key) {
  const std::string raw = c.Query(key);
  if (raw.empty()) return std::nullopt;
  auto v = ParseInt(raw);
  if (!v) return std::nullopt;
  return *v;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

Pagination parsePagination(const net::Request& c) {
  Pagination p;
  if (auto v = intParam(c, "page"); v && *v > 0) p.page = *v;
  if (auto v = intParam(c, "page_size"); v && *v > 0) p.page_size = *v;
  // Both are positive here, so only the upper end can be passed.
  p.offset = satMul(p.page - 1, p.page_size);
  p.limit = p.page_size;
  if (auto v = intParam(c, "limit"); v && *v > 0) p.limit = *v;
  if (auto v = intParam(c, "offset"); v && *v >= 0) {
    p.offset = *v;
    const int64_t q = p.offset / p.limit;
    p.page = q == std::numeric_limits<int64_t>::max() ? q : q + 1;
  }
  p.page_size = p.limit;
  return p;
}

}  // namespace tovarin::response
