/*
 * Runs a program with pipes on its standard input and output. Start finds the program, makes the
 * pipes and leaves fork and exec to detail::SpawnInGroup; Write and Read then move bytes through
 * the parent's ends. A further pipe stays inside the object: Interrupt puts a byte in it that
 * nobody takes out, so a poll watching it keeps reporting it and later Reads fail too. Kill has to
 * come before Wait unless the child ends by itself, since Wait blocks; the destructor keeps that
 * order and closes the descriptors last.
 */
#include "platform/piped_child.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "platform/spawn.hpp"

namespace tovarin::platform {

namespace {

Error SysFail(std::string_view what, int err) { return Errorf("{}: {}", what, SysErrorText(err)); }

// stat follows links, so a link to a program counts, while a folder with execute bits does not.
// One execute bit of the three is enough; whether this user may run the file shows only at exec.
bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A name with a slash is used as given; a bare name is looked up on PATH,
// never in a relative PATH entry.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    for (const auto& dir : Split(Getenv("PATH"), ":")) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string path = dir + "/" + name;
      if (Executable(path)) return path;
    }
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", GoQuote(name)));
}

// The -1 makes a second close do nothing and is what Read and Write test to report a closed
// stream.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}


}  // namespace

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

const Error& ErrFileClosed() {
  static const Error e = Error::Sentinel("file already closed");
  return e;
}

Result<std::unique_ptr<PipedChild>> PipedChild::Start(const PipedChildSpec& spec) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string exe, FindProgram(spec.program));
  std::unique_ptr<PipedChild> child(new PipedChild());
  int in[2], out[2], wake[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(SysFail("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Fail(SysFail("pipe", err));
  }
  child->stdin_fd_ = in[1];
  child->stdout_fd_ = out[0];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    // Only the child's ends are closed by hand: in[1] and out[0] already belong to child, whose
    // destructor closes them on return. pid_ is still -1 there, so its Kill and Wait do nothing.
    for (int fd : {in[0], out[1]}) ::close(fd);
    return Fail(SysFail("pipe", err));
  }
  child->wake_r_ = wake[0];
  child->wake_w_ = wake[1];
  // Writes wait in poll, so a child that stops reading cannot hold a writer.
  ::fcntl(child->stdin_fd_, F_SETFL, ::fcntl(child->stdin_fd_, F_GETFL) | O_NONBLOCK);

  // argv[0] is the name as the caller gave it, while exe is the path found: "sh" stays "sh" even
  // when /usr/bin/sh is run.
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  // The child's ends are closed here after success and failure alike. If the parent kept out[1],
  // it would itself count as a writer and Read would never see the end of the output.
  auto pid = detail::SpawnInGroup(exe, argv, spec.env, spec.dir, {.in = in[0], .out = out[1], .err = -1});
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) return Fail(pid.error());
  child->pid_ = *pid;
  return child;
}

PipedChild::~PipedChild() {
  if (!reaped_) {
    Kill();
    Wait();
  }
  ClosePipes();
  CloseFd(wake_r_);
  CloseFd(wake_w_);
}

namespace {

// Writes to a pipe whose reader is gone fail with EPIPE instead of killing
// the process: SIGPIPE is blocked on this thread for the write, and one it
// raised is taken off the thread again.
ssize_t WriteNoSignal(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  // A SIGPIPE pending before the write was not raised by it and must stay pending, so it is not
  // taken off below.
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t rc = ::write(fd, data, n);
  const int err = errno;
  if (rc < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls above may change errno, and Write decides by it whether to retry, wait or
  // fail.
  errno = err;
  return rc;
}

}  // namespace

Status PipedChild::Write(const Context& ctx, std::string_view data) {
  if (stdin_fd_ < 0) return Fail(ErrFileClosed());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = WriteNoSignal(stdin_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      // A pipe may take only part of the data: if 4096 of 10000 bytes go in, the next round starts
      // at offset 4096. The context is looked at only when the pipe is full.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (ctx.Done()) return Fail(ctx.Err());
      pollfd p[2] = {{stdin_fd_, POLLOUT, 0}, {wake_r_, POLLIN, 0}};
      ::poll(p, 2, 100);  // short slices: the context is checked between them
      if (p[1].revents != 0) return Fail(ErrFileClosed());
      continue;
    }
    return Fail(SysFail(fmt::format("write |1"), errno));
  }
  return Ok();
}

Result<size_t> PipedChild::Read(char* buf, size_t n) {
  if (stdout_fd_ < 0) return Fail(ErrFileClosed());
  for (;;) {
    pollfd p[2] = {{stdout_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(SysFail("read |0", errno));
    // The wake pipe is checked before the output, so an interrupt wins even when unread output is
    // waiting.
    if (p[1].revents != 0) return Fail(ErrFileClosed());
    ssize_t got = ::read(stdout_fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SysFail("read |0", errno));
    return static_cast<size_t>(got);
  }
}

void PipedChild::Interrupt() {
  if (wake_w_ < 0) return;
  const char b = 1;
  // The result can be ignored: the pipe does not block, and if it is full it already holds a byte
  // that wakes the reader.
  [[maybe_unused]] ssize_t n = ::write(wake_w_, &b, 1);
}

void PipedChild::Kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
}

int PipedChild::Wait() {
  if (reaped_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  exit_code_ = (rc >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

void PipedChild::ClosePipes() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
}

}  // namespace tovarin::platform
