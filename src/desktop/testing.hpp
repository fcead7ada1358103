// Test support for the desktop tests (header only, included by tests alone):
// a virtual X display on a free display number, the logging X11 application
// of tests/fixtures, scratch folders for stand-in drivers and a look at the
// test process's own children.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/session.hpp"
#include "net/client.hpp"
#include "platform/child_env.hpp"
#include "platform/piped_child.hpp"

namespace tovarin::desktop::testing {

// The first match in PATH order, or "" when there is none. Empty PATH entries, which a shell would
// read as the current folder, are passed over.
inline std::string FindOnPath(const std::string& name) {
  for (const auto& dir : Split(Getenv("PATH"), ":")) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The lines a child writes on its standard output, read by a thread of the
// test, with a bounded wait for a line that should come.
class ChildLines {
 public:
  static Result<std::unique_ptr<ChildLines>> Start(platform::PipedChildSpec spec) {
    auto c = platform::PipedChild::Start(spec);
    if (!c) return Fail(c.error());
    std::unique_ptr<ChildLines> out(new ChildLines());
    out->child_ = std::move(*c);
    // The thread holds the object's plain address. That stays valid when the unique_ptr is handed
    // to the caller, because only the pointer moves. child_ must be set before this line, as Read
    // uses it at once.
    out->reader_ = std::thread([p = out.get()] { p->Read(); });
    return out;
  }
  ~ChildLines() {
    child_->Kill();
    child_->Interrupt();
    // The reader uses the pipes, the lock and the list, so it has to be finished before the pipes
    // are closed and the members go.
    reader_.join();
    child_->Wait();
    child_->ClosePipes();
  }
  int64_t Pid() const { return child_->Pid(); }
  // The first line since `from` for which pred holds; "" when none came in
  // time or the output ended.
  std::string WaitFor(size_t from, const std::function<bool(const std::string&)>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    // pred is called with mu_ held: it must not call Lines or Count of the same object, which
    // would lock the mutex a second time.
    std::unique_lock lk(mu_);
    std::string found;
    // Each wake-up scans again from `from`, so a line that came before the call is found without
    // waiting. Lines are only ever appended, which keeps an index taken earlier valid.
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      // Looked at after the scan, so the last line of an output that has ended is still found;
      // without a match the wait stops early instead of using up the limit.
      return ended_;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Taken before an action and passed to WaitFor as `from`, it leaves earlier lines out of the
  // search.
  size_t Count() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }

 private:
  ChildLines() = default;
  // Body of the reader thread. It runs until the child's output ends or a read fails, then marks
  // the end for those who wait.
  void Read() {
    net::LineScanner scanner(1 << 20);
    std::string buf(4096, '\0');
    for (;;) {
      auto n = child_->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      scanner.Feed(std::string_view(buf.data(), *n));
      // One read may bring several lines or only a part of one, so the scanner is emptied before
      // the next read.
      for (;;) {
        auto line = scanner.Next(false);
        if (!line || !*line) break;
        // Locked for each line and not around the read above, which may block for long while a
        // test wants the list.
        std::lock_guard lk(mu_);
        lines_.push_back(**line);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    // Set under the lock, so that a waiter can't miss it between its check and its sleep.
    ended_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<platform::PipedChild> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

inline std::vector<std::string> EnvWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  for (const auto& e : platform::ChildEnvironment()) {
    // An earlier entry is dropped, not shadowed, since a child given two entries of one name might
    // use either. The "=" in the prefix spares longer names: DISPLAY leaves DISPLAY_NUM alone.
    if (!HasPrefix(e, name + "=")) env.push_back(e);
  }
  env.push_back(name + "=" + value);
  return env;
}

// Xvfb on a display number it picks itself (-displayfd), ready once it has
// written that number.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start(int width, int height) {
    const std::string exe = FindOnPath("Xvfb");
    if (exe.empty()) return Fail("Xvfb is not installed");
    // -displayfd 1 sends the display number to standard output, where ChildLines reads it. A 640
    // by 480 screen is passed as "640x480x24", the last number being the colour depth.
    platform::PipedChildSpec spec{exe,
                                  {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                                   "-nolisten", "tcp"},
                                  platform::ChildEnvironment(),
                                  ""};
    auto lines = ChildLines::Start(spec);
    if (!lines) return Fail(lines.error());
    // The number is the first line written, so any line will do. When none comes, returning
    // destroys `lines` and with it the child.
    std::string number = (*lines)->WaitFor(0, [](const std::string&) { return true; });
    if (number.empty()) return Fail("Xvfb did not start");
    std::unique_ptr<Xvfb> x(new Xvfb());
    x->lines_ = std::move(*lines);
    // A server that wrote 99 is reached as ":99".
    x->display = ":" + TrimSpace(number);
    return x;
  }
  int64_t Pid() const { return lines_->Pid(); }
  std::string display;

 private:
  Xvfb() = default;
  // Owns the server process: destroying the Xvfb object ends it, so it has to outlive the programs
  // on its display.
  std::unique_ptr<ChildLines> lines_;
};

#ifdef TOVARIN_X11_FIXTURE
// The logging application of tests/fixtures/x11 on a display.
class FixtureApp {
 public:
  static Result<std::unique_ptr<FixtureApp>> Start(const std::string& display, const std::string& title,
                                                   const std::string& klass, int x, int y) {
    platform::PipedChildSpec spec{TOVARIN_X11_FIXTURE, {title, klass, std::to_string(x), std::to_string(y)},
                                  EnvWith("DISPLAY", display), ""};
    auto lines = ChildLines::Start(spec);
    if (!lines) return Fail(lines.error());
    // Returning only after this line spares the tests a wait of their own for the window.
    std::string ready = (*lines)->WaitFor(0, [](const std::string& l) { return HasPrefix(l, "ready "); });
    if (ready.empty()) return Fail("the X11 fixture did not start");
    std::unique_ptr<FixtureApp> app(new FixtureApp());
    // "ready " has six characters, so "ready 4194305" leaves "4194305".
    app->window = ready.substr(6);
    app->lines = std::move(*lines);
    return app;
  }
  int64_t Pid() const { return lines->Pid(); }
  std::string window;  // decimal X window id
  std::unique_ptr<ChildLines> lines;

 private:
  FixtureApp() = default;
};
#endif

// Runs a program to its end and returns its standard output.
inline std::string RunOutput(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  // A program that can't be started gives "", the same as one that prints nothing.
  auto lines = ChildLines::Start({program, args, env, ""});
  if (!lines) return "";
  (*lines)->WaitFor(0, [](const std::string&) { return false; });
  // The wait above has a condition that never holds, so it lasts until the output ends or 20 s
  // have passed. In the second case this returns the lines so far, and the destructor then kills
  // the program.
  return Join((*lines)->Lines(), "\n");
}

// A folder that is removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-desktop-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
    // buffer.
    path = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    // The form with an error code is used so that a failed removal doesn't throw out of the
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  // Writes an executable file.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = path + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // anyone runs it. Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // A file that doesn't exist reads as "".
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string path;
};

// The test process's child processes: pid and state letter ('Z' a zombie).
inline std::vector<std::pair<int64_t, char>> OwnChildren() {
  std::vector<std::pair<int64_t, char>> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  // With the error code a /proc that can't be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the folders named by digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read: it is no child
    // any more, so it is passed over.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // The program's name stands in parentheses and may itself hold spaces or a ")", so the last
    // one is searched for.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", which leaves the state first and the parent's pid second: "123 (a b) S 77 1"
    // gives "S" and "77".
    auto fields = Split(stat.substr(close + 2), " ");
    if (fields.size() < 2 || fields[1] != self) continue;
    out.emplace_back(std::stoll(name), fields[0].empty() ? '?' : fields[0][0]);
  }
  return out;
}

// A session that records each operation and answers from a script: every
// capturing operation returns `elements` numbered elements (and the
// driver's token, when set); `fail` makes each operation fail with it.
class RecordingSession : public DesktopSession {
 public:
  struct Call {
    std::string op;
    Json args;
  };
  // Tests set these four fields directly, without mu_, so they should be set before another thread
  // uses the session.
  int64_t elements = 3;
  std::string driverToken;
  std::string fail;
  std::vector<AppInfo> apps;

  // Returns a copy, so a test can look through it while other threads go on recording.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool Stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  Result<CaptureResult> Capture(const Context&, const std::string& mode,
                                const std::vector<std::string>& apps_) override {
    return result("capture", Json{{"mode", mode}, {"apps", apps_}});
  }
  Result<CaptureResult> Click(const Context&, int64_t element, int64_t x, int64_t y, bool after) override {
    return result("click", Json{{"element", element}, {"x", x}, {"y", y}, {"capture_after", after}});
  }
  Result<CaptureResult> Drag(const Context&, int64_t from, int64_t to, bool after) override {
    return result("drag", Json{{"start", from}, {"end", to}, {"capture_after", after}});
  }
  Result<CaptureResult> FocusApp(const Context&, const std::string& app, bool after) override {
    return result("focus_app", Json{{"app", app}, {"capture_after", after}});
  }
  // Start doesn't clear stopped_: once stopped, this session stays dead even if it is started
  // again.
  bool IsAlive() override {
    std::lock_guard lk(mu_);
    return started_ && !stopped_;
  }
  Result<CaptureResult> KeyPress(const Context&, const std::vector<std::string>& keys, bool after) override {
    return result("keypress", Json{{"keys", keys}, {"capture_after", after}});
  }
  Result<std::vector<AppInfo>> ListApps(const Context&) override {
    if (auto st = record("list_apps", Json::object()); !st) return Fail(st.error());
    return apps;
  }
  Result<CaptureResult> Move(const Context&, int64_t element, int64_t x, int64_t y, bool after) override {
    return result("move", Json{{"element", element}, {"x", x}, {"y", y}, {"capture_after", after}});
  }
  Result<std::string> Screenshot(const Context&) override {
    if (auto st = record("screenshot", Json::object()); !st) return Fail(st.error());
    // Only the first four bytes of a PNG signature, enough for a prefix check but no image to
    // decode.
    return std::string("\x89PNG");
  }
  Result<CaptureResult> Scroll(const Context&, int64_t x, int64_t y, bool after) override {
    return result("scroll", Json{{"x", x}, {"y", y}, {"capture_after", after}});
  }
  Result<CaptureResult> SetValue(const Context&, int64_t element, const std::string& value, bool after) override {
    return result("set_value", Json{{"element", element}, {"value", value}, {"capture_after", after}});
  }
  Status Start() override {
    std::lock_guard lk(mu_);
    started_ = true;
    return Ok();
  }
  Status Stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    return Ok();
  }
  Result<CaptureResult> TypeText(const Context&, const std::string& text, bool after) override {
    return result("type", Json{{"text", text}, {"capture_after", after}});
  }
  // Returns at once: the time is recorded, not slept.
  Status Wait(const Context&, int64_t ms) override { return record("wait", Json{{"ms", ms}}); }

 private:
  Status record(const std::string& op, Json args) {
    std::lock_guard lk(mu_);
    // Recorded before `fail` is looked at, so failed operations show up in Calls as well.
    calls_.push_back({op, std::move(args)});
    if (!fail.empty()) return Fail(fail);
    return Ok();
  }
  Result<CaptureResult> result(const std::string& op, Json args) {
    if (auto st = record(op, std::move(args)); !st) return Fail(st.error());
    CaptureResult cr;
    cr.Screenshot = "png";
    cr.Width = 640;
    cr.Height = 480;
    // Numbers run from 1. With elements = 3 the last is "b3" at 3,3, and each has a place of its
    // own; with 0 the list is empty. TotalElements stays 0 whatever the count.
    for (int64_t i = 1; i <= elements; ++i) {
      cr.Elements.push_back(ElementInfo{i, "AXButton", "b" + std::to_string(i), Rect{i, i, 10, 10}, "app"});
    }
    cr.ElementToken = driverToken;
    return cr;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tovarin::desktop::testing
