// The desktop session: the one object through which the backend sees and
// operates the user's screen. It does no desktop work itself; every operation
// becomes calls of the computer-use driver's tools, and their results become
// captures, element lists, application lists or images.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "desktop/driver_process.hpp"
#include "desktop/types.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::desktop {

// "desktop session not started"
const Error& errSessionNotStarted();

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  virtual Result<CaptureResult> Capture(const Context& ctx, const std::string& mode,
                                        const std::vector<std::string>& apps = {}) = 0;
  virtual Result<CaptureResult> Click(const Context& ctx, int64_t element, int64_t x, int64_t y,
                                      bool captureAfter) = 0;
  virtual Result<CaptureResult> Drag(const Context& ctx, int64_t startElement, int64_t endElement,
                                     bool captureAfter) = 0;
  virtual Result<CaptureResult> FocusApp(const Context& ctx, const std::string& app, bool captureAfter) = 0;
  virtual bool IsAlive() = 0;
  virtual Result<CaptureResult> KeyPress(const Context& ctx, const std::vector<std::string>& keys,
                                         bool captureAfter) = 0;
  virtual Result<std::vector<AppInfo>> ListApps(const Context& ctx) = 0;
  virtual Result<CaptureResult> Move(const Context& ctx, int64_t element, int64_t x, int64_t y,
                                     bool captureAfter) = 0;
  virtual Result<std::string> Screenshot(const Context& ctx) = 0;
  virtual Result<CaptureResult> Scroll(const Context& ctx, int64_t x, int64_t y, bool captureAfter) = 0;
  virtual Result<CaptureResult> SetValue(const Context& ctx, int64_t element, const std::string& value,
                                         bool captureAfter) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual Result<CaptureResult> TypeText(const Context& ctx, const std::string& text, bool captureAfter) = 0;
  virtual Status Wait(const Context& ctx, int64_t ms) = 0;
};

// The session over the driver process. One lock guards its fields; driver
// exchanges run outside it (the driver serialises them itself).
class cuaSession : public DesktopSession {
 public:
  explicit cuaSession(logging::Logger logger, StartDriverFn startDriver = nullptr);

  Result<CaptureResult> Capture(const Context& ctx, const std::string& mode,
                                const std::vector<std::string>& apps = {}) override;
  Result<CaptureResult> Click(const Context& ctx, int64_t element, int64_t x, int64_t y, bool captureAfter) override;
  Result<CaptureResult> Drag(const Context& ctx, int64_t startElement, int64_t endElement, bool captureAfter) override;
  Result<CaptureResult> FocusApp(const Context& ctx, const std::string& app, bool captureAfter) override;
  bool IsAlive() override;
  Result<CaptureResult> KeyPress(const Context& ctx, const std::vector<std::string>& keys, bool captureAfter) override;
  Result<std::vector<AppInfo>> ListApps(const Context& ctx) override;
  Result<CaptureResult> Move(const Context& ctx, int64_t element, int64_t x, int64_t y, bool captureAfter) override;
  Result<std::string> Screenshot(const Context& ctx) override;
  Result<CaptureResult> Scroll(const Context& ctx, int64_t x, int64_t y, bool captureAfter) override;
  Result<CaptureResult> SetValue(const Context& ctx, int64_t element, const std::string& value,
                                 bool captureAfter) override;
  Status Start() override;
  Status Stop() override;
  Result<CaptureResult> TypeText(const Context& ctx, const std::string& text, bool captureAfter) override;
  Status Wait(const Context& ctx, int64_t ms) override;

  // For tests: the driver in use, and a driver to use without starting one.
  std::shared_ptr<cuaDriverProcess> driver();
  void installDriver(std::shared_ptr<cuaDriverProcess> driver);
  int64_t activePid();
  // Waits on this clock (Wait); the system clock by default.
  void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

  // The pid of the first application whose name equals app (any case) or
  // whose title contains it (any case); 0 when none or when listing fails.
  int64_t resolveAppPID(const std::string& app);

 private:
  // The driver when started, else errSessionNotStarted().
  Result<std::shared_ptr<cuaDriverProcess>> liveDriver();
  // Calls an acting tool; "pid" added when an app is targeted.
  Result<CaptureResult> act(const Context& ctx, const std::string& tool, Json args, bool with_pid = true);

  logging::Logger logger_;
  StartDriverFn startDriver_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<cuaDriverProcess> driver_;
  bool started_ = false;
  int64_t activePid_ = 0;
  std::vector<ElementInfo> lastElements_;
};

// The handler's session factory: a new session, not started.
std::shared_ptr<DesktopSession> NewDesktopSession(logging::Logger logger);

// ---- reading driver replies -------------------------------------------------

// An acting tool's reply as a capture; unreadable parts are skipped.
CaptureResult parseCaptureResult(const Json& raw);
// Fills cr from one text content (capture metadata or a bare element list).
void fillMetadata(CaptureResult& cr, const std::string& text);
// The first image of a tool result, decoded; empty when there is none.
Result<std::string> extractImage(const Json& raw);
// The application list in a reply; empty when none is found.
std::vector<AppInfo> parseAppList(const Json& raw);
std::optional<std::vector<AppInfo>> tryParseAppList(const std::string& text);

}  // namespace tovarin::desktop
