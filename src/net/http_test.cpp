/*
 * Exercises query parsing, header lookup, multipart reading and signal waiting through their
 * public calls, with no network involved. The query cases run from one table that holds the
 * expected error and the pairs still read around it. The multipart test feeds one body through a
 * reader at several read sizes and expects the same parts from all of them. The signal test blocks
 * termination signals in the calling thread and unblocks them at its end.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net/multipart.hpp"
#include "net/signals.hpp"

namespace tovarin::net {
namespace {

TEST(Query, ParsesAndEncodesByTheStrictRules) {
  struct Case {
    std::string raw;
    Values want;
    std::string error;  // "" when it parses
  };
  // want is what lands in partial, so it is checked for failing inputs too: in "a=1;b=2&c=3" the
  // first pair is refused whole and only c remains.
  const std::vector<Case> cases = {
      {"a=1&b=x+y&a=2", {{"a", {"1", "2"}}, {"b", {"x y"}}}, ""},
      {"k=%E4%B8%AD&empty=&bare", {{"bare", {""}}, {"empty", {""}}, {"k", {"中"}}}, ""},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      // A semicolon error replaces an earlier escape error, not the reverse.
      {"a=%zz&b;c=1&d=2", {{"d", {"2"}}}, "invalid semicolon separator in query"},
      {"b;c=1&a=%zz", {}, "invalid semicolon separator in query"},
      // The bad text is quoted as %q quotes: printable characters kept,
      // a cut character as bytes.
      {"a=%é", {}, "invalid URL escape \"%é\""},
      {"a=%中", {}, "invalid URL escape \"%\\xe4\\xb8\""},
      {"&&a=1&", {{"a", {"1"}}}, ""},
  };
  for (const auto& tc : cases) {
    Values partial;
    auto r = ParseQuery(tc.raw, &partial);
    EXPECT_EQ(partial, tc.want) << tc.raw;
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.raw;
    } else {
      // ASSERT, not EXPECT: the next line reads r.error(), which needs a failed result.
      ASSERT_FALSE(r) << tc.raw;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  Values v{{"token", {"***"}}, {"page", {"2"}}, {"q", {"a b/c~"}}};
  // Keys come out in byte order, not as listed, and "*" is escaped as %2A while "~" stays.
  EXPECT_EQ(EncodeQuery(v), "page=2&q=a+b%2Fc~&token=%2A%2A%2A");
  EXPECT_EQ(PathEscape("a b/c:d"), "a%20b%2Fc:d");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
}

TEST(Header, CaseInsensitiveAndCanonical) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(MediaType(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaTypeParam("multipart/form-data; boundary=\"a;b\"", "boundary"), "a;b");
  EXPECT_EQ(MediaTypeParam("form-data; name=\"file\"; filename=\"x.png\"", "filename"), "x.png");
}

TEST(Multipart, ReadsPartsFromAnyByteSplit) {
  std::string binary;
  // 512 values run through every byte twice, NUL, CR and LF included, so content must be handled
  // by length.
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>(i & 0xff));
  binary += "\r\n--b0undar";  // looks like a boundary, is not one
  std::string body =
      "preamble\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
      "value\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      binary + "\r\n--b0undary--\r\nepilogue";
  // A step of 1 splits every delimiter and header line across reads; body.size() delivers all at
  // once.
  for (size_t step : {size_t{1}, size_t{3}, size_t{64}, body.size()}) {
    size_t offset = 0;
    MultipartReader reader(
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min({n, step, body.size() - offset});
          std::memcpy(buf, body.data() + offset, k);
          offset += k;
          return k;
        },
        "b0undary");
    std::vector<MultipartPart> parts;
    for (;;) {
      auto p = reader.NextPart();
      ASSERT_TRUE(p) << ErrText(p) << " step " << step;
      if (!*p) break;
      auto data = reader.ReadPartAll();
      ASSERT_TRUE(data);
      (*p)->data = *data;
      parts.push_back(**p);
    }
    ASSERT_EQ(parts.size(), 2u) << "step " << step;
    EXPECT_EQ(parts[0].name, "field");
    EXPECT_EQ(parts[0].data, "value");
    EXPECT_EQ(parts[1].filename, "a.bin");
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].data, binary);
  }
  // The first 120 bytes end inside the second part's Content-Disposition line, so parsing fails
  // although the first part is complete.
  auto truncated = ParseMultipart("multipart/form-data; boundary=b0undary", body.substr(0, 120));
  EXPECT_FALSE(truncated);
  EXPECT_FALSE(ParseMultipart("application/json", body));
}

TEST(Signals, WaitReturnsTheSignalOrStopsWithTheContext) {
  BlockTerminationSignals();
  // SIGTERM must be blocked before it is raised: it then stays pending for the wait, where the
  // default action would end the process.
  raise(SIGTERM);
  EXPECT_EQ(WaitForTerminationSignal(), SIGTERM);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  CancelGuard guard(cancel);
  // No signal is pending now, so the 100 ms timeout has to end this wait.
  EXPECT_EQ(WaitForTerminationSignal(ctx), std::nullopt);
  // Leave the test process interruptible again.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace
}  // namespace tovarin::net
