/*
 * Appends whole lines to a log file and moves the file aside under a time-stamped name once the
 * next line would not fit. Write opens the file on first use through OpenLocked, which itself
 * rotates a full file found on disk. RotateLocked renames, starts a fresh file and calls
 * RemoveOldLocked, which finds backups by parsing the stamp back out of their names. Descriptor
 * and byte count are shared state under one mutex, and the methods ending in Locked expect it to
 * be held.
 */
#include "foundation/logging/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"

namespace tovarin::logging {

namespace fs = std::filesystem;

namespace {

// Serves as both length and template in ParseStamp: a digit here means any digit there, and other
// characters must match exactly.
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";

struct NameParts {
  std::string dir, stem, ext;
};

// The extension keeps its dot: "logs/app.log" gives "logs", "app" and ".log".
NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().string();
  n.ext = p.extension().string();
  n.stem = p.stem().string();
  return n;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and ms
  // -1, which becomes secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Reads a stamp written by Stamp; false when the text is not one.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point* out) {
  if (s.size() != kStampLayout.size()) return false;
  int v[7] = {};
  // Positions of the numeric groups in "2006-01-02T15-04-05.000".
  const int pos[7][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}};
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit_slot = kStampLayout[i] >= '0' && kStampLayout[i] <= '9';
    if (digit_slot != (s[i] >= '0' && s[i] <= '9')) return false;
    if (!digit_slot && s[i] != kStampLayout[i]) return false;
  }
  for (int g = 0; g < 7; ++g) {
    int n = 0;
    for (int k = 0; k < pos[g][1]; ++k) n = n * 10 + (s[pos[g][0] + k] - '0');
    v[g] = n;
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) return false;
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // timegm reads the fields as UTC, matching gmtime_r in Stamp; mktime would shift the result by
  // the local zone.
  std::time_t tt = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(v[6]);
  return true;
}

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

RotatingFile::RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// For example, "logs/app.log" becomes "logs/app-2006-01-02T15-04-05.000.log". RemoveOldLocked
// relies on this exact shape of stem, dash, stamp and extension.
std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  NameParts n = SplitName(path);
  std::string name = n.stem + "-" + Stamp(t) + n.ext;
  return n.dir.empty() ? name : (fs::path(n.dir) / name).string();
}

std::chrono::system_clock::time_point RotatingFile::Now() const {
  if (opts_.clock) return opts_.clock->Now().ToSystem();
  return std::chrono::system_clock::now();
}

namespace {

// The length of data's first line with its newline (all of data when it
// has none).
size_t FirstLine(std::string_view data) {
  const size_t nl = data.find('\n');
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

}  // namespace

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  // A batch of lines rotates between lines exactly where writing them one
  // by one would: a line goes to the current file when it fits, else to a
  // new one; a line longer than the limit still gets written, alone.
  while (!data.empty()) {
    const size_t first = FirstLine(data);
    if (fd_ < 0) {
      TOVARIN_TRY(OpenLocked(first));
    } else if (size_ > 0 && size_ + static_cast<int64_t>(first) > opts_.max_size_bytes) {
      // An empty file is not rotated here, so a line longer than the limit leaves no empty backup
      // behind.
      TOVARIN_TRY(RotateLocked());
    }
    size_t take = data.size();
    if (size_ + static_cast<int64_t>(take) > opts_.max_size_bytes) {
      // Takes as many whole lines as fit, in one go. With a limit of 100, size_ 40 and lines of
      // 30, 20 and 25 bytes, 40+75 is too much, so take grows from 30 to 50 and stops. The next
      // pass finds 90+25 over the limit and rotates before the last line.
      take = first;
      while (take < data.size()) {
        const size_t next = FirstLine(data.substr(take));
        if (size_ + static_cast<int64_t>(take + next) > opts_.max_size_bytes) break;
        take += next;
      }
    }
    size_t done = 0;
    while (done < take) {
      ssize_t n = ::write(fd_, data.data() + done, take - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", opts_.path, errno));
      }
      done += static_cast<size_t>(n);
      // Counted after each partial write, so size_ stays right even if a later write fails.
      size_ += n;
    }
    data.remove_prefix(take);
  }
  return Ok();
}

Status RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    struct stat st {};
    // With nothing open, a file left by an earlier run is still rotated; if stat finds none, no
    // file is created.
    if (::stat(opts_.path.c_str(), &st) != 0) return Ok();
  }
  return RotateLocked();
}

Status RotatingFile::OpenLocked(size_t incoming) {
  std::error_code ec;
  fs::path dir = fs::path(opts_.path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Errorf("can't make directories for new logfile: {}", ec.message()));
  }
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) == 0) {
    // A file already on disk counts as well: if the first line would take it past the limit, it is
    // rotated before being opened for appending.
    if (st.st_size > 0 && st.st_size + static_cast<int64_t>(incoming) > opts_.max_size_bytes) return RotateLocked();
    int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", opts_.path, errno));
    fd_ = fd;
    // Continues from the bytes already there, so the limit covers the whole file and not just this
    // process's share.
    size_ = st.st_size;
    RemoveOldLocked();
    return Ok();
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", opts_.path, errno));
  fd_ = fd;
  size_ = 0;
  return Ok();
}

Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed before the steps that can fail. After a failed rename or open, the
    // next Write goes through OpenLocked instead of using a closed descriptor.
    fd_ = -1;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) == 0) {
    // The new file is created with the old one's permission bits, subject to the umask; 0600
    // applies when there is no old file.
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond (a large batch) must not share
    // a name: the second would replace the first backup.
    auto t = Now();
    std::string backup = BackupName(opts_.path, t);
    struct stat taken {};
    // If a backup stamped .123 exists, .124 is tried next, for at most 1000 steps.
    for (int i = 0; i < 1000 && ::stat(backup.c_str(), &taken) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(opts_.path, t);
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return Fail(ErrnoError("rename", opts_.path, errno));
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", opts_.path, errno));
  fd_ = fd;
  size_ = 0;
  RemoveOldLocked();
  return Ok();
}

// Cleanup is best effort: errors from listing or removing are dropped, so they do not fail the
// write that led here.
void RotatingFile::RemoveOldLocked() {
  if (opts_.max_backups <= 0 && opts_.max_age.count() <= 0) return;
  NameParts n = SplitName(opts_.path);
  fs::path dir = n.dir.empty() ? fs::path(".") : fs::path(n.dir);
  const std::string prefix = n.stem + "-";
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point t;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // The strict size check leaves at least one character for the stamp and keeps prefix and
    // extension from overlapping. The current file "app.log" does not start with "app-", so it is
    // not a candidate.
    if (name.size() <= prefix.size() + n.ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - n.ext.size(), n.ext.size(), n.ext) != 0) {
      continue;
    }
    std::string_view stamp(name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - n.ext.size());
    std::chrono::system_clock::time_point t;
    // Only names with a well-formed stamp count as backups; a neighbour such as "app-old.log" is
    // left alone.
    if (ParseStamp(stamp, &t)) backups.push_back({it->path(), t});
  }
  // Newest first, so the index is the rank: with max_backups 3, indexes 0 to 2 are kept and the
  // rest removed.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  std::vector<Backup> keep;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups)) {
      fs::remove(backups[i].path, ec);
    } else {
      keep.push_back(backups[i]);
    }
  }
  if (opts_.max_age.count() > 0) {
    // Age comes from the stamp in the name, not from the file's modification time, and is measured
    // with the same clock that made the stamps.
    auto cutoff = Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(opts_.max_age);
    for (const auto& b : keep) {
      if (b.t < cutoff) fs::remove(b.path, ec);
    }
  }
}

}  // namespace tovarin::logging
