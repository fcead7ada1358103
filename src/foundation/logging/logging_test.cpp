/*
 * Exercises the logger from field encoding down to the files on disk. The formatting and masking
 * tests install an in-memory capture as the sink, log through the public calls and compare the
 * finished line, mostly by its last tab-separated column. The rotation tests drive the rotating
 * file directly with a fake clock, so backup names and ages are exact. The batching tests use real
 * files and, where the writer has to act by itself, real time. Files are read back only after
 * something has forced or awaited a write: an error line, a sync, a flush, the logger's
 * destruction or a bounded poll.
 */
#include "foundation/logging/logging.hpp"
#include "foundation/logging/stack.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/time.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/buffered_writer.hpp"
#include "foundation/logging/json_field.hpp"
#include "foundation/logging/rotate.hpp"

namespace tovarin::logging {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

namespace fs = std::filesystem;

// The JSON object at the end of a captured line.
std::string FieldsOf(const std::string& line) {
  // The fields are the last tab-separated column, so the last tab marks their start. This holds
  // only for a line that has fields and no stack: without fields the result would be the message,
  // and on an error line the last tab lies inside the stack text.
  size_t tab = line.rfind('\t');
  return tab == std::string::npos ? std::string() : line.substr(tab + 1);
}

TEST(LoggingTest, FieldMasking) {
  // Mixes letters, digits, punctuation and trailing "=" padding, so a token pattern that stopped
  // early at one of them would leave a visible tail after the mask.
  const std::string bearer = "abcDEF123._~+/xyz==";
  struct Case {
    const char* name;
    Field field;
    std::string want;  // the field as written
  };
  // Neighbouring rows pin the length limits: "sk-" plus 20 characters is masked and plus 19 is
  // not; a key=value secret needs 8 characters and 7 stay in clear. The fields outlive the
  // expressions that build them, which works because literals have static storage and the
  // concatenated bearer text is an rvalue that the Field takes over.
  const Case cases[] = {
      {"credential key", F("api_key", "anything"), R"("api_key":"***")"},
      {"substring key", F("cache_key", "k1"), R"("cache_key":"***")"},
      {"upper-case key", F("X_API_KEY", "k1"), R"("X_API_KEY":"***")"},
      {"number under a credential key", F("token_count", 42), R"("token_count":"***")"},
      {"error under a credential key", F("secret", Errorf("boom")), R"("secret":"***")"},
      {"bearer token in text", F("header", "Authorization: Bearer " + bearer),
       R"("header":"Authorization: Bearer ***")"},
      {"JSON web token", F("note", "got eyJhbGciOi.eyJzdWIi.sig-_x"), R"("note":"got ***JWT***")"},
      {"provider key, 20 characters", F("msg", "use sk-abcdefghijklmnopqrst now"), R"("msg":"use sk-*** now")"},
      {"provider key, 19 characters", F("msg", "use sk-abcdefghijklmnopqrs now"),
       R"("msg":"use sk-abcdefghijklmnopqrs now")"},
      {"key=value, 8 characters", F("msg", "password=abcdefgh"), R"("msg":"password=***")"},
      {"key=value, 7 characters", F("msg", "password=abcdefg"), R"("msg":"password=abcdefg")"},
      {"key: 'value' keeps the keyword's case", F("msg", "API-KEY: 'abcd1234efgh'"), R"("msg":"API-KEY=***")"},
      {"keyword spelt with a Kelvin sign", F("msg", "to\u212Aen=abcdefgh12"), "\"msg\":\"to\u212Aen=***\""},
      {"keyword spelt with a long s", F("msg", "\u017Fecret: abcdefgh12"), "\"msg\":\"\u017Fecret=***\""},
      {"error text masked like text", F("error", Errorf("GET https://h/v1?api_key=abcdefgh1234 failed")),
       R"("error":"GET https://h/v1?api_key=*** failed")"},
      {"plain number kept", F("status", 200), R"("status":200)"},
      {"duration as text", F("latency", std::chrono::milliseconds(1500)), R"("latency":"1.5s")"},
      {"empty text", F("msg", ""), R"("msg":"")"},
  };
  auto capture = std::make_shared<LogCapture>();
  Logger log = NewCaptureLogger(capture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    // Copying the field into the list is safe even for owned text, because text() picks the store
    // or the view on each call and never keeps a view into the source field.
    log.Info("m", {c.field});
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(FieldsOf(lines[0]), "{" + c.want + "}");
  }
}

// The expected texts depend on the order in which the patterns run, so reordering them in the
// sanitizer shows up here.
TEST(LoggingTest, SanitizeLogStringAppliesPatternsInOrder) {
  // The token pattern runs before the key=value one, which then finds no value.
  EXPECT_EQ(SanitizeLogString("bearer eyJabc.def token=eyJabc.def"), "Bearer *** token=***JWT***");
  // The quotes around the value are consumed with it and do not reappear in the output.
  EXPECT_EQ(SanitizeLogString("secret=\"abcdefgh\" and more"), "secret=*** and more");
  EXPECT_EQ(SanitizeLogString("nothing here"), "nothing here");
  EXPECT_EQ(SanitizeLogString(""), "");
}

TEST(LoggingTest, LineShape) {
  auto capture = std::make_shared<LogCapture>();
  Logger log = NewCaptureLogger(capture);
  log.Info("会话已创建", {F("session_id", "s1"), F("ok", true), F("ratio", 0.25), F("obj", Json{{"a", 1}})});
  log.Warn("no fields");
  log.Error("失败了", {F("n", -3)});
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The columns are time with milliseconds, coloured level, last directory plus file name and
  // line, message, then the fields in the order they were passed. FullMatch also rules out
  // anything after the closing brace.
  EXPECT_TRUE(RE2::FullMatch(lines[0],
                             R"(\d\d:\d\d:\d\d\.\d\d\d\t\x1b\[34mINFO\x1b\[0m\tlogging/logging_test\.cpp:\d+\t)"
                             R"(会话已创建\t\{"session_id":"s1","ok":true,"ratio":0\.25,"obj":\{"a":1\}\})"))
      << lines[0];
  // Without fields the line ends at the message: no trailing tab and no empty object.
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\S+\t\x1b\[33mWARN\x1b\[0m\t\S+\tno fields)")) << lines[1];
  // Error lines carry the stack on the following lines.
  size_t nl = lines[2].find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(lines[2].substr(0, nl), R"(\S+\t\x1b\[31mERROR\x1b\[0m\t\S+\t失败了\t\{"n":-3\})"))
      << lines[2];
  // The stack starts at the caller, not inside the logger.
  std::string stack = lines[2].substr(nl + 1);
  EXPECT_TRUE(stack.starts_with("tovarin::logging::(anonymous namespace)::LoggingTest_LineShape_Test::TestBody"))
      << stack;
  // Each frame names its module and offset, for looking up file and line
  // later against the build id that ends the stack.
  EXPECT_TRUE(RE2::PartialMatch(stack, R"(TestBody\(\)\n\ttovarin_foundation_test\+0x[0-9a-f]+\n)")) << stack;
  // The "$" requires the build id to be the very end of the entry, with no newline after it.
  EXPECT_TRUE(RE2::PartialMatch(stack, R"(\nbuild-id [0-9a-f]{16,}$)")) << stack;
  // A repeated stack is named from what was remembered.
  std::vector<std::string> stacks;
  std::vector<size_t> remembered;
  // Both errors must come from one call site: two separate statements would have different return
  // addresses and so different offsets in the stack. The count of remembered frames may grow on
  // the first pass but must not on the second.
  for (int i = 0; i < 2; ++i) {
    log.Error("again");
    stacks.push_back(capture->Lines().back().substr(capture->Lines().back().find('\n') + 1));
    remembered.push_back(detail::RememberedFrames());
  }
  EXPECT_EQ(stacks[0], stacks[1]);
  EXPECT_EQ(remembered[0], remembered[1]);
}

TEST(LoggingTest, DerivedLoggersCarryMaskedFields) {
  auto capture = std::make_shared<LogCapture>();
  // Has to be in place before WithRequestID, which derives its logger from the global one. The
  // previous global logger returns when the test's scope ends.
  ScopedGlobalLogger global(NewCaptureLogger(capture));
  WithRequestID("req-1").With({F("token", "t"), F("note", "Bearer abcdefgh")}).Info("hello", {F("n", 1)});
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Context fields come first, in the order they were added, followed by the call's own. Both
  // kinds of masking, by key and by text, apply to context fields as well.
  EXPECT_EQ(FieldsOf(lines[0]), R"({"request_id":"req-1","token":"***","note":"Bearer ***","n":1})");
}

TEST(LoggingTest, LevelsAndTheDiscardingLogger) {
  struct Case {
    const char* name;
    bool ok;
    Level level;
  };
  // Only all-lower or all-upper names parse, so "Warn" fails while "WARN" succeeds. The level in a
  // failing row is a filler and is not compared.
  const Case cases[] = {
      {"", true, Level::kInfo},         {"debug", true, Level::kDebug}, {"WARN", true, Level::kWarn},
      {"dpanic", true, Level::kDPanic}, {"FATAL", true, Level::kFatal}, {"Warn", false, Level::kInfo},
      {"trace", false, Level::kInfo},
  };
  for (const auto& c : cases) {
    auto l = ParseLevel(c.name);
    EXPECT_EQ(static_cast<bool>(l), c.ok) << c.name;
    // A failed result holds no level, so it is dereferenced only for the rows that must succeed.
    if (c.ok) {
      EXPECT_EQ(*l, c.level) << c.name;
    }
  }

  auto capture = std::make_shared<LogCapture>();
  Logger warn = NewCaptureLogger(capture, Level::kWarn);
  warn.Info("dropped");
  warn.Debug("dropped");
  warn.Warn("kept");
  EXPECT_EQ(capture->Lines().size(), 1u);
  EXPECT_FALSE(warn.Enabled(Level::kInfo));

  Logger discard;
  // The default logger has no core, so even the highest real level is disabled and Write is not
  // reached.
  EXPECT_FALSE(discard.Enabled(Level::kFatal));
  discard.Error("nothing", {F("k", 1)});  // must not crash
}

TEST(LoggingTest, UnknownLevelVariableFallsBackToInfo) {
  struct Case {
    std::optional<std::string> value;
    std::string level;
    bool complains;
  };
  // An unset variable leaves the level empty, which ParseLevel reads as info, and an accepted name
  // keeps its spelling. Only the rejected name is replaced by "info", with a complaint that quotes
  // it.
  const Case cases[] = {{std::nullopt, "", false}, {"WARN", "WARN", false}, {"Warn", "info", true}};
  for (const auto& c : cases) {
    ScopedEnv env("TOVARIN_LOG_LEVEL", c.value);
    testing::internal::CaptureStderr();
    config::LogConfig cfg = detail::LiteLogConfig();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.level, c.level);
    EXPECT_EQ(cfg.file_path, "./logs/tovarin.log");
    EXPECT_EQ(!err.empty(), c.complains) << err;
    if (c.complains) {
      EXPECT_NE(err.find("\"Warn\""), std::string::npos) << err;
    }
  }
}

TEST(LoggingTest, PromptHelpers) {
  auto capture = std::make_shared<LogCapture>();
  Logger log = NewCaptureLogger(capture);
  log.Info("prompt", {PromptLen("你好"), PromptSha8("你好"), TextLen("query", "abc")});
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The length counts bytes, not characters: the two Chinese characters take three UTF-8 bytes
  // each, giving 6.
  EXPECT_EQ(FieldsOf(lines[0]), R"({"prompt_len":6,"prompt_sha8":"670d9743","query_len":3})");
}

TEST(LoggingTest, RotationKeepsThreeBackups) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  fs::path path = dir.path() / "logs" / "tovarin.log";
  RotatingFile file({.path = path.string(), .max_size_bytes = 100, .clock = clock});
  const std::string line(40, 'x');
  for (int i = 0; i < 20; ++i) {
    // Each write is 41 bytes. Two make 82, and a third would reach 123, over the limit of 100, so
    // the file rotates before writes 2, 4, up to 18. Write i happens at second i, hence the
    // surviving backups are stamped 14, 16 and 18.
    ASSERT_TRUE(file.Write(line + "\n"));
    // Moving the clock after each write gives every rotation its own second and so its own backup
    // name.
    clock->Advance(std::chrono::seconds(1));
  }
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    std::string name = e.path().filename().string();
    if (name != "tovarin.log") backups.push_back(name);
  }
  // Directory order is unspecified. The stamp runs from year down to milliseconds at fixed width,
  // so sorting by name is sorting by time.
  std::sort(backups.begin(), backups.end());
  // Rotations happened on every second write; the newest three remain.
  const Time t0 = Time::FromUnix(1700000000);
  std::vector<std::string> want;
  for (int s : {14, 16, 18}) {
    want.push_back(fs::path(RotatingFile::BackupName(path.string(), t0.Add(std::chrono::seconds(s)).ToSystem()))
                       .filename()
                       .string());
  }
  EXPECT_EQ(backups, want);
  EXPECT_EQ(want[0], "tovarin-2023-11-14T22-13-34.000.log");
  EXPECT_LE(fs::file_size(path), 100u);
  EXPECT_EQ(fs::file_size(dir.path() / "logs" / backups[0]), 82u);
}

TEST(LoggingTest, RotationDropsBackupsOlderThanAWeek) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  fs::path path = dir.path() / "tovarin.log";
  auto old_time = clock->Now().Add(-std::chrono::hours(24 * 8)).ToSystem();
  auto recent_time = clock->Now().Add(-std::chrono::hours(24 * 6)).ToSystem();
  std::ofstream(RotatingFile::BackupName(path.string(), old_time)) << "old\n";
  std::ofstream(RotatingFile::BackupName(path.string(), recent_time)) << "recent\n";
  // Shares the prefix and extension of a backup but has no valid stamp, so the clean-up must leave
  // it alone.
  std::ofstream(dir.path() / "tovarin-not-a-stamp.log") << "other\n";

  RotatingFile file({.path = path.string(), .max_size_bytes = 10, .clock = clock});
  // Fills the file to exactly its limit of 10 bytes, which is still allowed. The next 4 bytes
  // would make 14, so they trigger the rotation, and the clean-up has to be done when that write
  // returns.
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_TRUE(file.Write("next"));  // rotates
  EXPECT_FALSE(fs::exists(RotatingFile::BackupName(path.string(), old_time)));
  EXPECT_TRUE(fs::exists(RotatingFile::BackupName(path.string(), recent_time)));
  EXPECT_TRUE(fs::exists(dir.path() / "tovarin-not-a-stamp.log"));
  EXPECT_EQ(ReadFile(RotatingFile::BackupName(path.string(), clock->Now().ToSystem())), "0123456789");
  EXPECT_EQ(ReadFile(path), "next");
}

TEST(LoggingTest, FileFailureDoesNotStopOtherOutputs) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  auto capture = std::make_shared<LogCapture>();
  LoggerOptions opts;
  opts.console = false;
  // Uses a regular file as a parent directory, so the log file cannot be created whatever
  // permissions the test runs with.
  opts.file_path = (dir.path() / "plain" / "logs" / "tovarin.log").string();
  opts.extra_sink = [capture](std::string_view line) { capture->Add(line); };
  Logger log = NewLogger(opts);
  testing::internal::CaptureStderr();
  log.Info("still here");
  log.Sync();  // the file is written in batches: make this one happen now
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(capture->Contains("still here"));
  // One newline means one complaint: the failure is reported, but not repeated for the same lost
  // line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(LoggingTest, FileGetsTheSameLine) {
  TempDir dir;
  auto capture = std::make_shared<LogCapture>();
  LoggerOptions opts;
  opts.console = false;
  opts.file_path = (dir.path() / "a" / "b.log").string();
  opts.extra_sink = [capture](std::string_view line) { capture->Add(line); };
  // The logger is a temporary, destroyed at the end of this statement. That writes out the batch,
  // so the file can be read below without a sync.
  NewLogger(opts).Info("same", {F("password", "hunter2hunter2")});
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReadFile(opts.file_path), lines[0] + "\n");
  EXPECT_EQ(ReadFile(opts.file_path).find("hunter2"), std::string::npos);
}

TEST(LoggingTest, FileLinesAreBatchedButErrorsAndSyncWriteAtOnce) {
  TempDir dir;
  LoggerOptions opts;
  opts.console = false;
  opts.file_path = (dir.path() / "app.log").string();
  Logger log = NewLogger(opts);
  log.Info("first");
  log.Warn("second");
  // An error line is on disk, after everything logged before it, when the
  // call returns.
  log.Error("third");
  std::string text = ReadFile(opts.file_path);
  const size_t a = text.find("\tfirst"), b = text.find("\tsecond"), c = text.find("\tthird");
  ASSERT_NE(a, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  log.Info("fourth");
  log.Sync();
  EXPECT_NE(ReadFile(opts.file_path).find("\tfourth"), std::string::npos);
  // Whatever is left when the last logger goes is written too.
  log.Info("fifth");
  // Drops the last reference to the shared core, whose destruction has to write the pending line.
  log = Logger();
  EXPECT_NE(ReadFile(opts.file_path).find("\tfifth"), std::string::npos);
}

TEST(LoggingTest, WriterFlushesOnItsOwnWithinTheInterval) {
  TempDir dir;
  const std::string path = (dir.path() / "w.log").string();
  BufferedWriter w({.path = path}, {.flush_interval = std::chrono::milliseconds(5)});
  w.Append("by the writer\n", false);
  // Bounded wait for the writer task: it is not told to write.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline only bounds a failing run; normally the loop ends soon after the 5 ms interval.
  while (ReadFile(path).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ReadFile(path), "by the writer\n");
}

TEST(LoggingTest, BatchesFromManyThreadsKeepWholeLinesAndRotateBetweenThem) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  const fs::path path = dir.path() / "logs" / "b.log";
  // Small batches and a small buffer bound, so callers write too.
  BufferedWriter w({.path = path.string(), .max_size_bytes = 4000, .max_backups = 0, .clock = clock},
                   {.flush_interval = std::chrono::milliseconds(1), .batch_bytes = 512, .max_buffered_bytes = 2048});
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        w.Append(fmt::format("t{}-{:04d}-{}\n", t, i, std::string(static_cast<size_t>(20 + (i % 50)), 'x')),
                 i % 97 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Must follow the joins, so that no append can arrive after the last flush.
  w.Flush();
  std::map<int, int> next;  // per thread: the next line number expected
  size_t files = 0;
  std::vector<fs::path> all;
  for (const auto& e : fs::directory_iterator(path.parent_path())) all.push_back(e.path());
  // Backups are named by a clock that stands still: read them in any order,
  // but each file must hold whole lines and stay within the limit unless it
  // holds a single line.
  std::map<int, std::vector<int>> seen;
  for (const auto& f : all) {
    ++files;
    const std::string text = ReadFile(f.string());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f;
    EXPECT_LE(text.size(), 4000u) << f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d-%d-", &t, &i), 2) << line;
      // The length follows from the line's own numbers, which exposes torn or merged lines:
      // "t3-0007-" is 8 characters and carries 27 x's, so 35 = 7 + 1 + 27.
      EXPECT_EQ(line.size(), 7u + std::to_string(t).size() + static_cast<size_t>(20 + (i % 50))) << line;
      seen[t].push_back(i);
    }
  }
  // The lines average 53.5 bytes, so 4000 of them are 214,000 bytes and need at least 54 files of
  // 4000. The bound of 10 merely proves that rotation took place.
  EXPECT_GT(files, 10u);
  for (int t = 0; t < kThreads; ++t) {
    auto& v = seen[t];
    // Files were visited in no particular order, so the numbers are sorted first. Exactly 500
    // entries with entry i equal to i then means nothing was lost or written twice.
    std::sort(v.begin(), v.end());
    ASSERT_EQ(v.size(), static_cast<size_t>(kLines)) << t;
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], i);
  }
}

}  // namespace
}  // namespace tovarin::logging
