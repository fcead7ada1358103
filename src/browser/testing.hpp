// Helpers of the browser tests (included by tests only).
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::browser::testing {

// Debian's chromium; the tests that need a real browser skip without it.
inline constexpr const char* kChromium = "/usr/bin/chromium";
inline bool ChromiumInstalled() { return std::filesystem::exists(kChromium); }

// "ok" or the error's text, for comparing outcomes in one line.
inline std::string Text(const Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

inline fixtures::Reply HtmlReply(int status, std::string body) {
  return fixtures::TextReply(status, std::move(body), "text/html; charset=utf-8");
}

}  // namespace tovarin::browser::testing
