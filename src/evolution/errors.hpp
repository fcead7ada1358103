// Errors that keep coming back: the records the detector keeps for the life
// of the process, their category (logic or infrastructure) and whether a
// record counts as recurring.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::evolution {

// One observed error. Serialised with its field names as keys.
struct ErrorRecord {
  static constexpr std::string_view kRecordName = "ErrorRecord";
  std::string id;
  Time timestamp;  // set on insertion when zero
  std::string error_type;
  std::string message;
  std::string stack;
  std::string source;
  int64_t count = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "ID", r.id);
    v("Timestamp", "Timestamp", r.timestamp);
    v("ErrorType", "ErrorType", r.error_type);
    v("Message", "Message", r.message);
    v("Stack", "Stack", r.stack);
    v("Source", "Source", r.source);
    v("Count", "Count", r.count);
  }
};

// Records are shared, never copied: the detector's list, scan results and
// fix plans all point at the same record.
using ErrorRecordPtr = std::shared_ptr<ErrorRecord>;

// Absent records encode as null.
Json ToJsonValue(const ErrorRecordPtr& record);
Status FromJsonValue(const Json& j, ErrorRecordPtr& record);

// "logic" or "infrastructure".
using ErrorCategory = std::string;
inline constexpr std::string_view kErrorCategoryLogic = "logic";
inline constexpr std::string_view kErrorCategoryInfrastructure = "infrastructure";

const std::set<std::string, std::less<>>& logicErrorTypes();
const std::set<std::string, std::less<>>& infrastructureErrorTypes();

// Methods in slot order.
class ErrorDetector {
 public:
  virtual ~ErrorDetector() = default;
  virtual ErrorCategory Classify(const ErrorRecord* record) = 0;
  virtual bool IsRecurring(const Context& ctx, const ErrorRecord* record) = 0;
  // The records stamped strictly after now minus window, in insertion order.
  virtual Result<std::vector<ErrorRecordPtr>> ScanErrors(const Context& ctx, Duration window) = 0;
};

// Keeps every record for the life of the process (only manual heal requests
// add records, so the list stays small).
class DefaultErrorDetector final : public ErrorDetector {
 public:
  explicit DefaultErrorDetector(std::shared_ptr<Clock> clock = SystemClock()) : clock_(std::move(clock)) {}

  // No record, or an empty or unknown type: "logic".
  ErrorCategory Classify(const ErrorRecord* record) override;
  // Count above 2.
  bool IsRecurring(const Context& ctx, const ErrorRecord* record) override;
  Result<std::vector<ErrorRecordPtr>> ScanErrors(const Context& ctx, Duration window) override;

  // Appends the record (stamping a zero timestamp with the current time);
  // no record is ignored.
  void AddRecord(ErrorRecordPtr record);

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<ErrorRecordPtr> records_;
};

std::shared_ptr<DefaultErrorDetector> NewErrorDetector(std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::evolution
