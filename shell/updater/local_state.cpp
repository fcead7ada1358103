/*
 * Loads, parses and saves the small version record, and formats timestamps. Loading goes from raw
 * bytes through a UTF-8 check to the parser, and a failure on the way gives the default state and
 * a log line, not an error. Only a missing or unparsable file leads on into the save path, which
 * finishes a temporary file before it renames it over the target. The timestamp formatter works
 * from its argument alone.
 */
#include "shell/updater/local_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "shell/logger.hpp"
#include "shell/updater/strict_json.hpp"

namespace tovarin::shell::updater {
namespace {

// The positional form: the fields in declaration order.
class PositionalReader {
 public:
  // Keeps a reference, so the array must outlive the reader.
  explicit PositionalReader(const Json& arr) : arr_(arr) {}
  template <class M>
  void operator()(std::string_view, std::string_view tag, M& member, std::string_view = {}) {
    // The index also moves on past the end and after an error, so Count() gives the number of
    // fields, not of items: for a one-item array it is still 3, and the two absent fields keep
    // their defaults.
    if (!status_ || index_ >= arr_.size()) {
      ++index_;
      return;
    }
    const Json& item = arr_[index_++];
    if (!item.is_string()) {
      status_ = Fail(Errorf("invalid type: {}, expected a string for {}", item.type_name(), detail::KeyOfTag(tag)));
      return;
    }
    member = item.get<std::string>();
  }
  Status Done() const { return status_; }
  size_t Count() const { return index_; }

 private:
  const Json& arr_;
  size_t index_ = 0;
  Status status_ = Ok();
};

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<LocalState> ParseLocalState(std::string_view text) {
  TOVARIN_ASSIGN_OR_RETURN(auto doc, ParseStrictDocument(text));
  if (doc.value.is_array()) {
    LocalState out;
    PositionalReader reader(doc.value);
    LocalState::Fields(out, reader);
    // The length is checked before the reader's status, so an array of four reports its length
    // even if an item is not a string.
    if (doc.value.empty() || doc.value.size() > reader.Count()) {
      return Fail(Errorf("invalid length {}, expected struct LocalState with 1 to 3 elements", doc.value.size()));
    }
    TOVARIN_TRY(reader.Done());
    return out;
  }
  return ReadStrictRecord<LocalState>(doc);
}

std::string SerializeLocalState(const LocalState& state) {
  Json j = Json::object();
  j["backend_version"] = state.backend_version;
  j["last_check"] = state.last_check;
  j["last_update"] = state.last_update;
  // Invalid UTF-8 in a value is written as U+FFFD instead of failing.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

LocalState load_local_state(const std::filesystem::path& folder) {
  const auto path = folder / "version.json";
  std::string text;
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        LogInfo("[updater] version.json 不存在，生成默认 (backend_version=0.0.0): {}", path.string());
        if (auto st = save_local_state(folder, LocalState{}); !st) {
          LogWarn("[updater] 写入默认 version.json 失败（不影响启动）: {}", st.error().message());
        }
      } else {
        LogWarn("[updater] 读取 version.json 失败（{}），按默认 0.0.0 处理: {}", path.string(), SysText(err));
      }
      return LocalState{};
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // On Linux a directory can be opened for reading and fails only in fread; it ends here and is
    // not written over.
    const bool failed = std::ferror(f) != 0;
    // Taken before fclose, which may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) {
      LogWarn("[updater] 读取 version.json 失败（{}），按默认 0.0.0 处理: {}", path.string(), SysText(err));
      return LocalState{};
    }
  }
  // A file that is not UTF-8 counts as unreadable: it is left for a person
  // to look at rather than overwritten.
  if (!ValidUTF8(text)) {
    LogWarn("[updater] 读取 version.json 失败（{}），按默认 0.0.0 处理: {}", path.string(),
            "stream did not contain valid UTF-8");
    return LocalState{};
  }
  auto parsed = ParseLocalState(text);
  if (parsed) return *parsed;
  LogWarn("[updater] version.json 解析失败（{}），按默认 0.0.0 处理: {}", path.string(), parsed.error().message());
  if (auto st = save_local_state(folder, LocalState{}); !st) {
    LogWarn("[updater] 回写默认 version.json 失败（不影响启动）: {}", st.error().message());
  }
  return LocalState{};
}

Status save_local_state(const std::filesystem::path& folder, const LocalState& state) {
  const auto target = folder / "version.json";
  // The temporary file lies in the target's folder, so the rename normally stays within one file
  // system.
  auto tmp = target;
  tmp += ".tmp";
  std::string bytes;
  try {
    bytes = SerializeLocalState(state);
  } catch (const std::exception& e) {
    return Fail(Errorf("序列化 version.json 失败: {}", e.what()));
  }
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Errorf("写入临时文件 {} 失败: {}", tmp.string(), SysText(errno)));
    size_t off = 0;
    int err = 0;
    // write may accept fewer bytes than asked, so off continues from what was taken; an
    // interrupted call is repeated.
    while (off < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += static_cast<size_t>(w);
    }
    // Synced before the rename: after a power cut the file is the old one
    // or the new one, never an empty one.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // Up to here the old version.json is untouched, and a leftover temporary file is truncated by
    // the next save.
    if (err != 0) return Fail(Errorf("写入临时文件 {} 失败: {}", tmp.string(), SysText(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) == 0) return Ok();
  LogWarn("[updater] rename {} → {} 失败，尝试先删目标: {}", tmp.string(), target.string(), SysText(errno));
  // Removing first helps when, for example, the target is an empty folder, which a file cannot be
  // renamed over. The removal's own error is dropped because the second rename decides the result.
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  if (::rename(tmp.c_str(), target.c_str()) == 0) return Ok();
  return Fail(Errorf("落位 version.json 失败: {}", SysText(errno)));
}

std::string format_utc_timestamp(uint64_t unix_seconds) {
  const uint64_t days = unix_seconds / 86400;
  const uint64_t rest = unix_seconds % 86400;
  const uint64_t hour = rest / 3600, minute = (rest % 3600) / 60, second = rest % 60;
  // Civil date by the era method, with the year beginning on 1 March.
  const uint64_t z = days + 719468;
  // An era is 400 years, or 146097 days. For 951782400 seconds, days is 11016 and z is 730484, so
  // era is 4 and doe is 146096, the last day of that era.
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  // The corrections take out the leap days before the division by 365. In the example (146096 -
  // 100 + 4 - 1) / 365 gives 399; without the last term it would be 400, one year too many.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Counted from 0 on 1 March: 146096 - (145635 + 99 - 3) = 365 in the example.
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, five months in a row have 153 days, which turns the day into a month index: (5
  // * 365 + 2) / 153 = 11. That month starts at day 337, so the day is 365 - 337 + 1 = 29.
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Indexes 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next civil year. In the example 11 gives month 2 and year 1600 + 399 + 1, so the text is
  // 2000-02-29T00:00:00Z.
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

}  // namespace tovarin::shell::updater
