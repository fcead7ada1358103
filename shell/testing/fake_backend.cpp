// A stand-in for the backend program in the shell's tests. Started by
// spawn_backend, whose arguments are fixed, so it is steered through its
// environment:
//   FAKE_BACKEND_RECORD=<file>  writes its arguments (one per line after
//                               "args:"), working folder and TOVARIN_HOME
//   FAKE_BACKEND_LINES=<n>      writes "out <i>" / "err <i>" lines, odd ones
//                               to standard output, even ones to standard error
//   FAKE_BACKEND_IGNORE_TERM=1  ignores SIGTERM (also in its descendants)
//   FAKE_BACKEND_TREE=<file>    starts a child, which starts a grandchild in
//                               a session of its own; writes "<child> <grandchild>"
//   FAKE_BACKEND_READY=<fifo>   writes "ready" into the fifo once set up
//   FAKE_BACKEND_HEALTH=<code>  answers every HTTP request on 127.0.0.1 at
//                               the port of "--port" with that status
//   FAKE_BACKEND_PAGE=<html>    with FAKE_BACKEND_HEALTH, the body of every
//                               answer (as text/html)
//   FAKE_BACKEND_EXIT=<code>    ends with that code; without it, runs until killed
// "--kill-orphans <name>" instead runs kill_orphans(name) and prints its outcome.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/kill.hpp"

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Answers every request with status and an empty body, forever.
[[noreturn]] void ServeStatus(int port, int status, const std::string& page) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::_Exit(92);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    std::string req;
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
      req.append(buf, static_cast<size_t>(n));
    }
    WriteAll(c, "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: text/html; charset=utf-8\r\n" +
                    "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    ::close(c);
  }
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--kill-orphans") == 0) {
    auto st = tovarin::shell::kill_orphans(argv[2]);
    std::printf("%s\n", st ? "ok" : st.error().message().c_str());
    return st ? 0 : 1;
  }
  if (Env("FAKE_BACKEND_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);

  if (const char* record = Env("FAKE_BACKEND_RECORD")) {
    std::ofstream out(record);
    out << "args:";
    for (int i = 1; i < argc; ++i) out << "\n" << argv[i];
    char cwd[4096];
    out << "\ncwd:" << (::getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    const char* home = std::getenv("TOVARIN_HOME");
    out << "\nhome:" << (home ? home : "(unset)") << "\n";
  }

  if (const char* lines = Env("FAKE_BACKEND_LINES")) {
    const int n = std::atoi(lines);
    for (int i = 1; i <= n; ++i) {
      if (i % 2 == 1) {
        WriteAll(STDOUT_FILENO, "out " + std::to_string(i) + "\n");
      } else {
        WriteAll(STDERR_FILENO, "err " + std::to_string(i) + "\n");
      }
    }
  }

  if (const char* tree = Env("FAKE_BACKEND_TREE")) {
    int fds[2];
    if (::pipe(fds) != 0) return 90;
    const pid_t child = ::fork();
    if (child < 0) return 91;
    if (child == 0) {
      ::close(fds[0]);
      if (::fork() == 0) {
        // Tells its pid only once it has its own session.
        ::setsid();
        WriteAll(fds[1], std::to_string(::getpid()));
        ::close(fds[1]);
        WaitForever();
      }
      ::close(fds[1]);
      WaitForever();
    }
    ::close(fds[1]);
    std::string grandchild;
    char buf[32];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) grandchild.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::ofstream(tree) << child << " " << grandchild << "\n";
  }

  if (const char* ready = Env("FAKE_BACKEND_READY")) {
    const int fd = ::open(ready, O_WRONLY);
    if (fd >= 0) {
      WriteAll(fd, "ready\n");
      ::close(fd);
    }
  }

  if (const char* code = Env("FAKE_BACKEND_EXIT")) return std::atoi(code);
  if (const char* health = Env("FAKE_BACKEND_HEALTH")) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    }
    const char* page = Env("FAKE_BACKEND_PAGE");
    ServeStatus(port, std::atoi(health), page != nullptr ? page : "");
  }
  WaitForever();
}
