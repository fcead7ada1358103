/*
 * Checks that the overlay hides, replaces and restores variables, that it holds up under four
 * threads, and that generated UUIDs have the expected text form.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/uuid.hpp"

namespace tovarin {
namespace {

TEST(Env, OverlayHidesAndRestores) {
  ASSERT_TRUE(LookupEnv("PATH").has_value());  // from the process environment
  std::string path = Getenv("PATH");
  {
    ScopedEnv env("PATH", std::nullopt);
    env.Set("TOVARIN_TEST_EMPTY", "");
    env.Set("TOVARIN_TEST_X", "1");
    // The second Set must not replace the saved "unset" state; the check after the scope would
    // then find "1".
    env.Set("TOVARIN_TEST_X", "2");
    EXPECT_FALSE(LookupEnv("PATH").has_value());
    EXPECT_EQ(LookupEnv("TOVARIN_TEST_EMPTY"), "");
    EXPECT_EQ(Getenv("TOVARIN_TEST_X"), "2");
    auto all = Environ();
    EXPECT_FALSE(all.contains("PATH"));
    EXPECT_EQ(all["TOVARIN_TEST_X"], "2");
  }
  EXPECT_EQ(Getenv("PATH"), path);
  EXPECT_FALSE(LookupEnv("TOVARIN_TEST_X").has_value());
  EXPECT_FALSE(LookupEnv("TOVARIN_TEST_EMPTY").has_value());
}

TEST(Env, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own name, so it must read back exactly what it wrote, while
    // Environ walks the overlay that the others are changing.
    threads.emplace_back([t] {
      std::string name = "TOVARIN_TEST_T" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        Setenv(name, std::to_string(i));
        ASSERT_EQ(Getenv(name), std::to_string(i));
        (void)Environ();
      }
      Unsetenv(name);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Uuid, Version4LowerCaseText) {
  std::string a = NewUUID(), b = NewUUID();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  // Each byte gives two hex digits.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_EQ(RandomBytes(0), "");
}

}  // namespace
}  // namespace tovarin
