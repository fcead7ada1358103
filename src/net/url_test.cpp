/*
 * Checks which URLs count as one origin and which host and port ParseURL and HostOf read from
 * them. Most cases sit in a table of URL pairs for SameOrigin; the rest look at single URLs. An
 * unreadable URL must not match even itself.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tovarin::net {
namespace {

TEST(URL, PartsOriginsAndHosts) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/v1/", true},
      {"HTTPS://API.Example.com", "https://api.example.com:443/x", true},
      {" http://h", "http://h:80", true},
      {"http://h:3000", "http://h:3001", false},
      {"http://h", "https://h", false},
      {"http://h", "http://h.evil.com", false},
      {"http://user@h", "http://h", true},
      {"http://user@evil.com@h", "http://h", false},  // not a URL
      {"http://[::1]:8080/v1", "http://[::1]:8080", true},
      {"http://h:99999", "http://h:99999", false},
      {"", "", false},
      {"h:3000", "h:3000", false},  // no host
      // A dotted-quad prefix of a longer host name is not that address.
      {"http://127.0.0.1.evil.example/", "http://127.0.0.1/", false},
      {"http://127.0.0.1.nip.io:80", "http://127.0.0.1:80", false},
  };
  // EXPECT_EQ goes on after a failure, so each row is tried and the text names the pair.
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;

  auto p = ParseURL("https://[::1]/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 443);
  // The name in the path and query must not count as the host.
  EXPECT_EQ(HostOf("http://Api.Example.com.evil.io/api.example.com?h=api.example.com"), "api.example.com.evil.io");
  EXPECT_EQ(HostOf("/relative/path"), "");
  EXPECT_NE(HostOf("http://127.0.0.1.evil.example/"), "127.0.0.1");
  EXPECT_EQ(ParseURL("ftp://h/x")->port, 0);
}

}  // namespace
}  // namespace tovarin::net
