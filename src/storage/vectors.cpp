/*
 * Turns vectors of doubles into little-endian byte strings and back, and compares them by cosine
 * similarity. CosineSim works on decoded vectors, while DotWithEncoded reads the bytes in place
 * and leaves the final division to a caller's CosineFromSums. Both add up in index order, and no
 * state is kept between calls.
 */
#include "storage/vectors.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tovarin::storage {

namespace {

inline double ReadLE(const char* p) {
  uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

inline void WriteLE(char* p, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
  std::memcpy(p, &bits, sizeof bits);
}

}  // namespace

std::string EncodeVector(const std::vector<double>& v) {
  std::string out(v.size() * 8, '\0');
  for (size_t i = 0; i < v.size(); ++i) WriteLE(out.data() + i * 8, v[i]);
  return out;
}

void DecodeVectorInto(std::string_view bytes, std::vector<double>& out) {
  // Twelve bytes empty `out` rather than giving one number and a remainder; sixteen give two
  // numbers.
  if (bytes.empty() || bytes.size() % 8 != 0) {
    out.clear();
    return;
  }
  out.resize(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = ReadLE(bytes.data() + i * 8);
}

std::vector<double> DecodeVector(std::string_view bytes) {
  std::vector<double> out;
  DecodeVectorInto(bytes, out);
  return out;
}

double CosineFromSums(double dot, double query_norm_sq, double other_norm_sq) {
  if (query_norm_sq == 0 || other_norm_sq == 0) return 0;
  // Separate roots keep the divisor in range: for two sums of 1e200 it is 1e100 × 1e100, where
  // 1e200 × 1e200 would overflow.
  return dot / (std::sqrt(query_norm_sq) * std::sqrt(other_norm_sq));
}

double CosineSim(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return CosineFromSums(dot, na, nb);
}

DotAndNorm DotWithEncoded(const std::vector<double>& query, std::string_view bytes) {
  DotAndNorm s;
  // The shorter length bounds the loop, so neither buffer is read past its end.
  const size_t n = bytes.size() / 8 < query.size() ? bytes.size() / 8 : query.size();
  const char* p = bytes.data();
  for (size_t i = 0; i < n; ++i) {
    const double x = ReadLE(p + i * 8);
    s.dot += query[i] * x;
    s.norm_sq += x * x;
  }
  return s;
}

}  // namespace tovarin::storage
