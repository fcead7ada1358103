/*
 * Exercises upload, download, limits and clean-up against a real temporary folder. The fixture
 * mounts the handler on a router, so requests pass through routing as well, and a test must call
 * Mount before it sends one. Time comes from a fake clock that also counts sleeps, which lets the
 * clean-up test wait for a finished pass and then move a day ahead. File ages are set by rewriting
 * modification times.
 */
#include "tools/file_lite_handler.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// An empty filename makes the part a plain field, and an empty content_type leaves out its header,
// which brings out the handler's default type.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// Form doesn't look for this text in the data, so no test part may contain it as a delimiter line.
constexpr const char* kBoundary = "XbOuNdArYx";

std::string Form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  // The two dashes after the boundary mark the end of the body; without them the reader would
  // expect another part.
  return body + "--" + kBoundary + "--\r\n";
}

// Looks at dir itself only, not at folders below it, and counts regular files.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// The fake clock, telling how many sleeps began: a clean-up is done when
// the task goes to sleep after it.
class SleepCountingClock : public Clock {
 public:
  Time Now() override { return fake.Now(); }
  SteadyTime SteadyNow() override { return fake.SteadyNow(); }
  bool Sleep(const Context& ctx, Duration d) override {
    {
      // The lock is released before the sleep begins; held any longer, it would block AwaitSleeps
      // and Sleeps for as long as the task sleeps.
      std::lock_guard lk(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    return fake.Sleep(ctx, d);
  }
  // Waits for at least n sleeps since the clock was made, not n further ones, and gives up with
  // false after five real seconds.
  bool AwaitSleeps(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return sleeps_ >= n; });
  }
  int Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Public so that tests can advance time and wait for a sleeper directly.
  FakeClock fake;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

class FileLite : public ::testing::Test {
 protected:
  void Mount(int64_t max_size, edition::Features features = {}) {
    store_ = persistence::NewDiskFileStore(tmp_.path().string());
    // The handler gets the fixture's clock and task group, so nothing here runs in the process
    // group or on system time.
    handler_ = NewFileLiteHandler(store_, max_size, features, logging::Logger(), {clock_, &tasks_});
    engine_ = std::make_shared<net::Engine>();
    auto g = engine_->Group("/api/v1/files");
    g.POST("/upload", net::BodyLimitAnsweredByHandler(-1), [h = handler_](net::Request& c) { h->Upload(c); });
    g.GET("/:id", [h = handler_](net::Request& c) { h->Serve(c); });
  }
  // Without a declared length unless sized: the part limits are then met
  // while the body streams.
  net::testing::Answer Upload(const std::string& body, std::string content_type = "", bool sized = true) {
    net::testing::Call call;
    // Chunked transfer declares no length, which lets a body larger than maxSize_ get past the
    // first size check.
    if (!sized) call.header.Set("Transfer-Encoding", "chunked");
    call.method = "POST";
    call.target = "/api/v1/files/upload";
    if (content_type.empty()) content_type = std::string("multipart/form-data; boundary=") + kBoundary;
    call.header.Set("Content-Type", content_type);
    call.body = body;
    return net::testing::Serve(*engine_, std::move(call));
  }

  // Members are destroyed in reverse order: engine_ and handler_ go before tasks_, to which the
  // handler keeps a raw pointer, and the folder goes last.
  TempDir tmp_;
  std::shared_ptr<SleepCountingClock> clock_ = std::make_shared<SleepCountingClock>();
  TaskGroup tasks_{"file-lite-test"};
  std::shared_ptr<persistence::DiskFileStore> store_;
  std::shared_ptr<FileLiteHandler> handler_;
  std::shared_ptr<net::Engine> engine_;
};

TEST_F(FileLite, LimitsFromTheEdition) {
  edition::Features f;
  // A null store will do because only the limits are read. The edition's default of 2048 MB
  // applies when the argument is 0.
  EXPECT_EQ(NewFileLiteHandler(nullptr, 0, f, {})->maxSize(), int64_t{2048} << 20);
  EXPECT_EQ(NewFileLiteHandler(nullptr, 0, f, {})->maxWS(), 0);
  EXPECT_EQ(NewFileLiteHandler(nullptr, 7, f, {})->maxSize(), 7);
  // With both the argument and the edition at 0, the limit falls back to defaultMaxUploadSize.
  f.MaxUploadMB = 0;
  f.MaxWorkspaceMB = 3;
  EXPECT_EQ(NewFileLiteHandler(nullptr, 0, f, {})->maxSize(), defaultMaxUploadSize);
  EXPECT_EQ(NewFileLiteHandler(nullptr, 0, f, {})->maxWS(), 3 << 20);
}

TEST_F(FileLite, UploadAndServe) {
  Mount(0);
  auto a = Upload(Form({{"note", "", "", "hello"},
                        {"file", "dir/a.md", "text/plain", "# A"},
                        {"file", "b.bin", "", "bytes"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const Json files = a.JSON()["data"]["files"];
  // Two, not three: "note" has no filename and is skipped.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "a.md");
  EXPECT_EQ(files[0]["mime_type"], "text/plain");
  EXPECT_EQ(files[0]["size"], 3);
  EXPECT_EQ(files[1]["mime_type"], "application/octet-stream");
  const std::string id = files[0]["id"];
  EXPECT_EQ(files[0]["url"], "/api/v1/files/" + id);
  // The answer must not reveal where the file lies on disk.
  EXPECT_EQ(Dump(files[1]).find("path"), std::string::npos);

  // Served typed by the stored extension, not by the type given at upload.
  auto got = net::testing::Get(*engine_, "/api/v1/files/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "# A");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/markdown");
  EXPECT_EQ(got.header.Get("Content-Length"), "3");

  // "%5C" is an escaped backslash. "missing" is a well-formed id that only the store can reject,
  // yet the answers must look alike.
  for (const std::string bad : {"a%5Cb", "missing", "."}) {
    auto miss = net::testing::Get(*engine_, "/api/v1/files/" + bad);
    EXPECT_EQ(miss.status, 404) << bad;
    EXPECT_EQ(miss.JSON()["code"], 40001) << bad;
    EXPECT_TRUE(HasPrefix(miss.JSON()["message"].get<std::string>(), "文件不存在: 文件不存在: ")) << bad;
  }
}

TEST_F(FileLite, UploadRefusals) {
  Mount(10);
  // A declared length over the limit is refused before anything is read.
  net::testing::Call big;
  big.method = "POST";
  big.target = "/api/v1/files/upload";
  big.header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  // One more than 2^31, so it also shows that the length isn't cut to 32 bits.
  big.header.Set("Content-Length", "2147483649");
  auto a = net::testing::Serve(*engine_, big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.JSON()["message"], "请求体超过单次上传上限 10 字节");

  // Sent chunked because the framing alone exceeds 10 bytes; with a declared length the answer
  // would be 413 instead of 400.
  a = Upload(Form({{"note", "", "", "x"}}), "", false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["message"], "缺少 file 字段（multipart/form-data）");

  // Two bytes stay under the limit of 10, so the request gets as far as the content type check.
  a = Upload("{}", "application/json");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.JSON()["message"], "multipart 解析失败（可能超过大小限制）: request Content-Type isn't multipart/form-data");

  // The second part is too large: the first stays stored, the third is never read.
  a = Upload(Form({{"file", "one.txt", "", "1"}, {"file", "two.txt", "", "0123456789A"}, {"file", "three.txt", "", "3"}}), "",
             false);
  // "0123456789A" is 11 bytes, one over the limit.
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.JSON()["message"], "文件 two.txt 超过单文件上限 10 字节");
  EXPECT_EQ(FilesIn(tmp_.path().string()), 1u);  // no temporary file left either
}

TEST_F(FileLite, WorkspaceCap) {
  edition::Features f;
  f.MaxWorkspaceMB = 10;
  Mount(0, f);
  // 9 MiB is under the cap of 10, so the 8 MiB upload is let in: the check counts only what is
  // already stored. The total is then 17 MiB, and even one more byte is refused.
  tmp_.Write("old.bin", std::string(9 << 20, 'o'));
  auto a = Upload(Form({{"file", "eight.bin", "", std::string(8 << 20, 'e')}}));
  EXPECT_EQ(a.status, 200) << a.body;
  a = Upload(Form({{"file", "next.txt", "", "x"}}));
  EXPECT_EQ(a.status, 507);
  EXPECT_EQ(a.JSON()["message"], "文件存储总容量超过工作区上限 10 MB");
}

// Sets access and modification time in whole seconds. A failed ASSERT here leaves only this
// helper; the calling test goes on.
void Age(const std::string& path, Time when) {
  struct timeval tv[2] = {{when.Unix(), 0}, {when.Unix(), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

TEST(FileCleanup, RemovesOldFilesInTemporaryFolders) {
  TempDir tmp;
  const Time now = Time::FromUnix(1700000000);
  const std::string root = tmp / "tmp/root";  // the root itself lies in a folder named tmp
  // The flag tells whether the file must be gone. "TMP" and "tmpx" show that the folder name must
  // match exactly, and "deep/tmp/x" that any depth below a temporary folder counts.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tmp/a.txt", true},   {"work/.tovarin_tmp/b.bin", true}, {"TMP/a.txt", false},
      {"a.txt", false},      {"tmpx/a.txt", false},             {"deep/tmp/x/y.txt", true},
  };
  for (const auto& [rel, _] : cases) {
    tmp.Write("tmp/root/" + rel, "x");
    // Eight days is past the limit of seven, so only the folder decides; the fresh file below is
    // six days old and stays despite its folder.
    Age(root + "/" + rel, now.Add(-std::chrono::hours(24 * 8)));
  }
  tmp.Write("tmp/root/tmp/fresh.txt", "x");
  Age(root + "/tmp/fresh.txt", now.Add(-std::chrono::hours(24 * 6)));
  cleanupOldFiles(root, now, logging::Logger());
  for (const auto& [rel, removed] : cases) EXPECT_EQ(fs::exists(root + "/" + rel), !removed) << rel;
  EXPECT_TRUE(fs::exists(root + "/tmp/fresh.txt"));
}

TEST_F(FileLite, CleanupTaskStartsOnceAndStops) {
  Mount(0);
  handler_->StopFileCleanupTicker();  // nothing runs: nothing happens
  tmp_.Write("tmp/old.txt", "x");
  Age(tmp_ / "tmp/old.txt", clock_->Now().Add(-std::chrono::hours(24 * 8)));
  handler_->StartFileCleanupTicker();
  handler_->StartFileCleanupTicker();
  // The first sleep begins only after the first pass, so the old file can be checked without a
  // race.
  ASSERT_TRUE(clock_->AwaitSleeps(1));
  EXPECT_EQ(tasks_.Running(), 1u);
  EXPECT_FALSE(fs::exists(tmp_ / "tmp/old.txt"));  // the first clean-up runs at once

  // A day later the next one runs.
  tmp_.Write("tmp/later.txt", "x");
  // Seven days old now, and eight once the clock has moved on by the interval.
  Age(tmp_ / "tmp/later.txt", clock_->Now().Add(-std::chrono::hours(24 * 7)));
  // The sleep is counted before it begins: advance once it waits.
  ASSERT_TRUE(clock_->fake.AwaitSleepers(1));
  clock_->fake.Advance(fileCleanupInterval);
  ASSERT_TRUE(clock_->AwaitSleeps(2));
  EXPECT_FALSE(fs::exists(tmp_ / "tmp/later.txt"));

  handler_->StopFileCleanupTicker();
  EXPECT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // Still two: the cancelled sleep ended the loop, with no further pass or sleep.
  EXPECT_EQ(clock_->Sleeps(), 2);
  handler_->StartFileCleanupTicker();  // stopped, it starts again
  // Counts go on from the earlier run, so the third sleep belongs to the restarted task.
  ASSERT_TRUE(clock_->AwaitSleeps(3));
  handler_->StopFileCleanupTicker();
}

}  // namespace
}  // namespace tovarin::tools
