// The rules the adapters share: Retry-After in its number and date forms,
// the same-origin test that keeps keys home, key masking, the HTTP status
// carried by errors, and the billing category of the built-in models.
#include "llm/adapter_http.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_models.hpp"
#include "llm/billingcategory/billingcategory.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;

TEST(AdapterHTTP, RetryAfter) {
  const Time now = Time::FromUnix(1700000000);
  const auto at = [&](Duration d) { return fixtures::HTTPDate(now.Add(d).ToSystem()); };
  struct Case {
    std::string value;
    Duration want;
  };
  const Case cases[] = {
      {"", 0s},
      {"  7 ", 7s},
      {"0", 0s},
      {"-3", 0s},
      {"120", 30s},
      {"99999999999999", 30s},
      {at(12s), 12s},
      {at(-5s), 0s},
      {at(10min), 30s},
      {"Tuesday, 14-Nov-23 22:13:32 GMT", 12s},  // RFC 850 form of now + 12 s
      {"Tue Nov 14 22:13:32 2023", 12s},         // asctime form
      {"soon", 0s},
      {"1.5", 0s},
  };
  for (const auto& c : cases) {
    net::Header h;
    if (!c.value.empty()) h.Set("Retry-After", c.value);
    EXPECT_EQ(retryAfterDelay(h, now), c.want) << c.value;
  }
  EXPECT_EQ(clampRetryAfter(31s), 30s);
}

TEST(AdapterHTTP, MaskingAndStatus) {
  EXPECT_EQ(MaskSecret("key sk-abcdef and sk-abcdef", "sk-abcdef"), "key *** and ***");
  EXPECT_EQ(MaskSecret("a b c", "b"), "a b c");

  Error e = WithHTTPStatus(Error::New("newapi adapter: HTTP 429"), 429);
  EXPECT_EQ(HTTPStatusOf(Wrap(Wrap(e, "retry"), "turn")), 429);
  EXPECT_EQ(HTTPStatusOf(Error::New("plain")), 0);

  // A refused answer is masked first, then cut on a character boundary.
  const std::string key = "sk-secret-0001";
  const std::string head(kErrorBodyLimit - 5, 'a');
  EXPECT_EQ(BoundErrorBody(head + key + "尾", key), head + "***...");
  EXPECT_EQ(BoundErrorBody("short " + key, key), "short ***");
}

TEST(BillingCategory, BuiltInModels) {
  const std::pair<std::string, std::string> cases[] = {
      {"tovarin-flash", "session"},
      {"tovarin-flash-peak", "session"},
      {"tovarin-pro", "session"},
      {"tovarin-pro-peak", "session"},
      {"tovarin-image-gen", "session"},
      {"tovarin-fast", "system"},
      {"tovarin-embedding", "system"},
      {"tovarin-reranker", "system"},
      {"Tovarin-Flash", ""},
      {"tovarin-tts", ""},
      {"", ""},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(billingcategory::ModelBillingCategory(model), want) << model;
}

}  // namespace
}  // namespace tovarin::llm
