// A long-lived child process that the backend talks to over its standard
// streams: started from an argument list without a shell, in its own process
// group, its standard error discarded, killed with the backend.
//
// The kernel sends the death signal when the *thread* that started the child
// ends, not only the process: start it from the thread that lives as long as
// the child (the thread that reads its output, for instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::platform {

struct PipedChildSpec {
  std::string program;  // a bare name is searched on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment
  std::string dir;               // "" : the backend's working folder
};

// "EOF": the child's output ended.
const Error& ErrEOF();
// "file already closed": the stream was closed or its reader interrupted.
const Error& ErrFileClosed();

class PipedChild {
 public:
  // Creates the pipes and starts the program. The error texts name the step
  // ("exec: \"x\": executable file not found in $PATH", "fork/exec /x: ...").
  static Result<std::unique_ptr<PipedChild>> Start(const PipedChildSpec& spec);
  // Kills the group and reaps the child when that was not done yet.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes all of data to the child's standard input; waits while the pipe
  // is full, up to the end of ctx.
  Status Write(const Context& ctx, std::string_view data);
  // Up to n bytes of the child's standard output: 0 at its end; fails with
  // ErrFileClosed() once Interrupt was called.
  Result<size_t> Read(char* buf, size_t n);
  // Wakes a Read blocked now and fails every later one. Safe from any thread.
  void Interrupt();
  // SIGKILL to the child's process group. Safe from any thread, repeatable.
  void Kill();
  // Reaps the child (blocks until it ended); later calls return the same.
  // The exit code, or -1 when it was ended by a signal or could not be waited for.
  int Wait();
  // Closes both pipes; only once no Read or Write runs any more.
  void ClosePipes();
  int64_t Pid() const { return pid_; }

 private:
  PipedChild() = default;
  int64_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int wake_r_ = -1;
  int wake_w_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace tovarin::platform
