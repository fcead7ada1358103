// Lines for the log file gather in memory, and one writer task appends them
// in batches: at least every flush interval (100 ms), as soon as the buffer
// holds a batch's worth, before an error-level line's logging call returns,
// and at the orderly stop. A request's access line then costs a copy into
// memory instead of a write call under a lock that every request shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/task_group.hpp"
#include "foundation/logging/rotate.hpp"

namespace tovarin::logging {

struct BufferedWriterOptions {
  std::chrono::milliseconds flush_interval{100};
  // The writer is woken once this much waits.
  size_t batch_bytes = 256 << 10;
  // Past this the logging caller writes itself (the disk is slower than the
  // lines come): memory stays bounded and nothing is dropped.
  size_t max_buffered_bytes = 16 << 20;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(RotateOptions file, BufferedWriterOptions opts = {});
  // Writes what is left and stops the writer task.
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Queues a finished line (with its newline). With flush_now the line and
  // every line before it are in the file when this returns.
  void Append(std::string_view line, bool flush_now);
  // Writes every queued line now.
  void Flush();

 private:
  void Loop(const Context& ctx);

  RotatingFile file_;
  const BufferedWriterOptions opts_;
  // The pending lines; swapped out whole by whoever writes.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  // Held while a batch goes to the file, so batches keep their order.
  std::mutex write_mu_;
  std::string writing_;
  std::atomic<bool> writer_running_{false};
  TaskGroup tasks_{"log-writer"};
};

}  // namespace tovarin::logging
