/*
 * Reads check a mutex-guarded overlay of run-time changes first and fall back to the process
 * environment, which nothing here writes. Setting or unsetting a variable records an entry in the
 * overlay under an exclusive lock, while readers share the lock. ScopedEnv builds on the same
 * functions to save and later restore variables.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/no_destructor.hpp"

extern char** environ;

namespace tovarin {

namespace {

struct Overlay {
  std::shared_mutex mu;
  // nullopt: unset at run time (hides the process value).
  std::map<std::string, std::optional<std::string>, std::less<>> vars;
};

Overlay& GetOverlay() {
  // Never destroyed: threads may read the environment during static destruction.
  static NoDestructor<Overlay> o;
  return *o;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  Overlay& o = GetOverlay();
  {
    std::shared_lock lk(o.mu);
    if (auto it = o.vars.find(name); it != o.vars.end()) return it->second;
  }
  // The process environment itself is never written after start, so reading it is safe.
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

void Setenv(std::string_view name, std::string_view value) {
  Overlay& o = GetOverlay();
  std::unique_lock lk(o.mu);
  o.vars.insert_or_assign(std::string(name), std::optional<std::string>(std::string(value)));
}

void Unsetenv(std::string_view name) {
  Overlay& o = GetOverlay();
  std::unique_lock lk(o.mu);
  // Stores an empty entry instead of erasing the key, since erasing would let the process value
  // show again.
  o.vars.insert_or_assign(std::string(name), std::optional<std::string>());
}

std::map<std::string, std::string> Environ() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Skips entries without a name. Only the first '=' splits, so "A=b=c" gives A the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  Overlay& o = GetOverlay();
  std::shared_lock lk(o.mu);
  for (const auto& [k, v] : o.vars) {
    if (v) {
      out.insert_or_assign(k, *v);
    } else {
      out.erase(k);
    }
  }
  return out;
}

void ScopedEnv::Set(std::string_view name, std::optional<std::string> value) {
  std::string key(name);
  // Only the first Set of a name saves its prior value; saving again would record a value this
  // object wrote itself.
  if (!saved_.contains(key)) saved_.emplace(key, LookupEnv(key));
  if (value) {
    Setenv(key, *value);
  } else {
    Unsetenv(key);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      Setenv(k, *v);
    } else {
      Unsetenv(k);
    }
  }
}

}  // namespace tovarin
