#include "foundation/crashreport/crashreport.hpp"

#include <mutex>

namespace tovarin::crashreport {

namespace {
std::mutex& ReporterMu() {
  static std::mutex mu;
  return mu;
}
Reporter& ReporterRef() {
  // A plain static: nothing reports from a static destructor, and the
  // program leaves through _exit without running them.
  static Reporter r;
  return r;
}
}  // namespace

void SetReporter(Reporter reporter) {
  std::lock_guard lk(ReporterMu());
  ReporterRef() = std::move(reporter);
}

void ReportPanic(const std::string& request_id, const std::string& failure, const std::string& stack) {
  Reporter r;
  {
    std::lock_guard lk(ReporterMu());
    r = ReporterRef();
  }
  if (!r) return;
  try {
    r(request_id, failure, stack);
  } catch (...) {
    // The report is best effort; its failures stay here.
  }
}

}  // namespace tovarin::crashreport
