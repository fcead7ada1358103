// A connected TCP socket with deadlines on every read and write. The fd is
// non-blocking; waits go through poll so a deadline always holds, and
// another thread can wake a blocked reader or writer with Shutdown().
// Internal to src/net.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::net::detail {

// "i/o timeout" errors of socket reads and writes.
const Error& ErrIOTimeout();

// The lower-case text callers classify for an errno of a socket call
// ("connection reset by peer").
std::string ErrnoText(int err);

class Socket {
 public:
  // Takes ownership of a connected fd (made non-blocking here).
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Up to n bytes; 0 at the peer's end of stream. A deadline of nullopt
  // waits forever.
  Result<size_t> ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline);
  // All of the buffers. With inactivity > 0 the deadline moves to now +
  // inactivity whenever bytes went out (a pause bound, not a total bound).
  Status WriteAll(const iovec* iov, int count, std::optional<SteadyTime> deadline,
                  std::chrono::milliseconds inactivity = std::chrono::milliseconds(0));
  Status WriteAll(std::string_view data, std::optional<SteadyTime> deadline,
                  std::chrono::milliseconds inactivity = std::chrono::milliseconds(0));

  // The error a write would give once the peer is gone: a reset the socket
  // already got, else "broken pipe".
  Error PeerGoneError() const;

  // Wakes blocked readers and writers; later I/O fails. Idempotent.
  void Shutdown();
  // Sends a reset instead of a clean end when closed.
  void SetLingerZero();
  bool IsShutdown() const { return shut_.load(); }

  const std::string& local_addr() const { return local_; }
  const std::string& remote_addr() const { return remote_; }
  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }

 private:
  Error IOError(std::string_view op, int err) const;
  int fd_;
  std::atomic<bool> shut_{false};
  std::string local_, remote_, remote_ip_;
  int remote_port_ = 0;
};

// "ip:port" ("[ip]:port" for IPv6).
std::string JoinHostPort(std::string_view host, int port);

}  // namespace tovarin::net::detail
