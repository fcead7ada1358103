/*
 * Moves file bytes in bounded pieces between disk and an HTTP connection. For a download,
 * OpenedFile::Open yields a checked descriptor and its size, and StreamFileBody then promises that
 * size and copies exactly as much. For an upload, StreamPartToTemp drains one multipart part into
 * a fresh file that belongs to the caller once the copy succeeds.
 */
#include "tools/file_transfer.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/uuid.hpp"
#include "platform/files.hpp"

namespace tovarin::tools {
namespace {

constexpr size_t kPiece = 256 * 1024;

}  // namespace

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile> OpenedFile::Open(const std::string& path, int* errno_of) {
  auto failed = [&](int err, std::string_view op) -> Result<OpenedFile> {
    if (errno_of) *errno_of = err;
    return Fail(platform::OsError(op, path, err));
  };
  // c_str() would end at the first NUL, so open would act on a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return failed(EINVAL, "open");
  // Non-blocking, so a named pipe planted in the sandbox cannot hang the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(errno, "open");
  // Ownership starts before the checks, so each failing return below closes the descriptor through
  // the destructor.
  OpenedFile f;
  f.fd_ = fd;
  struct stat st {};
  // Asks the descriptor, not the path, so type and size describe the very file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return failed(errno, "stat");
  if (S_ISDIR(st.st_mode)) return failed(EISDIR, "read");
  if (!S_ISREG(st.st_mode)) return failed(EINVAL, "read");
  f.size_ = static_cast<int64_t>(st.st_size);
  return f;
}

void StreamFileBody(net::Request& c, OpenedFile& file, std::string_view content_type) {
  auto& w = c.Writer();
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("Content-Length", std::to_string(file.size()));
  w.WriteHeader(200);
  if (!w.Flush()) return;
  std::vector<char> buf(kPiece);
  int64_t left = file.size();
  while (left > 0) {
    // Capping by left keeps a file that grew since Open within its Content-Length. 614400 bytes go
    // out as at most 262144, 262144 and 90112 when reads come back full.
    const ssize_t n = ::read(file.fd(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed under us: the promised length cannot be
      // kept, so the client must see a broken answer rather than a short one.
      c.AbortConnection();
      return;
    }
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    left -= n;
  }
}

StreamedPart StreamPartToTemp(net::MultipartReader& reader, const std::string& dir, int64_t limit,
                              std::string* tmp_path) {
  StreamedPart out;
  *tmp_path = dir + "/.tovarin-upload-" + RandomHex(12);
  // O_EXCL refuses a name that already exists, so no earlier file is overwritten.
  const int fd = ::open(tmp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.failure = PartFailure::kCreate;
    out.error = platform::OsError("open", *tmp_path, errno);
    return out;
  }
  std::vector<char> buf(kPiece);
  for (;;) {
    auto got = reader.ReadPart(buf.data(), buf.size());
    if (!got) {
      out.failure = PartFailure::kRead;
      out.error = got.error();
      break;
    }
    if (*got == 0) break;
    // Tested before the write, so the file never exceeds limit; a part of exactly limit bytes
    // passes.
    if (out.size + static_cast<int64_t>(*got) > limit) {
      out.failure = PartFailure::kTooLarge;
      break;
    }
    if (auto st = platform::WriteAll(fd, std::string_view(buf.data(), *got), *tmp_path); !st) {
      out.failure = PartFailure::kWrite;
      out.error = st.error();
      break;
    }
    out.size += static_cast<int64_t>(*got);
  }
  // A late write error may surface only at close. An earlier failure keeps its own reason.
  if (::close(fd) != 0 && out.failure == PartFailure::kNone) {
    out.failure = PartFailure::kWrite;
    out.error = platform::OsError("close", *tmp_path, errno);
  }
  if (out.failure != PartFailure::kNone) ::unlink(tmp_path->c_str());
  return out;
}

}  // namespace tovarin::tools
