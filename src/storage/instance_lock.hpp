// The single-instance lock beside the main database file. Two backends on the
// same files would corrupt them, so the first one holds an exclusive flock on
// "<main path>.instance.lock" for as long as its database is open. The kernel
// drops the lock when the holder dies, so a file left by a crash never blocks
// the next start; the pid written into it only names the holder in the error.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"

namespace tovarin::storage {

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock for the main database path (the lock path is that path,
  // unchanged, plus ".instance.lock"). Fails when another process (or another
  // open handle of this one) holds it, and when the file cannot be opened or
  // locked for any other reason: there is no unlocked fallback.
  static Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& db_path);

  // Deletes the lock file, then drops the lock. Idempotent.
  void Release();

  const std::string& path() const { return path_; }

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace tovarin::storage
