// The steps every request passes, in this order: RequestID, Logger,
// Recovery, SecurityHeaders. Route groups add the rate limiter and the token
// check after them.
#pragma once

#include <string>
#include <string_view>

#include "net/request.hpp"

namespace tovarin::middleware {

// The cloud service's web domain, allowed as an image source.
inline constexpr std::string_view kCloudWebDomain = "tovarin.app";

// Takes a well-formed incoming "X-Request-ID" (at most 64 letters, digits
// and ".-_:") or makes a new UUID; stores it as the request value
// "request_id" and answers it in the "X-Request-ID" header.
void RequestID(net::Request& c);
// One access line per request (level and message by status) and the
// process statistics.
void Logger(net::Request& c);
// Turns a failure escaping the rest of the chain into 500 / 50001, logs it
// and hands it to the crash reporter on a task of its own.
void Recovery(net::Request& c);
// The four browser security headers, set before the handler runs.
void SecurityHeaders(net::Request& c);

// Whether an incoming request id is taken as it is.
bool validRequestID(std::string_view id);
// The query as logged: credential values replaced, keys sorted, form
// encoding; "***" when the query does not parse.
std::string maskQueryString(std::string_view raw);
std::string cspPolicy();

}  // namespace tovarin::middleware
