/*
 * Runs tables of URLs through the guard and compares each outcome with an expected error or text.
 * Names are looked up in a fixed in-memory table, so no test depends on real DNS, and the table
 * also records which names were asked for. The environment variable that opens private networks is
 * set through the fixture, and the tests vary it to see both policies.
 */
#include "browser/url_guard.hpp"

#include <map>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::browser {
namespace {

// Answers from table and fails for a name it does not hold. Each lookup is noted in asked before
// the search, so failed ones are recorded too.
class TableResolver : public security::Resolver {
 public:
  std::map<std::string, std::vector<security::IPAddr>> table;
  std::vector<std::string> asked;
  Result<std::vector<security::IPAddr>> LookupIP(const std::string& host) override {
    asked.push_back(host);
    auto it = table.find(host);
    if (it == table.end()) return Fail(Errorf("lookup {}: no such host", host));
    return it->second;
  }
};

security::IPAddr IP(const char* text) { return *security::IPAddr::Parse(text); }

// States one of three expectations: want set means that very error, text set means a message
// starting with it, and neither means the URL is accepted.
struct Case {
  const char* url;
  const Error* want;  // nullptr: accepted
  const char* text = nullptr;  // or a refusal made on the spot, by its text
};

std::string Outcome(const Status& st) { return st ? "accepted" : st.error().message(); }

class URLGuard : public ::testing::Test {
 protected:
  URLGuard() {
    resolver_->table["public.test"] = {IP("93.184.216.34")};
    resolver_->table["lan.test"] = {IP("192.168.1.5")};
    // The order matters: the private address stands before the loopback one, which lets a test see
    // that the first refused address picks the error.
    resolver_->table["mixed.test"] = {IP("93.184.216.34"), IP("10.0.0.1"), IP("127.0.0.1")};
    resolver_->table["meta.test"] = {IP("169.254.169.254")};
  }
  // Puts the URL in each failure message, since many cases share these few assertions.
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Status st = validateURL(c.url, resolver_);
      if (c.want != nullptr) {
        EXPECT_FALSE(st) << c.url;
        // EXPECT_FALSE does not end the test, so this keeps st.error() from being read on an
        // unexpected success.
        if (!st) {
          EXPECT_TRUE(IsError(st.error(), *c.want)) << c.url << ": " << st.error().message();
        }
      } else if (c.text != nullptr) {
        // Only the start is compared, which lets a case leave out the parser's or resolver's own
        // wording.
        EXPECT_TRUE(HasPrefix(Outcome(st), c.text)) << c.url << ": " << Outcome(st);
      } else {
        EXPECT_TRUE(st) << c.url << ": " << Outcome(st);
      }
    }
  }
  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
  // The guard reads the variable on every check, so the default cases hold only while it is not
  // "1". Tests change it through this member.
  ScopedEnv env_{"TOVARIN_BROWSER_ALLOW_PRIVATE", std::nullopt};
};

TEST_F(URLGuard, RefusesNonPublicAddressesByDefault) {
  Check({
      {"ftp://public.test/", &ErrURLInvalidScheme()},
      {"public.test/page", &ErrURLInvalidScheme()},
      {"HTTPS://public.test/", nullptr},
      {"http://93.184.216.34:8080/x", nullptr},
      {"http://localhost:19824/", &ErrURLLoopback()},
      {"http://LocalHost/", &ErrURLLoopback()},
      {"http://127.0.0.1/", &ErrURLLoopback()},
      {"http://127.9.9.9/", &ErrURLLoopback()},
      {"http://[::1]:80/", &ErrURLLoopback()},
      {"http://[::ffff:127.0.0.1]/", &ErrURLLoopback()},
      {"http://0.0.0.0:19824/", &ErrURLLoopback()},
      {"http://[::]/", &ErrURLLoopback()},
      {"http://10.1.2.3/", &ErrURLPrivate()},
      {"http://172.16.0.1/", &ErrURLPrivate()},
      {"http://172.32.0.1/", nullptr},
      {"http://[fd00::1]/", &ErrURLPrivate()},
      {"http://[fe80::1]/", &ErrURLLinkLocal()},
      {"http://169.254.1.1/", &ErrURLLinkLocal()},
      {"http://224.0.0.251/", &ErrURLLinkLocal()},
      {"http://[ff02::1]/", &ErrURLLinkLocal()},
      {"http://169.254.169.254/latest/meta-data", &ErrURLCloudMetadata()},
      {"http://[::ffff:169.254.169.254]/", &ErrURLCloudMetadata()},
      {"http://lan.test/", &ErrURLPrivate()},
      {"http://mixed.test/", &ErrURLPrivate()},  // the first refused address decides
      {"http://meta.test/", &ErrURLCloudMetadata()},
      {"http://nowhere.test/", nullptr, "URL host 无法解析: lookup nowhere.test: no such host"},
      {"http:///only-a-path", nullptr, "URL host 为空"},
      {"http://[::1/", nullptr, "URL 解析失败: "},
  });
}

TEST_F(URLGuard, AllowPrivateOpensAllButMetadataAndOnlyForExactlyOne) {
  // The permission lifts only the range checks. The scheme rule, the metadata refusal and failed
  // lookups must come out as before.
  env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", "1");
  Check({
      {"http://localhost:19824/", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://10.1.2.3/", nullptr},
      {"http://[fe80::1]/", nullptr},
      {"http://lan.test/", nullptr},
      {"http://169.254.169.254/", &ErrURLCloudMetadata()},
      {"http://meta.test/", &ErrURLCloudMetadata()},
      {"http://nowhere.test/", nullptr, "URL host 无法解析"},
      {"ftp://127.0.0.1/", &ErrURLInvalidScheme()},
  });
  // Values that look like consent but are not exactly "1", such as " 1" with its leading space,
  // must leave the guard closed.
  for (const char* value : {"true", "yes", " 1", ""}) {
    env_.Set("TOVARIN_BROWSER_ALLOW_PRIVATE", value);
    Check({{"http://127.0.0.1/", &ErrURLLoopback()}, {"http://lan.test/", &ErrURLPrivate()}});
  }
}

TEST_F(URLGuard, LiteralsAreNotResolvedAndMetadataIsRecognisedMapped) {
  Check({{"http://10.1.2.3/", &ErrURLPrivate()}, {"http://localhost/", &ErrURLLoopback()}});
  // Check reports only the outcome; the empty list is what proves that neither the literal nor
  // localhost reached the resolver.
  EXPECT_TRUE(resolver_->asked.empty());
  EXPECT_TRUE(isCloudMetadataIP(IP("169.254.169.254")));
  EXPECT_TRUE(isCloudMetadataIP(IP("::ffff:169.254.169.254")));
  // One below the metadata address, so the match is on the whole address and not on its block.
  EXPECT_FALSE(isCloudMetadataIP(IP("169.254.169.253")));
}

}  // namespace
}  // namespace tovarin::browser
