// A log file that rotates by size: when a write would take it past the
// limit it is renamed to <name>-<UTC time>.<ext> (time as
// 2006-01-02T15-04-05.000) and a new file is started; rotated files beyond
// the newest max_backups, and those older than max_age, are deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::logging {

struct RotateOptions {
  std::string path;
  int64_t max_size_bytes = 10 * 1000 * 1000;
  int max_backups = 3;                                            // 0 keeps all
  std::chrono::nanoseconds max_age = std::chrono::hours(24 * 7);  // 0 keeps all
  std::shared_ptr<Clock> clock;                                   // system clock when null
};

class RotatingFile {
 public:
  explicit RotatingFile(RotateOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data (one or more whole lines), rotating between lines where a
  // line would not fit. Missing directories are created on the first write.
  // Thread-safe.
  Status Write(std::string_view data);
  // Renames the current file away now (no-op when nothing was written).
  Status Rotate();

  // The backup name for a rotation at the given time.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  Status OpenLocked(size_t incoming);
  Status RotateLocked();
  void RemoveOldLocked();
  std::chrono::system_clock::time_point Now() const;

  RotateOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace tovarin::logging
