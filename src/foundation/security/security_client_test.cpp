/*
 * Checks the guarded client's two late refusals: the URL check repeated at send time, and the
 * check of the address actually connected to. Both tests build the guard over a ScriptedResolver,
 * whose answers can change between calls, and read the refusal from the error that Do returns.
 */
#include <map>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/security/security.hpp"

namespace tovarin::security {
namespace {

// Answers each host with its queued answers in turn (the last one repeats).
class ScriptedResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::vector<IPAddr>>> script;
  std::map<std::string, size_t> calls;

  Result<std::vector<IPAddr>> LookupIP(const std::string& host) override {
    // The host must be scripted with at least one answer, as at() throws for an unknown one. With
    // two answers, successive calls use index 0, 1, 1 and so on.
    auto& answers = script.at(host);
    const size_t n = calls[host]++;
    return answers[std::min(n, answers.size() - 1)];
  }
};

IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

TEST(SSRFGuardClient, NameThatTurnsPrivateAtSendTimeIsRefused) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script["rebind.example"] = {{IP("93.184.216.34")}, {IP("10.0.0.7")}};
  auto guard = NewSSRFGuardWithResolver(resolver);

  // This uses up the public answer, so the lookup inside Do gets 10.0.0.7.
  ASSERT_TRUE(guard->ValidateURL("http://rebind.example/data").has_value());
  net::ClientRequest req;
  req.url = "http://rebind.example/data";
  auto res = guard->doer().Do(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "SSRF blocked: rebind.example resolves to private IP 10.0.0.7");
  EXPECT_EQ(resolver->calls["rebind.example"], 2u);
}

// The guard's resolver says public, but the client's own resolution lands on
// loopback (the client resolves "*.localhost" itself, without any query):
// the connection check refuses it before anything reaches the listener.
TEST(SSRFGuardClient, ConnectionToPrivateAddressIsRefused) {
  // The version number has one byte per part: 0x07, 0x58 and 0x00 mean 7.88.0.
  if (curl_version_info(CURLVERSION_NOW)->version_num < 0x075800) {
    GTEST_SKIP() << "this libcurl may send *.localhost to a name server";
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  // Binding to port 0 let the system choose a free port; this reads it back for the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script["rebind.localhost"] = {{IP("93.184.216.34")}};
  auto guard = NewSSRFGuardWithResolver(resolver);
  net::ClientRequest req;
  req.url = "http://rebind.localhost:" + std::to_string(port) + "/";
  auto res = guard->doer().Do(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("SSRF blocked: target IP "), std::string::npos) << res.error().message();
  // The listener is non-blocking, so accept returns -1 at once when no connection is waiting,
  // where a blocking one would hang the test.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "nothing may have connected";
  ::close(listener);
}

}  // namespace
}  // namespace tovarin::security
