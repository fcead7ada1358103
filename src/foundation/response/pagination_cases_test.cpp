/*
 * Checks how paging parameters are read by sending real query strings through a small in-process
 * engine. Each row of the table goes through Read, which serves one request and hands back what
 * parsePagination saw.
 */
#include "foundation/response/response.hpp"

#include <gtest/gtest.h>

#include "net/testing.hpp"

namespace tovarin::response {
namespace {

// The handler captures got by reference, so it must have run before Serve returns.
Pagination Read(const std::string& query) {
  net::Engine engine;
  Pagination got;
  engine.GET("/list", [&](net::Request& c) {
    got = parsePagination(c);
    c.Status(204);
  });
  net::testing::Serve(engine, {.method = "GET", .target = "/list" + query});
  return got;
}

TEST(ParsePagination, Cases) {
  struct Case {
    std::string query;
    int64_t page, size, offset;
  };
  // In the fourth row the offset is (3-1)*10 = 20, taken before limit=25 replaces the size. In the
  // fifth, 45/20 = 2 full pages lie before, giving page 3.
  const Case cases[] = {
      {"", 1, 20, 0},
      {"?page=0&page_size=-5", 1, 20, 0},
      {"?page=x&page_size=1.5", 1, 20, 0},
      {"?page=3&page_size=10&limit=25", 3, 25, 20},
      {"?offset=45&limit=20", 3, 20, 45},
      {"?page=2&offset=-1", 2, 20, 20},
      {"?page_size=500", 1, 500, 0},
      // The offset saturates instead of wrapping.
      {"?page=9223372036854775807&page_size=100", 9223372036854775807, 100, 9223372036854775807},
      {"?offset=9223372036854775807&limit=1", 9223372036854775807, 1, 9223372036854775807},
  };
  for (const auto& c : cases) {
    const auto p = Read(c.query);
    EXPECT_EQ(p.page, c.page) << c.query;
    EXPECT_EQ(p.page_size, c.size) << c.query;
    EXPECT_EQ(p.limit, c.size) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
}

}  // namespace
}  // namespace tovarin::response
