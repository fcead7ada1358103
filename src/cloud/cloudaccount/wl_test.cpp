/*
 * Checks signing, the signed calls, the start conditions and both loops against a fake service and
 * a fake clock. The WLTest fixture gives a test its own home folder, client, store, log capture
 * and task group, with successful replies set up; a test replaces a reply to provoke a failure.
 * The clock stands at a fixed second until it is advanced, so timestamps, signatures and state
 * files can be compared exactly. Where loops run on tasks, the tests first wait for requests or
 * sleepers and only then look at results or move time.
 */
#include "cloud/cloudaccount/wl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::cloud::cloudaccount {
namespace {

// Spelled out again instead of shared with the code under test, so a changed path there makes
// these tests fail.
constexpr const char* kSyncPath = "/api/v1/instance/channel-sync";
constexpr const char* kCheckPath = "/api/v1/instance/version/check";

// HMAC-SHA256 as the openssl tool computes it over the text in a file.
std::string OpenSSLHmac(const std::string& key, const std::string& text, const std::string& dir) {
  // The text goes through a file, so its newlines need no shell quoting. The key is placed between
  // single quotes and must not contain one.
  const std::string file = dir + "/signed.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(file, std::ios::binary) << text;
  FILE* p = ::popen(("openssl dgst -sha256 -r -hmac '" + key + "' '" + file + "'").c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ::pclose(p);
  // With -r the tool prints the digest first and the file name after it, so the first 64
  // characters are the hex digest. If the tool fails, the shorter text makes the comparison fail.
  return std::string(buf, n).substr(0, 64);
}

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a missing file gives mode 0 instead of stray bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class WLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears settings from the surrounding environment that could otherwise change the intervals
    // or the client's key.
    env_.Set("TOVARIN_HUB_API_KEY", std::nullopt);
    env_.Set("TOVARIN_WL_SYNC_INTERVAL", std::nullopt);
    env_.Set("TOVARIN_WL_VERSION_INTERVAL", std::nullopt);
    hub_ = std::make_shared<HubClient>(fake_.URL(), "inst-key", std::nullopt);
    hub_->SetClientVersion("1.2.3");
    // The client signs with the same clock the loops sleep on, so advancing it moves both the
    // timestamps and the ticks.
    hub_->SetClock(clock_);
    // The store's folder is the one WriteCredential fills, which is where StartWLLoops looks for
    // the credential.
    store_ = std::make_shared<LocalStore>(home());
    fake_.On("POST", kSyncPath, fixtures::JsonReply(200, Json{{"synced", 1}, {"drifted", 0}, {"total_after", 1}}));
    fake_.On("GET", kCheckPath, fixtures::JsonReply(200, Json{{"found", true}, {"version", "1.3.0"}}));
  }
  std::string home() { return tmp_.File("home"); }
  void WriteCredential(const std::string& body) {
    // The folder may not exist yet, and opening the stream would not create it.
    std::filesystem::create_directories(home());
    std::ofstream(home() + "/wl_credential.json") << body;
  }
  std::string StatePath() { return home() + "/wl_version_state.json"; }
  Json State() { return ParseJson(testutil::ReadFile(StatePath())).value(); }

  ScopedEnv env_;
  testutil::TempDir tmp_;
  fixtures::FakeService fake_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  std::shared_ptr<HubClient> hub_;
  std::shared_ptr<LocalStore> store_;
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_ = logging::NewCaptureLogger(cap_);
  WLCredential cred_{.credential_id = "cred-1", .key = "s3cret-key"};
  // Declared last and so destroyed first, while the fake service, the clock and the log capture
  // its tasks use still exist.
  TaskGroup tasks_{"wl-test"};
};

TEST_F(WLTest, SignaturesAndSignedRequests) {
  const std::string body = R"({"channels":[]})";
  const std::string text = "POST\n/api/v1/instance/channel-sync\n1700000000\n" + SHA256Hex(body);
  // The method is passed in lower case while the expected text has "POST", which checks the
  // upper-casing. The expected value comes from a separate tool, not from the code under test.
  EXPECT_EQ(SignWLRequest("s3cret-key", "post", kSyncPath, "1700000000", body),
            OpenSSLHmac("s3cret-key", text, tmp_.path().string()));
  EXPECT_EQ(cred_.String(), "WLCredential{id=cred-1, key=<redacted>}");

  // The push: the bytes sent are the bytes signed; an empty name is left out.
  ASSERT_TRUE(hub_->PushChannelSnapshot(Context(), &cred_, {}));
  auto empty = fake_.Last("POST", kSyncPath);
  EXPECT_EQ(empty->body, body);
  EXPECT_EQ(empty->header.Get("X-WL-Credential-Id"), "cred-1");
  EXPECT_EQ(empty->header.Get("X-WL-Timestamp"), "1700000000");
  EXPECT_EQ(empty->header.Get("X-WL-Signature"), SignWLRequest("s3cret-key", "POST", kSyncPath, "1700000000", body));
  // One added space in the JSON must change the signature, which shows that it covers the exact
  // bytes and not the parsed content.
  EXPECT_NE(empty->header.Get("X-WL-Signature"),
            SignWLRequest("s3cret-key", "POST", kSyncPath, "1700000000", R"({"channels": []})"));
  EXPECT_EQ(empty->header.Get("X-API-Key"), "inst-key");
  EXPECT_EQ(empty->header.Get("X-Client-Version"), "1.2.3");
  // The signed calls carry the instance key and the signature headers, but no bearer login.
  EXPECT_FALSE(empty->header.Has("Authorization"));

  auto synced = hub_->PushChannelSnapshot(
      Context(), &cred_, {{.local_channel_id = "c1", .channel_code = "ABCD2345", .name = "", .status = "active"}});
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->total_after, 1);
  EXPECT_EQ(fake_.Last("POST", kSyncPath)->body,
            R"({"channels":[{"local_channel_id":"c1","channel_code":"ABCD2345","status":"active"}]})");

  // The version check: query sorted and encoded, never signed.
  ASSERT_TRUE(hub_->CheckVersion(Context(), &cred_, "hub", "1.0 beta"));
  auto first = *fake_.Last("GET", kCheckPath);
  // The space in "1.0 beta" is encoded as "+".
  EXPECT_EQ(first.raw_query, "component=hub&current_version=1.0+beta");
  ASSERT_TRUE(hub_->CheckVersion(Context(), &cred_, "hub", ""));
  auto second = *fake_.Last("GET", kCheckPath);
  EXPECT_EQ(second.raw_query, "component=hub");
  // Two different queries give the same signature. The clock has not moved between the calls, so
  // the timestamp cannot be the cause of a difference.
  EXPECT_EQ(first.header.Get("X-WL-Signature"), second.header.Get("X-WL-Signature"));
  EXPECT_EQ(first.header.Get("X-WL-Signature"), SignWLRequest("s3cret-key", "GET", kCheckPath, "1700000000", ""));

  // The reply holds only "key"; the record's other fields keep their defaults and decoding still
  // succeeds.
  fake_.On("POST", "/api/v1/instance/credentials/rotate", fixtures::JsonReply(200, Json{{"key", "new"}}));
  EXPECT_EQ(hub_->RotateCredential(Context(), &cred_)->key, "new");
  // A null credential is refused before a request is made, and the message names the call.
  EXPECT_EQ(hub_->RotateCredential(Context(), nullptr).error().message(), "wl rotate credential: 凭证为空");
  EXPECT_EQ(hub_->CheckVersion(Context(), nullptr, "hub", "").error().message(), "wl check version: 凭证为空");
  fake_.On("POST", kSyncPath, fixtures::JsonReply(500, Json{{"detail", "boom"}}));
  // The error joins the call's name, the HTTP status and the "detail" text of the reply.
  EXPECT_EQ(hub_->PushChannelSnapshot(Context(), &cred_, {}).error().message(),
            "wl push channel snapshot: HTTP 500: boom");
}

TEST_F(WLTest, StartConditionsAndIntervals) {
  struct Case {
    std::optional<std::string> value;
    // Zero is expected for whatever is not a positive whole number; "1.5" must not be cut down to
    // 1.
    Duration want;
  } cases[] = {{"30", std::chrono::seconds(30)}, {"0", Duration::zero()},  {"-5", Duration::zero()},
               {"1.5", Duration::zero()},        {"soon", Duration::zero()}, {std::nullopt, Duration::zero()}};
  for (const auto& c : cases) {
    env_.Set("TOVARIN_WL_SYNC_INTERVAL", c.value);
    EXPECT_EQ(wlIntervalFromEnv("TOVARIN_WL_SYNC_INTERVAL"), c.want) << c.value.value_or("unset");
  }

  // No credential file has been written yet, so this is the quiet case: an informational line and
  // two null pointers.
  auto none = StartWLLoops(tasks_, hub_, store_, log_, nullptr, clock_);
  EXPECT_FALSE(none.first || none.second);
  EXPECT_EQ(cap_->Find({"未配置白标凭证，机器通道不工作（自营/未发凭证实例的正常状态）"}).size(), 1u);
  EXPECT_FALSE(StartWLLoops(tasks_, nullptr, store_, log_, nullptr, clock_).first);
  EXPECT_EQ(cap_->Find({"白标机器通道未启动（HubClient/LocalStore 未就绪）"}).size(), 1u);

  // Valid JSON with an empty key counts as damaged, not as missing, and so is reported by the
  // other message.
  WriteCredential(R"({"credential_id": "cred-1", "key": ""})");
  EXPECT_FALSE(StartWLLoops(tasks_, hub_, store_, log_, nullptr, clock_).first);
  EXPECT_EQ(cap_->Find({"白标凭证文件损坏", "wl credential 内容不完整（credential_id/key 必填）"}).size(), 1u);
  WriteCredential("{not json");
  EXPECT_TRUE(HasPrefix(LoadWLCredential(home()).error().message(), "wl credential 解析失败: "));
  // None of the refused starts above may have sent a request or left a task running.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(tasks_.Running(), 0u);

  // Intervals: 30 s for the push, the default 6 h for the check.
  WriteCredential(R"({"credential_id": "cred-1", "key": "wl-secret-k"})");
  env_.Set("TOVARIN_WL_SYNC_INTERVAL", "30");
  // An unusable value, so the version loop falls back to six hours while the push runs every 30
  // seconds.
  env_.Set("TOVARIN_WL_VERSION_INTERVAL", "1.5");
  int loads = 0;
  auto loops = StartWLLoops(
      tasks_, hub_, store_, log_,
      [&loads](const Context&) -> Result<std::vector<WLChannelItem>> {
        ++loads;
        return std::vector<WLChannelItem>{};
      },
      clock_);
  ASSERT_TRUE(loops.first && loops.second);
  ASSERT_TRUE(fake_.WaitHits("POST", kSyncPath, 1));
  ASSERT_TRUE(fake_.WaitHits("GET", kCheckPath, 1));
  // Both loops must be asleep before time moves. A loop that began its wait after the advance
  // would count its 30 seconds from the later time, and the expected push would not come.
  ASSERT_TRUE(clock_->AwaitSleepers(2));
  // Enough for one push interval and far short of the six hours of the version check.
  clock_->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(fake_.WaitHits("POST", kSyncPath, 2));
  ASSERT_TRUE(clock_->AwaitSleepers(2));
  // Looked at once both loops sleep again, so a wrongly woken version loop would have sent its
  // request by now.
  EXPECT_EQ(fake_.Hits("GET", kCheckPath), 1);
  EXPECT_FALSE(cap_->Find({"白标机器通道已启动", "cred-1"}).empty());
  EXPECT_TRUE(cap_->Find({"wl-secret-k"}).empty());  // the key is never logged

  // Both loops end with the group's context.
  tasks_.Cancel();
  // The loops are waiting on a clock that no longer moves, so they can end only through the
  // cancelled context.
  ASSERT_TRUE(tasks_.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(cap_->Find({"白标渠道码推送服务已停止（ctx 取消）"}).size(), 1u);
  EXPECT_EQ(cap_->Find({"白标版本检查服务已停止（ctx 取消）"}).size(), 1u);
}

TEST_F(WLTest, PushesNeverSendAFailedRead) {
  auto failing = std::make_shared<WLSyncLoop>(
      hub_, cred_, log_, std::chrono::hours(1),
      [](const Context&) -> Result<std::vector<WLChannelItem>> { return Fail(Error::New("no table")); }, &tasks_,
      clock_);
  failing->pushOnce(Context());
  EXPECT_EQ(fake_.Hits("POST", kSyncPath), 0);
  EXPECT_EQ(cap_->Find({"读取本地渠道列表失败，跳过本轮码推送（绝不敢推空快照）", "no table"}).size(), 1u);
  // A null loader ends the push at once. A temporary object is enough here because pushOnce,
  // unlike Start and TriggerOnce, does not call shared_from_this.
  WLSyncLoop(hub_, cred_, log_, std::chrono::hours(1), nullptr, &tasks_, clock_).pushOnce(Context());
  EXPECT_EQ(fake_.Hits("POST", kSyncPath), 0);

  // Two triggers while the first push is held: one push.
  std::promise<void> release;
  // Shared, so the reply function can be copied and called repeatedly; after the promise is set,
  // later calls return without waiting.
  std::shared_future<void> released = release.get_future().share();
  fake_.OnFunc("POST", kSyncPath, [released](const fixtures::Captured&) {
    released.wait();
    return fixtures::JsonReply(200, Json{{"synced", 0}});
  });
  auto loop = std::make_shared<WLSyncLoop>(
      hub_, cred_, log_, std::chrono::hours(1),
      [](const Context&) -> Result<std::vector<WLChannelItem>> { return std::vector<WLChannelItem>{}; }, &tasks_,
      clock_);
  loop->TriggerOnce(Context());
  // The request has arrived and its reply is held back, so the first push still owns the slot when
  // the second trigger comes.
  ASSERT_TRUE(fake_.WaitHits("POST", kSyncPath, 1));
  loop->TriggerOnce(Context());
  EXPECT_EQ(cap_->Find({"渠道快照推送已在途，跳过本次立即触发"}).size(), 1u);
  release.set_value();
  // Waits for the task itself to end, not just for the reply, because the slot is freed on leaving
  // the task body.
  ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(fake_.Hits("POST", kSyncPath), 1);
  // The slot is free again once the push ended.
  loop->TriggerOnce(Context());
  ASSERT_TRUE(fake_.WaitHits("POST", kSyncPath, 2));
  ASSERT_TRUE(tasks_.Stop(std::chrono::seconds(10)));
}

TEST_F(WLTest, VersionChecksAndTheirState) {
  std::filesystem::create_directories(home());
  // An existing file, made readable to others on the next line, lets the mode check below show
  // that writing the state narrows it to 0600.
  std::ofstream(StatePath()) << "{}";
  ::chmod(StatePath().c_str(), 0644);

  int hooks = 0;
  bool state_written_first = false;
  // Lives on the stack, which suffices for RunOnce; Start would need a shared_ptr owner.
  WLVersionLoop loop(hub_, cred_, log_, std::chrono::hours(6), home(),
                     [&](const Context&) {
                       ++hooks;
                       // Reads the file from inside the hook, so it is true only if the state was
                       // written before the hook was called.
                       state_written_first = State()["need_sync"] == true;
                     },
                     &tasks_, clock_);

  // force_update only warns; need_sync calls the hook once the state is on disk.
  fake_.On("GET", kCheckPath,
           fixtures::JsonReply(200, Json{{"found", true}, {"version", "2.0.0"}, {"min_version", "1.9.0"},
                                         {"manifest_url", nullptr}, {"force_update", true}, {"need_sync", true}}));
  loop.RunOnce(Context());
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(state_written_first);
  EXPECT_EQ(ModeOf(StatePath()), 0600u);
  // Compared as exact text to fix the key order and the omissions: last_error is empty here and so
  // does not appear.
  EXPECT_EQ(testutil::ReadFile(StatePath()),
            R"({"last_check_at":"2023-11-14T22:13:20Z","component":"hub","local_version":"1.2.3","found":true,)"
            R"("remote_version":"2.0.0","min_version":"1.9.0","force_update":true,"need_sync":true,)"
            R"("checked_at_unix":1700000000})");
  EXPECT_EQ(cap_->Find({"白标版本低于锁版下限（force_update）", "\"min_version\":\"1.9.0\""}).size(), 1u);
  EXPECT_EQ(fake_.Last("GET", kCheckPath)->raw_query, "component=hub&current_version=1.2.3");

  // A failed check: found false, the error kept, no versions.
  fake_.On("GET", kCheckPath, fixtures::JsonReply(503, Json{{"detail", "maintenance"}}));
  loop.RunOnce(Context());
  // Still one: a failed check must not call the hook, although the reply before it had asked for a
  // sync.
  EXPECT_EQ(hooks, 1);
  // The versions from the first check are gone, because each check writes a whole new state
  // instead of merging into the old one.
  EXPECT_EQ(State().dump(),
            R"({"last_check_at":"2023-11-14T22:13:20Z","component":"hub","local_version":"1.2.3","found":false,)"
            R"("force_update":false,"need_sync":false,"last_error":"wl check version: HTTP 503: maintenance",)"
            R"("checked_at_unix":1700000000})");
  EXPECT_EQ(cap_->Find({"白标版本检查失败（下周期重试，不影响服务）"}).size(), 1u);
  // An empty folder means there is nowhere to write, which counts as success.
  EXPECT_TRUE(wlPersistState("", WLVersionState{}));
}

}  // namespace
}  // namespace tovarin::cloud::cloudaccount
