/*
 * Gathers log lines in memory and writes them to the file in batches. Append adds to pending_ and
 * either wakes the writer task or calls Flush itself; Flush swaps the buffer out and writes it.
 */
#include "foundation/logging/buffered_writer.hpp"

#include <cstdio>

namespace tovarin::logging {

BufferedWriter::BufferedWriter(RotateOptions file, BufferedWriterOptions opts) : file_(std::move(file)), opts_(opts) {
  writer_running_ = true;
  if (auto st = tasks_.Go("log-writer", [this](const Context& ctx) { Loop(ctx); }); !st) {
    writer_running_ = false;
    // No thread to be had: every line is then written by its caller.
    std::fprintf(stderr, "logging: 日志写入任务启动失败，改为逐行写入: %s\n", st.error().message().c_str());
  }
}

BufferedWriter::~BufferedWriter() {
  writer_running_ = false;
  tasks_.Cancel();
  {
    // Notifying under mu_ keeps the wake-up from falling between the writer's check of its
    // condition and its wait.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  (void)tasks_.Stop(std::chrono::seconds(5));
  Flush();
}

void BufferedWriter::Append(std::string_view line, bool flush_now) {
  bool wake = false, write_here = flush_now;
  {
    std::lock_guard lock(mu_);
    pending_.append(line);
    wake = pending_.size() >= opts_.batch_bytes;
    if (pending_.size() >= opts_.max_buffered_bytes || !writer_running_.load(std::memory_order_relaxed)) {
      write_here = true;
    }
  }
  if (write_here) {
    Flush();
  } else if (wake) {
    cv_.notify_one();
  }
}

void BufferedWriter::Flush() {
  // Taken before mu_, so batches reach the file in the order they were swapped out. A caller whose
  // line another thread has already taken also waits here until that write is over. mu_ is
  // released before the write, so Append need not wait for the disk.
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    writing_.swap(pending_);
  }
  Status st = file_.Write(writing_);
  if (!st) std::fprintf(stderr, "logging: 写入日志文件失败: %s\n", st.error().message().c_str());
  writing_.clear();
  // A burst may have grown the buffer far past its usual size.
  if (writing_.capacity() > 2 * opts_.batch_bytes) writing_.shrink_to_fit();
}

void BufferedWriter::Loop(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  while (!ctx.Done()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, opts_.flush_interval, [&] { return ctx.Done() || pending_.size() >= opts_.batch_bytes; });
    }
    Flush();
  }
}

}  // namespace tovarin::logging
