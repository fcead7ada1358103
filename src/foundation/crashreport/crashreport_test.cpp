/*
 * Checks that reporting a failure is harmless to the caller both without a reporter and with one
 * that throws.
 */
#include "foundation/crashreport/crashreport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tovarin::crashreport {
namespace {

TEST(CrashReportTest, ReportPanicNeverFailsItsCaller) {
  ReportPanic("r0", "boom", "");  // no reporter: nothing
  std::vector<std::string> got;
  SetReporter([&](const std::string& rid, const std::string& failure, const std::string& stack) {
    // Stored before the throw, so the test can tell a reporter that ran and failed from one never
    // called.
    got = {rid, failure, stack};
    throw std::runtime_error("reporter broke");
  });
  EXPECT_NO_THROW(ReportPanic("r1", "boom", "frame"));
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "boom", "frame"}));
  // The reporter holds a reference to the local got, so it must go before the test returns.
  SetReporter(nullptr);
}

}  // namespace
}  // namespace tovarin::crashreport
