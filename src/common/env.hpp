// The process environment as the program sees it. setenv while other threads
// read the environment is undefined behaviour, so run-time changes go into
// this overlay and every read goes through it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin {

// The variable's value, or "" when unset.
std::string Getenv(std::string_view name);
// os.LookupEnv: distinguishes unset from empty.
std::optional<std::string> LookupEnv(std::string_view name);
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);
// The whole environment (process environment with the overlay applied).
std::map<std::string, std::string> Environ();

// Sets variables for a test and restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string_view name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  // nullopt unsets.
  void Set(std::string_view name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tovarin
