// The driver process and the handler's hold on the session, against scripted
// stand-ins installed as "cua-driver" in a scratch PATH folder.
#include "desktop/driver_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include <sys/stat.h>
#include <sys/wait.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/handler.hpp"
#include "desktop/testing.hpp"

namespace tovarin::desktop {
namespace {

using testing::ScratchDir;

// A stand-in driver: logs every line it reads to "requests" and its pid to
// "pids", answers "initialize" with INIT and every other request with TOOL
// (shell code that may use $id and $line).
std::string StandIn(const std::string& init, const std::string& tool) {
  // "serve" exits before the pid is logged, so "pids" holds one line per "mcp" child and its
  // length counts the launches. A line without an id, such as a notification, is logged but gets
  // no answer. Each request is logged before the reply goes out, so once a caller has its reply
  // the request can be read from the file. A "continue" inside TOOL goes on to the next line
  // unanswered.
  return R"(#!/bin/bash
dir=$(dirname "$0")
[ "$1" = serve ] && exit 0
echo $$ >> "$dir/pids"
reply() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$1" "$2"; }
while IFS= read -r line; do
  echo "$line" >> "$dir/requests"
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  [ -z "$id" ] && continue
  case "$line" in
    *'"method":"initialize"'*) )" +
         init + R"( ;;
    *) )" + tool + R"( ;;
  esac
done
)";
}

// Shell code, not JSON: reply adds the envelope around the result, and $id is expanded by the
// script at run time.
const std::string kInitOK = R"(reply $id '{"protocolVersion":"2024-11-05","capabilities":{"tools":{}}}')";
const std::string kOkText = R"(reply $id '{"content":[{"type":"text","text":"ok"}]}')";

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in itself needs the basic tools; no cua-driver lives there.
    path_.Set("PATH", dir_.path + ":/usr/bin:/bin");
    // Time-outs and retry pauses on this clock pass only when a test advances it, so a slow
    // machine cannot trigger them.
    clock_ = std::make_shared<FakeClock>();
  }
  void TearDown() override {
    // Comes before the check for children, because a "serve" child that is still ending would be
    // counted there as one left behind.
    EXPECT_TRUE(awaitDaemonsReaped(std::chrono::seconds(20)));
    for (auto [pid, state] : testing::OwnChildren()) ADD_FAILURE() << "child left: " << pid << " state " << state;
  }
  void Install(const std::string& init, const std::string& tool) { dir_.Script("cua-driver", StandIn(init, tool)); }
  std::vector<std::string> Requests() { return Split(TrimSpace(dir_.Read("requests")), "\n"); }
  std::vector<std::string> Pids() { return Split(TrimSpace(dir_.Read("pids")), "\n"); }
  // Detection, daemon, child and handshake, but no session around them: "start_session" is not
  // sent, so the first tool call of a test takes id 2.
  Result<std::shared_ptr<cuaDriverProcess>> Start(std::chrono::nanoseconds timeout = kDriverCallTimeout) {
    return startDriverWith(Context::Background(), logging::Logger(), {.clock = clock_, .timeout = timeout});
  }

  ScratchDir dir_;
  ScopedEnv path_;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(DriverProcessTest, FirstRequestIsInitializeThenStartSession) {
  Install(kInitOK, kOkText);
  auto log = std::make_shared<logging::LogCapture>();
  cuaSession s(logging::NewCaptureLogger(log), [&](const Context& ctx, const logging::Logger& l) {
    return startDriverWith(ctx, l, {.clock = clock_});
  });
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.IsAlive());
  auto reqs = Requests();
  // Stops the test here when lines are missing, since the checks below index up to reqs[2].
  ASSERT_GE(reqs.size(), 3u);
  auto first = ParseJson(reqs[0]).value();
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["method"], "initialize");
  EXPECT_EQ(first["params"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(first["params"]["clientInfo"]["name"], "tovarin-lite");
  // Compared as a whole to show that the notification carries no id. It uses up no number either:
  // the request after it has id 2.
  EXPECT_EQ(ParseJson(reqs[1]).value(), Json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  auto second = ParseJson(reqs[2]).value();
  EXPECT_EQ(second["id"], 2);
  EXPECT_EQ(second["method"], "tools/call");
  EXPECT_EQ(second["params"], Json({{"name", "start_session"}, {"arguments", Json::object()}}));
  EXPECT_TRUE(log->Contains("cua-driver MCP 握手完成"));
  EXPECT_TRUE(log->Contains("DesktopSession 已启动"));
  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.IsAlive());
}

// Three attempts with two pauses: fail, 1 s, fail, 2 s, fail, and no pause after the last. The
// handler runs on another thread because its pauses end only when this one advances the clock.
TEST_F(DriverProcessTest, FailingInitializeIsStoppedAndRetriedAfterOneAndTwoSeconds) {
  Install(R"(printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32000,"message":"boom"}}\n' $id)", kOkText);
  auto log = std::make_shared<logging::LogCapture>();
  Handler h(logging::NewCaptureLogger(log), NewDesktopSession, clock_);
  auto pending = std::async(std::launch::async, [&] { return h.getSession(); });
  // The pause must have begun before the clock moves, or the step would not count towards it.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(Pids().size(), 1u);
  // One millisecond short of the first pause, so the call must still be pending; the next step
  // completes the 1000 ms.
  clock_->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->Advance(std::chrono::milliseconds(1));
  // The second attempt runs, fails, and pauses 2 s.
  while (Pids().size() < 2) ASSERT_TRUE(clock_->AwaitSleepers(1));
  // The second pid is written when the child starts, before its handshake has failed, so seeing it
  // does not yet mean that the 2 s pause has begun.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(std::chrono::seconds(2));
  auto r = pending.get();
  ASSERT_FALSE(r);
  // Three layers, outermost first: the handler's count of attempts, the handshake step, and the
  // driver's own error with its code.
  EXPECT_EQ(r.error().message(),
            "cua-driver 重连失败（已重试 3 次）: MCP initialize 握手失败: cua-driver 返回错误 [-32000]: boom");
  EXPECT_EQ(Pids().size(), 3u);
  EXPECT_EQ(log->Find({"cua-driver 重连失败"}).size(), 3u);
  EXPECT_FALSE(h.Started());
  // Every failed driver was stopped (and reaped: no child is left, see TearDown).
  for (const auto& pid : Pids()) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
}

TEST_F(DriverProcessTest, MissingDriverIsReportedAtOnceByIdentity) {
  // No stand-in installed: PATH holds only the empty scratch folder.
  auto log = std::make_shared<logging::LogCapture>();
  Handler h(logging::NewCaptureLogger(log), NewDesktopSession, clock_);
  auto r = h.getSession();  // the clock is never advanced: no pause may happen
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), errDriverNotInstalled()));
  EXPECT_TRUE(HasPrefix(r.error().message(), "cua-driver 未安装，请运行 pip install cua-driver，详见 http"));
  // A single warning shows that the loop ended at the first attempt instead of going through all
  // three.
  EXPECT_EQ(log->Find({"cua-driver 重连失败"}).size(), 1u);
  EXPECT_FALSE(detectDriver());
}

// Ids in this test: initialize 1, "slow" 2, "next" 3. The script keeps 2 in $held and sends its
// reply just ahead of the one for 3, so a reader that took replies in order of arrival would
// return "late".
TEST_F(DriverProcessTest, LateReplyIsNotTakenByTheNextExchange) {
  // "slow" is answered only when the next request arrives, just before it.
  Install(kInitOK, R"(
    if [[ "$line" == *'"slow"'* ]]; then held=$id; echo seen > "$dir/seen"; continue; fi
    [ -n "$held" ] && reply $held '{"content":[{"type":"text","text":"late"}]}' && held=
    reply $id '{"content":[{"type":"text","text":"fresh"}]}')");
  auto d = Start(std::chrono::milliseconds(1500));
  ASSERT_TRUE(d) << d.error().message();
  // Must exist before the call, or the script's redirection would create a plain file. Opening a
  // FIFO blocks until both ends are there, which is what makes the two sides meet.
  ASSERT_EQ(::mkfifo((dir_.path + "/seen").c_str(), 0600), 0);
  auto pending = std::async(std::launch::async,
                            [&] { return (*d)->callTool(Context::Background(), "slow", Json::object()); });
  {
    std::ifstream seen(dir_.path + "/seen");  // opens once the driver has the request
    std::string l;
    std::getline(seen, l);
  }
  // Exactly the time-out given to Start, so the exchange ends while the script still holds its
  // reply.
  clock_->Advance(std::chrono::milliseconds(1500));
  auto slow = pending.get();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "cua-driver 响应超时 1.5s");
  auto next = (*d)->callTool(Context::Background(), "next", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["content"][0]["text"], "fresh");
  // A time-out ends only its own exchange; the child and its reader go on serving.
  EXPECT_TRUE((*d)->alive());
  (*d)->stop();
}

// The clock is never advanced, so the time-out cannot be what ends the call. Cancelling may come
// before or during the wait, and the result must be the same.
TEST_F(DriverProcessTest, CancelledCallerGetsItsContextError) {
  Install(kInitOK, R"(:)");  // never answers a tool call
  auto d = Start();
  ASSERT_TRUE(d);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&] { return (*d)->callTool(ctx, "x", Json::object()); });
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrCanceled()));
  (*d)->stop();
}

TEST_F(DriverProcessTest, LineOverSixteenMiBFailsTheExchange) {
  // 16777216 is 16 << 20, the value of kDriverMaxLine, so the letters alone fill the limit and the
  // JSON around them takes the line over it.
  Install(kInitOK, R"(printf '{"jsonrpc":"2.0","id":%s,"result":"' $id; head -c 16777216 /dev/zero | tr '\0' a; printf '"}\n')");
  auto d = Start();
  ASSERT_TRUE(d);
  auto r = (*d)->callTool(Context::Background(), "big", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取 cua-driver stdout 失败: bufio.Scanner: token too long");
  // The reader has failed, and that alone makes the driver not alive, whether or not the child
  // still runs.
  EXPECT_FALSE((*d)->alive());
  (*d)->stop();
}

TEST_F(DriverProcessTest, ReplyErrorsAndUnreadableLines) {
  Install(kInitOK, R"(
    case "$line" in
      *'"garbage"'*) echo 'not json' ;;
      *'"fails"'*) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32602,"message":"bad args"}}\n' $id ;;
      *) reply $id '{}' ;;
    esac)");
  auto d = Start();
  ASSERT_TRUE(d);
  // The unreadable line has no id to match, yet the waiting exchange gets the parse error at once
  // instead of running into its time-out.
  auto garbage = (*d)->callTool(Context::Background(), "garbage", Json::object());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(HasPrefix(garbage.error().message(), "解析 cua-driver 响应失败: ")) << garbage.error().message();
  auto fails = (*d)->callTool(Context::Background(), "fails", Json::object());
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "cua-driver 返回错误 [-32602]: bad args");
  // Neither the unreadable line nor the error reply stopped the reader: the same child still
  // answers.
  EXPECT_TRUE((*d)->callTool(Context::Background(), "fine", Json::object()));
  (*d)->stop();
}

TEST_F(DriverProcessTest, DriverKilledFromOutsideIsReplacedAtTheNextGetSession) {
  Install(kInitOK, kOkText);
  auto log = std::make_shared<logging::LogCapture>();
  Handler h(logging::NewCaptureLogger(log), NewDesktopSession, clock_);
  auto first = h.getSession();
  ASSERT_TRUE(first) << first.error().message();
  auto* session = dynamic_cast<cuaSession*>(first->get());
  ASSERT_NE(session, nullptr);
  const int64_t pid = session->driver()->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Waiting for the death keeps getSession from running while the killed child still looks alive;
  // WNOWAIT leaves the exit status for the driver's own reaping.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // dead, not reaped

  auto second = h.getSession();
  ASSERT_TRUE(second) << second.error().message();
  // "first" still holds the old session, so its address cannot have been reused and the comparison
  // is sound.
  EXPECT_NE(second->get(), first->get());
  EXPECT_TRUE(log->Contains("cua-driver 进程已退出，尝试自动重连"));
  // Logged for every successful start, the very first one included, hence two.
  EXPECT_EQ(log->Find({"cua-driver 自动重连成功"}).size(), 2u);
  EXPECT_EQ(Pids().size(), 2u);
  EXPECT_TRUE(h.StopSession());
  EXPECT_FALSE(h.Started());
}

TEST_F(DriverProcessTest, ToolResults) {
  Install(kInitOK, R"(
    case "$line" in
      *'"click"'*) reply $id '{"content":[{"type":"text","text":"ok"}]}' ;;
      *'"type_text"'*) reply $id '{"content":[{"type":"text","text":"window not found"}],"isError":true}' ;;
      *) reply $id '{"content":[{"type":"text","text":"ok"}]}' ;;
    esac)");
  // No handler here, so nothing retries; "start_session" is answered by the script's last case.
  cuaSession s(logging::Logger(), [&](const Context& ctx, const logging::Logger& l) {
    return startDriverWith(ctx, l, {.clock = clock_});
  });
  ASSERT_TRUE(s.Start());
  // A plain "ok" text and no image: an empty capture.
  auto click = s.Click(Context::Background(), 0, 5, 6, false);
  ASSERT_TRUE(click) << click.error().message();
  EXPECT_TRUE(click->Screenshot.empty());
  EXPECT_TRUE(click->Elements.empty());
  // A result marked as failed fails the operation.
  auto typed = s.TypeText(Context::Background(), "x", false);
  ASSERT_FALSE(typed);
  // The reply is a valid JSON-RPC result; the failure shows only in its "isError", and the message
  // comes from the text content.
  EXPECT_EQ(typed.error().message(), "cua-driver 工具错误: window not found");
  s.Stop();
}

}  // namespace
}  // namespace tovarin::desktop
