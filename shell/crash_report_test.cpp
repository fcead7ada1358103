/*
 * Checks the crash report path from text to wire: redaction by input and expected output, the
 * exact JSON body, then whole reports sent to a scripted peer on loopback. The peer runs its own
 * thread and hands the received bytes back through a promise. Outcomes are read from the captured
 * log, since report_crash returns nothing. The sending test sets the process-wide backend port
 * last, because its earlier cases need reports to follow TOVARIN_HUB_URL.
 */
#include "shell/crash_report.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/env.hpp"
#include "common/json.hpp"
#include "shell/testing_log.hpp"

namespace tovarin::shell {
namespace {

TEST(RedactCrashText, EachStepAndWhatStays) {
  struct Case {
    std::string in, want;
  };
  // Several cases stand on either side of a limit: 11 digits starting with 138 are replaced but a
  // run of 12 stays, seven letters after sk- make a key and six do not, and a web token needs
  // three dotted parts.
  const Case cases[] = {
      {"api_key=abc123 next", "api_key=<redacted> next"},
      {"password : hunter2, x", "password : <redacted>, x"},
      {"token word", "token word"},
      {"max_tokens=4096", "max_tokens=4096"},
      {"user_token=abc", "user_token=<redacted>"},
      {R"({"access_token":"abc","n":1})", R"({"access_token":"<redacted>,"n":1})"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"header bearer xyz; rest", "header bearer <redacted>; rest"},
      {"t eyJhbGc.eyJzdWI.sig-_x.more end", "t <jwt-redacted>.more end"},
      {"t eyJhbGc.eyJzdWI end", "t eyJhbGc.eyJzdWI end"},
      {"xeyJ(a).b.c", "xeyJ(a).b.c"},
      {"mail a.b+c@ex-ample.com, then", "mail <email-redacted>, then"},
      {"mail a@b.com.", "mail a@b.com."},
      {"mail a@b.com x", "mail <email-redacted> x"},
      {"<a@b.com>", "<a@b.com>"},
      {"call 13812345678 now", "call <phone-redacted> now"},
      {"call 12812345678 now", "call 12812345678 now"},
      {"id 138123456789", "id 138123456789"},
      {"k sk-abcdef end", "k sk-abcdef end"},
      {"k sk-abcdefg end", "k <key-redacted> end"},
      {"word-sk-abcdefg", "word-<key-redacted>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_crash_text(c.in), c.want) << c.in;

  std::string exact;
  // 8000 three-byte characters make 24000 bytes, so an unchanged result proves that the limit
  // counts characters. One more character is dropped and the marker takes its place.
  for (int i = 0; i < 8000; ++i) exact += "中";
  EXPECT_EQ(redact_crash_text(exact), exact);
  EXPECT_EQ(redact_crash_text(exact + "文"), exact + "...<truncated>");
}

TEST(CrashReportBody, KeysInByteOrderAndRawUTF8) {
  EXPECT_EQ(crash_report_body("坏了 \"x\""),
            R"({"app_version":"5.6.64","platform":"linux","reason":"坏了 \"x\"","source":"shell","stack":"坏了 \"x\""})");
}

// A one-connection HTTP peer on loopback: records the request bytes and
// answers as scripted, stays silent, or closes.
class RawPeer {
 public:
  explicit RawPeer(std::optional<std::string> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The bind asked for port 0, so the kernel picked a free one, which is read back here.
    // Listening has already started, so a client may connect before the worker reaches accept.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    worker_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        // The second entry is the stop pipe, which lets the destructor end the wait when a client
        // sends too little.
        pollfd p[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // The request is complete at head + 4 + Content-Length bytes: with the blank line found at
        // 150 and a length of 20, that is 174. The 16 skips the header's name, colon and space.
        const size_t head = got.find("\r\n\r\n");
        const size_t cl = got.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos &&
            got.size() >= head + 4 + std::stoul(got.substr(cl + 16))) {
          break;
        }
      }
      request_.set_value(got);
      if (answer) {
        ::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
      } else {
        pollfd p{stop_[0], POLLIN, 0};
        ::poll(&p, 1, -1);  // silent until the test ends
      }
      ::close(c);
    });
  }
  // The stop byte is never read, so it wakes whichever poll the worker is in. The join comes
  // before the closes because the worker still uses these descriptors.
  ~RawPeer() {
    ::write(stop_[1], "x", 1);
    worker_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  // A promise gives out its future once, so call this once per peer. It blocks until the worker
  // has stopped reading.
  std::string Request() { return request_.get_future().get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::promise<std::string> request_;
  std::thread worker_;
};

TEST(ReportCrash, AddressesAndAnswers) {
  testing::LogCapture log;
  ScopedEnv hub("TOVARIN_HUB_URL", std::nullopt);
  const CrashReportOptions quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};

  // Nothing configured: only the debug line.
  for (const char* v : {"", "   ", "///"}) {
    hub.Set("TOVARIN_HUB_URL", v);
    report_crash("x", quick);
  }
  EXPECT_NE(log.Text().find("R9: 未配置 TOVARIN_HUB_URL，跳过崩溃上报（设计预期）"), std::string::npos);

  {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    hub.Set("TOVARIN_HUB_URL", fmt::format("  http://127.0.0.1:{}/hub///  ", peer.port()));
    report_crash("token=abc 坏了", quick);
    const std::string body =
        R"({"app_version":"5.6.64","platform":"linux","reason":"token=<redacted> 坏了","source":"shell","stack":"token=<redacted> 坏了"})";
    EXPECT_EQ(peer.Request(), fmt::format("POST /hub/api/v1/telemetry/crash HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                          "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                          "Connection: close\r\n\r\n{}",
                                          peer.port(), body.size(), body));
  }
  EXPECT_NE(log.Text().find("R9: 崩溃上报成功（HTTP 200）"), std::string::npos);

  struct Answer {
    std::optional<std::string> bytes;
    std::string line;
  };
  const Answer answers[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "R9: 崩溃上报被拒（HTTP 404），已静默"},
      {"garbage\r\n\r\n", "R9: 崩溃上报失败（无法解析状态行: garbage），已静默"},
      {std::nullopt, "R9: 崩溃上报失败（读响应失败: "},
  };
  // The silent peer holds report_crash until the 300 ms io_timeout in quick runs out. The log is
  // kept for the whole test, but the expected lines differ, so an earlier outcome cannot satisfy a
  // later check.
  for (const auto& a : answers) {
    RawPeer peer(a.bytes);
    hub.Set("TOVARIN_HUB_URL", fmt::format("http://127.0.0.1:{}", peer.port()));
    report_crash("x", quick);
    EXPECT_NE(log.Text().find(a.line), std::string::npos) << a.line;
  }

  hub.Set("TOVARIN_HUB_URL", "https://hub.example");
  report_crash("x", quick);
  EXPECT_NE(log.Text().find("R9: 崩溃上报失败（https 上报暂不支持（请配置 http endpoint）），已静默"), std::string::npos);

  // Once the port is known the local backend gets the report, even while
  // nobody listens there.
  set_backend_port(1);  // the first setting wins
  set_backend_port(2);
  EXPECT_EQ(backend_port(), 1);
  // The hub address is still the https one, so a connection failure instead of the https message
  // shows that the port took over.
  report_crash("x", quick);
  EXPECT_NE(log.Text().find("R9: 崩溃上报失败（连接失败: "), std::string::npos);
}

}  // namespace
}  // namespace tovarin::shell
