/*
 * Tests the manifest from its text to the verified result: strict parsing of the shell and backend
 * parts, the choice of address, the signature check and the handling of the key. The parsing tests
 * need only text. The fetch tests share a fixture that serves release.json and its .sig from a
 * fake service and points TOVARIN_UPDATER_ENDPOINT at it, so fetch_release_manifest finds the
 * server through its usual address lookup. They pass their own key, which keeps them independent
 * of the build's key setting.
 */
#include "shell/updater/manifest.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "fixtures/fake_service.hpp"
#include "shell/testing_log.hpp"

namespace tovarin::shell::updater {
namespace {

constexpr std::string_view kKey = "test-manifest-key-0123456789abcde";

// One document with both parts, so each parser has to skip the other's keys. The short sha256
// values pass because parsing takes any string there and does not check for a digest's form.
constexpr std::string_view kBoth = R"({
  "version": "2.1.0",
  "notes": "fixes",
  "installer": {"url": "https://dl.example/Tovarin-2.1.0.exe", "sha256": "ab", "size": 10},
  "backend": {"version": "5.6.64", "pub_date": "2026-12-01",
              "platforms": {"linux-x86_64": {"url": "https://dl.example/b", "sha256": "cd"}}}
})";

TEST(ReleaseManifestParse, ReadsEachPartAndRefusesWhatIsNotExactlyRight) {
  auto shell = ParseReleaseManifest(kBoth);
  ASSERT_TRUE(shell) << shell.error().message();
  EXPECT_EQ(shell->version, "2.1.0");
  ASSERT_TRUE(shell->installer);
  EXPECT_EQ(shell->installer->size, 10u);
  auto backend = ParseRelease(kBoth);
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ(backend->backend.platforms.at("linux-x86_64").sha256, "cd");
  EXPECT_EQ(backend->backend.notes, "");

  struct Case {
    std::string_view name;
    std::string_view text;
    // The backend cases below reuse this field for the result expected of ParseRelease.
    bool shell_ok;
  };
  // A null installer counts as absent, but one that is present must have its url, or the whole
  // document is refused; a missing sha256 still passes. A repeated key is refused only where this
  // reader knows it, so a second "backend" does no harm. White space may follow the document but
  // other text may not, and a byte-order mark in front is refused.
  const Case shell_cases[] = {
      {"installer null", R"({"version":"1","installer":null})", true},
      {"installer and notes missing", R"({"version":"1"})", true},
      {"installer without sha256", R"({"version":"1","installer":{"url":"u"}})", true},
      {"installer without url", R"({"version":"1","installer":{"sha256":"x"}})", false},
      {"version missing", R"({"notes":"n"})", false},
      {"version a number", R"({"version":1})", false},
      {"size negative", R"({"version":"1","installer":{"url":"u","size":-1}})", false},
      {"size a fraction", R"({"version":"1","installer":{"url":"u","size":1.5}})", false},
      {"known key twice", R"({"version":"1","version":"2"})", false},
      {"known key twice inside", R"({"version":"1","installer":{"url":"u","url":"v"}})", false},
      {"other part's key twice", R"({"version":"1","backend":1,"backend":2})", true},
      {"trailing text", R"({"version":"1"} x)", false},
      {"trailing blanks", "{\"version\":\"1\"} \n", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", false},
      {"empty", "", false},
      {"array", R"(["1"])", false},
  };
  for (const auto& c : shell_cases) EXPECT_EQ(ParseReleaseManifest(c.text).has_value(), c.shell_ok) << c.name;

  auto none = ParseReleaseManifest(R"({"version":"1","installer":null})");
  EXPECT_FALSE(none->installer);
  // Missing fields become empty text and 0, so a reader of the result cannot tell an absent size
  // from a size of 0.
  auto unsized = ParseReleaseManifest(R"({"version":"1","installer":{"url":"u"}})");
  EXPECT_EQ(unsized->installer->sha256, "");
  EXPECT_EQ(unsized->installer->size, 0u);

  // Stricter than the shell part: a platform must carry its sha256. The keys under "platforms" are
  // map entries and not fields of a record, which is why a repeated one is accepted here.
  const Case backend_cases[] = {
      {"platform without sha256", R"({"backend":{"version":"1","platforms":{"p":{"url":"u"}}}})", false},
      {"platforms missing", R"({"backend":{"version":"1"}})", false},
      {"backend missing", R"({"version":"1"})", false},
      {"platform key twice keeps the last",
       R"({"backend":{"version":"1","platforms":{"p":{"url":"a","sha256":"1"},"p":{"url":"b","sha256":"2"}}}})", true},
  };
  for (const auto& c : backend_cases) EXPECT_EQ(ParseRelease(c.text).has_value(), c.shell_ok) << c.name;
  // Index 3 is the repeated platform key; a case inserted before it would shift this.
  auto last = ParseRelease(backend_cases[3].text);
  EXPECT_EQ(last->backend.platforms.at("p").url, "b");
}

TEST(ManifestAddress, BlankEndpointGivesTheDefaultAndBlanksAreTrimmed) {
  {
    // Each block ends its setting before the next one begins, so the blank and the unset variable
    // are tested apart.
    ScopedEnv env("TOVARIN_UPDATER_ENDPOINT", " \t ");
    EXPECT_EQ(backend_manifest_url(), default_manifest_url());
  }
  {
    ScopedEnv env("TOVARIN_UPDATER_ENDPOINT", std::nullopt);
    EXPECT_EQ(backend_manifest_url(), default_manifest_url());
    EXPECT_TRUE(default_manifest_url().ends_with("/updates/release.json"));
  }
  ScopedEnv env("TOVARIN_UPDATER_ENDPOINT", "  http://127.0.0.1:9/r/release.json \n");
  EXPECT_EQ(backend_manifest_url(), "http://127.0.0.1:9/r/release.json");
}

class ManifestFetchTest : public ::testing::Test {
 protected:
  // Sets both replies at once. The loop over the cases calls it again each time and relies on the
  // newer replies taking the place of the older ones.
  void Serve(std::string body, std::string sig, int status = 200, int sig_status = 200) {
    fake.On("GET", "/updates/release.json", fixtures::TextReply(status, std::move(body), "application/json"));
    fake.On("GET", "/updates/release.json.sig", fixtures::TextReply(sig_status, std::move(sig)));
  }
  std::string URL() const { return fake.URL() + "/updates/release.json"; }

  fixtures::FakeService fake;
  // The initialiser calls fake.URL(), so fake must be declared before env. The blanks round the
  // address send each fetch through the trimming as well.
  ScopedEnv env{"TOVARIN_UPDATER_ENDPOINT", " " + fake.URL() + "/updates/release.json "};
  testing::LogCapture log;
};

TEST_F(ManifestFetchTest, SignatureAndFetchOutcomes) {
  const std::string body(kBoth);
  const std::string good = manifest_hmac_hex(kKey, body);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string mismatch = "清单签名不匹配（release.json 可能被篡改）";
  const std::string unavailable = "无法获取更新清单（" + URL() + "）";
  using K = ManifestFetch::Kind;
  struct Case {
    std::string name;
    std::string body;
    std::string sig;
    int status;
    int sig_status;
    K kind;
    std::string message;
  };
  // Dropping the first digit leaves 63, which fails on length alone. One extra space in the signed
  // text or one extra line break in the served body is enough to change the digest. Status 204
  // passes as 2xx, but its empty body does not parse, so it ends as unavailable. A missing
  // signature counts as invalid and not as unavailable, since by then the manifest itself has been
  // read.
  const Case cases[] = {
      {"good", body, good, 200, 200, K::kManifest, ""},
      {"upper case and a line break", body, upper + "\r\n", 200, 200, K::kManifest, ""},
      {"63 digits", body, good.substr(1), 200, 200, K::kSignatureInvalid, mismatch},
      {"another body's digest", body, manifest_hmac_hex(kKey, body + " "), 200, 200, K::kSignatureInvalid, mismatch},
      {"signed body plus a line break", body + "\n", good, 200, 200, K::kSignatureInvalid, mismatch},
      {"204 empty", "", good, 204, 200, K::kUnavailable, unavailable},
      {"500", body, good, 500, 200, K::kUnavailable, unavailable},
      {"version missing", R"({"notes":"x"})", good, 200, 200, K::kUnavailable, unavailable},
      {"signature 404", body, "", 200, 404, K::kSignatureInvalid,
       "签名文件不可达 " + URL() + ".sig: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    Serve(c.body, c.sig, c.status, c.sig_status);
    auto got = fetch_release_manifest(Context::Background(), kKey);
    EXPECT_EQ(got.kind, c.kind) << c.name << ": " << got.message;
    EXPECT_EQ(got.message, c.message) << c.name;
    if (c.kind == K::kManifest) {
      EXPECT_EQ(got.manifest.version, "2.1.0") << c.name;
    }
  }
  // The log covers the whole loop, so these lines come from different cases: the status line from
  // "500", the parse failure from "204 empty" and "version missing".
  EXPECT_NE(log.Text().find("[update] 检查更新 " + URL()), std::string::npos);
  EXPECT_NE(log.Text().find("[update] 清单返回非 200: 500 Internal Server Error → 放弃检测"), std::string::npos);
  EXPECT_NE(log.Text().find("[update] 清单解析失败（非整体安装包格式?）"), std::string::npos);
}

TEST_F(ManifestFetchTest, AnUnparsableBodyNeverAsksForTheSignature) {
  Serve("not json", "00");
  auto got = fetch_release_manifest(Context::Background(), kKey);
  EXPECT_EQ(got.kind, ManifestFetch::Kind::kUnavailable);
  EXPECT_EQ(fake.Hits("GET", "/updates/release.json"), 1);
  // The kind alone would not show whether a second request was made; the count of hits does.
  EXPECT_EQ(fake.Hits("GET", "/updates/release.json.sig"), 0);
}

TEST_F(ManifestFetchTest, BackendSelfUpdateVerifiesTheBodyItReceived) {
  const std::string body(kBoth);
  Serve(body, manifest_hmac_hex(kKey, body));
  // Only the .sig is requested here. The body is handed in, as by a caller that has already
  // downloaded it.
  EXPECT_TRUE(verify_manifest_signature(Context::Background(), URL(), body, kKey));
  // The same signature under another key is refused.
  auto wrong = verify_manifest_signature(Context::Background(), URL(), body, "another-key");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "清单签名不匹配（release.json 可能被篡改）");
  // A closed port: the fetch of the signature itself fails.
  fake.Stop();
  auto gone = verify_manifest_signature(Context::Background(), URL(), body, kKey);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("拉取签名失败 " + URL() + ".sig: ")) << gone.error().message();
}

TEST(ManifestKey, TheKeyIsNeverLoggedAndTheDevelopmentKeyIsMarked) {
  testing::LogCapture log;
  log_manifest_key_notice();
  EXPECT_EQ(log.Text().find(std::string(manifest_key())), std::string::npos);
  // Which branch runs depends on the build: with a release key set, the notice logs nothing and
  // this check is skipped.
  if (manifest_key_is_development()) {
    EXPECT_NE(log.Text().find("开发密钥"), std::string::npos);
  }
  // A widely known HMAC-SHA256 example ties the function to the standard. The fetch tests sign
  // with the same function they check against, so a consistent error would pass them unnoticed.
  EXPECT_EQ(manifest_hmac_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

}  // namespace
}  // namespace tovarin::shell::updater
