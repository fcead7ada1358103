/*
 * Matches the level text exactly and case-sensitively, so "WARN" or an unknown level is logged at
 * info.
 */
#include "storage/notifier_adapter.hpp"


namespace tovarin::storage {

Status NotifierAdapter::Send(const Context&, const std::string& level, const std::string& message) {
  if (level == "warn") {
    log_.Warn(message);
  } else if (level == "error") {
    log_.Error(message);
  } else {
    log_.Info(message);
  }
  return Ok();
}

}  // namespace tovarin::storage
