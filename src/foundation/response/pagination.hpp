// The paging reader of the list endpoints (knowledge documents, mining
// results, memories): query parameters "page", "page_size", "limit" and
// "offset".
#pragma once

#include <cstdint>

#include "net/request.hpp"

namespace tovarin::response {

// page_size and limit are always equal: a given limit replaces the page
// size. No upper bound here (the stores cap what they return).
struct Pagination {
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t limit = 20;
  int64_t offset = 0;
};

// page (default 1) and page_size (default 20) when positive; offset
// (page-1)*page_size; limit when positive replaces the page size; an offset
// of 0 or more replaces the computed one and sets page to offset/limit+1.
// A value that is not a decimal integer counts as absent. The arithmetic
// saturates at the 64-bit limits.
Pagination parsePagination(const net::Request& c);

}  // namespace tovarin::response
