/*
 * Lets one shell per runtime folder run, and passes the arguments and working folder of a later
 * start to it. acquire() decides by a file lock: the holder gets an object that listens on a Unix
 * socket, while a later start sends one JSON object over that socket and gets a null pointer. The
 * holder collects such messages with read_handoff(), one connection per call. The lock must be
 * held before the socket path is touched and released after it is removed, so that two starts
 * never fight over the socket.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/env.hpp"
#include "common/json.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "tovarin-desktop.lock";
constexpr std::string_view kSocketName = "tovarin-desktop.sock";
// A first start may hold the lock a moment before its socket listens.
constexpr int kConnectAttempts = 50;
// 50 attempts with 40 ms after each failed one give the first start about 2 s to begin listening.
constexpr auto kConnectPause = std::chrono::milliseconds(40);

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<sockaddr_un> Address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must fit with its closing zero byte, so one exactly as long as sun_path is refused
  // too.
  if (p.size() >= sizeof(addr.sun_path)) return Fail("single instance: socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

Status SendHandoff(const fs::path& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
  TOVARIN_ASSIGN_OR_RETURN(auto addr, Address(socket_path));
  // Arguments and paths may hold bytes that are not UTF-8. With the default setting dump() would
  // throw on them; here they are replaced.
  const std::string body = Json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  int last = 0;
  for (int i = 0; i < kConnectAttempts; ++i) {
    // A new socket for each attempt, since the state of one whose connect failed is not specified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("single instance: socket: " + SysText(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      size_t off = 0;
      while (off < body.size()) {
        // Without MSG_NOSIGNAL a peer that closes early would end this process by SIGPIPE. A send
        // may take only part of the text, so off keeps the place.
        const ssize_t w = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(fd);
      // The message has no length in front; closing the socket marks its end. Success means the
      // bytes were handed over, not that they were understood.
      if (off == body.size()) return Ok();
      return Fail("single instance: the running shell did not take the handoff");
    }
    // Saved before close(), which may change errno.
    last = errno;
    ::close(fd);
    std::this_thread::sleep_for(kConnectPause);
  }
  return Fail("single instance: cannot reach the running shell: " + SysText(last));
}

}  // namespace

fs::path SingleInstance::default_runtime_dir() {
  const std::string xdg = Getenv("XDG_RUNTIME_DIR");
  // A relative path would depend on the working folder, and two starts could then miss each other.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  return fs::path("/tmp") / ("tovarin-desktop-" + std::to_string(::getuid()));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& runtime_dir,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  // The folder is the user's own: another user must not be able to put a
  // socket or lock of theirs in its place.
  if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("single instance: " + runtime_dir.string() + ": " + SysText(errno));
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link fails the folder test even if it points to a
  // folder of this user.
  if (::lstat(runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Fail("single instance: " + runtime_dir.string() + " is not a folder of this user");
  }
  const fs::path lock_path = runtime_dir / kLockName;
  const fs::path socket_path = runtime_dir / kSocketName;
  // The lock belongs to the open file, not to the process. Without O_CLOEXEC a program started by
  // the shell would inherit it and hold the lock after the shell has ended.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Fail("single instance: " + lock_path.string() + ": " + SysText(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return Fail("single instance: lock: " + SysText(err));
    TOVARIN_TRY(SendHandoff(socket_path, args, cwd));
    // Null with a success status means the handoff was sent and this start should not go on as the
    // shell.
    return std::unique_ptr<SingleInstance>();
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // From here on the object owns the lock, so the failing returns below release it through the
  // destructor.
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  // A socket left by a shell that died: the lock says nobody listens on it.
  ::unlink(socket_path.c_str());
  TOVARIN_ASSIGN_OR_RETURN(auto addr, Address(socket_path));
  // Not blocking, so read_handoff() returns at once when nobody is waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail("single instance: socket: " + SysText(errno));
  self->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    return Fail("single instance: listen on " + socket_path.string() + ": " + SysText(errno));
  }
  return self;
}

std::optional<InstanceHandoff> SingleInstance::read_handoff() {
  const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  std::string body;
  char buf[4096];
  for (;;) {
    pollfd p{conn, POLLIN, 0};
    // A sender that goes silent is given up after 2 s; what came so far is still parsed.
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
    // Reading stops once the text exceeds 1 MiB (1048576 bytes), so a sender cannot make it grow
    // without end.
    if (body.size() > (1u << 20)) break;
  }
  ::close(conn);
  // Parses without exceptions: broken or cut-off text gives a discarded value, and the caller gets
  // nothing.
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  InstanceHandoff out;
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) out.args.push_back(a.get<std::string>());
    }
  }
  out.cwd = j.value("cwd", std::string());
  return out;
}

SingleInstance::~SingleInstance() {
  // The socket path is removed while the lock is still held. The other way round, a new start
  // could take the lock and bind its own socket, which would then be deleted here.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tovarin::shell
