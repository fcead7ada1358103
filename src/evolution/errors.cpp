/*
 * Sorts error records into logic or infrastructure by looking up their type in two fixed sets, and
 * keeps a list of records that can be scanned by age. AddRecord and ScanErrors meet in records_,
 * which mu_ guards; Classify and IsRecurring look only at the record they are given and take no
 * lock. The JSON pair encodes an empty pointer as null and rebuilds a record from its object form.
 */
#include "evolution/errors.hpp"

#include "common/record.hpp"

namespace tovarin::evolution {

Json ToJsonValue(const ErrorRecordPtr& record) {
  if (!record) return Json();
  return ToJson(*record);
}

// record is assigned only after decoding has succeeded, so a failure leaves the caller's pointer
// untouched.
Status FromJsonValue(const Json& j, ErrorRecordPtr& record) {
  auto decoded = FromJson<ErrorRecord>(j);
  if (!decoded) return Fail(decoded.error());
  record = std::make_shared<ErrorRecord>(std::move(*decoded));
  return Ok();
}

const std::set<std::string, std::less<>>& logicErrorTypes() {
  static const std::set<std::string, std::less<>> types = {
      "NullPointer", "IndexError", "KeyError", "AttributeError", "ImportError", "TypeError",
      "ZeroDivisionError", "ValueError", "Panic", "Deadlock", "MemoryLeak"};
  return types;
}

const std::set<std::string, std::less<>>& infrastructureErrorTypes() {
  static const std::set<std::string, std::less<>> types = {
      "TimeoutError", "ConnectionError", "ConnectionReset", "RateLimitError", "HTTPError429",
      "OSError", "IOError", "DNSError", "TLSHandshakeError"};
  return types;
}

ErrorCategory DefaultErrorDetector::Classify(const ErrorRecord* record) {
  if (record == nullptr || record->error_type.empty()) return std::string(kErrorCategoryLogic);
  if (logicErrorTypes().contains(record->error_type)) return std::string(kErrorCategoryLogic);
  if (infrastructureErrorTypes().contains(record->error_type)) return std::string(kErrorCategoryInfrastructure);
  return std::string(kErrorCategoryLogic);
}

bool DefaultErrorDetector::IsRecurring(const Context&, const ErrorRecord* record) {
  return record != nullptr && record->count > 2;
}

Result<std::vector<ErrorRecordPtr>> DefaultErrorDetector::ScanErrors(const Context&, Duration window) {
  const Time since = clock_->Now().Add(-window);
  std::vector<ErrorRecordPtr> out;
  std::lock_guard lk(mu_);
  for (const auto& r : records_) {
    if (r->timestamp.After(since)) out.push_back(r);
  }
  return out;
}

void DefaultErrorDetector::AddRecord(ErrorRecordPtr record) {
  if (!record) return;
  std::lock_guard lk(mu_);
  // The stamp lands in the caller's own object, since the pointer is shared. It is written under
  // the lock and before the push, so a scan sees the record already stamped.
  if (record->timestamp.IsZero()) record->timestamp = clock_->Now();
  records_.push_back(std::move(record));
}

std::shared_ptr<DefaultErrorDetector> NewErrorDetector(std::shared_ptr<Clock> clock) {
  return std::make_shared<DefaultErrorDetector>(std::move(clock));
}

}  // namespace tovarin::evolution
