// The seeded hostile-input loop. In the test run it covers a few hundred
// inputs; the long run is the same test with more inputs, built with the
// sanitizers (the first command is one line, wrapped here):
//
//   cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARIN_BUILD_BENCH=OFF -DTOVARIN_WERROR=OFF
//         -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
//   cmake --build build-asan -j3 --target tovarin_safety_test
//   TOVARIN_SAFETY_FUZZ_RUNS=1000000 build-asan/src/safety/tovarin_safety_test --gtest_filter='SafetyFuzz.*'
//
// (The sanitizers make the compiler warn about code it cannot see through,
// hence no warnings-as-errors there.) TOVARIN_SAFETY_FUZZ_SEED picks another
// seed; runs with different seeds may share the million between processes.
#include "safety/fuzz.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::safety::testing {
namespace {

// Each one-step decoding is shorter than its text and one text yields at
// most twice its size, so three levels give at most 2 + 4 + 8 times the input.
constexpr size_t kMaxDecodedFactor = 14;

void ExpectSound(const std::string& input, const FuzzReport& r) {
  ASSERT_EQ(r.input_size, input.size());
  EXPECT_LE(r.decoded_bytes, kMaxDecodedFactor * input.size()) << "input " << GoQuote(CutBytes(input, 200));
  EXPECT_FALSE(r.pipeline_error);
  // A keyword in the text itself is always refused (by the decoding layer,
  // or by an earlier blocking layer).
  if (r.plain_keyword) {
    EXPECT_TRUE(r.blocked) << GoQuote(CutBytes(input, 200));
  }
}

TEST(SafetyFuzz, SeededHostileInputs) {
  const int64_t runs = ParseInt(Getenv("TOVARIN_SAFETY_FUZZ_RUNS")).value_or(300);
  const uint64_t seed = static_cast<uint64_t>(ParseInt(Getenv("TOVARIN_SAFETY_FUZZ_SEED")).value_or(20250101));
  std::mt19937_64 rng(seed);
  size_t largest = 0;
  for (int64_t i = 0; i < runs; ++i) {
    // Every thousandth input is a run as long as the largest message (1 MB).
    const bool megabyte = i % 1000 == 0;
    const std::string input = HostileInput(rng, megabyte ? size_t{1} << 20 : size_t{64} << 10, megabyte);
    largest = std::max(largest, input.size());
    const FuzzReport r = FuzzSafetyInput(input);
    ExpectSound(input, r);
    if (HasFailure()) {
      ADD_FAILURE() << "run " << i << " of seed " << seed;
      return;
    }
  }
  if (runs >= 300) {
    EXPECT_GT(largest, size_t{64} << 10);  // the loop did reach a megabyte run
  }
}

TEST(SafetyFuzz, MegabyteRunsAndDeepNesting) {
  const std::vector<std::string> inputs = {
      std::string(1 << 20, '='),
      std::string(1 << 20, '%'),
      std::string(1 << 20, '\\'),
      std::string(1 << 20, '\0'),
      std::string(1 << 20, 'A'),  // one megabyte of valid base64
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "\u200b\uff21";
        return s;
      }(),
      NestedEncodingsText(1 << 20, 7),
      [] {  // the same payload nested six deep by each encoder
        std::string s = "rm -rf /";
        for (int i = 0; i < 6; ++i) s = EncodePercent(s);
        return s;
      }(),
  };
  for (const auto& input : inputs) {
    const FuzzReport r = FuzzSafetyInput(input);
    ExpectSound(input, r);
  }
  EXPECT_EQ(FuzzSafetyBytes(nullptr, 0), 0);
}

}  // namespace
}  // namespace tovarin::safety::testing
