// Moving whole files over HTTP without holding them in memory: a download
// streams the file in fixed-size pieces behind a Content-Length, and an
// upload part streams into a temporary file beside its destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/multipart.hpp"
#include "net/request.hpp"

namespace tovarin::tools {

// An opened file ready to be sent.
class OpenedFile {
 public:
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  ~OpenedFile();

  // Opens a regular file for reading. A folder or another kind of entry
  // fails with EISDIR or EINVAL; errno_of tells a missing file (ENOENT).
  static Result<OpenedFile> Open(const std::string& path, int* errno_of = nullptr);

  int64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// Answers 200 with the file as the body: the headers already set on the
// answer, the given Content-Type and a Content-Length, then the bytes in
// pieces as they are read. A client that goes away ends the copy.
void StreamFileBody(net::Request& c, OpenedFile& file, std::string_view content_type);

// Why a part could not be streamed to disk.
enum class PartFailure { kNone, kTooLarge, kRead, kCreate, kWrite };

struct StreamedPart {
  PartFailure failure = PartFailure::kNone;
  Error error;        // set with the failure
  int64_t size = 0;   // bytes written
};

// Streams the current part of a multipart body into a new temporary file in
// dir (mode 0600 until moved) and answers its path in tmp_path. More than
// limit bytes stop the copy with kTooLarge (the temporary file removed).
StreamedPart StreamPartToTemp(net::MultipartReader& reader, const std::string& dir, int64_t limit,
                              std::string* tmp_path);

}  // namespace tovarin::tools
