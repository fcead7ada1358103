#include "storage/vector_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "storage/vectors.hpp"

namespace tovarin::storage {
namespace {

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Best first, NaN last.
bool RanksBefore(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }
// The same, and equal scores (0 and -0, NaNs) in the order of their bits.
bool Ranked(double a, double b) {
  if (RanksBefore(a, b) || RanksBefore(b, a)) return RanksBefore(a, b);
  return Bits(a) < Bits(b);
}

// The best `keep` by scoring every vector as the streaming scan does.
std::vector<double> ReferenceScores(const std::vector<std::vector<double>>& vectors, const std::vector<double>& query,
                                    size_t keep) {
  std::vector<double> scores;
  for (const auto& v : vectors) {
    if (v.size() != query.size()) continue;
    const std::string bytes = EncodeVector(v);
    double qn = 0;
    for (double x : query) qn += x * x;
    const DotAndNorm s = DotWithEncoded(query, bytes);
    scores.push_back(CosineFromSums(s.dot, qn, s.norm_sq));
  }
  std::sort(scores.begin(), scores.end(), Ranked);
  if (scores.size() > keep) scores.resize(keep);
  return scores;
}

// Spread over threads or not, the sweep over the coarse codes keeps
// exactly the scan's best scores, whatever the vectors hold.
TEST(TenantVectors, TopGivesTheScansScoresOnAnyNumberOfThreads) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_int_distribution<int> kind(0, 9);
  constexpr size_t kDims = 100;
  std::vector<std::vector<double>> vectors;
  TenantVectors tv;
  std::vector<double> base(kDims);
  for (auto& x : base) x = normal(rng);
  for (int i = 0; i < 3000; ++i) {
    std::vector<double> v(kDims);
    for (auto& x : v) x = normal(rng);
    switch (kind(rng)) {
      case 0:  // within a hair of the base
        for (size_t k = 0; k < kDims; ++k) v[k] = base[k] + v[k] * 1e-12;
        break;
      case 1: v[i % kDims] = std::numeric_limits<double>::quiet_NaN(); break;
      case 2: std::fill(v.begin(), v.end(), 0.0); break;
      case 3: v.resize(kDims / 2); break;
      case 4:
        for (auto& x : v) x *= 1e160;  // squared norm beyond the range
        break;
      default: break;
    }
    tv.Add({.id = std::to_string(i)}, EncodeVector(v));
    vectors.push_back(std::move(v));
  }
  tv.Seal();
  for (const auto& query : {base, vectors[7], std::vector<double>(kDims, 1.0)}) {
    for (size_t keep : {1, 10, 300, 4000}) {
      const auto want = ReferenceScores(vectors, query, keep);
      for (auto [threads, per_thread] : {std::pair{1, size_t{1}}, {4, size_t{100}}, {3, size_t{1}}}) {
        SCOPED_TRACE(testing::Message() << "keep " << keep << ", threads " << threads);
        const auto top = tv.Top(query, keep, threads, per_thread);
        std::vector<double> got;
        for (const auto& s : top) {
          got.push_back(s.score);
          ASSERT_EQ(EncodeVector(tv.Vector(s.index)), EncodeVector(vectors[s.index]));
        }
        // In order, but equal scores may come in any order.
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), RanksBefore));
        std::sort(got.begin(), got.end(), Ranked);
        ASSERT_EQ(got.size(), want.size());
        // 0 and -0 are equal scores: either may be the one cut off at the
        // keep-th place.
        for (size_t r = 0; r < got.size(); ++r) {
          ASSERT_EQ(Bits(got[r] == 0 ? 0.0 : got[r]), Bits(want[r] == 0 ? 0.0 : want[r])) << "rank " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovarin::storage
