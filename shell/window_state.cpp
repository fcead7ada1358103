/*
 * Turns the main window's logical size and maximised flag into compact JSON and back, and fetches
 * the shared holder of the backend child. Saving reads the live window, divides its physical size
 * by the scale factor and overwrites the file; loading reads the whole file, parses it and raises
 * the size to the minimum. Neither reports failure to its caller: saving logs a size it cannot
 * read or a file it cannot write, and loading quietly answers the defaults. The parser gathers
 * fields while nlohmann walks the text, so its result counts only once the whole walk has
 * succeeded.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/syserror.hpp"
#include "common/text.hpp"
#include "shell/logger.hpp"

namespace tovarin::shell {
namespace {

// to_chars gives the shortest text that reads back to the same double, well within 64 characters.
// 1280 comes out as "1280" and gains ".0"; 1e21 comes out as "1e+21", already holds an "e" and
// stays as it is. JSON has no NaN or infinity, so those become null, which the reader refuses as a
// width or height.
std::string NumberText(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Reads the file's top level strictly: nlohmann's own reader lets a repeated
// key through (the last one wins), so the events are checked here.
class StateReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Null and strings share kOther: that fails for width, height and maximized but passes for a key
  // that is ignored.
  bool null() override { return Scalar(Kind::kOther, 0, false); }
  bool boolean(bool v) override { return Scalar(Kind::kBool, 0, v); }
  bool number_integer(number_integer_t v) override { return Scalar(Kind::kNumber, static_cast<double>(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Kind::kNumber, static_cast<double>(v), false); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Kind::kNumber, v, false); }
  bool string(string_t&) override { return Scalar(Kind::kOther, 0, false); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther, 0, false); }
  bool start_object(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Keys inside nested values are skipped, so a "width" within an ignored object neither counts
    // as a repeat nor redirects the next top-level value.
    if (depth_ != 1) return true;
    if (!keys_.insert(k).second) return false;
    key_ = k;
    return true;
  }
  // Returning false ends the walk, and sax_parse then answers false instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<WindowState> Result() const {
    // For an array, index_ is the number of elements taken; a missing third one leaves maximized
    // at false.
    if (array_) {
      if (index_ < 2 || index_ > 3) return std::nullopt;
    } else if (!has_width_ || !has_height_) {
      return std::nullopt;
    }
    return state_;
  }

 private:
  enum class Kind { kNumber, kBool, kOther, kContainer };

  // The top-level field a value at depth 1 fills: "width", "height",
  // "maximized" or "" (ignored).
  std::string Field() const {
    // In an object the key event has just set key_; in an array the position stands in for the
    // name, so index_ must still be the one of the current element.
    if (!array_) return key_;
    switch (index_) {
      case 0:
        return "width";
      case 1:
        return "height";
      default:
        return "maximized";
    }
  }

  bool Value(Kind kind, double number, bool flag) {
    if (array_ && index_ >= 3) return false;  // at most three elements
    const std::string field = Field();
    // Advanced only after Field() has used it; earlier, the first element would be taken for the
    // height.
    if (array_) ++index_;
    if (field == "width" || field == "height") {
      // A container lands here too, which is how [1920,[1080]] is refused.
      if (kind != Kind::kNumber) return false;
      (field == "width" ? state_.width : state_.height) = number;
      (field == "width" ? has_width_ : has_height_) = true;
      return true;
    }
    if (field == "maximized") {
      if (kind != Kind::kBool) return false;
      state_.maximized = flag;
      return true;
    }
    return true;
  }

  bool Scalar(Kind kind, double number, bool flag) {
    if (depth_ == 0) return false;  // the file must be an object or an array
    // Deeper values belong to an ignored key and cannot change the state.
    if (depth_ > 1) return true;
    return Value(kind, number, flag);
  }
  bool Open(bool array) {
    if (depth_ == 0) {
      array_ = array;
      ++depth_;
      return true;
    }
    // A nested container is first judged as the value of its field, then entered. For "extra" it
    // passes and its contents are skipped; for "width" the walk stops.
    if (depth_ == 1 && !Value(Kind::kContainer, 0, false)) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // 0 before the root opens, 1 directly inside it, more within an ignored value.
  int depth_ = 0;
  bool array_ = false;
  size_t index_ = 0;
  std::string key_;
  std::set<std::string> keys_;
  WindowState state_;
  bool has_width_ = false;
  bool has_height_ = false;
};

}  // namespace

std::string serialize_window_state(const WindowState& s) {
  return "{\"width\":" + NumberText(s.width) + ",\"height\":" + NumberText(s.height) +
         ",\"maximized\":" + (s.maximized ? "true" : "false") + "}";
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  StateReader reader;
  // The final true asks for strict reading: anything but white space after the root value makes
  // the parse fail.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return reader.Result();
}

std::optional<std::filesystem::path> window_state_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kWindowStateFile;
}

std::shared_ptr<Window> main_window(const AppHandle& app) { return app.get_window(kMainWindowLabel); }

void save_window_state(const AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  auto path = window_state_path(app);
  if (!path) return;
  const double scale = window->scale_factor().value_or(1.0);
  auto size = window->inner_size();
  // Leaves before the file is opened, so an earlier saved state stays untouched.
  if (!size) {
    LogWarn("[window] 读取窗口尺寸失败: {}", size.error());
    return;
  }
  const bool maximized = window->is_maximized().value_or(false);
  // A NaN scale counts as the floor too.
  const double divisor = scale >= 0.01 ? scale : 0.01;
  // 1920 x 1200 physical pixels at scale 1.5 are stored as 1280 x 800. The floor keeps a zero
  // scale from dividing by zero: 1500 then becomes 150000.
  const WindowState state{static_cast<double>(size->width) / divisor, static_cast<double>(size->height) / divisor,
                          maximized};
  const std::string bytes = serialize_window_state(state);
  const std::string shown = ToValidUTF8(path->string());
  // O_TRUNC drops the earlier text; a longer old tail left behind the new bytes would make the
  // strict reader refuse the file.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogWarn("[window] 保存窗口尺寸失败 {}: {}", shown, SysErrorText(errno));
    return;
  }
  size_t off = 0;
  int err = 0;
  // write may take only part of the bytes, so the loop goes on from off. An interrupted call is
  // repeated, and a zero result counts as EIO so that the loop cannot spin.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The descriptor is closed on the error path as well, and the first error wins: a close failure
  // is reported only when writing went well.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) LogWarn("[window] 保存窗口尺寸失败 {}: {}", shown, SysErrorText(err));
}

WindowState load_window_state(const AppHandle& app) {
  const WindowState defaults{kMinWindowWidth, kMinWindowHeight, false};
  auto path = window_state_path(app);
  if (!path) return defaults;
  std::error_code ec;
  // fopen can succeed on a directory, so that case is settled first. The error_code form does not
  // throw when the path cannot be examined.
  if (std::filesystem::is_directory(*path, ec)) return defaults;
  std::FILE* f = std::fopen(path->c_str(), "rb");
  if (f == nullptr) return defaults;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  // The stream's error flag has to be read before fclose ends the stream.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return defaults;
  auto state = parse_window_state(text);
  if (!state) return defaults;
  // NaN never reaches here: JSON has no such number.
  state->width = std::max(state->width, kMinWindowWidth);
  // Each side is raised on its own: a stored 1500 x 700 opens as 1500 x 800.
  state->height = std::max(state->height, kMinWindowHeight);
  return *state;
}

// Never returns nullptr, so callers need no check; the ChildHolder must be registered in the
// application state before the first call.
std::shared_ptr<ChildHolder> child_holder_state(const AppHandle& app) {
  auto holder = app.state().try_state<ChildHolder>();
  if (!holder) {
    LogError("ChildHolder 未注册到应用状态");
    std::abort();
  }
  return holder;
}

}  // namespace tovarin::shell
