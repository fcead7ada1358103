/*
 * Checks the heartbeat store against a database, and the adapters that pass the supervisor's log
 * lines and notices on to the logger and the notification service. The store tests write through
 * the repository or by SQL and read the rows back. The adapter tests send calls in and look at
 * what comes out: lines held by a log capture, or parameters kept by a recording service. Each
 * adapter test builds its own capture and service, so no output carries over between tests.
 */
#include "storage/logger_adapter.hpp"
#include "storage/notification_notifier.hpp"
#include "storage/notifier_adapter.hpp"
#include "storage/supervisor_repository.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using supervisor::HeartbeatRecord;
using supervisor::Value;

class Heartbeats : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewSupervisorHeartbeatRepo(db_);
  }
  std::shared_ptr<SupervisorHeartbeatRepo> repo_;
};

TEST_F(Heartbeats, SaveAssignsIdsAndReadsComeNewestFirst) {
  // An empty table is not an error: the result holds a value, and that value is nullopt.
  EXPECT_EQ(repo_->GetLatest(Context()).value(), std::nullopt);

  const Time t0 = Time::Date(2025, 3, 1, 10, 0, 0, 0, 8 * 3600);
  HeartbeatRecord a{.heartbeat_at = t0, .tenant_id = "default", .l1_triggered = true, .l1_decision = "pause"};
  HeartbeatRecord b{.heartbeat_at = t0};
  ASSERT_TRUE(repo_->Save(Context(), &a));
  ASSERT_TRUE(repo_->Save(Context(), &b));
  EXPECT_GT(a.id, 0u);
  // The tie checks depend on ids growing with each insert, so that a, saved first, has the smaller
  // one.
  EXPECT_GT(b.id, a.id);
  // Equal times: the smaller id is the latest.
  EXPECT_EQ(repo_->GetLatest(Context())->value().id, a.id);

  // One minute later than the others, c is the latest although its id is the largest: the time
  // decides before the id does.
  HeartbeatRecord c{.heartbeat_at = t0.Add(std::chrono::minutes(1)), .duration_ms = 12};
  ASSERT_TRUE(repo_->Save(Context(), &c));
  auto latest = repo_->GetLatest(Context())->value();
  EXPECT_EQ(latest.id, c.id);
  EXPECT_EQ(latest.duration_ms, 12);
  EXPECT_EQ(latest.suspicious_items, "[]");  // the column default for an empty list text
  // The list runs c, b, a, since equal times put the larger id first here, which leaves a at the
  // back.
  auto stored_a = repo_->List(Context(), 10)->back();
  EXPECT_TRUE(stored_a.l1_triggered);
  EXPECT_EQ(stored_a.l1_decision, "pause");
  EXPECT_EQ(stored_a.heartbeat_at, t0);

  // A null record is refused with an error and nothing is written.
  EXPECT_EQ(repo_->Save(Context(), nullptr).error().message(), "HeartbeatRecord 不能为空");
}

TEST_F(Heartbeats, ListClampsItsLimit) {
  // Inserts 1005 rows, five more than the largest page. They lie one second apart, from 10:00:01
  // to 10:16:45 (1005 = 16 * 60 + 45), so no two times are equal and the strict comparison at the
  // end holds. The columns not named take the table's defaults.
  ASSERT_TRUE(db_->Exec(Context(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                        "INSERT INTO supervisor_heartbeats (heartbeat_at) "
                        "SELECT printf('2025-03-01 10:%02d:%02d+08:00', i / 60, i % 60) FROM n"));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Zero and negative limits give 100 rows, 5000 is cut to 1000, and 7 lies in range and is used
  // as it is.
  for (const Case c : {Case{0, 100}, Case{-5, 100}, Case{5000, 1000}, Case{7, 7}}) {
    EXPECT_EQ(repo_->List(Context(), c.limit)->size(), c.want) << c.limit;
  }
  auto top = repo_->List(Context(), 2).value();
  EXPECT_GT(top[0].heartbeat_at, top[1].heartbeat_at);
}

TEST(KvToFields, PairsBecomeTypedFields) {
  struct Want {
    std::string key;
    logging::Field::Kind kind;
  };
  using K = logging::Field::Kind;
  struct Case {
    const char* name;
    supervisor::KeyValues kv;
    std::vector<Want> want;
  };
  // Items are taken in pairs. The first list gives task/42, ok/true and 7/"text", and then "lone"
  // without a partner; the third pair is dropped because its key is not text, which leaves two
  // fields. In the JSON case, the float and the unsigned number are already held as JSON by
  // Value's constructors, and nullptr becomes an empty Value that is still logged.
  const Case cases[] = {
      {"number key and lone key dropped",
       {"task", 42, "ok", true, 7, "text", "lone"},
       {{"task", K::kInt}, {"ok", K::kBool}}},
      {"error under any key is logged as error", {"cause", Errorf("boom")}, {{"error", K::kError}}},
      {"text, 64-bit integer, double",
       {"name", "n", "big", int64_t{1} << 40, "ratio", 0.5},
       {{"name", K::kText}, {"big", K::kInt}, {"ratio", K::kFloat}}},
      {"other values are JSON",
       {"list", Json::array({1, 2}), "none", nullptr, "small", 1.5f, "count", uint64_t{3}},
       {{"list", K::kJson}, {"none", K::kJson}, {"small", K::kJson}, {"count", K::kJson}}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = kvToFields(c.kv);
    // The loop indexes both lists by the same i, so the test must stop here if their sizes differ.
    ASSERT_EQ(fields.size(), c.want.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].key(), c.want[i].key);
      EXPECT_EQ(fields[i].kind(), c.want[i].kind);
    }
  }
  // The table compares only keys and kinds; this checks that the values survive the conversion
  // too.
  auto f = kvToFields(std::vector<Value>{"task", 42, "cause", Errorf("disk full")});
  EXPECT_EQ(f[0].int_value(), 42);
  EXPECT_EQ(f[1].error_value().message(), "disk full");
}

TEST(LoggerAdapter, WritesAtItsLevelWithFields) {
  auto capture = std::make_shared<logging::LogCapture>();
  LoggerAdapter log(logging::NewCaptureLogger(capture));
  log.Warn("agent stuck", {"agent_id", "a1", "idle_s", 300});
  // The key given here is "cause", but the line must show the error under "error".
  log.Error("kill failed", {"cause", Errorf("no such process")});
  log.Info("beat");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  // The pairs appear as one JSON object in the order in which they were passed, with the number
  // unquoted.
  EXPECT_NE(lines[0].find(R"({"agent_id":"a1","idle_s":300})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("error":"no such process")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("INFO"), std::string::npos);
}

// A notification service that records what it is asked to create.
class RecordingService : public notification::Service {
 public:
  // The request is recorded before the failure check, so failed calls show up in calls as well.
  // With no fail_with text it succeeds and numbers the ids n1, n2 and so on by the calls recorded
  // since the last clear.
  Result<notification::Notification> Create(const Context&, const notification::CreateParams& p) override {
    calls.push_back(p);
    if (!fail_with.empty()) return Fail(fail_with);
    notification::Notification n;
    n.id = "n" + std::to_string(calls.size());
    return n;
  }
  std::vector<notification::CreateParams> calls;
  std::string fail_with;
};

TEST(NotificationNotifier, LevelsBecomeSeveritiesAndInfoCreatesNothing) {
  auto service = std::make_shared<RecordingService>();
  auto capture = std::make_shared<logging::LogCapture>();
  NotificationNotifier notifier(service, "default", "supervisor", logging::NewCaptureLogger(capture));

  // An info notice succeeds but leaves no trace, neither a notification nor a log line.
  ASSERT_TRUE(notifier.Send(Context(), "info", "all quiet"));
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(capture->Lines().empty());

  struct Case {
    std::string level, severity;
  };
  // Only the error level keeps its name; "critical", which is not one of the notifier's levels, is
  // treated like warn.
  for (const Case& c : {Case{"warn", "warning"}, Case{"error", "error"}, Case{"critical", "warning"}}) {
    // The service is shared by the cases, so it is emptied to let each one expect exactly one
    // call.
    service->calls.clear();
    ASSERT_TRUE(notifier.Send(Context(), c.level, "任务卡住\n详情：agent a1 空闲 300 秒"));
    ASSERT_EQ(service->calls.size(), 1u) << c.level;
    const auto& p = service->calls[0];
    EXPECT_EQ(p.severity, c.severity) << c.level;
    EXPECT_EQ(p.tenant_id, "default");
    EXPECT_EQ(p.actor_user_id, "supervisor");
    EXPECT_EQ(p.type, "system");
    EXPECT_EQ(p.source_type, "supervisor");
    EXPECT_EQ(p.source_id, "");
    // The title is the text before the line break, while the body keeps the whole message, first
    // line included.
    EXPECT_EQ(p.title, "任务卡住");
    EXPECT_EQ(p.body, "任务卡住\n详情：agent a1 空闲 300 秒");
    EXPECT_TRUE(p.payload.is_null());
    EXPECT_EQ(p.dedup_key, "");
  }
}

TEST(NotificationNotifier, TitleIsTheShortFirstLineOrTheFirst40Bytes) {
  const std::string forty(40, 'x');
  // 13 Chinese characters are 39 bytes: the 40-byte cut falls inside the 14th.
  const std::string han = "监督者发现有任务长时间没有进展请查看";
  struct Case {
    const char* name;
    std::string message, title;
  };
  // A first line of up to 40 bytes is the title; a longer one, such as the 42 bytes of forty +
  // "yy", is cut at 40. An empty first line does not count: the title then comes from the start of
  // the whole message and keeps the leading break. A cut that would split a character moves back
  // to its start, from 40 to 39 bytes for han.
  const Case cases[] = {
      {"short first line", "disk almost full\nusage 97%", "disk almost full"},
      {"first line of exactly 40 bytes", forty + "\nmore", forty},
      {"first line longer than 40 bytes", forty + "yy\nmore", forty},
      {"leading line break", "\nhello world", "\nhello world"},
      {"no line break, short", "short", "short"},
      {"no line break, long", forty + "tail", forty},
      {"empty", "", ""},
      {"cut inside a multi-byte character", han, han.substr(0, 39)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = NotificationTitle(c.message);
    EXPECT_EQ(title, c.title);
    // These two limits hold for every title, whatever the message: valid UTF-8 and at most 40
    // bytes.
    EXPECT_TRUE(ValidUTF8(title));
    EXPECT_LE(title.size(), 40u);
  }
}

TEST(NotificationNotifier, AFailedCreationLogsOnlyLengthAndFingerprint) {
  auto service = std::make_shared<RecordingService>();
  service->fail_with = "notification: tenant_id and actor_user_id required";
  auto capture = std::make_shared<logging::LogCapture>();
  NotificationNotifier notifier(service, "", "supervisor", logging::NewCaptureLogger(capture));
  const std::string message = "用户 alice 的私密任务失败";
  auto st = notifier.Send(Context(), "error", message);
  ASSERT_FALSE(st);
  // The service's error reaches the caller with its text unchanged.
  EXPECT_EQ(st.error().message(), "notification: tenant_id and actor_user_id required");
  auto lines = capture->Find({"NotificationNotifier: 通知创建失败"});
  ASSERT_EQ(lines.size(), 1u);
  // The length is in bytes: this message has 16 characters but counts as 34, as each Chinese
  // character takes 3 bytes.
  EXPECT_NE(lines[0].find(R"("message_len":)" + std::to_string(message.size())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message_sha8":")" + SHA8(message) + "\""), std::string::npos) << lines[0];
  // The message may hold private text, so none of it may reach the log; the name in it serves as
  // the probe.
  EXPECT_EQ(lines[0].find("alice"), std::string::npos);
}

TEST(NotificationNotifier, WithoutAServiceOnlyLogs) {
  auto capture = std::make_shared<logging::LogCapture>();
  NotificationNotifier notifier(nullptr, "default", "supervisor", logging::NewCaptureLogger(capture));
  // A null service is allowed: sending still succeeds, and the notice goes to the log at its own
  // level.
  ASSERT_TRUE(notifier.Send(Context(), "error", "e1"));
  ASSERT_TRUE(notifier.Send(Context(), "warn", "w1"));
  ASSERT_TRUE(notifier.Send(Context(), "info", "i1"));
  auto lines = capture->Lines();
  // Three notices give two lines, because info is dropped here too.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN"), std::string::npos);
}

TEST(NotifierAdapter, LevelPicksTheLogLevel) {
  auto capture = std::make_shared<logging::LogCapture>();
  NotifierAdapter notifier(logging::NewCaptureLogger(capture));
  struct Case {
    std::string level, want;
  };
  // Unlike NotificationNotifier, this adapter writes info notices as well, and an unknown level
  // such as "odd" is logged as INFO.
  for (const Case& c : {Case{"warn", "WARN"}, Case{"error", "ERROR"}, Case{"info", "INFO"}, Case{"odd", "INFO"}}) {
    // Without the clear, lines of earlier cases would add up and break the count of one.
    capture->Clear();
    ASSERT_TRUE(notifier.Send(Context(), c.level, "msg-" + c.level));
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << c.level;
    EXPECT_NE(lines[0].find("msg-" + c.level), std::string::npos);
  }
}

}  // namespace
}  // namespace tovarin::storage
