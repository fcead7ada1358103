#include "workflow/side_writer.hpp"

#include "common/start_safe.hpp"

namespace tovarin::workflow {

using logging::F;

SideWriter::SideWriter(logging::Logger log, size_t capacity) : log_(std::move(log)), capacity_(capacity) {}

std::shared_ptr<SideWriter> NewSideWriter(logging::Logger log, size_t capacity) {
  return std::make_shared<SideWriter>(std::move(log), capacity);
}

Status SideWriter::Start(TaskGroup& group) {
  {
    std::lock_guard lk(mu_);
    if (started_) return Ok();
    started_ = true;
  }
  auto self = shared_from_this();
  return group.Go("workflow.side_writer", [self](const Context& ctx) { self->Run(ctx); });
}

size_t SideWriter::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void SideWriter::Drop(const char* why) {
  const int64_t n = ++dropped_;
  // One line for the first drop and then one per thousand, each with the
  // running count, so a flood does not flood the log as well.
  if (n == 1 || n % 1000 == 0) log_.Warn("dag side write dropped", {F("reason", why), F("dropped_total", n)});
}

bool SideWriter::Enqueue(Write write) {
  bool finished = false;
  {
    std::lock_guard lk(mu_);
    finished = finished_;
    if (!finished && queue_.size() < capacity_) {
      queue_.push_back(std::move(write));
      cv_.notify_one();
      return true;
    }
  }
  Drop(finished ? "writer stopped" : "queue full");
  return false;
}

void SideWriter::Run(const Context& ctx) {
  // Wakes the wait below when the group is cancelled.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  const Context background = Context::Background();
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || ctx.Done(); });
    if (queue_.empty()) break;  // cancelled and drained
    Write w = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    Recover("workflow.side_writer.write", nullptr, [&] { w(background); });
    ++written_;
    lk.lock();
  }
  finished_ = true;
}

}  // namespace tovarin::workflow
