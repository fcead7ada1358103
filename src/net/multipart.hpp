// multipart/form-data bodies read as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/http.hpp"

namespace tovarin::net {

struct MultipartPart {
  net::Header header;
  std::string name;      // form-data name
  std::string filename;  // "" for plain fields
  std::string content_type;
  std::string data;
};

// Reads the parts of one body from a byte source (read returns 0 at the end).
class MultipartReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  MultipartReader(Source source, std::string boundary);

  // The next part's headers; nullopt after the last part.
  Result<std::optional<MultipartPart>> NextPart();
  // Bytes of the current part's content; 0 at its end.
  Result<size_t> ReadPart(char* buf, size_t n);
  // The current part's content, at most limit bytes (more is an error).
  Result<std::string> ReadPartAll(int64_t limit = -1);

 private:
  Status Fill();
  Source source_;
  std::string dash_boundary_;  // "--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool in_part_ = false;
  bool part_done_ = false;
  bool finished_ = false;
  bool started_ = false;
};

// Every part of an in-memory body; content_type is the request's header.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace tovarin::net
