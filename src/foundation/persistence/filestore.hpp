// The file store: uploaded and generated files kept directly in the sandbox
// root under random ids, and read back by id with a MIME type taken from the
// stored extension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/ports/files.hpp"

namespace tovarin::persistence {

// The MIME type of an extension such as ".pdf" (any letter case);
// "application/octet-stream" for none or an unlisted one.
std::string mimeTypeByExt(std::string_view ext);

// Bytes arriving in pieces: up to n bytes into buf, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// SaveStream's answer when the source holds more than its limit.
const Error& ErrFileTooLarge();

// Where a stored file lies, for answers that stream it.
struct StoredFilePath {
  std::string path;
  std::string mime_type;
};

class DiskFileStore : public ports::FileStore {
 public:
  explicit DiskFileStore(std::string root) : root_(std::move(root)) {}

  // Writes data (mode 0644) as root/<new UUID><extension of filename>. The
  // root must exist; quotas are the caller's (CheckSandboxQuota).
  Result<ports::Attachment> Save(const Context& ctx, const std::string& filename, const std::string& mime_type,
                                 std::string_view data) override;
  // Save for content that arrives in pieces: streamed into a temporary file
  // in the root and moved to its id name, so no more than one piece is held
  // in memory. More than limit bytes (limit >= 0) stop the copy with
  // ErrFileTooLarge() and leave nothing behind; a failing source answers its
  // own error, a failing write "写入文件失败: %w".
  Result<ports::Attachment> SaveStream(const Context& ctx, const std::string& filename,
                                       const std::string& mime_type, const ByteSource& source, int64_t limit);
  // Get's look-up without reading the file: its path and MIME type, with
  // Get's errors for a missing file.
  Result<StoredFilePath> Locate(const Context& ctx, const std::string& id);
  // The first file (in name order) named id + "." + anything, else the file
  // named id. An id that is not a plain file name names no file.
  Result<ports::StoredFile> Get(const Context& ctx, const std::string& id) override;
  // Removes every file named id + "." + anything and the file named id;
  // missing files are no error.
  Status Delete(const Context& ctx, const std::string& id) override;

  std::string Root() const;
  // Moves the root: the store, TOVARIN_MCP_FILE_ROOT and the home folder's
  // root file change together, or none of them does. The new root is neither
  // checked nor created here.
  Status SetRoot(const std::string& new_root);

 private:
  mutable std::shared_mutex mu_;
  std::mutex set_mu_;  // one SetRoot at a time
  std::string root_;
};

std::shared_ptr<DiskFileStore> NewDiskFileStore(std::string root);

}  // namespace tovarin::persistence
