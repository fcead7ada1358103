// One bounded writer for the DAG subsystem's side writes (persisted progress
// events, duration samples): callers enqueue without waiting, one task
// drains the queue in order onto the database. A full queue drops the write
// with a counted warning; a write's failure is the write's own business. At
// the orderly stop the task writes out what is queued before it returns.
//
//   auto writer = NewSideWriter(log);
//   TOVARIN_TRY(writer->Start(ProcessTasks()));
//   writer->Enqueue([=](const Context& ctx) { (void)store->SaveEvent(ctx, id, ev); });
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::workflow {

inline constexpr size_t kSideWriterCapacity = 4096;

class SideWriter : public std::enable_shared_from_this<SideWriter> {
 public:
  // Receives a background context: the caller's deadline never reaches the write.
  using Write = std::function<void(const Context& ctx)>;

  SideWriter(logging::Logger log, size_t capacity);

  // Starts the draining task in the group (once).
  Status Start(TaskGroup& group);
  // Never waits. False when the write was dropped: the queue is full or the
  // writer has finished.
  bool Enqueue(Write write);

  int64_t Dropped() const { return dropped_.load(); }
  int64_t Written() const { return written_.load(); }
  size_t Queued() const;

 private:
  void Run(const Context& ctx);
  void Drop(const char* why);

  logging::Logger log_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Write> queue_;
  bool started_ = false;
  bool finished_ = false;
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> written_{0};
};

std::shared_ptr<SideWriter> NewSideWriter(logging::Logger log, size_t capacity = kSideWriterCapacity);

}  // namespace tovarin::workflow
