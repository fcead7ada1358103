// A long-lived child process (a headless browser, for one) that runs beside
// the backend until it is stopped: its own process group, killed with its
// whole tree at Stop, and killed by the kernel when the backend dies.
//
// The kernel sends the parent-death signal when the *thread* that forked the
// child ends, not only the process. Children are therefore forked by one
// launcher thread that lives as long as the process (a task of the process
// group, ended only by the ordered stop), never by the short-lived thread
// that asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovarin::platform {

struct LongLivedSpec {
  std::string program;  // a bare name is searched on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment
  std::string dir;               // "" : the backend's working folder
};

class LongLivedChild {
 public:
  // Starts the program from the launcher thread. Standard input, output and
  // error are /dev/null. Fails when the program cannot be found or executed
  // ("exec: \"x\": executable file not found in $PATH", "fork/exec /x: ...").
  static Result<std::unique_ptr<LongLivedChild>> Start(const LongLivedSpec& spec);
  // Stops the tree when Stop was not called.
  ~LongLivedChild();
  LongLivedChild(const LongLivedChild&) = delete;
  LongLivedChild& operator=(const LongLivedChild&) = delete;

  int64_t Pid() const { return pid_; }
  // Whether the child has ended (it is reaped then). Safe from any thread.
  bool Exited();
  // Kills the process group and every descendant, then reaps the child.
  // Safe from any thread and repeatable; returns once the tree is gone.
  void Stop();

 private:
  explicit LongLivedChild(int64_t pid) : pid_(pid) {}
  std::mutex mu_;
  int64_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tovarin::platform
