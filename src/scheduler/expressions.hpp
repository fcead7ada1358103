// The rules for the schedule expressions of scheduled tasks, the model calls
// that turn a description into an expression and give a task its title, and
// the fingerprint fields by which log lines name those texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"

namespace tovarin::scheduler {

// Every failure of parseNLToCron wraps this sentinel.
const Error& ErrNLParseFailed();

// A six-field expression (leading seconds) gives its last five fields joined
// by single blanks; anything else is given unchanged.
std::string normalizeCronExpr(std::string_view expr);
// Field count 5 or 6; rejects expressions that would fire every minute. The
// syntax of the fields is left to the cron parser.
Status validateCronExpr(std::string_view expr);
// "*", "?" or anything that begins with "*/".
bool isWildcard(std::string_view field);

// The attribution of the scheduler's model calls: bill source, and a
// generated "sched-<unix nanoseconds>" request and conversation id where the
// caller's context has none. The callers add the route.
Context schedLLMContext(const Context& ctx, const std::string& source);

// The expression for a natural-language description, by the model; `router`
// must not be null.
Result<std::string> parseNLToCron(const Context& ctx, llm::ModelRouter* router, std::string_view description);
// A short Chinese title by the model; never fails (the fallback without a
// router or on any failure).
std::string generateTitle(const Context& ctx, llm::ModelRouter* router, std::string_view description,
                          std::string_view expression);
// The description cut to 20 characters and "…", or "未命名任务" when empty.
std::string truncateTitleFallback(std::string_view description);

// Byte length and the first 8 hex digits of the SHA-256 of the text.
std::pair<int64_t, std::string> scheduleTextFingerprint(std::string_view text);
// The log fields "title_len" and "title_sha8".
std::pair<logging::Field, logging::Field> scheduleTitleFields(std::string_view title);
// The log fields "description_len" and "description_sha8".
std::pair<logging::Field, logging::Field> scheduleDescriptionFields(std::string_view description);

}  // namespace tovarin::scheduler
