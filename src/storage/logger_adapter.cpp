/*
 * Turns the supervisor's flat key/value list into log fields and passes each message on to the
 * process logger. The three adapter methods differ in the level alone; their fields all come from
 * kvToFields.
 */
#include "storage/logger_adapter.hpp"

#include <variant>

#include "foundation/logging/json_field.hpp"

namespace tovarin::storage {

namespace {

// Merges several lambdas into one callable, so that overload resolution picks the branch for the
// type a value holds. std::visit needs the same return type from each branch.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::vector<logging::Field> kvToFields(std::span<const supervisor::Value> kv) {
  std::vector<logging::Field> out;
  out.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    // Skipping a pair still steps over its value, so later pairs stay aligned: {"a", 1, 7, 2, "b"}
    // gives a=1 alone, as 7 is no text and "b" has no value.
    const auto* key = std::get_if<std::string>(&kv[i].get());
    if (key == nullptr) continue;
    out.push_back(std::visit(Overloaded{
                                 [&](const std::string& s) { return logging::F(*key, s); },
                                 [&](int64_t n) { return logging::F(*key, n); },
                                 [&](double d) { return logging::F(*key, d); },
                                 [&](bool b) { return logging::F(*key, b); },
                                 [&](const Error& e) { return logging::Err(e); },
                                 [&](const Json& j) { return logging::F(*key, j); },
                                 [&](std::monostate) { return logging::F(*key, Json(nullptr)); },
                             },
                             kv[i + 1].get())
                      .Owned());
  }
  return out;
}

void LoggerAdapter::Error(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kError, msg, kvToFields(kv));
}
void LoggerAdapter::Info(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kInfo, msg, kvToFields(kv));
}
void LoggerAdapter::Warn(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kWarn, msg, kvToFields(kv));
}

}  // namespace tovarin::storage
