// The hook through which a recovered request failure reaches the crash
// reporter. The application root installs the reporter at start-up; until
// then reporting does nothing.
#pragma once

#include <functional>
#include <string>

namespace tovarin::crashreport {

using Reporter =
    std::function<void(const std::string& request_id, const std::string& failure, const std::string& stack)>;

// Installs the reporter (the application root's crash reporter); an empty
// function removes it.
void SetReporter(Reporter reporter);

// Hands a recovered failure to the reporter. Never fails towards its caller:
// without a reporter it returns at once, and whatever the reporter throws is
// swallowed. Callers run it on a background task and do not wait.
void ReportPanic(const std::string& request_id, const std::string& failure, const std::string& stack);

}  // namespace tovarin::crashreport
