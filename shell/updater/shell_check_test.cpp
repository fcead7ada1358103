/*
 * Drives both checks against a fake update server, with a second fake service receiving the crash
 * reports. Each test serves a manifest and its signature, runs the page's command or moves the
 * fake clock, then looks at the answer, the recorded events, the captured log and the request
 * counts. The fixture points the updater at the fake server through an environment variable; tests
 * that expect a crash report also set the hub's address before the check runs.
 */
#include "shell/updater/shell_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "shell/crash_report.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/updater/manifest.hpp"

namespace tovarin::shell::updater {
namespace {

using ::testing::HasSubstr;

// The headless application; an emission can be made to fail.
class App : public testing::FakeWebview {
 public:
  // Throws before recording, so a failed emission leaves emitted unchanged.
  void emit(std::string_view event, const Json& payload) override {
    if (fail_emit) throw std::runtime_error("no listener can be reached");
    emitted.push_back({std::string(event), payload});
  }
  bool fail_emit = false;
  std::vector<std::pair<std::string, Json>> emitted;
};

class ShellCheck : public ::testing::Test {
 protected:
  // A backend port left over from another test would send the crash reports somewhere other than
  // hub.
  void SetUp() override { detail::reset_backend_port(); }
  // Serves body signed with the build's key (or with a wrong signature).
  void Serve(const std::string& body, bool good_signature = true) {
    // Tests call Serve repeatedly and rely on the latest body and signature being the ones
    // answered. The signature is computed over the exact body text, so both must be registered
    // together.
    fake.On("GET", "/updates/release.json", fixtures::TextReply(200, body, "application/json"));
    const std::string sig = good_signature ? manifest_hmac_hex(manifest_key(), body) : std::string(64, '0');
    fake.On("GET", "/updates/release.json.sig", fixtures::TextReply(200, sig));
  }
  std::string URL() const { return fake.URL() + "/updates/release.json"; }

  fixtures::FakeService fake;
  fixtures::FakeService hub;  // where crash reports go before a backend port is known
  // Must stay below fake: members are initialised in the order of declaration, and this one needs
  // the server's URL.
  ScopedEnv env{"TOVARIN_UPDATER_ENDPOINT", fake.URL() + "/updates/release.json"};
  std::shared_ptr<App> app = std::make_shared<App>();
  testing::LogCapture log;
};

TEST_F(ShellCheck, TheOutcomesAsThePageSeesThem) {
  ASSERT_EQ(app->package_version(), "5.6.64");
  struct Case {
    std::string name;
    std::string manifest;
    std::string status, latest, notes, message;
    std::optional<Json> payload;  // the event, when one is sent
  };
  const std::string no_package = "当前无桌面壳更新包（可能仅有后端更新）";
  // The versions are chosen around 5.6.64. "older" is 5.6.9, which a comparison as text would take
  // for newer, since '9' sorts after '6'. "letter first" is v9.0.0, whose first piece has no
  // leading digit and counts as 0, so it is read as 0.0.0 and is not newer. The two cases without
  // an installer use 9.0.0 to show that even a much higher version is not announced then.
  const Case cases[] = {
      {"equal", R"({"version":"5.6.64","installer":{"url":"https://u/i.exe","sha256":"ab"}})", "up_to_date", "5.6.64",
       "", "", std::nullopt},
      {"older", R"({"version":"5.6.9","installer":{"url":"https://u/i.exe","sha256":"ab"}})", "up_to_date", "5.6.9",
       "", "", std::nullopt},
      {"newer", R"({"version":"5.7.0","notes":"修复","installer":{"url":"https://u/i.exe","sha256":"ab","size":9}})",
       "available", "5.7.0", "修复", "",
       Json{{"version", "5.7.0"}, {"current", "5.6.64"}, {"notes", "修复"}, {"url", "https://u/i.exe"},
            {"sha256", "ab"}, {"forced", false}}},
      {"newer without sha256", R"({"version":"6.0.0","installer":{"url":"https://u/i.exe"}})", "available", "6.0.0",
       "", "",
       Json{{"version", "6.0.0"}, {"current", "5.6.64"}, {"notes", ""}, {"url", "https://u/i.exe"}, {"sha256", ""},
            {"forced", false}}},
      {"no installer", R"({"version":"9.0.0"})", "up_to_date", "9.0.0", "", no_package, std::nullopt},
      {"installer null", R"({"version":"9.0.0","installer":null})", "up_to_date", "9.0.0", "", no_package,
       std::nullopt},
      {"letter first", R"({"version":"v9.0.0","installer":{"url":"https://u/i.exe","sha256":"ab"}})", "up_to_date",
       "v9.0.0", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.manifest);
    // All cases share one application, so events of the case before must not be counted again.
    app->emitted.clear();
    const Json got = ToJson(check_shell_update(*app));
    // Comparing the whole text also catches a key too many or too few, and shows that unused
    // values are "" and not left out.
    EXPECT_EQ(got.dump(), Json({{"status", c.status},
                                {"current", "5.6.64"},
                                {"latest", c.latest},
                                {"notes", c.notes},
                                {"message", c.message}})
                              .dump());
    if (c.payload) {
      ASSERT_EQ(app->emitted.size(), 1u);
      EXPECT_EQ(app->emitted[0].first, "shell:update-available");
      EXPECT_EQ(app->emitted[0].second.dump(), c.payload->dump());  // keys in order
    } else {
      EXPECT_TRUE(app->emitted.empty());
    }
  }
}

TEST_F(ShellCheck, FailuresAnswerFailedAndASignatureFailureIsReported) {
  ScopedEnv hub_env("TOVARIN_HUB_URL", hub.URL());
  hub.On("POST", "/api/v1/telemetry/crash", fixtures::JsonReply(200, Json{{"code", 0}}));
  // The version is newer and has an installer, so only the wrong signature can keep it from being
  // announced.
  Serve(R"({"version":"5.7.0","installer":{"url":"https://u/i.exe","sha256":"ab"}})", false);
  auto r = check_shell_update(*app);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.latest, "");
  EXPECT_EQ(r.message, "更新清单签名校验失败：清单签名不匹配（release.json 可能被篡改）");
  EXPECT_TRUE(app->emitted.empty());
  ASSERT_EQ(hub.Hits("POST", "/api/v1/telemetry/crash"), 1);
  EXPECT_EQ((*hub.Last("POST", "/api/v1/telemetry/crash")->json)["reason"],
            "update_failed: manifest_sig: 清单签名不匹配（release.json 可能被篡改）");
  EXPECT_THAT(log.Text(), HasSubstr("ERROR tovarin_desktop] [update] 手动检查：清单签名校验失败: 清单签名不匹配"));

  // An unreachable server: its address in the message.
  const std::string address = URL();
  fake.Stop();
  r = check_shell_update(*app);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, "无法获取更新清单（" + address + "）");
  // Still 1, from the signature failure above: an unreachable server is not reported as a crash.
  EXPECT_EQ(hub.Hits("POST", "/api/v1/telemetry/crash"), 1);
}

TEST_F(ShellCheck, AFailedEmissionStillAnswersAvailable) {
  Serve(R"({"version":"5.7.0","installer":{"url":"https://u/i.exe","sha256":"ab"}})");
  // Only the emission fails; the manifest is good, so the answer must not change.
  app->fail_emit = true;
  EXPECT_EQ(check_shell_update(*app).status, "available");
  EXPECT_THAT(log.Text(), HasSubstr("[update] emit 更新事件失败: no listener can be reached"));
}

TEST_F(ShellCheck, TheSilentCheckRunsOnTheTimers) {
  ScopedEnv hub_env("TOVARIN_HUB_URL", hub.URL());
  hub.On("POST", "/api/v1/telemetry/crash", fixtures::JsonReply(200, Json{{"code", 0}}));
  Serve(R"({"version":"5.6.64","installer":{"url":"https://u/i.exe","sha256":"ab"}})");
  check_shell_update_at_start(app);
  auto checks = [&] { return fake.Hits("GET", "/updates/release.json"); };
  // 9999 ms and then 1 ms more make exactly the first delay of 10 s, which shows that the check
  // comes neither early nor late.
  app->Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(checks(), 0);
  app->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(checks(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] [update] 已是最新版本（当前 5.6.64 / 远端 5.6.64）"));

  // Each outcome's line, one period after the end of the previous check.
  struct Step {
    std::string manifest;
    bool good_signature;
    std::string line;
  };
  // The third manifest lacks an installer as well as a good signature, and the signature's line
  // must win because it is judged first. The fourth is signed correctly but cannot be parsed, so
  // it ends as an unavailable manifest and not as a signature failure.
  const Step steps[] = {
      {R"({"version":"5.6.70"})", true, "INFO  tovarin_desktop] [update] 清单无整体安装包字段，跳过"},
      {R"({"version":"5.7.0","installer":{"url":"https://u/i.exe","sha256":"ab"}})", true,
       "WARN  tovarin_desktop] [update] 发现新版本 5.7.0（当前 5.6.64，forced=false），emit 事件交由通知中心接管"},
      {R"({"version":"5.7.0"})", false,
       "ERROR tovarin_desktop] [update] 清单签名校验失败: 清单签名不匹配（release.json 可能被篡改） → 拒绝本次更新检测"},
      {"not json", true, "INFO  tovarin_desktop] [update] 更新检测未完成（静默）：无法获取更新清单（" + URL() + "）"},
  };
  // Counts the check already made at 10 s; each step adds one.
  int expected = 1;
  for (const auto& s : steps) {
    Serve(s.manifest, s.good_signature);
    // The fake clock stands still while a check runs, so the end of one check and the start of the
    // next period fall on the same instant. One millisecond short of 72 h must leave the count as
    // it was.
    app->Advance(std::chrono::hours(72) - std::chrono::milliseconds(1));
    EXPECT_EQ(checks(), expected);
    app->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(checks(), ++expected);
    EXPECT_THAT(log.Text(), HasSubstr(s.line));
  }
  // Of the five checks, only the 5.7.0 manifest with an installer sends an event, and only the
  // wrongly signed one sends a crash report.
  EXPECT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(hub.Hits("POST", "/api/v1/telemetry/crash"), 1);
}

}  // namespace
}  // namespace tovarin::shell::updater
