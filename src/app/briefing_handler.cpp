/*
 * Serves the stored briefing over HTTP and runs the background work that renews it. The endpoint
 * only reads the file and never starts a generation, so the two sides meet only through the
 * generator and its file. StartBriefingTasks puts two tasks on one clock: the first sleeps once
 * and generates if the file is missing, the second loops on BriefingTicker::Next. Both end when
 * ctx is cancelled.
 */
#include "app/briefing_handler.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/record.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::app {

using logging::F;

std::shared_ptr<BriefingHandler> NewBriefingHandler(std::shared_ptr<BriefingGenerator> generator,
                                                    logging::Logger logger) {
  return std::make_shared<BriefingHandler>(std::move(generator), std::move(logger));
}

// Starts from the placeholder and replaces it only after a successful read, so a missing generator
// or an unreadable file still leaves something to answer. A read error reaches the log, not the
// client.
void BriefingHandler::GetBriefing(net::Request& c) const {
  const std::string request_id = middleware::GetRequestID(c);
  Briefing b = placeholderBriefing(false);
  if (generator_) {
    if (auto latest = generator_->GetLatestBriefing()) {
      b = std::move(*latest);
    } else {
      logger_.Warn("读取简报失败", {logging::Err(latest.error())});
    }
  }
  c.JSON(200, response::SuccessResponse(ToJson(b), request_id).ToJson());
}

net::Handler BriefingRoute(std::shared_ptr<BriefingHandler> h) {
  // The lambda owns a share of the handler, which keeps it alive as long as the route.
  return [h = std::move(h)](net::Request& c) {
    if (h) {
      h->GetBriefing(c);
      return;
    }
    c.JSON(200, response::SuccessResponse(ToJson(placeholderBriefing(false)), middleware::GetRequestID(c)).ToJson());
  };
}

BriefingTicker::BriefingTicker(std::shared_ptr<Clock> clock, Duration period)
    : clock_(clock ? std::move(clock) : SystemClock()),
      // A period of nothing would tick without end.
      period_(period > Duration::zero() ? period : BriefingSchedule{}.interval),
      start_(clock_->SteadyNow()) {}

// Ticks are counted from start_ rather than from the last call, so slow work does not shift later
// ones. The stop flag is read again after each sleep: a Stop during the sleep suppresses the tick
// that the sleep was waiting for.
bool BriefingTicker::Next(const Context& ctx) {
  for (;;) {
    if (stopped_.load()) {
      ctx.Wait();
      return false;
    }
    if (ctx.Done()) return false;
    const SteadyTime now = clock_->SteadyNow();
    // Whole periods since the start. With 6 hours and 18h01m gone this is 3; if ticks_ was 0, one
    // tick is delivered, ticks_ becomes 3 and the next is due at 24h.
    const int64_t passed = (now - start_) / period_;
    if (passed > ticks_) {
      // The earliest tick that fell due is delivered; the ones after it are gone.
      ticks_ = passed;
      return true;
    }
    const SteadyTime next = start_ + std::chrono::duration_cast<SteadyTime::duration>(period_ * (ticks_ + 1));
    // Sleep returns true when ctx ended first; otherwise the loop goes round and counts the
    // periods anew.
    if (clock_->Sleep(ctx, next - now)) return false;
  }
}

namespace {

// The lookup of the first task: only a file that does not exist calls for
// a generation; any other answer ends the task.
bool briefingFileMissing(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<std::shared_ptr<BriefingTicker>> StartBriefingTasks(TaskGroup& tasks, const Context& ctx,
                                                           std::shared_ptr<BriefingGenerator> generator,
                                                           logging::Logger logger, const BriefingSchedule& schedule) {
  auto clock = schedule.clock ? schedule.clock : SystemClock();
  TOVARIN_TRY(tasks.Go("briefing-first", [ctx, generator, logger, clock, delay = schedule.first_delay](const Context&) {
    if (clock->Sleep(ctx, delay)) return;
    // Checked after the delay, not before it, so a file that appeared meanwhile also prevents the
    // generation.
    if (!generator || !briefingFileMissing(generator->briefingFilePath())) return;
    logger.Info("首次简报生成中…");
    auto out = generator->GenerateBriefing(ctx);
    if (out.error) {
      logger.Warn("首次简报生成失败", {logging::Err(*out.error)});
    } else {
      logger.Info("首次简报已生成", {F("fallback", out.briefing->fallback)});
    }
  }));
  auto ticker = std::make_shared<BriefingTicker>(clock, schedule.interval);
  TOVARIN_TRY(tasks.Go("briefing-ticker", [ctx, generator, logger, ticker](const Context&) {
    while (ticker->Next(ctx)) {
      // Without a generator the task stays alive and lets its ticks pass until ctx ends.
      if (!generator) continue;
      logger.Info("定时简报生成中…");
      auto out = generator->GenerateBriefing(ctx);
      if (out.error) {
        logger.Warn("定时简报生成失败", {logging::Err(*out.error)});
      } else {
        logger.Info("定时简报已生成", {F("fallback", out.briefing->fallback)});
      }
    }
  }));
  return ticker;
}

}  // namespace tovarin::app
