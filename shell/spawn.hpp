// Starting the backend program: which executable, arguments, working
// folder, environment and output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "shell/app.hpp"
#include "shell/child.hpp"

namespace tovarin::shell {

// The backend executable's file name.
inline constexpr std::string_view kBackendExeName = "tovarin-shell";
// Both output streams of the backend, in its working folder.
inline constexpr std::string_view kBackendLogName = "tovarin-lite.log";
// The backend's home folder inside the application data folder.
inline constexpr std::string_view kBackendHomeName = ".tovarin";

// Starts exe with exactly "all", "--port", <port>, in exe's folder, with the
// whole environment plus TOVARIN_HOME (always the application data folder's
// ".tovarin", created here), standard input from /dev/null, standard output
// and error into a fresh "tovarin-lite.log" (0600) in the working folder, in
// a session and process group of its own. On failure nothing is left running.
Result<BackendChild> spawn_backend(const AppHandle& app, uint16_t port, const std::filesystem::path& exe);

}  // namespace tovarin::shell
