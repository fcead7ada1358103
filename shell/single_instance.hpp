// One desktop shell per user. The first start holds a lock and listens on a
// socket in the user's runtime folder; a second start hands its arguments
// and working folder over that socket and ends (exit code 0) before its
// window application is built.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovarin::shell {

struct InstanceHandoff {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // $XDG_RUNTIME_DIR when set and absolute, else a private folder under /tmp.
  static std::filesystem::path default_runtime_dir();

  // The first start gets the instance; a second start gets nullptr after
  // handing its arguments and working folder to the first.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                         const std::vector<std::string>& args, const std::string& cwd);

  // The listening socket (non-blocking), for the event loop to watch.
  int fd() const { return listen_fd_; }
  // One handoff waiting on the socket, if any (never blocks for long: a
  // second start writes its few bytes and closes).
  std::optional<InstanceHandoff> read_handoff();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace tovarin::shell
