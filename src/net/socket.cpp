/*
 * Moves bytes over a connected TCP descriptor that is switched to non-blocking, so a read or write
 * tries the system call first and polls only when the kernel cannot go on at once. Waits are
 * bounded by a steady-clock deadline, turned into a poll timeout afresh on each round of the loop.
 * Failures carry the two addresses captured at construction, and a passed deadline wraps one
 * shared sentinel so that callers can tell it from other errors. An atomic flag lets one thread
 * end the waits of another.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/syserror.hpp"

namespace tovarin::net::detail {

const Error& ErrIOTimeout() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}

std::string ErrnoText(int err) {
  switch (err) {
    case EPIPE: return "broken pipe";
    case ECONNRESET: return "connection reset by peer";
    case ECONNREFUSED: return "connection refused";
    case ECONNABORTED: return "software caused connection abort";
    case ETIMEDOUT: return "connection timed out";
    case EHOSTUNREACH: return "no route to host";
    case ENETUNREACH: return "network is unreachable";
    case ENOTCONN: return "transport endpoint is not connected";
    case EBADF: return "use of closed network connection";
    default: return SysErrorText(err);
  }
}

namespace {

// An address of another family leaves the text empty and the port 0, which gives ":0". The out
// pointers may be null when only the joined text is wanted.
std::string AddrText(const sockaddr_storage& ss, std::string* ip_out, int* port_out) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  if (ip_out) *ip_out = buf;
  if (port_out) *port_out = port;
  return JoinHostPort(buf, port);
}

// Milliseconds to wait for poll: -1 forever, 0 when already past.
int PollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // The cast drops the fraction, so one is added: 0.4 ms left gives 1, not 0, which callers take
  // for an expired deadline.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  // Capped so that the value fits an int. Callers loop, so a longer wait goes on with a newly
  // computed timeout.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Socket::Socket(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Both addresses are read now because getpeername fails once the connection is gone, which is
  // when error texts need them. If a lookup fails, its text stays empty.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = AddrText(ss, nullptr, nullptr);
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = AddrText(ss, &remote_ip_, &remote_port_);
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Error Socket::IOError(std::string_view op, int err) const {
  return Errorf("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(err));
}

Result<size_t> Socket::ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(IOError("read", err));
    // Looked at only after recv found nothing, so bytes already queued are still handed out; after
    // Shutdown an empty socket reads as end of stream instead of waiting.
    if (shut_.load()) return size_t{0};
    pollfd p{fd_, POLLIN, 0};
    int timeout = PollTimeout(deadline);
    // A poll that runs out is no failure by itself: the loop tries recv once more and gets here
    // only if there is still nothing. Data that is present therefore wins over an expired
    // deadline.
    if (timeout == 0) return Fail(Error::Wrap(ErrIOTimeout(), fmt::format("read tcp {}->{}", local_, remote_)));
    int pr = ::poll(&p, 1, timeout);
    if (pr < 0 && errno != EINTR) return Fail(IOError("read", errno));
  }
}

Status Socket::WriteAll(const iovec* iov_in, int count, std::optional<SteadyTime> deadline,
                        std::chrono::milliseconds inactivity) {
  iovec local_iov[8];
  std::vector<iovec> heap;
  iovec* iov = local_iov;
  // The loop below edits the array as bytes go out, so it works on a copy: up to eight entries on
  // the stack, more in the vector.
  if (count > 8) {
    heap.assign(iov_in, iov_in + count);
    iov = heap.data();
  } else {
    for (int i = 0; i < count; ++i) local_iov[i] = iov_in[i];
  }
  int idx = 0;
  while (idx < count && iov[idx].iov_len == 0) ++idx;
  while (idx < count) {
    msghdr msg{};
    msg.msg_iov = iov + idx;
    msg.msg_iovlen = static_cast<size_t>(count - idx);
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w >= 0) {
      // Progress replaces the deadline passed in, even nullopt or a later one. Until the first
      // bytes go out the original deadline holds.
      if (w > 0 && inactivity.count() > 0) deadline = std::chrono::steady_clock::now() + inactivity;
      size_t left = static_cast<size_t>(w);
      // Steps over the buffers that went out whole. With buffers of 10, 20 and 5 bytes and w = 15,
      // the first is passed, left becomes 5, and the second then starts 5 bytes in with 15 to go.
      while (idx < count && left >= iov[idx].iov_len) {
        left -= iov[idx].iov_len;
        ++idx;
      }
      if (idx < count && left > 0) {
        iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
        iov[idx].iov_len -= left;
      }
      while (idx < count && iov[idx].iov_len == 0) ++idx;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(IOError("write", err));
    pollfd p{fd_, POLLOUT, 0};
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Fail(Error::Wrap(ErrIOTimeout(), fmt::format("write tcp {}->{}", local_, remote_)));
    int pr = ::poll(&p, 1, timeout);
    if (pr < 0 && errno != EINTR) return Fail(IOError("write", errno));
  }
  return Ok();
}

Status Socket::WriteAll(std::string_view data, std::optional<SteadyTime> deadline,
                        std::chrono::milliseconds inactivity) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return WriteAll(&v, 1, deadline, inactivity);
}

Error Socket::PeerGoneError() const {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it in the kernel, so a reset is reported once and a later call
  // falls back to EPIPE.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EPIPE;
  return IOError("write", err);
}

void Socket::Shutdown() {
  // Only the first caller reaches shutdown. The descriptor stays open until the destructor, so its
  // number cannot be reused while another thread still polls on it.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::SetLingerZero() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace tovarin::net::detail
