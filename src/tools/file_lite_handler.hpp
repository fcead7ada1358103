// Uploads that chat messages refer to, and their download by id, over the
// disk file store; plus the background clean-up of stale files in the
// sandbox's temporary folders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/edition/edition.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/persistence/filestore.hpp"
#include "net/request.hpp"

namespace tovarin::tools {

inline constexpr int64_t defaultMaxUploadSize = 20 << 20;
inline constexpr Duration fileMaxAge = std::chrono::hours(24 * 7);
inline constexpr Duration fileCleanupInterval = std::chrono::hours(24);

// How other handlers steer the clean-up task.
class FileTickerController {
 public:
  virtual ~FileTickerController() = default;
  // Starts the task when none runs.
  virtual void StartFileCleanupTicker() = 0;
  // Signals a running task to end, without waiting for it.
  virtual void StopFileCleanupTicker() = 0;
};

// Where the clean-up task runs and what time it reads.
struct FileCleanupRuntime {
  std::shared_ptr<Clock> clock;  // null: the system clock
  TaskGroup* tasks = nullptr;    // null: the process group
};

class FileLiteHandler : public FileTickerController {
 public:
  FileLiteHandler(std::shared_ptr<persistence::DiskFileStore> store, int64_t max_size, int64_t max_ws,
                  logging::Logger log, FileCleanupRuntime runtime = {});
  ~FileLiteHandler() override;

  // POST /api/v1/files/upload: every "file" part of a multipart body, each
  // streamed into the store as it arrives.
  void Upload(net::Request& c);
  // GET /api/v1/files/:id: the stored file, streamed.
  void Serve(net::Request& c);

  void StartFileCleanupTicker() override;
  void StopFileCleanupTicker() override;

  // Whether the store's tree holds more than the workspace cap.
  bool exceedsWorkspaceLimit() const;

  int64_t maxSize() const { return maxSize_; }
  int64_t maxWS() const { return maxWS_; }

 private:
  std::shared_ptr<persistence::DiskFileStore> store_;
  int64_t maxSize_;
  int64_t maxWS_;
  logging::Logger log_;
  FileCleanupRuntime runtime_;
  std::mutex mu_;
  CancelFunc stop_;  // set while a task runs
};

// The limits from the edition: maxSize when above 0, else MaxUploadMB MiB
// when above 0, else 20 MiB; the workspace cap MaxWorkspaceMB MiB (0: none).
std::shared_ptr<FileLiteHandler> NewFileLiteHandler(std::shared_ptr<persistence::DiskFileStore> store,
                                                    int64_t maxSize, const edition::Features& features,
                                                    logging::Logger log, FileCleanupRuntime runtime = {});

// Removes the files below root older than fileMaxAge at now that lie in a
// folder named "tmp" or ".tovarin_tmp" below root.
void cleanupOldFiles(const std::string& root, Time now, const logging::Logger& log);

// Whether path (below root) lies inside a folder named exactly "tmp" or
// ".tovarin_tmp" below root; folders above root do not count.
bool isTempFilePath(std::string_view root, std::string_view path);

// The base name of a multipart file name as a client sent it ("/" and "\"
// both separate).
std::string uploadFileName(std::string_view name);

}  // namespace tovarin::tools
