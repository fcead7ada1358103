// The plain standard-error log: the stamp, whole lines on standard error,
// and the capture tests use.
#include "foundation/logging/plain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tovarin::logging {
namespace {

TEST(PlainLineTest, StampIsLocalDateAndTimeThenABlank) {
  // The tests run with TZ=Asia/Shanghai: 1700000000 is 22:13:20 UTC.
  EXPECT_EQ(detail::StampPlainLine(1700000000, "[FC-DEBUG] x=1"), "2023/11/15 06:13:20 [FC-DEBUG] x=1\n");
  // An empty text still yields the stamp, the blank and the newline.
  EXPECT_EQ(detail::StampPlainLine(1700000000, ""), "2023/11/15 06:13:20 \n");
}

TEST(PlainLineTest, WritesOneStampedLineToStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Sends out whatever stdio still holds before descriptor 2 is swapped, so it cannot land in the
  // pipe.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  PlainLinef("compact: {} -> {}", 10, 4);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are closed by now, one by the dup2 back and one by close, so the read loop
  // meets end of file instead of blocking.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(got.size(), std::string("2006/01/02 15:04:05 compact: 10 -> 4\n").size()) << got;
  // The first 19 characters are the date and time, which depend on the moment the test runs.
  EXPECT_EQ(got.substr(19), " compact: 10 -> 4\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[13], ':');
}

TEST(PlainLineTest, CaptureTakesTheTextsWhileItLivesAndNests) {
  ScopedPlainCapture outer;
  PlainLine("one");
  {
    ScopedPlainCapture inner;
    PlainLine("two");
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"two"});
  }
  // With inner destroyed, outer receives again; "two" never reached it.
  PlainLine("three");
  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"one", "three"}));
}

}  // namespace
}  // namespace tovarin::logging
